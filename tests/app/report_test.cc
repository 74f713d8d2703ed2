#include "app/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gnss/gnss_consts.h"
#include "gnss/rtcm_eph.h"
#include "gnss/station.h"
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

Listing ListCapture(const std::filesystem::path& capture, ReportOptions options) {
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
      run.expected.push_back("[" + support::DateTimeString2(last) + "][" + std::to_string(rec->MsgId) +
                             "]:" + std::string(reinterpret_cast<const char*>(msg.data()), msg.size()));
    }
  };
  channel->Feed(testing::ReadFileBytes(capture));
  for (const auto& e : logs.entries()) {
    if (e.level == log::kLevelInfo) run.logged.push_back(e.msg);  // not the channel's own warnings
  }
  return run;
}

TEST(ReportCallbackTest, HexListingIsDatedByTheLatestObservationOfAnyKind) {
  // 1074 and 1077 (and 1004, other systems) side by side: only 1077 is listed, each line dated by
  // the observation message just before it, whichever that was.
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/switch-legacy-msm-legacy-msm.rtcm");
  const Listing run = ListCapture(capture, {1, 1077, 0, 1});
  ASSERT_EQ(run.logged.size(), 48u);
  EXPECT_EQ(run.logged, run.expected);
  for (const auto& line : run.logged) EXPECT_NE(line.find("][1077]:"), std::string::npos);
}

TEST(ReportCallbackTest, NothingIsListedBeforeTheFirstObservation) {
  // This capture sends station messages before its first MSM epoch: those are not listed.
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/jenoba-jrr32m.rtcm3");
  const Listing all = ListCapture(capture, {1, 0, 0, 1});
  EXPECT_EQ(all.logged, all.expected);
  EXPECT_EQ(all.logged.size(), 240u);  // 243 frames, the first three before any observation
}

TEST(ReportCallbackTest, TextListingKeepsTheBytesAsTheyAre) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/msm.rtcm");
  const Listing run = ListCapture(capture, {2, 1033, 0, 1});
  ASSERT_FALSE(run.logged.empty());
  EXPECT_EQ(run.logged, run.expected);
  EXPECT_NE(run.logged[0].find('\0'), std::string::npos);  // NUL bytes pass unchanged
}

TEST(ReportCallbackTest, HexTextHasATrailingSpace) {
  EXPECT_EQ(support::BufToHexStr(testing::FromHex("40 F0"), 0, " "), "40 F0 ");
}

}  // namespace
}  // namespace rtcmscope::app

namespace rtcmscope::app {
namespace {

/// The first record of message `msg_id` in a capture, with its body.
struct FirstRecord {
  std::vector<std::uint8_t> msg;
  std::shared_ptr<stream::GnssRtcmData> rec;
};

FirstRecord FirstOf(const std::filesystem::path& capture, int msg_id) {
  FirstRecord out;
  auto channel = stream::NewGnssRtcmChannel();
  channel->OnRtcmRec = [&](std::span<const std::uint8_t> msg, int, std::shared_ptr<stream::GnssRtcmData> rec) {
    if (!out.rec && rec && rec->MsgId == msg_id) {
      out.msg.assign(msg.begin(), msg.end());
      out.rec = rec;
    }
  };
  channel->Feed(testing::ReadFileBytes(capture));
  return out;
}

TEST(ReportCallbackTest, ObservationSummaryAndTheClockCheck) {
  // trimble.rtcm's first GPS MSM4 epoch is 2017-12-29 20:11:12 GPST (a Friday).
  RS_CAPTURE_OR_SKIP(trimble, "swiftnav-gnss-converters/trimble.rtcm");
  const FirstRecord first = FirstOf(trimble, 1074);
  ASSERT_TRUE(first.rec);
  const auto epoch_utc = support::Time::FromCivilUtc(2017, 12, 29, 20, 10, 54);  // GPST - 18 s
  struct Case {
    const char* name;
    support::Time clock;
    std::int64_t obsflag;
    std::string summary;
    bool warned;
  };
  const Case cases[] = {
      {"live", epoch_utc, 0, "msgid:1074, t:2017-12-29 20:11:12, between:18.00, tow:504672000, tod:0, dow:0", false},
      {"replayed a day later", epoch_utc.AddSeconds(86400), 0,
       "msgid:1074, t:2017-12-29 20:11:12, between:86382.00, tow:504672000, tod:0, dow:0", true},
      {"with the header detail", epoch_utc, 1,
       "msgid:1074, t:2017-12-29 20:11:12, between:18.00, tow:504672000, tod:0, dow:0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    ReportCallback report({0, 0, 0, c.obsflag});
    report.SetClock([&] { return c.clock; });
    report(first.msg, 0, first.rec);
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), (c.warned ? 1u : 0u) + 1u + (c.obsflag == 1 ? 1u : 0u));
    std::size_t i = 0;
    if (c.warned) {
      EXPECT_EQ(entries[0].level, log::kLevelWarn);
      EXPECT_EQ(entries[0].type, "解码异常");
      EXPECT_EQ(entries[0].msg,
                "[时间异常]时间相差86382.00秒, msgid:1074, buf:" + support::BufToHexStr(first.msg, 0, " "));
      i = 1;
    }
    EXPECT_EQ(entries[i].msg, c.summary);
    if (c.obsflag == 1) {
      EXPECT_TRUE(entries[i + 1].msg.starts_with("header:msgid:1074, satid:")) << entries[i + 1].msg;
    }
  }
}

TEST(ReportCallbackTest, ObservationTextLevelSkips1084AndEverythingElse) {
  RS_CAPTURE_OR_SKIP(trimble, "swiftnav-gnss-converters/trimble.rtcm");
  const auto epoch_utc = support::Time::FromCivilUtc(2017, 12, 29, 20, 10, 54);
  struct Case {
    int msg_id;
    bool printed;
  };
  for (const Case& c : {Case{1074, true}, Case{1094, true}, Case{1124, true}, Case{1084, false}, Case{1033, false},
                        Case{1230, false}}) {
    SCOPED_TRACE(c.msg_id);
    const FirstRecord first = FirstOf(trimble, c.msg_id);
    ASSERT_TRUE(first.rec);
    testing::LogCapture logs;
    ReportCallback report({3, 0, 1, 1});
    report.SetClock([&] { return epoch_utc; });
    report(first.msg, 0, first.rec);
    const auto entries = logs.entries();
    if (!c.printed) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 2u);  // the text, then the frame in hex (savehex 1)
    EXPECT_TRUE(entries[0].msg.starts_with("[2017-12-29 20:11:12][" + std::to_string(c.msg_id) + "]\r\n"))
        << entries[0].msg.substr(0, 80);
    EXPECT_EQ(entries[1].msg, "hex:\r\n" + support::BufToHexStr(first.rec->RawBuf.span(), 0, ""));
  }
}

TEST(ReportCallbackTest, OtherLevelsBehaveAsLevelZero) {
  RS_CAPTURE_OR_SKIP(trimble, "swiftnav-gnss-converters/trimble.rtcm");
  const FirstRecord first = FirstOf(trimble, 1074);
  const auto clock = support::Time::FromCivilUtc(2017, 12, 29, 20, 10, 54);
  std::vector<std::string> zero;
  for (std::int64_t level : {0, 7, -1}) {
    SCOPED_TRACE(level);
    testing::LogCapture logs;
    ReportCallback report({level, 0, 0, 2});  // obsflag 2 is off, like 0
    report.SetClock([&] { return clock; });
    report(first.msg, 0, first.rec);
    if (level == 0) zero = logs.messages();
    EXPECT_EQ(logs.messages(), zero);
    EXPECT_EQ(logs.messages().size(), 1u);
  }
  EXPECT_DOUBLE_EQ(SecondBetween(clock, clock.AddSeconds(-1.5)), 1.5);
}

}  // namespace
}  // namespace rtcmscope::app

namespace rtcmscope::app {
namespace {

TEST(ReportCallbackTest, StationAndDescriptorLinesWithTheReencodingCheck) {
  RS_CAPTURE_OR_SKIP(hemi, "swiftnav-gnss-converters/hemi.rtcm");
  const FirstRecord station = FirstOf(hemi, 1005);
  const FirstRecord descriptor = FirstOf(hemi, 1033);
  ASSERT_TRUE(station.rec && descriptor.rec);
  testing::LogCapture logs;
  ReportCallback report({0, 0, 1, 1});
  report(station.msg, 0, station.rec);
  report(descriptor.msg, 0, descriptor.rec);
  const auto m = logs.messages();
  ASSERT_GE(m.size(), 4u);
  EXPECT_TRUE(m[0].starts_with("msgid:1005, vrs-satid:")) << m[0];
  EXPECT_NE(m[0].find(", x, y, z:"), std::string::npos) << m[0];
  EXPECT_NE(m[0].find(", lng:"), std::string::npos) << m[0];
  EXPECT_EQ(m[1], "hex:\r\n" + support::BufToHexStr(station.rec->RawBuf.span(), 0, ""));
  std::size_t next = 2;
  if (m[next].starts_with("hex-raw:")) ++next;  // only when the frame has reserved bits set
  EXPECT_EQ(m[next], std::get<std::shared_ptr<gnss::Gnss1033Rec>>(descriptor.rec->Data)->String());
  EXPECT_EQ(m[next + 1], "hex:\r\n" + support::BufToHexStr(descriptor.rec->RawBuf.span(), 0, ""));
}

TEST(ReportCallbackTest, ReencodingDifferencesAreShown) {
  // An MSM7 message goes through the MSM4 codec too: the re-encoded frame differs.
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/msm7.rtcm");
  const FirstRecord msm7 = FirstOf(capture, 1077);
  ASSERT_TRUE(msm7.rec);
  testing::LogCapture logs;
  ReportCallback report({0, 0, 1, 0});
  report(msm7.msg, 0, msm7.rec);
  const auto m = logs.messages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back().rfind("hex-raw:\r\n", 0), 0u) << m.back().substr(0, 40);
  EXPECT_EQ(m[m.size() - 2], "hex:\r\n" + support::BufToHexStr(msm7.rec->RawBuf.span(), 0, ""));
}

TEST(ReportCallbackTest, EphemeridesAtLevelFourAndBeforeTheFirstObservation) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/eph.rtcm");
  const FirstRecord eph = FirstOf(capture, 1019);
  ASSERT_TRUE(eph.rec);
  const auto& e = *std::get<std::shared_ptr<gnss::RtcmEph>>(eph.rec->Data);
  {
    testing::LogCapture logs;
    ReportCallback report({4, 0, 0, 1});
    report(eph.msg, 0, eph.rec);
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_EQ(logs.messages()[0], "[" + support::DateTimeString2(e.Time) + "][1019]\r\n" + e.GetRinexStr());
  }
  {
    testing::LogCapture logs;
    ReportCallback report({1, 0, 1, 1});
    report(eph.msg, 0, eph.rec);
    ASSERT_EQ(logs.messages().size(), 2u);
    EXPECT_EQ(logs.messages()[0], "[" + support::DateTimeString2(e.Time) + "][1019][" +
                                      gnss::GetPrnStrCode(e.Satid, e.Sys) + "]\r\n" +
                                      support::BufToHexStr(eph.rec->RawBuf.span(), 0, " "));
    EXPECT_TRUE(logs.messages()[0].find("][G") != std::string::npos);
    EXPECT_EQ(logs.messages()[1], "hex:\r\n" + support::BufToHexStr(eph.rec->RawBuf.span(), 0, ""));
  }
}

}  // namespace
}  // namespace rtcmscope::app

namespace rtcmscope::app {
namespace {

TEST(ReportCallbackTest, StationLineIsExact) {
  auto st = std::make_shared<gnss::GnssStation>();
  st->Id = 2101;
  st->NaviIndicator = 14;  // GPS, GLONASS, Galileo
  st->Pos = {-2267749.5123, 5009154.3456, 3221290.7891};
  auto rec = stream::NewGnssRtcmData();
  rec->MsgId = 1005;
  rec->TypeId = stream::kTypeStation;
  rec->Data = st;
  auto descriptor = std::make_shared<gnss::Gnss1033Rec>();
  descriptor->StaId = 2101;
  descriptor->AntennaDescriptor = "ANT";
  descriptor->ReceiverTypeDescriptor = "RCV";
  auto rec1033 = stream::NewGnssRtcmData();
  rec1033->MsgId = 1033;
  rec1033->TypeId = stream::kTypeDescriptor;
  rec1033->Data = descriptor;
  testing::LogCapture logs;
  ReportCallback report({0, 0, 0, 1});
  report({}, 0, rec);
  report({}, 0, rec1033);
  // Latitude, longitude and height checked against an independent geodetic conversion.
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"msgid:1005, vrs-satid:2101, NaviIndicatorText:GPS,GLO,GLA,, x, y, "
                                      "z:-2267749.512300, 5009154.345600, 3221290.789100, lng:114.357263, "
                                      "lat:30.531653, height:25.980232",
                                      "2101,ANT,0,,RCV,,"}));
}

}  // namespace
}  // namespace rtcmscope::app
