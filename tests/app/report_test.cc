#include "app/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/gnss_rtcm_channel.h"
#include "support/hex_text.h"
#include "support/time_helpers.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

/// Feeds a capture through a channel with a report callback, and builds beside it the lines the
/// callback should write, dating each by the latest observation record seen so far.
struct Listing {
  std::vector<std::string> expected;  // the level-1 lines the callback should write
  std::vector<std::string> logged;
};

Listing ListCapture(const char* name, ReportOptions options) {
  testing::LogCapture logs;
  auto channel = stream::NewGnssRtcmChannel();
  ReportCallback report(options);
  Listing run;
  support::Time last;
  channel->OnRtcmRec = [&](std::span<const std::uint8_t> msg, int code, std::shared_ptr<stream::GnssRtcmData> rec) {
    report(msg, code, rec);
    if (!rec) return;
    if (auto t = ObservationTime(*rec, support::Time::Now().UTC())) last = *t;
    if (last.IsZero() || (options.msgid != 0 && options.msgid != rec->MsgId)) return;
    if (options.detaillvl == 1) {
      run.expected.push_back("[" + support::DateTimeString2(last) + "][" + std::to_string(rec->MsgId) +
                             "]:" + support::BufToHexStr(msg, 0, " "));
    } else {
      run.expected.push_back("[" + support::DateTimeString2(last) + "][" + std::to_string(rec->MsgId) + "]:" +
                             std::string(reinterpret_cast<const char*>(msg.data()), msg.size()));
    }
  };
  channel->Feed(testing::ReadFileBytes(testing::RtcmDir() / name));
  for (const auto& e : logs.entries()) {
    if (e.level == log::kLevelInfo) run.logged.push_back(e.msg);  // not the channel's own warnings
  }
  return run;
}

TEST(ReportCallbackTest, HexListingIsDatedByTheLatestObservationOfAnyKind) {
  // 1074 and 1077 (and 1004, other systems) side by side: only 1077 is listed, each line dated by
  // the observation message just before it, whichever that was.
  const Listing run = ListCapture("swiftnav-gnss-converters/switch-legacy-msm-legacy-msm.rtcm", {1, 1077, 0, 1});
  ASSERT_EQ(run.logged.size(), 48u);
  EXPECT_EQ(run.logged, run.expected);
  for (const auto& line : run.logged) EXPECT_NE(line.find("][1077]:"), std::string::npos);
}

TEST(ReportCallbackTest, NothingIsListedBeforeTheFirstObservation) {
  // This capture sends station messages before its first MSM epoch: those are not listed.
  const Listing all = ListCapture("swiftnav-gnss-converters/jenoba-jrr32m.rtcm3", {1, 0, 0, 1});
  EXPECT_EQ(all.logged, all.expected);
  EXPECT_EQ(all.logged.size(), 240u);  // 243 frames, the first three before any observation
}

TEST(ReportCallbackTest, TextListingKeepsTheBytesAsTheyAre) {
  const Listing run = ListCapture("swiftnav-gnss-converters/msm.rtcm", {2, 1033, 0, 1});
  ASSERT_FALSE(run.logged.empty());
  EXPECT_EQ(run.logged, run.expected);
  EXPECT_NE(run.logged[0].find('\0'), std::string::npos);  // NUL bytes pass unchanged
}

TEST(ReportCallbackTest, HexTextHasATrailingSpace) {
  EXPECT_EQ(support::BufToHexStr(testing::FromHex("40 F0"), 0, " "), "40 F0 ");
}

}  // namespace
}  // namespace rtcmscope::app
