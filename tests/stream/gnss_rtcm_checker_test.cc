/*
 * Checks the byte accounting between an RTCM channel and a second checker that searches the same
 * frames again. WireReframingCheck links the two through one ByteBalance: a good frame from the
 * channel raises it, and bytes flushed from the checker's cache lower it through ByteBalanceCheck.
 * What is still positive at a flush is logged as "err, len:N" and cleared.
 */
#include "stream/gnss_rtcm_checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::stream {
namespace {

using rtcmscope::testing::FromHex;
using rtcmscope::testing::MakeFrame;

TEST(GnssRtcmCheckerTest, AGoodStreamBalancesEveryFrame) {
  RS_CAPTURE_OR_SKIP(path, "swiftnav-gnss-converters/dropped-packets-STR24.rtcm3");
  const auto capture = testing::ReadFileBytes(path);
  testing::LogCapture logs;
  auto channel = NewGnssRtcmChannel();
  auto checker = NewGnssRtcmChecker();
  ByteBalance balance;
  WireReframingCheck(*channel, *checker, balance);
  std::int64_t worst = 0;
  channel->OnRtcmRec = [&](std::span<const std::uint8_t>, int, std::shared_ptr<GnssRtcmData>) {};
  // Chunks of 1024 bytes ignore frame boundaries, so a frame may be split over two Feed calls. The
  // balance must be zero after every call, not just at the end.
  for (std::size_t pos = 0; pos < capture.size(); pos += 1024) {
    channel->Feed({capture.data() + pos, std::min<std::size_t>(1024, capture.size() - pos)});
    worst = std::max(worst, std::abs(balance.value));
  }
  EXPECT_EQ(worst, 0);
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("err, len:"), std::string::npos) << m;
}

TEST(GnssRtcmCheckerTest, AFrameNotFoundAgainIsReportedAtTheNextFoundFrame) {
  testing::LogCapture logs;
  auto channel = NewGnssRtcmChannel();
  auto checker = NewGnssRtcmChecker();
  ByteBalance balance;
  WireReframingCheck(*channel, *checker, balance);
  const auto lost = MakeFrame(FromHex("FF E0 01 02 03"));  // 4094, not decoded: 11 bytes
  const auto kept = MakeFrame(FromHex("FF F0 04"));
  // The checker "loses" the first frame: its hook drops it.
  checker->OnRtcmWholeBuf = [&](std::span<const std::uint8_t> f) {
    return std::vector<std::uint8_t>(f.begin(), f.end()) == lost ? std::vector<std::uint8_t>{}
                                                                 : std::vector<std::uint8_t>(f.begin(), f.end());
  };
  channel->Feed(lost);
  EXPECT_EQ(balance.value, 11);  // nothing flushed, nothing reported yet
  EXPECT_TRUE(logs.messages().empty());
  channel->Feed(kept);
  // The second frame adds and removes its own 9 bytes (3 header, 3 payload, 3 CRC), which leaves
  // the first frame's 11 to be logged and cleared.
  EXPECT_EQ(balance.value, 0);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"err, len:11"});
}

TEST(GnssRtcmCheckerTest, OnlyGoodFramesReachTheChecker) {
  testing::LogCapture logs;
  auto channel = NewGnssRtcmChannel();
  auto checker = NewGnssRtcmChecker();
  ByteBalance balance;
  WireReframingCheck(*channel, *checker, balance);
  int flushed = 0;
  // Set after the wiring, this hook counts flushes and calls ByteBalanceCheck itself to keep the
  // balance going.
  checker->OnCacheWrite = [&](std::span<const std::uint8_t> bytes) {
    ++flushed;
    ByteBalanceCheck(balance, bytes);
  };
  auto bad = MakeFrame(FromHex("3E D0 01"));
  // One flipped bit in the last CRC byte is enough to make the frame fail its check.
  bad.back() ^= 1;
  channel->Feed(bad);
  channel->Feed(FromHex("D3 41"));
  EXPECT_EQ(flushed, 0);
  EXPECT_EQ(balance.value, 0);
  checker->FlushCache();  // an empty cache calls nothing
  EXPECT_EQ(flushed, 0);
  EXPECT_EQ(checker->Write({}), 0);
}

TEST(GnssRtcmCheckerTest, NegativeBalanceStaysUnreported) {
  testing::LogCapture logs;
  ByteBalance balance;
  const std::vector<std::uint8_t> six(6, 0);
  // 0 - 6 leaves -6: a deficit is kept in the balance and not logged.
  ByteBalanceCheck(balance, six);
  EXPECT_EQ(balance.value, -6);
  EXPECT_TRUE(logs.messages().empty());
}

}  // namespace
}  // namespace rtcmscope::stream
