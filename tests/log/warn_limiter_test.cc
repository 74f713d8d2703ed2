#include "log/warn_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "testing/log_capture.h"

namespace rtcmscope::log {
namespace {

using namespace std::chrono_literals;

TEST(WarnLimiterTest, OneLinePerKindAndPeriodWithTheHeldBackCountTold) {
  WarnLimiter::Clock::time_point now{};
  WarnLimiter limiter(1s, [&] { return now; });
  // Starts at a wrong value to show that Allow sets it, also when nothing was held back.
  std::uint64_t held = 99;
  std::string last;

  EXPECT_TRUE(limiter.Allow("crc", held, last));
  EXPECT_EQ(held, 0u);
  limiter.Wrote("crc", "[a]CRC failed");
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.Allow("crc", held, last));
  EXPECT_TRUE(limiter.Allow("resync", held, last));  // another kind has its own budget
  EXPECT_EQ(held, 0u);

  now += 999ms;
  EXPECT_FALSE(limiter.Allow("crc", held, last));
  now += 1ms;
  EXPECT_TRUE(limiter.Allow("crc", held, last));
  // The 1000 refusals of the loop plus the one at 999 ms. A full period has to pass: one second
  // exactly is enough.
  EXPECT_EQ(held, 1001u);
  EXPECT_EQ(last, "[a]CRC failed");
  limiter.Wrote("crc", "[b]CRC failed");
  EXPECT_FALSE(limiter.Allow("crc", held, last));
  EXPECT_FALSE(limiter.Allow("crc", held, last));

  const auto pending = limiter.TakeHeld();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].first, "[b]CRC failed");
  EXPECT_EQ(pending[0].second, 2u);
  EXPECT_TRUE(limiter.TakeHeld().empty());  // told once
  // 1001 and 2: the total keeps counting when TakeHeld hands over the pending counts.
  EXPECT_EQ(limiter.TotalHeld(), 1003u);
}

std::string Repeated(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// The held-back line names its kind by the first words of the line before it, never the whole
// line again: a warning that carries a frame costs its hexadecimal once.
TEST(WarnLimiterTest, HeldBackTextQuotesTheFirstWordsOnly) {
  const std::string hex = WarnFrameHex(std::vector<std::uint8_t>(1024, 0xD3));
  const std::string time_anomaly = "[时间异常]时间相差245471.77秒, msgid:1077, buf:" + hex;
  const struct {
    const char* name;
    std::string last;
    std::string quoted;
  } cases[] = {
      {"a short warning whole", "[%s]CRC校验失败", "[%s]CRC校验失败"},
      {"sixty characters whole", std::string(60, 'x'), std::string(60, 'x')},
      {"cut at the last blank", time_anomaly, "[时间异常]时间相差245471.77秒, msgid:1077, buf:D3 D3 D3 D3 D3 D3 D3…"},
      {"cut in a word without a blank in the second half", "short " + std::string(100, 'y'),
       "short " + std::string(54, 'y') + "…"},
      // 30 + 32 characters, 30 + 96 bytes: cut after the 30th three-byte character.
      {"cut between characters, not bytes", std::string(30, 'a') + Repeated("时间相差", 8),
       std::string(30, 'a') + Repeated("时间相差", 7) + "时间…"},
      {"the first line of a block", "header:msgid:1077\r\nG05 RhR 22486190.946", "header:msgid:1077…"},
      {"a line with its line end", "err, len:3\r\n", "err, len:3"},
      {"an empty warning", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShortWarningText(c.last), c.quoted);
    EXPECT_EQ(HeldBackText(c.last, 5),
              "5 more warnings like \"" + c.quoted + "\" held back (at most one a second is written)");
  }
  EXPECT_EQ(HeldBackText("x", 1), "1 more warning like \"x\" held back (at most one a second is written)");
}

TEST(WarnLimiterTest, AFrameInAWarningIsItsHeadAndItsLength) {
  std::vector<std::uint8_t> frame(1024);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  std::string first32;
  for (int i = 0; i < 32; ++i) first32 += fmt::format("{:02X} ", i);
  const struct {
    std::size_t size;
    std::string want;
  } cases[] = {
      {0, "(0 bytes)"},
      {1, "00 (1 byte)"},
      {3, "00 01 02 (3 bytes)"},
      {32, first32 + "(32 bytes)"},
      {33, first32 + "… (33 bytes)"},
      {1024, first32 + "… (1024 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(WarnFrameHex(std::span(frame).first(c.size)), c.want);
  }
}

// A stream that repeats a warning with a kilobyte frame: a second's lines stay short, and so does
// the line that counts the held-back ones.
TEST(WarnLimiterTest, RepeatedFrameWarningsStayShort) {
  testing::LogCapture logs;
  const std::vector<std::uint8_t> frame(1024, 0xD3);
  for (int i = 0; i < 100; ++i) {
    LimitedWarnTypefWith("解码异常", "[时间异常]时间相差%.2f秒, msgid:%d, buf:%s",
                         [&] { return std::make_tuple(300.0 + i, 1077, WarnFrameHex(frame)); });
  }
  FlushHeldWarnings();
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].msg, "[时间异常]时间相差300.00秒, msgid:1077, buf:" + WarnFrameHex(frame));
  EXPECT_LT(entries[0].msg.size(), 200u);
  EXPECT_EQ(entries[1].msg,
            "99 more warnings like \"[时间异常]时间相差300.00秒, msgid:1077, buf:D3 D3 D3 D3 D3 D3 D3 D3…\" held "
            "back (at most one a second is written)");
}

// Two streams' warnings are held back apart: a scope's limiter serves its thread only, scopes nest,
// and the process's limiter is back once they end.
TEST(WarnLimiterTest, AScopedLimiterServesItsThreadOnly) {
  WarnLimiter& process = StreamWarnLimiter();
  WarnLimiter a, b;
  {
    const ScopedWarnLimiter outer(a);
    EXPECT_EQ(&StreamWarnLimiter(), &a);
    {
      const ScopedWarnLimiter inner(b);
      EXPECT_EQ(&StreamWarnLimiter(), &b);
    }
    EXPECT_EQ(&StreamWarnLimiter(), &a);
    WarnLimiter* other_thread = nullptr;
    std::thread([&] { other_thread = &StreamWarnLimiter(); }).join();
    EXPECT_EQ(other_thread, &process);
    std::uint64_t held = 0;
    std::string last;
    EXPECT_TRUE(StreamWarnLimiter().Allow("crc", held, last));
    EXPECT_FALSE(a.Allow("crc", held, last));  // a's budget for the second is spent, b's is not
    EXPECT_TRUE(b.Allow("crc", held, last));
  }
  EXPECT_EQ(&StreamWarnLimiter(), &process);
}

}  // namespace
}  // namespace rtcmscope::log
