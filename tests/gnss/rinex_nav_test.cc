/*
 * Checks the text GetRinexStr prints for an ephemeris, from single number fields up to whole
 * records of real captures. Hand-filled ephemerides pin down layout, units and the choice of
 * record kinds; captured streams go through DatedEphemerides, which decodes each body and dates it
 * before printing. The printed text is then compared by line length, against golden files, or
 * value by value through ParseNav with what convbin writes. Dating has to come before printing,
 * because the epoch line and the transmission time depend on it.
 */
#include "gnss/rinex_nav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "gnss/rinex_format.h"
#include "gnss/rtcm_eph.h"
#include "gnss/rtcm_msm.h"
#include "testing/child_process.h"
#include "testing/testing.h"

namespace rtcmscope::gnss {
namespace {

using support::Time;

// Splits at line feeds and drops them; empty text gives no entries. A last line without a line
// feed gets a visible marker added, which makes a later length or content check on it fail instead
// of passing unnoticed.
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
    // An RTCM 3 frame wraps its body in a 3-byte header and a 3-byte CRC, hence 6 bytes less than
    // the frame. The span only borrows from f.bytes.
    const std::span<const std::uint8_t> body(f.bytes.data() + 3, f.bytes.size() - 6);
    if (auto msm = DecodeRtcmMsm(body, 0).Msm) {
      // Observation times carry no week number, so each is resolved near a known time: the first
      // near the anchor, later ones near the one before. The reference thus follows the stream.
      ref = msm->Header.DecodeTime(ref.IsZero() ? anchor : ref);
      continue;
    }
    auto eph = DecodeRtcmEph(body, 0).Eph;
    if (!eph) continue;
    // DecodeEphTime reads RefUtcTime to settle the week or day, so the reference has to be in
    // place before the call.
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
  // An 18-character number such as 5.170000000000E+02 gets five blanks at width 23. The width is a
  // minimum: -1.000000000000E-100 has 20 characters and comes out whole at width 19.
  for (const auto& c : cases) EXPECT_EQ(RinexNavValue(c.x, c.width), c.want) << c.x;
  // Whatever the value, the digits are printf's: ties, tiny and huge magnitudes, NaN and infinities.
  std::mt19937_64 gen(42);
  std::vector<double> values = {0.5e-12,
                                1.0000000000005,
                                9.9999999999995,
                                2.5e-5,
                                1e308,
                                5e-324,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN()};
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = gen();
    double x = 0;
    std::memcpy(&x, &bits, sizeof x);
    values.push_back(x);
    // Multiples of 2^-20 are exact in binary and so can hit true decimal ties. An odd multiple of
    // 64 is m/2^14, whose decimal expansion ends in a 5 at the 14th place; from 0.1 up, 13 digits
    // are printed and that 5 decides the rounding.
    values.push_back(std::ldexp(static_cast<double>(static_cast<std::int64_t>(gen() % 2000001) - 1000000), -20));
  }
  // Comparing text instead of doubles lets NaN and negative zero be checked. ASSERT stops at the
  // first mismatch, where EXPECT could report tens of thousands.
  for (const double x : values) ASSERT_EQ(RinexNavValue(x, 19), AddPrefixForWidth(fmt::sprintf("%.12E", x), 19, " "));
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
  // The width is signed, and a negative one must not turn into a huge fill count: -5 leaves "abc"
  // as it is.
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
  // The epoch takes 23 characters and the three clock values 19 each, 80 in all. The values run
  // together with no separator, so a minus sign takes the place of the leading blank.
  EXPECT_EQ(lines[0], "G05 2021 02 05 00 00 00-1.500000000000E-04 0.000000000000E+00 0.000000000000E+00");
  EXPECT_EQ(lines[1].substr(0, 23), "     7.700000000000E+01");
  EXPECT_EQ(lines[5], "     0.000000000000E+00 1.000000000000E+00 2.143000000000E+03 0.000000000000E+00");
  EXPECT_EQ(lines[6].substr(0, 23), "     2.900000000000E+00");
  // Fit interval flag 0 prints 4 hours.
  EXPECT_EQ(lines[7], "     4.320000000000E+05 4.000000000000E+00");
  // A set flag is printed as the plain 1. No reception time was given, so the transmission time
  // before it is Toe, 432000 s, in both prints.
  eph->Fit = 1;
  EXPECT_EQ(Lines(eph->GetRinexStr())[7], "     4.320000000000E+05 1.000000000000E+00");
}

// An empty string is how GetRinexStr says it has no record to print, which lets callers append its
// result without a check. For NavIC both sides of the limit are tried: 14 prints, 15 does not.
TEST(RinexNavTest, OutOfRangeSatellitesAndUnknownSystemsGiveNoText) {
  struct Case {
    std::uint8_t sys;
    std::uint8_t sat;
    bool text;
  };
  const Case cases[] = {
      {kSysGps, 0, false}, {kSysGps, 41, false}, {kSysGps, 5, true},   {kSysGlo, 0, false}, {kSysGlo, 1, true},
      {kSysGal, 0, false}, {kSysBds, 0, false},  {kSysBds, 33, true},  {0, 5, false},       {kSysSbs, 5, false},
      {kSysQzs, 0, false}, {kSysQzs, 1, true},   {kSysIrn, 15, false}, {kSysIrn, 14, true},
  };
  for (const auto& c : cases) {
    auto eph = NewRtcmEph(c.sys);
    eph->Satid = c.sat;
    EXPECT_EQ(eph->GetRinexStr().empty(), !c.text) << int{c.sys} << "/" << int{c.sat};
  }
}

// Times are held in GPS time, 18 s ahead of UTC in 2024, and the record wants UTC: 00:15:18 is
// printed as 00:15:00. The frame time 00:10:48 becomes 00:10:30 on Tuesday, which is 2 × 86400 +
// 630 = 173430 s of the UTC week.
TEST(RinexNavTest, GlonassRecordIsDatedInUtcWithFrameTimeOfTheUtcWeek) {
  auto eph = NewRtcmEph(kSysGlo);
  eph->MsgId = 1020;
  eph->Satid = 17;
  eph->Time = Time::FromCivilUtc(2024, 3, 5, 0, 15, 18);     // GPS time
  eph->TimeTof = Time::FromCivilUtc(2024, 3, 5, 0, 10, 48);  // Tuesday 00:10:30 UTC
  eph->Taun = 0.0;                                           // printed as -τn: negative zero
  eph->Gamn = 1.818989403546e-12;
  // Held in metres and printed in kilometres: 1234567.5 m appears as 1.234567500000E+03, and the
  // velocity of -1000 m/s as -1.
  eph->Pos = {1234567.5, -2e7, 0};
  eph->Vel = {-1000, 0, 1};
  eph->Acc = {0, 0, -9.31322574615479e-7};
  eph->Frqsn = -7;
  eph->En = 3;
  const auto lines = Lines(eph->GetRinexStr());
  // GLONASS records have four lines, one for the clock and one per axis. The last field of the
  // second and third axis lines holds Frqsn and En.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "R17 2024 03 05 00 15 00-0.000000000000E+00 1.818989403546E-12 1.734300000000E+05");
  EXPECT_EQ(lines[1], "     1.234567500000E+03-1.000000000000E+00 0.000000000000E+00 0.000000000000E+00");
  EXPECT_EQ(lines[2], "    -2.000000000000E+04 0.000000000000E+00 0.000000000000E+00-7.000000000000E+00");
  EXPECT_EQ(lines[3], "     0.000000000000E+00 1.000000000000E-03-9.313225746155E-10 3.000000000000E+00");
}

TEST(RinexNavTest, GalileoDataSourceFollowsTheMessage) {
  // The RINEX data source is a bit set. 258 is 2^8 + 2^1, F/NAV from E5a with its clock; 517 is
  // 2^9 + 2^2 + 2^0, I/NAV from E5b and E1 with its clock.
  for (auto [msg_id, want] : {std::pair{1045, " 2.580000000000E+02"}, std::pair{1046, " 5.170000000000E+02"}}) {
    auto eph = NewRtcmEph(kSysGal);
    eph->MsgId = static_cast<std::uint16_t>(msg_id);
    eph->Satid = 11;
    const auto lines = Lines(eph->GetRinexStr());
    ASSERT_EQ(lines.size(), 8u);
    // Second value of the line: it starts after four blanks and one 19-character field, at 23.
    EXPECT_EQ(lines[5].substr(23, 19), want) << msg_id;
    EXPECT_EQ(lines[7].size(), 42u);
  }
}

TEST(RinexNavTest, BdsCnavRecordsCarryThePackedSisaiWord) {
  auto eph = NewRtcmEph(kSysBds);
  eph->Satid = 33;
  // The word is laid out as SISMA 4 bits, SISAIoe 5, Top 11, SISAIocb 5, SISAIoc1 3 and the upper
  // two bits of SISAIoc2, 30 in all. Negative indices must be masked to their width first, or the
  // sign bits of -1 would flood the fields above.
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
  // A 30-bit word has at most ten decimal digits, so the 13 printed ones hold it exactly.
  EXPECT_EQ(lines[6].substr(0, 23), RinexNavValue(static_cast<double>(PackedSisaiWord(*eph)), 23));
  EXPECT_EQ(lines[5].substr(23, 19), " 4.000000000000E+00");  // kind 2
}

// Which record layouts a BeiDou ephemeris prints, by message: the value in the second field of
// line 6, the group delay pair of line 7 and the extra records of the older form of 29.
TEST(RinexNavTest, BdsMessagesChooseTheirRecordKinds) {
  auto base = NewRtcmEph(kSysBds);
  base->Satid = 45;
  // 1000 weeks and one hour after the BeiDou epoch of 2006-01-01: 7000 days lead to 2025-03-02,
  // 01:00:00.
  base->Time = BdsEpoch().Add(std::chrono::hours(24 * 7 * 1000 + 1));
  base->Week = 1000;
  base->Toe = 3600;
  base->Sva = 2.4;
  base->Aodc = 7;
  // Each correction gets a value of its own, so a field printed from the wrong member shows up in
  // the comparison.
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
  // The plain forms give one record. The older form of 29 starts with a kind value of 1 and a zero
  // first delay; a non-zero Isc_3 adds a record with value 2, a non-zero Isc_1 one with value 4,
  // in this order. With both, 3 × 8 = 24 lines result.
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
      // Third and fourth values, from 4 + 2 × 19 = 42 on, compared as one piece of 38 characters.
      EXPECT_EQ(rec[6].substr(42, 38), v(want.g1) + v(want.g2));
      EXPECT_EQ(rec[7].substr(61, 19), v(want.last4));
      // D1/D2 records print the URA in metres, B-CNAV records the packed SISAI word.
      EXPECT_EQ(rec[6].substr(4, 19), c.msg_id == 28 ? v(2.4) : v(PackedSisaiWord(eph)));
    }
  }
}

// Every ephemeris of every listed capture prints a record of 80-character lines (42 for the
// two-value last lines of GPS, Galileo, QZSS and NavIC), each ending in a line feed.
TEST(RinexNavTest, EveryCapturedRecordHasRinexLineLengths) {
  std::map<int, int> records;
  for (const auto& cap : testing::ListedCaptures()) {
    SCOPED_TRACE(cap.path);
    // One anchor serves captures of different years: only lengths and satellite codes are checked
    // here, and these do not depend on the date.
    for (const auto& eph : DatedEphemerides(cap.file, Time::FromCivilUtc(2021, 2, 5, 0, 0, 0))) {
      const std::string text = eph->GetRinexStr();
      // A satellite number without a code of its own ends in "NN" and must give no text.
      if (text.empty()) {
        EXPECT_TRUE(GetPrnStrCode(eph->Satid, eph->Sys).ends_with("NN")) << int{eph->Satid};
        continue;
      }
      ASSERT_EQ(text.back(), '\n');
      const auto lines = Lines(text);
      const bool short_last = eph->Sys != kSysGlo && eph->Sys != kSysBds;
      // Eight lines also for BeiDou, so this expects one record per ephemeris; an older 29 with
      // extra records would print 16 or 24.
      ASSERT_EQ(lines.size(), eph->Sys == kSysGlo ? 4u : 8u);
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t want = short_last && i + 1 == lines.size() ? 42u : 80u;
        ASSERT_EQ(lines[i].size(), want) << eph->MsgId << " line " << i << ": " << lines[i];
      }
      EXPECT_EQ(lines[0].substr(0, 4), GetPrnStrCode(eph->Satid, eph->Sys) + " ");
      ++records[eph->Sys];
    }
  }
  for (int sys : {kSysGps, kSysGlo, kSysBds, kSysGal, kSysQzs, kSysIrn}) EXPECT_GT(records[sys], 0) << sys;
}

// Real ephemerides per system, checked by hand against the message bits once and kept as golden
// text: the first records of one stream per system.
struct GoldenCase {
  // Name of the golden text. It also steers the test: a name containing "fnav" limits a Galileo
  // case to message 1045.
  const char* golden;
  const char* path;
  Time anchor;
  std::uint8_t sys;
  int count;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter; otherwise
// it would dump the struct's bytes.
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
  // Checked apart from the text, so a stream that yields too few records is reported as such and
  // not merely as a text difference.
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

namespace rtcmscope::gnss {
namespace {

// A QZSS 1044 (J03) and a NavIC 1041 (I09) frame of the 2022 capture, received at 01:09:48 GPST.
const char kQzss1044Frame[] =
    "D3 00 3D 41 43 2B F2 00 FF F8 FF 24 5F 14 7A 28 6F E3 BF 69 02 0C 4D 4C 9A 45 38 27 C2 F7 2B B6 D2 30 AF CB"
    "F9 07 1D 0F 02 A4 00 94 73 CA 29 8C BE 63 03 DB 1B FF FF 83 0F EF 28 C0 10 3F FC 58 A6 E1 68";
// The two literals join without a blank, as in "3FE8", so FromHex has to read digit pairs whether
// or not blanks part them.
const char kNavic1041Frame[] =
    "D3 00 3D 41 12 4C 04 70 3A C0 3F C0 00 A8 C3 F0 00 73 10 00 4C CE 5A 1F 5F FF D8 00 EE DC D4 72 C4 45 9E 3F"
    "E8 08 2A 30 01 24 0A AD CA EA B0 06 0A 86 FB 27 7F C3 55 3A FF E6 78 52 B6 83 0C C0 C1 EF B8";

// Null when the decoder returns no ephemeris; callers assert on it before use.
std::shared_ptr<RtcmEph> DatedFromFrame(const char* hex, const Time& received) {
  const auto frame = testing::FromHex(hex);
  const std::vector<std::uint8_t> body(frame.begin() + 3, frame.end() - 3);
  auto eph = DecodeRtcmEph(body, 0).Eph;
  if (eph) {
    eph->RefUtcTime = received;
    eph->DecodeEphTime();
  }
  return eph;
}

// The values are those of convbin's records of the same frames, but for the QZSS fit interval
// flag: convbin writes 0 there whatever the message says, the record the flag as received (1).
TEST(RinexNavTest, QzssAndNavicRecordsOfRealFrames) {
  // This becomes the transmission time of the expected records: 2022-12-13 is a Tuesday, so 2 ×
  // 86400 + 4188 = 176988 s, printed as 1.769880000000E+05.
  const Time received = Time::FromCivilUtc(2022, 12, 13, 1, 9, 48);
  const auto qzss = DatedFromFrame(kQzss1044Frame, received);
  ASSERT_TRUE(qzss);
  EXPECT_EQ(qzss->GetRinexStr(),
            "J03 2022 12 13 02 00 00-6.545800715685E-06-9.094947017729E-13 0.000000000000E+00\n"
            "     1.970000000000E+02 2.443125000000E+02 2.557249376844E-09-3.963181259779E-01\n"
            "     9.214505553246E-06 7.532733783592E-02-7.277354598045E-06 6.493713157654E+03\n"
            "     1.800000000000E+05-8.326023817062E-07-1.392494781420E+00 6.891787052155E-08\n"
            "     7.104766791883E-01 3.807500000000E+02-1.547136846745E+00-2.856190400366E-09\n"
            "    -9.643258823294E-11 2.000000000000E+00 2.240000000000E+03 1.000000000000E+00\n"
            "     2.800000000000E+00 0.000000000000E+00-4.656612873077E-10 9.650000000000E+02\n"
            "     1.769880000000E+05 1.000000000000E+00\n");
  const auto navic = DatedFromFrame(kNavic1041Frame, received);
  ASSERT_TRUE(navic);
  EXPECT_EQ(navic->GetRinexStr(),
            "I09 2022 12 13 00 00 00 5.417964421213E-04 2.899014361901E-11 0.000000000000E+00\n"
            "     0.000000000000E+00-7.393125000000E+02 2.630109554620E-09-2.399154928718E+00\n"
            "    -2.367421984673E-05 2.228101366200E-03 7.476657629013E-06 6.493335948944E+03\n"
            "     1.728000000000E+05-1.862645149231E-08 2.583780734782E-01 5.215406417847E-08\n"
            "     5.075202257860E-01-1.456250000000E+02 3.135776269783E+00-2.334382950706E-09\n"
            "     3.903734034763E-10 0.000000000000E+00 2.240000000000E+03 0.000000000000E+00\n"
            "     2.000000000000E+00 0.000000000000E+00-1.862645149231E-09 0.000000000000E+00\n"
            "     1.769880000000E+05 0.000000000000E+00\n");
  // Without a reception time the transmission time falls back to Toe.
  navic->RefUtcTime = Time();
  // The line feeds on both sides tie the match to the whole last line, since Toe has the same
  // value earlier in the record. DecodeEphTime is not run again, so only the printing sees the
  // cleared reference.
  EXPECT_NE(navic->GetRinexStr().find("\n     1.728000000000E+05 0.000000000000E+00\n"), std::string::npos);
}

// One navigation record as printed: the epoch line's first 23 characters, then every value.
struct NavRecord {
  std::string epoch;
  // Blank fields are left out, so a record can hold fewer values than its lines have room for.
  std::vector<double> values;
};

// Reads the records of systems `letters` from RINEX navigation text, ours ("E") or convbin's
// ("D" exponents, a leading point).
std::vector<NavRecord> ParseNav(const std::string& text, std::string_view letters) {
  std::vector<NavRecord> out;
  const auto lines = Lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    // The length test comes first, as the others index into the line. Lines without the letter,
    // digit and blank in these places are passed over, which drops the headers.
    if (l.size() < 23 || letters.find(l[0]) == std::string_view::npos || l[3] != ' ' || !std::isdigit(l[1])) continue;
    NavRecord rec{l.substr(0, 23), {}};
    auto take = [&](const std::string& line, std::size_t from, int count) {
      for (int k = 0; k < count && from + 19 * k < line.size(); ++k) {
        std::string field = line.substr(from + 19 * static_cast<std::size_t>(k), 19);
        if (field.find_first_not_of(' ') == std::string::npos) continue;
        // std::stod does not know the D exponent: it would stop at the D and return the mantissa
        // alone.
        std::replace(field.begin(), field.end(), 'D', 'E');
        rec.values.push_back(std::stod(field));
      }
    };
    // Three clock values on the epoch line, then up to seven lines of four. Together with the
    // loop's own step, i += 7 moves to the next record. GLONASS records have four lines, so their
    // letter does not fit this reader.
    take(l, 23, 3);
    for (std::size_t j = 1; j <= 7 && i + j < lines.size(); ++j) take(lines[i + j], 4, 4);
    i += 7;
    out.push_back(std::move(rec));
  }
  return out;
}

struct ConvbinCase {
  const char* path;
  Time anchor;         // near the first observation, as the channel would date it
  const char* approx;  // convbin's -tr
};

void PrintTo(const ConvbinCase& c, std::ostream* os) { *os << c.path; }

class RinexNavConvbinTest : public ::testing::TestWithParam<ConvbinCase> {};

// Every QZSS and NavIC record convbin writes from a capture is printed by this system, value for
// value, by the ephemeris received when convbin took it (the same transmission time).
TEST_P(RinexNavConvbinTest, QzssAndNavicRecordsEqualConvbins) {
  const ConvbinCase& c = GetParam();
  RS_CAPTURE_OR_SKIP(capture, c.path);
  if (testing::RunCommand("command -v convbin").status != 0) GTEST_SKIP() << "convbin is not installed";
  testing::TempDir dir;
  const std::string base = (dir.path() / "out").string();
  const auto run = testing::RunCommand("convbin -r rtcm3 -tr \"" + std::string(c.approx) + "\" -v 3.04 -n " + base +
                                       ".nav -q " + base + ".qnav -i " + base + ".inav '" + capture.string() + "'");
  ASSERT_EQ(run.status, 0) << run.out;
  std::string reference;
  for (const char* ext : {".nav", ".qnav", ".inav"}) {
    // A file convbin did not write is passed over; whatever exists is joined into one text.
    if (!std::filesystem::exists(base + ext)) continue;
    const auto bytes = testing::ReadFileBytes(base + ext);
    reference.append(bytes.begin(), bytes.end());
  }
  const auto wanted = ParseNav(reference, "JI");
  // Without this an empty reference would pass, as the loop below would have nothing to compare.
  ASSERT_FALSE(wanted.empty());

  std::string ours;
  for (const auto& eph : DatedEphemerides(capture, c.anchor)) {
    if (eph->Sys == kSysQzs || eph->Sys == kSysIrn) ours += eph->GetRinexStr();
  }
  const auto printed = ParseNav(ours, "JI");
  // Index of the transmission time: 3 clock values and 6 lines of 4 come before it, so 27. The fit
  // flag follows at 28, and a full record has 29 values.
  constexpr std::size_t kTransmission = 3 + 4 * 6;
  constexpr std::size_t kQzssFit = kTransmission + 1;
  for (const auto& want : wanted) {
    SCOPED_TRACE(want.epoch);
    ASSERT_EQ(want.values.size(), kTransmission + 2);
    // The epoch alone is not unique, as a satellite repeats its ephemeris; the transmission time
    // picks the reception convbin used. The size is tested before values are indexed.
    const auto it = std::find_if(printed.begin(), printed.end(), [&](const NavRecord& r) {
      return r.epoch == want.epoch && r.values.size() == want.values.size() &&
             r.values[kTransmission] == want.values[kTransmission];
    });
    ASSERT_NE(it, printed.end()) << "no record received at " << want.values[kTransmission];
    // Twelve digits leave a relative rounding error of at most 5e-12, so 6e-12 covers it. A zero
    // in convbin's record allows no deviation at all.
    for (std::size_t k = 0; k < want.values.size(); ++k) {
      if (want.epoch[0] == 'J' && k == kQzssFit) continue;  // convbin drops the fit interval flag
      // convbin prints 12 significant digits, this system 13.
      EXPECT_NEAR(it->values[k], want.values[k], 6e-12 * std::abs(want.values[k])) << "value " << k;
    }
  }
}

// Both times of a case only have to be near the recording, the anchor for the dating here and the
// other for convbin, because the observation times carry no week number.
INSTANTIATE_TEST_SUITE_P(
    Captures, RinexNavConvbinTest,
    ::testing::Values(ConvbinCase{"qzsl6tool/20221213-010900.rtcm", Time::FromCivilUtc(2022, 12, 13, 1, 9, 22),
                                  "2022/12/13 01:09:00"},
                      ConvbinCase{"swiftnav-gnss-converters/dropped-packets-STR24.rtcm3",
                                  Time::FromCivilUtc(2018, 7, 12, 23, 37, 28), "2018/07/12 23:37:00"},
                      ConvbinCase{"swiftnav-gnss-converters/sept.rtcm", Time::FromCivilUtc(2018, 1, 2, 19, 58, 0),
                                  "2018/01/02 19:58:00"}),
    [](const auto& param_info) { return testing::TestNameOf(param_info.param.path); });

}  // namespace
}  // namespace rtcmscope::gnss
