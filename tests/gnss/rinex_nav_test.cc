#include "gnss/rinex_nav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "gnss/rinex_format.h"
#include "gnss/rtcm_eph.h"
#include "gnss/rtcm_msm.h"
#include "testing/testing.h"

namespace rtcmscope::gnss {
namespace {

using support::Time;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The ephemerides of a capture dated as the channel dates them, from an anchor near the recording.
std::vector<std::shared_ptr<RtcmEph>> DatedEphemerides(const std::filesystem::path& capture, Time anchor) {
  std::vector<std::shared_ptr<RtcmEph>> out;
  Time ref;
  for (const auto& f : testing::ReferenceScan(testing::ReadFileBytes(capture))) {
    const std::span<const std::uint8_t> body(f.bytes.data() + 3, f.bytes.size() - 6);
    if (auto msm = DecodeRtcmMsm(body, 0).Msm) {
      ref = msm->Header.DecodeTime(ref.IsZero() ? anchor : ref);
      continue;
    }
    auto eph = DecodeRtcmEph(body, 0).Eph;
    if (!eph) continue;
    eph->RefUtcTime = ref.IsZero() ? anchor : ref;
    eph->DecodeEphTime();
    out.push_back(std::move(eph));
  }
  return out;
}

TEST(RinexNavTest, ValueFieldsAreNineteenWideAndKeepLongerTextWhole) {
  struct Case {
    double x;
    int width;
    const char* want;
  };
  const Case cases[] = {
      {1.234567890123e-4, 19, " 1.234567890123E-04"},
      {-2.0, 19, "-2.000000000000E+00"},
      {0.0, 19, " 0.000000000000E+00"},
      {-0.0, 19, "-0.000000000000E+00"},  // a negative zero keeps its sign
      {517, 23, "     5.170000000000E+02"},
      {1e-100, 19, "1.000000000000E-100"},  // three-digit exponents are written whole
      {-1e-100, 19, "-1.000000000000E-100"},
      {-1e200, 23, "   -1.000000000000E+200"},
  };
  for (const auto& c : cases) EXPECT_EQ(RinexNavValue(c.x, c.width), c.want) << c.x;
}

TEST(RinexNavTest, AddPrefixForWidthFillsOnTheLeft) {
  struct Case {
    const char* text;
    int width;
    const char* filler;
    const char* want;
  };
  const Case cases[] = {
      {"abc", 5, "", "  abc"},     // an empty filler is a blank
      {"abc", 6, "xy", "xyxabc"},  // a longer filler is repeated and cut
      {"abc", 2, " ", "abc"},      // already wider: unchanged
      {"abc", 3, "*", "abc"},     {"abc", 4, "*", "*abc"}, {"", 3, "0", "000"}, {"abc", -5, "x", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddPrefixForWidth(c.text, c.width, c.filler), c.want) << c.text << c.width;
}

TEST(RinexNavTest, GpsRecordLayout) {
  auto eph = NewRtcmEph(kSysGps);
  eph->MsgId = 1019;
  eph->Satid = 5;
  eph->Time = Gpst2Time(2143, 432000);  // 2021-02-05 00:00:00
  eph->F0 = -1.5e-4;
  eph->Iode = 77;
  eph->Week = 2143;
  eph->Sva = 2.9;
  eph->Toe = 432000;
  const std::string text = eph->GetRinexStr();
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "G05 2021 02 05 00 00 00-1.500000000000E-04 0.000000000000E+00 0.000000000000E+00");
  EXPECT_EQ(lines[1].substr(0, 23), "     7.700000000000E+01");
  EXPECT_EQ(lines[5], "     0.000000000000E+00 1.000000000000E+00 2.143000000000E+03 0.000000000000E+00");
  EXPECT_EQ(lines[6].substr(0, 23), "     2.900000000000E+00");
  // Fit interval flag 0 prints 4 hours.
  EXPECT_EQ(lines[7], "     4.320000000000E+05 4.000000000000E+00");
  eph->Fit = 1;
  EXPECT_EQ(Lines(eph->GetRinexStr())[7], "     4.320000000000E+05 1.000000000000E+00");
}

TEST(RinexNavTest, OutOfRangeSatellitesAndUnknownSystemsGiveNoText) {
  struct Case {
    std::uint8_t sys;
    std::uint8_t sat;
    bool text;
  };
  const Case cases[] = {
      {kSysGps, 0, false}, {kSysGps, 41, false}, {kSysGps, 5, true},  {kSysGlo, 0, false}, {kSysGlo, 1, true},
      {kSysGal, 0, false}, {kSysBds, 0, false},  {kSysBds, 33, true}, {0, 5, false},       {7, 5, false},
  };
  for (const auto& c : cases) {
    auto eph = NewRtcmEph(c.sys);
    eph->Satid = c.sat;
    EXPECT_EQ(eph->GetRinexStr().empty(), !c.text) << int{c.sys} << "/" << int{c.sat};
  }
}

TEST(RinexNavTest, GlonassRecordIsDatedInUtcWithFrameTimeOfTheUtcWeek) {
  auto eph = NewRtcmEph(kSysGlo);
  eph->MsgId = 1020;
  eph->Satid = 17;
  eph->Time = Time::FromCivilUtc(2024, 3, 5, 0, 15, 18);     // GPS time
  eph->TimeTof = Time::FromCivilUtc(2024, 3, 5, 0, 10, 48);  // Tuesday 00:10:30 UTC
  eph->Taun = 0.0;                                           // printed as -τn: negative zero
  eph->Gamn = 1.818989403546e-12;
  eph->Pos = {1234567.5, -2e7, 0};
  eph->Vel = {-1000, 0, 1};
  eph->Acc = {0, 0, -9.31322574615479e-7};
  eph->Frqsn = -7;
  eph->En = 3;
  const auto lines = Lines(eph->GetRinexStr());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "R17 2024 03 05 00 15 00-0.000000000000E+00 1.818989403546E-12 1.734300000000E+05");
  EXPECT_EQ(lines[1], "     1.234567500000E+03-1.000000000000E+00 0.000000000000E+00 0.000000000000E+00");
  EXPECT_EQ(lines[2], "    -2.000000000000E+04 0.000000000000E+00 0.000000000000E+00-7.000000000000E+00");
  EXPECT_EQ(lines[3], "     0.000000000000E+00 1.000000000000E-03-9.313225746155E-10 3.000000000000E+00");
}

TEST(RinexNavTest, GalileoDataSourceFollowsTheMessage) {
  for (auto [msg_id, want] : {std::pair{1045, " 2.580000000000E+02"}, std::pair{1046, " 5.170000000000E+02"}}) {
    auto eph = NewRtcmEph(kSysGal);
    eph->MsgId = static_cast<std::uint16_t>(msg_id);
    eph->Satid = 11;
    const auto lines = Lines(eph->GetRinexStr());
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[5].substr(23, 19), want) << msg_id;
    EXPECT_EQ(lines[7].size(), 42u);
  }
}

TEST(RinexNavTest, BdsCnavRecordsCarryThePackedSisaiWord) {
  auto eph = NewRtcmEph(kSysBds);
  eph->Satid = 33;
  eph->SISMA = 0xF;
  eph->SISAIoe = -1;  // 11111
  eph->Top = 0x7FF;
  eph->SISAIocb = -16;  // 10000
  eph->SISAIoc1 = 5;    // 101
  eph->SISAIoc2 = 3;    // 011: its last bit is not part of the word
  // 1111 11111 11111111111 10000 101 01(1)
  EXPECT_EQ(PackedSisaiWord(*eph), 0b111111111111111111111000010101u);
  eph->MsgId = 30;
  const auto lines = Lines(eph->GetRinexStr());
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[6].substr(0, 23), RinexNavValue(static_cast<double>(PackedSisaiWord(*eph)), 23));
  EXPECT_EQ(lines[5].substr(23, 19), " 4.000000000000E+00");  // kind 2
}

// Which record layouts a BeiDou ephemeris prints, by message: the value in the second field of
// line 6, the group delay pair of line 7 and the extra records of the older form of 29.
TEST(RinexNavTest, BdsMessagesChooseTheirRecordKinds) {
  auto base = NewRtcmEph(kSysBds);
  base->Satid = 45;
  base->Time = BdsEpoch().Add(std::chrono::hours(24 * 7 * 1000 + 1));
  base->Week = 1000;
  base->Toe = 3600;
  base->Sva = 2.4;
  base->Aodc = 7;
  base->TGD1 = 1e-9;
  base->TGD2 = 2e-9;
  base->Isc_0 = 3e-9;
  base->Isc_1 = 4e-9;
  base->Isc_2 = 5e-9;
  base->Isc_3 = 6e-9;
  auto v = [](double x) { return RinexNavValue(x, 19); };
  struct Record {
    double kind_value;
    double g1, g2;
    double last4;  // fourth value of the last line
  };
  struct Case {
    const char* name;
    int msg_id;
    std::uint8_t msgver;
    double isc1, isc3;
    std::vector<Record> records;
  };
  const Case cases[] = {
      {"28", 28, 0, 4e-9, 6e-9, {{0.0, 1e-9, 2e-9, 0.0}}},
      {"29", 29, 0, 4e-9, 6e-9, {{1.0, 1e-9, 3e-9, 0.0}}},
      {"30", 30, 0, 4e-9, 6e-9, {{4.0, 2e-9, 3e-9, 0.0}}},
      {"older 29 without further corrections", 29, 1, 0.0, 0.0, {{1.0, 0.0, 3e-9, 0.0}}},
      {"older 29 with Isc_3", 29, 1, 0.0, 6e-9, {{1.0, 0.0, 3e-9, 0.0}, {2.0, 1e-9, 6e-9, 5e-9}}},
      {"older 29 with Isc_1", 29, 1, 4e-9, 0.0, {{1.0, 0.0, 3e-9, 0.0}, {4.0, 1e-9, 4e-9, 0.0}}},
      {"older 29 with both",
       29,
       1,
       4e-9,
       6e-9,
       {{1.0, 0.0, 3e-9, 0.0}, {2.0, 1e-9, 6e-9, 5e-9}, {4.0, 1e-9, 4e-9, 0.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtcmEph eph = *base;
    eph.MsgId = static_cast<std::uint16_t>(c.msg_id);
    eph.msgver = c.msgver;
    eph.Isc_1 = c.isc1;
    eph.Isc_3 = c.isc3;
    const auto lines = Lines(eph.GetRinexStr());
    ASSERT_EQ(lines.size(), 8 * c.records.size());
    for (std::size_t r = 0; r < c.records.size(); ++r) {
      SCOPED_TRACE("record " + std::to_string(r));
      const auto* rec = &lines[8 * r];
      EXPECT_EQ(rec[0].substr(0, 23), "C45 2025 03 02 01 00 00");  // BDT week 1000, 3600 s
      for (int i = 0; i < 8; ++i) EXPECT_EQ(rec[i].size(), 80u) << i;
      const Record& want = c.records[r];
      EXPECT_EQ(rec[5].substr(23, 19), v(want.kind_value));
      EXPECT_EQ(rec[6].substr(42, 38), v(want.g1) + v(want.g2));
      EXPECT_EQ(rec[7].substr(61, 19), v(want.last4));
      // D1/D2 records print the URA in metres, B-CNAV records the packed SISAI word.
      EXPECT_EQ(rec[6].substr(4, 19), c.msg_id == 28 ? v(2.4) : v(PackedSisaiWord(eph)));
    }
  }
}

// Every ephemeris of every listed capture prints a record of 80-character lines (42 for the
// two-value last lines of GPS and Galileo), each ending in a line feed.
TEST(RinexNavTest, EveryCapturedRecordHasRinexLineLengths) {
  std::map<int, int> records;
  for (const auto& cap : testing::ListedCaptures()) {
    SCOPED_TRACE(cap.path);
    for (const auto& eph : DatedEphemerides(cap.file, Time::FromCivilUtc(2021, 2, 5, 0, 0, 0))) {
      const std::string text = eph->GetRinexStr();
      if (text.empty()) {
        EXPECT_TRUE(GetPrnStrCode(eph->Satid, eph->Sys).ends_with("NN")) << int{eph->Satid};
        continue;
      }
      ASSERT_EQ(text.back(), '\n');
      const auto lines = Lines(text);
      const bool short_last = eph->Sys == kSysGps || eph->Sys == kSysGal;
      ASSERT_EQ(lines.size(), eph->Sys == kSysGlo ? 4u : 8u);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t want = short_last && i + 1 == lines.size() ? 42u : 80u;
        ASSERT_EQ(lines[i].size(), want) << eph->MsgId << " line " << i << ": " << lines[i];
      }
      EXPECT_EQ(lines[0].substr(0, 4), GetPrnStrCode(eph->Satid, eph->Sys) + " ");
      ++records[eph->Sys];
    }
  }
  for (int sys : {kSysGps, kSysGlo, kSysBds, kSysGal}) EXPECT_GT(records[sys], 0) << sys;
}

// Real ephemerides per system, checked by hand against the message bits once and kept as golden
// text: the first records of one stream per system.
struct GoldenCase {
  const char* golden;
  const char* path;
  Time anchor;
  std::uint8_t sys;
  int count;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.golden << " from " << c.path; }

class RinexNavGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(RinexNavGoldenTest, GoldenRecordsOfRealEphemerides) {
  const GoldenCase& c = GetParam();
  RS_CAPTURE_OR_SKIP(capture, c.path);
  std::string text;
  int n = 0;
  for (const auto& eph : DatedEphemerides(capture, c.anchor)) {
    if (eph->Sys != c.sys || n == c.count) continue;
    if (c.sys == kSysGal && std::string(c.golden).find("fnav") != std::string::npos && eph->MsgId != 1045) continue;
    text += eph->GetRinexStr();
    ++n;
  }
  EXPECT_EQ(n, c.count);
  testing::ExpectGolden(c.golden, text);
}

INSTANTIATE_TEST_SUITE_P(Goldens, RinexNavGoldenTest,
                         ::testing::Values(GoldenCase{"nav/gps.txt", "gnss-rtcm-decoder/RTK134_202102051543.rtcm3",
                                                      Time::FromCivilUtc(2021, 2, 5, 15, 44, 8), kSysGps, 3},
                                           GoldenCase{"nav/glonass.txt", "gnss-rtcm-decoder/RTK134_202102051543.rtcm3",
                                                      Time::FromCivilUtc(2021, 2, 5, 15, 44, 8), kSysGlo, 3},
                                           GoldenCase{"nav/galileo.txt", "pygnssutils/ntrip_encode_none.bin",
                                                      Time::FromCivilUtc(2024, 8, 18, 21, 14, 25), kSysGal, 2},
                                           GoldenCase{"nav/galileo_fnav.txt", "qzsl6tool/20221213-010900.rtcm",
                                                      Time::FromCivilUtc(2022, 12, 13, 1, 9, 22), kSysGal, 4},
                                           GoldenCase{"nav/beidou.txt", "pygnssutils/ntrip_encode_none.bin",
                                                      Time::FromCivilUtc(2024, 8, 18, 21, 14, 25), kSysBds, 3}),
                         [](const auto& param_info) { return testing::TestNameOf(param_info.param.golden); });

}  // namespace
}  // namespace rtcmscope::gnss
