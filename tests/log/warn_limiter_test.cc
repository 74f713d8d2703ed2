#include "log/warn_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace rtcmscope::log {
namespace {

using namespace std::chrono_literals;

TEST(WarnLimiterTest, OneLinePerKindAndPeriodWithTheHeldBackCountTold) {
  WarnLimiter::Clock::time_point now{};
  WarnLimiter limiter(1s, [&] { return now; });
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
  EXPECT_EQ(limiter.TotalHeld(), 1003u);
}

TEST(WarnLimiterTest, HeldBackTextNamesTheKindAndTheCount) {
  EXPECT_EQ(HeldBackText("[%s]CRC校验失败", 1),
            "1 more warning like \"[%s]CRC校验失败\" held back (at most one a second is written)");
  EXPECT_EQ(HeldBackText("x", 5), "5 more warnings like \"x\" held back (at most one a second is written)");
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
