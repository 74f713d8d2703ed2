#include "app/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gnss/gnss_consts.h"
#include "gnss/rtcm_eph.h"
#include "gnss/rtcm_msm.h"
#include "gnss/station.h"
#include "stream/gnss_rtcm_channel.h"
#include "stream/message_table.h"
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
    // Dated by the channel once the stream dates itself (1013 here), and GLONASS epochs always
    // (their day follows the stream's GPS time); the others against the clock.
    const auto* msm = stream::RecordOf<gnss::RtcmMsm>(rec->Data);
    if (msm != nullptr && rec->TypeId == stream::kTypeObservation &&
        (rec->StreamDated || msm->Header.Sys == gnss::kSysGlo)) {
      last = rec->RtcmTime;
    } else if (auto t = ObservationTime(*rec, support::Time::Now().UTC())) {
      last = *t;
    }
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
  // The fixed count guards the comparison below, which would also hold if both lists were empty.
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

// Returns an empty rec when the capture has no such message, so callers assert on it before use.
// The whole capture is still fed after the match; the later records are ignored.
FirstRecord FirstOf(const std::filesystem::path& capture, int msg_id) {
  FirstRecord out;
  auto channel = stream::NewGnssRtcmChannel();
  channel->OnRtcmRec = [&](std::span<const std::uint8_t> msg, int, std::shared_ptr<stream::GnssRtcmData> rec) {
    if (!out.rec && rec && rec->MsgId == msg_id) {
      // The span does not own its bytes, so they are copied. The shared pointer keeps the record
      // alive after the channel is gone.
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
    bool replay = false;
  };
  const Case cases[] = {
      {"live", epoch_utc, 0, "msgid:1074, t:2017-12-29 20:11:12, between:18.00, tow:504672000, tod:0, dow:0", false},
      {"live a day late", epoch_utc.AddSeconds(86400), 0,
       "msgid:1074, t:2017-12-29 20:11:12, between:86382.00, tow:504672000, tod:0, dow:0", true},
      {"with the header detail", epoch_utc, 1,
       "msgid:1074, t:2017-12-29 20:11:12, between:18.00, tow:504672000, tod:0, dow:0", false},
      // A replay is dated as the channel dated it (from the capture, not the clock's week) and is
      // not late, however far the clock is.
      {"replayed a week later", epoch_utc.AddSeconds(7 * 86400), 0,
       "msgid:1074, t:2017-12-29 20:11:12, between:604782.00, tow:504672000, tod:0, dow:0", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    ReportOptions options{0, 0, 0, c.obsflag};
    options.replay = c.replay;
    ReportCallback report(options);
    report.SetClock([&] { return c.clock; });
    auto rec = std::make_shared<stream::GnssRtcmData>(*first.rec);
    rec->RtcmTime = epoch_utc.AddSeconds(18);  // as a replay's channel dates it
    report(first.msg, 0, rec);
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), (c.warned ? 1u : 0u) + 1u + (c.obsflag == 1 ? 1u : 0u));
    std::size_t i = 0;
    if (c.warned) {
      EXPECT_EQ(entries[0].level, log::kLevelWarn);
      EXPECT_EQ(entries[0].type, "解码异常");
      // The warning shows the frame's first 32 bytes and its length; the level 1 listing has it all.
      EXPECT_EQ(entries[0].msg,
                "[时间异常]时间相差86382.00秒, msgid:1074, buf:" + support::BufToHexStr(first.msg, 32, " ") + "… (" +
                    std::to_string(first.msg.size()) + " bytes)");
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
  // The first three are MSM4 messages of GPS, Galileo and BeiDou. 1084, the GLONASS one, is an
  // observation too but is left out at this level, as are the descriptor 1033 and the bias message
  // 1230.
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
    // savehex is on in every case, so an empty log shows that a skipped message does not get its
    // hex line either.
    if (!c.printed) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 2u);  // the text, then the frame in hex (savehex 1)
    EXPECT_TRUE(entries[0].msg.starts_with("[2017-12-29 20:11:12][" + std::to_string(c.msg_id) + "]\r\n"))
        << entries[0].msg.substr(0, 80);
    // The hex line shows the frame kept in RawBuf and has no separators, unlike the spaced dump of
    // the time warning, which shows the message passed in.
    EXPECT_EQ(entries[1].msg, "hex:\r\n" + support::BufToHexStr(first.rec->RawBuf.span(), 0, ""));
  }
}

TEST(ReportCallbackTest, OtherLevelsBehaveAsLevelZero) {
  RS_CAPTURE_OR_SKIP(trimble, "swiftnav-gnss-converters/trimble.rtcm");
  const FirstRecord first = FirstOf(trimble, 1074);
  const auto clock = support::Time::FromCivilUtc(2017, 12, 29, 20, 10, 54);
  std::vector<std::string> zero;
  // Level 0 has to come first: its lines are stored in zero and are what 7 and -1 are then
  // compared with.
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
  // The second time lies 1.5 s before the first and the result is still positive, so the order of
  // the arguments does not matter for the sign.
  EXPECT_DOUBLE_EQ(SecondBetween(clock, clock.AddSeconds(-1.5)), 1.5);
}

}  // namespace
}  // namespace rtcmscope::app

namespace rtcmscope::app {
namespace {

// Both records go through one callback, so the log holds the station line and its hex first and
// the descriptor's lines after them.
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
  // Walks past the optional line, so the descriptor is found at index 2 when the 1005 frame
  // re-encodes identically and at index 3 when it does not.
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
  // The difference shows as an extra "hex-raw:" line right after "hex:". Both are looked up from
  // the end because no clock is set here, and a time warning may stand among the lines before
  // them.
  EXPECT_EQ(m.back().rfind("hex-raw:\r\n", 0), 0u) << m.back().substr(0, 40);
  EXPECT_EQ(m[m.size() - 2], "hex:\r\n" + support::BufToHexStr(msm7.rec->RawBuf.span(), 0, ""));
}

TEST(ReportCallbackTest, EphemeridesAtLevelFourAndBeforeTheFirstObservation) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/eph.rtcm");
  const FirstRecord eph = FirstOf(capture, 1019);
  ASSERT_TRUE(eph.rec);
  // The reference stays valid because eph holds the record for the whole test.
  const auto& e = *std::get<std::shared_ptr<gnss::RtcmEph>>(eph.rec->Data);
  {
    testing::LogCapture logs;
    ReportCallback report({4, 0, 0, 1});
    report(eph.msg, 0, eph.rec);
    ASSERT_EQ(logs.messages().size(), 1u);
    // No observation has been reported to this callback, so the date has to come from the
    // ephemeris itself. The RINEX text follows on a new line.
    EXPECT_EQ(logs.messages()[0], "[" + support::DateTimeString2(e.Time) + "][1019]\r\n" + e.GetRinexStr());
  }
  {
    testing::LogCapture logs;
    ReportCallback report({1, 0, 1, 1});
    report(eph.msg, 0, eph.rec);
    ASSERT_EQ(logs.messages().size(), 2u);
    // At level 1 an ephemeris also does without an earlier observation. Its line carries the
    // satellite code as a third field and dumps RawBuf, where the observation listing dumps the
    // message passed in.
    EXPECT_EQ(logs.messages()[0], "[" + support::DateTimeString2(e.Time) + "][1019][" +
                                      gnss::GetPrnStrCode(e.Satid, e.Sys) + "]\r\n" +
                                      support::BufToHexStr(eph.rec->RawBuf.span(), 0, " "));
    EXPECT_TRUE(logs.messages()[0].find("][G") != std::string::npos);
    // savehex adds the same frame a second time, now without separators.
    EXPECT_EQ(logs.messages()[1], "hex:\r\n" + support::BufToHexStr(eph.rec->RawBuf.span(), 0, ""));
  }
}

}  // namespace
}  // namespace rtcmscope::app

namespace rtcmscope::app {
namespace {

// The records are filled in by hand so that every printed digit is known, without a decoder in
// between. Fields left at their defaults appear as 0 or as empty text between the commas.
TEST(ReportCallbackTest, StationLineIsExact) {
  auto st = std::make_shared<gnss::GnssStation>();
  st->Id = 2101;
  // 14 is binary 1110. The three upper bits give GPS, GLO and GLA; the lowest is clear, so the
  // line has no REF, which the 1006 line further down does show.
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
  // The message body can stay empty: with savehex 0 the level-0 lines of these two types come from
  // the record alone.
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

namespace rtcmscope::app {
namespace {

// Frames of the shared captures, run through a channel into the level-0 report.
std::vector<std::string> ReportFrames(const std::vector<const char*>& frames, std::int64_t savehex) {
  // All frames pass through one channel and one callback in the order given, so the returned lines
  // follow the order of the frames. With savehex 1 a frame can add more than one line.
  testing::LogCapture logs;
  auto channel = stream::NewGnssRtcmChannel();
  ReportCallback report({0, 0, savehex, 1});
  channel->OnRtcmRec = [&](std::span<const std::uint8_t> msg, int code, std::shared_ptr<stream::GnssRtcmData> rec) {
    report(msg, code, rec);
  };
  for (const char* hex : frames) channel->Feed(testing::FromHex(hex));
  return logs.messages();
}

// Each of these constants is one whole RTCM 3 frame, from preamble to checksum. Changing a byte
// means computing the checksum again, or the channel will not accept the frame.
const char k1006Frame[] = "D3 00 15 3E E0 00 03 FD 7C FB 51 91 32 52 3D A6 09 05 33 BC 50 7A 00 00 03 C5 1E";
const char k1007Frame[] = "D3 00 0C 3E F0 2A 07 55 4E 4B 4E 4F 57 4E 00 6A DE 6F";
const char k1008Frame[] =
    "D3 00 1F 3F 00 00 14 4A 41 56 52 49 4E 47 41 4E 54 5F 44 4D 20 20 20 53 43 49 53 00 05 30 30 37 33 35 9D 3D 50";
const char k1013Frame[] =
    "D3 00 1F 3F 50 0D E2 53 23 BD 98 48 FB 20 01 47 DB 00 46 3F 48 00 51 FA C0 1B 90 16 0D FC 81 30 0A A0 4A C9 F7";
const char k1029Utf8Frame[] =
    "D3 00 27 40 50 17 00 84 73 6E 15 1E 55 54 46 2D 38 20 D0 BF D1 80 D0 BE D0 B2 D0 B5 D1 80 D0 BA D0 B0 20 77 C3"
    "B6 72 74 65 72 ED A3 3B";
const char k1029NulFrame[] =
    "D3 00 30 40 50 0D E3 10 7C D5 A6 27 53 6B 79 6C 61 72 6B 20 64 69 72 65 63 74 20 73 74 61 74 69 6F 6E 20 73 74"
    "72 65 61 6D 20 73 65 72 76 69 63 65 2E 00 8D 94 04";
const char k1230Frame[] = "D3 00 08 4C E0 0D 09 FD 21 FC D6 D2 CA 3B";

// The utc field is the day number and second of day as sent, without taking off the leap seconds:
// for 1013, 18299 s is 05:04:59 although leap is 18. In 1029, chars counts characters and not
// bytes: the 21 characters of the first text take 30 bytes, because its eight Cyrillic letters and
// the ö need two each. For 1230, mask 9 is 8 + 1, so two biases are listed.
TEST(ReportCallbackTest, StationMessageLinesAreExact) {
  // Latitude, longitude and height of the 1006 station checked against an independent geodetic
  // conversion; the 1029 texts keep their UTF-8 and show the NUL byte escaped.
  EXPECT_EQ(
      ReportFrames({k1006Frame, k1007Frame, k1008Frame, k1013Frame, k1029Utf8Frame, k1029NulFrame, k1230Frame}, 0),
      (std::vector<std::string>{
          "msgid:1006, vrs-satid:0, NaviIndicatorText:GPS,GLO,GLA,REF,, x, y, z:-1078805.668700, "
          "-5874977.023100, 2234281.586600, lng:-100.405148, lat:20.634913, height:1896.267912, antenna "
          "height:0.0000",
          "msgid:1007, station:42, antenna:UNKNOWN, setup:0",
          "msgid:1008, station:0, antenna:JAVRINGANT_DM   SCIS, setup:0, serial:00735",
          "msgid:1013, station:13, mjd:57939, sod:18299, utc:2017-07-05 05:04:59, leap:18, messages:6 1004/1/1.0 "
          "1005/1/7.0 1012/1/1.0 1013/1/11.0 1029/1/179.0 1033/1/17.0",
          "msgid:1029, station:23, mjd:132, sod:59100, utc:1859-03-29 16:25:00, chars:21, text:UTF-8 проверка "
          "wörter",
          "msgid:1029, station:13, mjd:58128, sod:63915, utc:2018-01-10 17:45:15, chars:38, text:Skylark direct "
          "station stream service.\\x00",
          "msgid:1230, station:13, indicator:0, mask:9, C1C:-14.70, C2P:-16.20",
      }));
}

TEST(ReportCallbackTest, StationMessagesWithTheReencodingCheck) {
  // 1006, 1007 and 1008 are encoded again and come back identical: one "hex:" line each, no
  // "hex-raw:"; the messages without an encoder print their line only.
  const auto m = ReportFrames({k1006Frame, k1007Frame, k1008Frame, k1013Frame, k1230Frame}, 1);
  // Three messages with a line and a hex line each, plus one line each for 1013 and 1230: 3 * 2 +
  // 2 = 8. A "hex-raw:" line from any re-encoding that differed would raise the count.
  ASSERT_EQ(m.size(), 8u);
  EXPECT_TRUE(m[0].starts_with("msgid:1006, "));
  EXPECT_EQ(m[1], "hex:\r\n" + support::BufToHexStr(testing::FromHex(k1006Frame), 0, ""));
  EXPECT_TRUE(m[2].starts_with("msgid:1007, "));
  EXPECT_EQ(m[3], "hex:\r\n" + support::BufToHexStr(testing::FromHex(k1007Frame), 0, ""));
  EXPECT_TRUE(m[4].starts_with("msgid:1008, "));
  EXPECT_EQ(m[5], "hex:\r\n" + support::BufToHexStr(testing::FromHex(k1008Frame), 0, ""));
  EXPECT_TRUE(m[6].starts_with("msgid:1013, "));
  EXPECT_TRUE(m[7].starts_with("msgid:1230, "));
}

TEST(ReportCallbackTest, ControlBytesOfDescriptorsAreEscaped) {
  // A 1007 whose descriptor carries an escape sequence and a carriage return.
  std::vector<std::uint8_t> body = {0x3E, 0xF0, 0x2A, 5, 0x1B, '[', '2', 'J', '\r', 0};
  // The 5 in the body is the descriptor's length and covers the escape byte, "[2J" and the
  // carriage return; the closing 0 is the setup number. MakeFrame puts the framing around it, so
  // the channel accepts it like a received message.
  const auto frame = testing::MakeFrame(body);
  // ReportFrames takes hex text, so the frame is written out as hex and parsed back. The string is
  // kept in a variable because only a pointer to its characters is passed on.
  const std::string hex = support::BufToHexStr(frame, 0, " ");
  // Only the two control bytes are replaced, by \x1B and \x0D. The printable "[2J" stays, so the
  // text is still readable but can no longer act on a terminal.
  EXPECT_EQ(ReportFrames({hex.c_str()}, 0),
            std::vector<std::string>{"msgid:1007, station:42, antenna:\\x1B[2J\\x0D, setup:0"});
}

}  // namespace
}  // namespace rtcmscope::app

namespace rtcmscope::app {
namespace {

// The message table says which messages the report re-encodes with -savehex 1: exactly those show
// the received frame ("hex:") beside their summary, at the summary level.
TEST(ReportCallbackTest, SavehexReencodesTheMessagesTheTableMarks) {
  for (const stream::MessageRow& row : stream::MessageTable()) {
    SCOPED_TRACE(row.number);
    // The message with every field after the number zero: empty lists, masks and strings.
    std::vector<std::uint8_t> body(static_cast<std::size_t>(row.fixed_bits + 7) / 8 + 64, 0);
    body[0] = static_cast<std::uint8_t>(row.number >> 4);
    body[1] = static_cast<std::uint8_t>((row.number & 0x0F) << 4);
    testing::LogCapture logs;
    auto channel = stream::NewGnssRtcmChannel();
    ReportCallback report({/*detaillvl=*/0, /*msgid=*/0, /*savehex=*/1, /*obsflag=*/1});
    channel->OnRtcmRec = [&](std::span<const std::uint8_t> msg, int code, std::shared_ptr<stream::GnssRtcmData> rec) {
      report(msg, code, rec);
    };
    channel->Feed(testing::MakeFrame(body));
    bool hex = false;
    for (const auto& e : logs.entries()) hex = hex || e.msg.starts_with("hex:");
    EXPECT_EQ(hex, row.savehex);
  }
}

}  // namespace
}  // namespace rtcmscope::app
