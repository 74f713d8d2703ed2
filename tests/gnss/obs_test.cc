#include "gnss/obs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gnss/gnss_consts.h"
#include "gnss/rinex_format.h"
#include "gnss/rtcm_msm.h"
#include "msm_writer.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::gnss {
namespace {

const std::string kBlank14(14, ' ');

TEST(RinexFormatTest, FourteenCharacterValueField) {
  const struct {
    double x;
    const char* want;
  } cases[] = {
      {0.0, "              "},
      {-0.0, "              "},
      {0.5, "        0.500 "},
      {-1.25, "       -1.250 "},
      {0.0004, "        0.000 "},
      {63.9375, "       63.938 "},
      {20000001.5, " 20000001.500 "},
      {123456789.0, "123456789.000 "},
      {-12345678.9, "-12345678.900 "},
      // No room in 13 characters: the text is kept whole and the field grows.
      {-123456789.0, "-123456789.000 "},
      {1e9, "1000000000.000 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(RinexFormatFloat(c.x), c.want);
  }
}

// The field follows printf to the byte, ties and rounding included.
TEST(RinexFormatTest, AgreesWithPrintf) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> range(-2e8, 2e8);
  for (int n = 0; n < 20000; ++n) {
    double x = range(rng);
    if (n % 3 == 0) x = static_cast<double>(static_cast<std::int64_t>(x * 16)) / 16;  // exact ties at 3 decimals
    if (n % 5 == 0) x /= 1e6;
    char want[64];
    std::snprintf(want, sizeof want, "%13.3f ", x);
    ASSERT_EQ(RinexFormatFloat(x), x == 0 ? kBlank14 : std::string(want)) << x;
  }
}

// A record as the decoder leaves it, built by hand: every cell of the mask present.
std::shared_ptr<RtcmMsm> Record(std::uint8_t sys, std::uint16_t msg_id, std::vector<int> sats, std::vector<int> sigs) {
  auto m = NewRtcmMsm();
  m->SetSystem(sys);
  m->Header.MsgId = msg_id;
  m->Header.TOW = 123000;
  m->Header.SatN = static_cast<std::uint8_t>(sats.size());
  m->Header.SigN = static_cast<std::uint8_t>(sigs.size());
  for (std::size_t i = 0; i < sats.size(); ++i) m->Header.Sats[i] = static_cast<std::uint8_t>(sats[i]);
  for (std::size_t k = 0; k < sigs.size(); ++k) m->Header.Sigs[k] = static_cast<std::uint8_t>(sigs[k]);
  const std::size_t cells = sats.size() * sigs.size();
  for (std::size_t c = 0; c < cells && c < 64; ++c) m->Header.CellMask[c] = 1;
  m->Header.CellN = static_cast<std::uint8_t>(std::min<std::size_t>(cells, 64));
  m->PseRV.assign(m->Header.CellN, 0);
  m->PhaV.assign(m->Header.CellN, 0);
  m->Cnr.assign(m->Header.CellN, 0);
  return m;
}

TEST(ObsTest, GpsCellCombinesRoughAndFineValues) {
  auto m = Record(kSysGps, 1074, {5}, {2});
  m->RoughR[0] = 20000000;
  m->PseRV[0] = 1.5;
  m->PhaV[0] = 1.2;
  m->Cnr[0] = 45;
  m->LokT[0] = 9;
  m->Half[0] = 1;
  EXPECT_EQ(m->ProcObs(), "");
  ASSERT_EQ(m->ObsV.size(), 1u);
  const Obs& o = *m->ObsV[0];
  EXPECT_EQ(o.Prn, "G05");
  EXPECT_EQ(o.PrnID, 5);
  EXPECT_EQ(o.PseV, std::vector<double>{20000001.5});
  EXPECT_EQ(o.L, std::vector<double>{20000001.2 / 0.19029367279836487});
  EXPECT_EQ(o.Doppler, std::vector<double>{0});
  EXPECT_EQ(o.PhaV, std::vector<double>{1.2});
  EXPECT_EQ(o.Snr, std::vector<double>{45});
  EXPECT_EQ(o.LTI, std::vector<std::uint16_t>{9});
  EXPECT_EQ(o.HalfC, std::vector<std::uint8_t>{1});
  // Each 14-character field ends in a blank and the format puts one more before the next code.
  EXPECT_EQ(m->String(), "G05 C1C  20000001.500  L1C 105100715.677  S1C        45.000  D1C " + kBlank14 + "\n");
  EXPECT_EQ(m->DetailString(),
            "G05 RhR  20000000.000 1C: psrng: 20000001.500 , phrng:        1.200 , lkt:9, halfamb:1, L:105100715.677 , "
            "cnr:       45.000  doppler:" +
                kBlank14 + "\n");
}

// The Doppler keeps the sign of the phase-range rate in the detail text (level 0) and is a RINEX
// Doppler, positive for an approaching satellite, in the observation text (level 3). A GLONASS
// satellite without a channel of its own takes the slot table's.
TEST(ObsTest, GlonassDopplerSignPerTextAndTheSlotChannel) {
  auto m = Record(kSysGlo, 1087, {2}, {2});
  m->RoughR[0] = 21000000;
  m->PhaRate[0] = -500;
  m->PhaRR[0] = 0.25;
  m->PhaV[0] = 1.0;
  ASSERT_EQ(m->ProcObs(), "");
  const double wl = 299792458.0 / (1602000000.0 - 4 * 562500.0);
  EXPECT_EQ(m->ObsV[0]->Doppler[0], (-500 + 0.25) / wl);
  EXPECT_EQ(m->ObsV[0]->L[0], (1.0 + 21000000) / wl);
  EXPECT_EQ(m->String(), "R02 C1C  21000000.000  L1C 112060029.208  S1C " + kBlank14 + " D1C      2666.762 \n");
  EXPECT_NE(m->DetailString().find(" doppler:    -2666.762 \n"), std::string::npos) << m->DetailString();
}

// A channel the record carries (DF419, DF040, or the stream's) comes before the slot table.
TEST(ObsTest, GlonassWavelengthsFollowTheSatellitesChannel) {
  auto m = Record(kSysGlo, 1087, {9, 10}, {2, 8});
  m->GloChannel[0] = 3;  // slot 9: the table says -2
  m->GloChannelKnown[0] = 1;
  for (int i = 0; i < 2; ++i) m->RoughR[i] = 20000000;
  ASSERT_EQ(m->ProcObs(), "");
  EXPECT_EQ(m->ObsV[0]->L[0], 20000000 / (299792458.0 / (1602000000.0 + 3 * 562500.0)));
  EXPECT_EQ(m->ObsV[0]->L[1], 20000000 / (299792458.0 / (1246000000.0 + 3 * 437500.0)));
  EXPECT_EQ(m->ObsV[1]->L[0], 20000000 / (299792458.0 / (1602000000.0 - 7 * 562500.0)));
  EXPECT_EQ(m->ObsV[1]->L[1], 20000000 / (299792458.0 / (1246000000.0 - 7 * 437500.0)));

  // A slot beyond the table has a wavelength only with a channel of its own.
  auto high = Record(kSysGlo, 1084, {27, 28}, {2});
  high->GloChannel[0] = -1;
  high->GloChannelKnown[0] = 1;
  high->RoughR[0] = high->RoughR[1] = 20000000;
  EXPECT_EQ(high->ProcObs(), "[1084]RNN, sign:2 对应的 波长为0, 请进行核实, TOW:123000\r\n");
  EXPECT_EQ(high->ObsV[0]->L[0], 20000000 / (299792458.0 / (1602000000.0 - 562500.0)));
}

// Cells in mask order feed the signals in order; a cell without wavelength still uses its index.
TEST(ObsTest, SignalWithoutWavelengthIsReportedAndSkipsItsCell) {
  auto m = Record(kSysGal, 1094, {11, 12}, {2, 7, 15});
  m->Header.CellMask[4] = 0;  // satellite 12 has no signal 7
  m->Header.CellN = 5;
  m->RoughR[0] = 25000000;
  m->RoughR[1] = 26000000;
  m->PseRV = {1, 2, 3, 4, 5};
  m->PhaV = {0, 0, 0, 0, 0};
  m->Cnr = {41, 42, 43, 44, 45};
  const std::string diag = m->ProcObs();
  EXPECT_EQ(diag, "[1094]E11, sign:7 对应的 波长为0, 请进行核实, TOW:123000\r\n");
  const Obs& e11 = *m->ObsV[0];
  const Obs& e12 = *m->ObsV[1];
  EXPECT_EQ(e11.PseV, (std::vector<double>{25000001, 0, 25000003}));
  EXPECT_EQ(e11.Snr, (std::vector<double>{41, 0, 43}));
  EXPECT_EQ(e12.PseV, (std::vector<double>{26000004, 0, 26000005}));
  EXPECT_EQ(e12.Snr, (std::vector<double>{44, 0, 45}));
  // The text shows every signal of the message, the one without values as blank fields.
  const std::string text = m->String();
  EXPECT_NE(text.find("E11 C1C  25000001.000  L1C "), std::string::npos) << text;
  EXPECT_NE(text.find("C7 " + kBlank14 + " L7 " + kBlank14 + " S7 " + kBlank14 + " D7 " + kBlank14 + "C7Q "),
            std::string::npos)
      << text;
}

TEST(ObsTest, SignalCodesFallBackToTheIdAndZeroValuesPrintBlank) {
  // BeiDou signal 26 is reserved: no code, no wavelength.
  auto bds = Record(kSysBds, 1124, {23}, {26});
  bds->RoughR[0] = 22000000;
  bds->PseRV[0] = 1;
  EXPECT_EQ(bds->ProcObs(), "[1124]C23, sign:26 对应的 波长为0, 请进行核实, TOW:123000\r\n");
  EXPECT_EQ(bds->String(), "C23 C26 " + kBlank14 + " L26 " + kBlank14 + " S26 " + kBlank14 + " D26 " + kBlank14 + "\n");

  // GPS signal 30 is L1C-D (1S) on L1; signal 5 has neither code nor wavelength.
  auto gps = Record(kSysGps, 1077, {1}, {5, 30});
  gps->RoughR[0] = 20000000;
  gps->Cnr = {30, 40};
  EXPECT_EQ(gps->ProcObs(), "[1077]G01, sign:5 对应的 波长为0, 请进行核实, TOW:123000\r\n");
  EXPECT_EQ(gps->String(), "G01 C5 " + kBlank14 + " L5 " + kBlank14 + " S5 " + kBlank14 + " D5 " + kBlank14 +
                               "C1S  20000000.000  L1S 105100709.371  S1S        40.000  D1S " + kBlank14 + "\n");
}

TEST(ObsTest, SatelliteWithoutRoughRangeKeepsRangeAndPhaseZero) {
  auto m = Record(kSysGps, 1077, {7}, {2});
  m->PseRV[0] = 3;
  m->PhaV[0] = 2;
  m->PhaRR[0] = 0.5;
  m->Cnr[0] = 40;
  ASSERT_EQ(m->ProcObs(), "");
  EXPECT_EQ(m->ObsV[0]->PseV[0], 0);
  EXPECT_EQ(m->ObsV[0]->L[0], 0);
  EXPECT_EQ(m->ObsV[0]->PhaV[0], 2);
  EXPECT_EQ(m->ObsV[0]->Snr[0], 40);
  EXPECT_EQ(m->ObsV[0]->Doppler[0], 0.5 / (299792458.0 / 1575420000.0));
}

// Satellite codes and wavelengths of the systems beyond the first four: SBAS mask bit n is PRN
// 119 + n ("S" and PRN - 100), QZSS and NavIC keep the bit number.
TEST(ObsTest, SbasQzssAndNavicSatellitesAndSignals) {
  const struct {
    std::uint8_t sys;
    std::uint16_t msg_id;
    int mask_bit, sig;
    const char* prn;
    int prn_id;
    const char* code;
    double freq_hz;
  } cases[] = {
      {kSysSbs, 1107, 1, 2, "S20", 120, "1C", 1575420000.0}, {kSysSbs, 1104, 39, 24, "S58", 158, "5X", 1176450000.0},
      {kSysQzs, 1117, 1, 16, "J01", 1, "2L", 1227600000.0},  {kSysQzs, 1114, 3, 10, "J03", 3, "6L", 1278750000.0},
      {kSysIrn, 1137, 5, 22, "I05", 5, "5A", 1176450000.0},  {kSysIrn, 1134, 2, 8, "I02", 2, "9A", 2492028000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prn);
    auto m = Record(c.sys, c.msg_id, {c.mask_bit}, {c.sig});
    m->RoughR[0] = 20000000;
    m->PhaV[0] = 1;
    m->PhaRR[0] = 2;
    ASSERT_EQ(m->ProcObs(), "");
    const Obs& o = *m->ObsV[0];
    EXPECT_EQ(o.Prn, c.prn);
    EXPECT_EQ(o.PrnID, c.prn_id);
    const double wl = 299792458.0 / c.freq_hz;
    EXPECT_EQ(o.L[0], 20000001 / wl);
    EXPECT_EQ(o.Doppler[0], 2 / wl);
    EXPECT_TRUE(m->String().starts_with(std::string(c.prn) + " C" + c.code + "  20000000.000 ")) << m->String();
  }
}

// MSM1 carries no phase and MSM2 no pseudorange: the rough range alone is not shown as either.
TEST(ObsTest, MsmKindsWithoutRangeOrPhaseLeaveThemOut) {
  for (int type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    auto m = Record(kSysGps, static_cast<std::uint16_t>(1070 + type), {5}, {2});
    m->MsmType = type;
    m->RoughR[0] = 100000;
    m->PseRV[0] = type == 2 ? 0 : 1.5;
    m->PhaV[0] = type == 1 ? 0 : 1.2;
    ASSERT_EQ(m->ProcObs(), "");
    EXPECT_EQ(m->ObsV[0]->PseV[0], type == 2 ? 0 : 100001.5);
    EXPECT_EQ(m->ObsV[0]->L[0], type == 1 ? 0 : 100001.2 / 0.19029367279836487);
  }
}

// The 9x8 header is refused, the body stays undecoded: every cell past 63 is named, the rest is 0.
TEST(ObsTest, OversizedHeaderGivesNoObservationsAndProcObsNamesTheCellsPast63) {
  // Decoded: a header announcing more than 64 cells yields no satellites, signals or cells.
  test::MsmSpec s;
  s.msg_id = 1077;
  s.sats = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  s.sigs = {2, 3, 4, 8, 9, 10, 15, 16};
  auto r = DecodeRtcmMsm(test::EncodeMsm(s), 0);
  ASSERT_TRUE(r.Msm);
  EXPECT_EQ(r.Msm->ProcObs(), "");
  EXPECT_TRUE(r.Msm->ObsV.empty());
  EXPECT_EQ(r.Msm->DetailString(), "");

  // A record built with such a header by hand: the cells past 63 are named, the rest are zero.
  auto m = Record(kSysGps, 1077, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {2, 3, 4, 8, 9, 10, 15, 16});
  for (auto& c : m->Header.CellMask) c = 0;
  std::string want;
  for (int cell = 64; cell <= 71; ++cell) {
    want += "CellMask下标[" + std::to_string(cell) + "]超过64, 卫星数(satN:9), 信号数(SigN:8)\r\n";
  }
  EXPECT_EQ(m->ProcObs(), want);
  ASSERT_EQ(m->ObsV.size(), 9u);
  for (const auto& o : m->ObsV) {
    EXPECT_EQ(o->PseV, std::vector<double>(8, 0.0));
    EXPECT_EQ(o->Snr, std::vector<double>(8, 0.0));
  }
  EXPECT_EQ(m->ObsV[8]->Prn, "G09");
}

// Cells whose fine values were never decoded count as 0; the rough range still shows.
TEST(ObsTest, CellsBeyondTheDecodedListsCountAsZero) {
  auto m = Record(kSysGps, 1074, {3, 4}, {2});
  m->RoughR[1] = 20000000;
  m->PseRV = {7};
  m->PhaV = {7};
  m->Cnr = {7};
  ASSERT_EQ(m->ProcObs(), "");
  EXPECT_EQ(m->ObsV[1]->PseV[0], 20000000);
  EXPECT_EQ(m->ObsV[1]->Snr[0], 0);
}

TEST(ObsTest, ObservationsAreBuiltOnce) {
  auto m = Record(kSysGal, 1094, {11}, {7});
  m->RoughR[0] = 1;
  EXPECT_NE(m->ProcObs(), "");
  m->ObsV[0]->PseV[0] = 42;
  EXPECT_EQ(m->ProcObs(), "");
  EXPECT_EQ(m->ObsV[0]->PseV[0], 42);

  // String builds them when nobody did.
  auto fresh = Record(kSysGps, 1074, {5}, {2});
  fresh->RoughR[0] = 20000000;
  EXPECT_EQ(fresh->String(), "G05 C1C  20000000.000  L1C 105100709.371  S1C " + kBlank14 + " D1C " + kBlank14 + "\n");
  EXPECT_EQ(fresh->ObsV.size(), 1u);

  // Two threads asking at once: one builds, the other sees them built.
  for (int round = 0; round < 50; ++round) {
    auto shared = Record(kSysGal, 1094, {11, 12}, {7});
    std::string a, b;
    std::thread t1([&] { a = shared->ProcObs(); });
    std::thread t2([&] { b = shared->ProcObs(); });
    t1.join();
    t2.join();
    EXPECT_NE(a.empty(), b.empty());
    EXPECT_EQ(shared->ObsV.size(), 2u);
  }
}

// The 14-character field after `name` ("C1C", "L5X") in the satellite's line of a level-3 text,
// or after `name` ("psrng:") in the signal's group of a detail text; none when it is blank.
std::optional<double> FieldAfter(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(name);
  if (at == std::string::npos || at + name.size() + 14 > line.size()) {
    ADD_FAILURE() << "no " << name << " in " << line;
    return std::nullopt;
  }
  const std::string field = line.substr(at + name.size(), 14);
  if (field.find_first_not_of(' ') == std::string::npos) return std::nullopt;
  return std::stod(field);
}

std::string LineOf(const std::string& text, const std::string& sat) {
  std::size_t at = text.starts_with(sat + " ") ? 0 : text.find("\n" + sat + " ");
  if (at == std::string::npos) return {};
  if (at != 0) ++at;
  return text.substr(at, text.find('\n', at) - at);
}

// What a cell of a real frame prints, in RINEX terms: pseudorange (m), phase (cycles), C/N0 and
// Doppler (Hz, positive for an approaching satellite); 0 for a blank field.
struct RealCell {
  const char* capture;
  int msg_id;
  const char* sat;
  const char* code;
  double c, l, s, d;
};

void PrintTo(const RealCell& c, std::ostream* os) { *os << c.capture << " " << c.sat << " " << c.code; }

class ObsRealFrameTest : public ::testing::TestWithParam<RealCell> {};

// The first frame of the message in each capture. The values are convbin's RINEX of the same
// frame where it has the signal; for the BeiDou-3 signals, which it does not know, a decode of the
// raw fields by hand with the RTCM definitions (B2a 1176.45 MHz, B2b 1207.14 MHz, B1C 1575.42 MHz).
// Level 3 shows them as they are, level 0 the same values with the Doppler of the phase-range rate.
TEST_P(ObsRealFrameTest, CellsPrintTheirRinexValuesAtBothLevels) {
  const RealCell& c = GetParam();
  RS_CAPTURE_OR_SKIP(file, c.capture);
  std::shared_ptr<RtcmMsm> m;
  for (const auto& f : testing::ReferenceScan(testing::ReadFileBytes(file))) {
    if (f.msg_id() != c.msg_id) continue;
    const std::vector<std::uint8_t> body(f.bytes.begin() + 3, f.bytes.end() - 3);
    testing::CaptureFd quiet(1);  // 1004 prints its blocks
    m = DecodeRtcmMsm(body, 0).Msm;
    break;
  }
  ASSERT_TRUE(m);
  (void)m->ProcObs();
  const std::string level3 = LineOf(m->String(), c.sat);
  const std::string level0 = LineOf(m->DetailString(), c.sat);
  ASSERT_FALSE(level3.empty()) << m->String();
  const std::string code = c.code;
  const auto expect = [](std::optional<double> got, double want, const std::string& what) {
    if (want == 0) {
      EXPECT_FALSE(got.has_value()) << what << " " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << what;
      EXPECT_NEAR(*got, want, 0.0015) << what;
    }
  };
  expect(FieldAfter(level3, " C" + code + " "), c.c, "C");
  expect(FieldAfter(level3, " L" + code + " "), c.l, "L");
  expect(FieldAfter(level3, " S" + code + " "), c.s, "S");
  expect(FieldAfter(level3, " D" + code + " "), c.d, "D");
  const std::string group = level0.substr(level0.find(" " + code + ": psrng:"));
  expect(FieldAfter(group, "psrng:"), c.c, "psrng");
  expect(FieldAfter(group, ", L:"), c.l, "L");
  expect(FieldAfter(group, "cnr:"), c.s, "cnr");
  expect(FieldAfter(group, "doppler:"), -c.d, "doppler");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ObsRealFrameTest,
    ::testing::Values(
        // BeiDou-3 MSM7: B2a (id 24), B2b (25), B1C (32) beside B1I.
        RealCell{"pygnssutils/ntrip_encode_none.bin", 1127, "C19", "5X", 23560144.407, 92455120.408, 51.3125, -191.519},
        RealCell{"pygnssutils/ntrip_encode_none.bin", 1127, "C19", "7D", 23560143.833, 94866995.097, 45.8125, -196.515},
        RealCell{"pygnssutils/ntrip_encode_none.bin", 1127, "C19", "1X", 23560145.743, 123809431.877, 47.8125,
                 -256.469},
        RealCell{"pygnssutils/ntrip_encode_none.bin", 1127, "C05", "2I", 41129744.087, 214173580.129, 34.125, -0.914},
        // B2a pilot (id 23) with an invalid fine pseudorange (DF405 -2^19): no range, the rest stays.
        RealCell{"swiftnav-gnss-converters/beidou_invalid_fine_pseudorange.rtcm", 1127, "C32", "5P", 0, 98976902.971,
                 44.125, 77.022},
        RealCell{"swiftnav-gnss-converters/beidou_invalid_fine_pseudorange.rtcm", 1127, "C32", "2I", 25221941.812,
                 131337265.647, 45.25, 102.201},
        // Every fine value invalid and C/N0 0: all blank.
        RealCell{"swiftnav-gnss-converters/msm7.rtcm", 1077, "G10", "2X", 0, 0, 0, 0},
        RealCell{"swiftnav-gnss-converters/msm7.rtcm", 1077, "G10", "1C", 25268545.270, 132787097.588, 33.25,
                 -2325.188},
        // GLONASS slot 9 on the channel its DF419 gives (-2).
        RealCell{"swiftnav-gnss-converters/msm.rtcm", 1087, "R09", "1C", 19236251.192, 102720552.872, 51.25, 695.848},
        RealCell{"swiftnav-gnss-converters/msm.rtcm", 1087, "R09", "2C", 19236251.443, 79893775.449, 51.75, 541.229},
        // GPS L1C pilot (id 31).
        RealCell{"pyrtcm/pygpsdata-NTRIP-USCL00CHL0.log", 1077, "G04", "1L", 20338588.418, 106880034.689, 50.5,
                 -797.345},
        // SBAS satellites of 1004 (DF009 49 and 57): L1 only.
        RealCell{"rtklib/testglo.rtcm3", 1004, "S29", "1C", 37175538.352, 195358771.586, 44, 0},
        RealCell{"rtklib/testglo.rtcm3", 1004, "S29", "2W", 0, 0, 0, 0},
        RealCell{"rtklib/testglo.rtcm3", 1004, "S37", "1C", 37214033.392, 195561065.104, 41.75, 0}),
    [](const auto& p) { return testing::TestNameOf(std::string(p.param.capture) + "_" + p.param.sat + p.param.code); });

constexpr double kCms = 299792.458;  // m per light-millisecond
constexpr double kP29 = 1.0 / (1 << 29);

// One satellite with every cell present, decoded from a message the test writer built.
std::shared_ptr<RtcmMsm> Decoded(const test::MsmSpec& s) {
  auto m = DecodeRtcmMsm(test::EncodeMsm(s), 0).Msm;
  if (m) (void)m->ProcObs();
  return m;
}

// BeiDou-3 and GPS L1C signals of an MSM4: each id's code and the phase in cycles of its carrier,
// (rough + fine phase range) / wavelength, with the frequencies of the RTCM signal tables.
TEST(ObsTest, Msm4BeidouThreeAndGpsL1cSignalsHaveTheirCodesAndCarriers) {
  const struct {
    int msg_id;
    int sig;
    const char* code;
    double mhz;
  } cases[] = {
      {1124, 2, "2I", 1561.098}, {1124, 8, "6I", 1268.52},  {1124, 14, "7I", 1207.14}, {1124, 22, "5D", 1176.45},
      {1124, 23, "5P", 1176.45}, {1124, 24, "5X", 1176.45}, {1124, 25, "7D", 1207.14}, {1124, 30, "1D", 1575.42},
      {1124, 31, "1P", 1575.42}, {1124, 32, "1X", 1575.42}, {1074, 30, "1S", 1575.42}, {1074, 31, "1L", 1575.42},
      {1074, 32, "1X", 1575.42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.msg_id) + " " + c.code);
    test::MsmSpec s;
    s.msg_id = c.msg_id;
    s.type = 4;
    s.sats = {19};
    s.sigs = {c.sig};
    s.rough_ms = {70};
    s.rough_mod = {512};
    s.pr = {2000};
    s.cp = {1000};
    s.cnr = {45};
    auto m = Decoded(s);
    ASSERT_TRUE(m);
    const double rough = 70.5 * kCms;
    const double wl = 299792458.0 / (c.mhz * 1e6);
    EXPECT_EQ(m->ObsV[0]->L[0], (1000 * kP29 * kCms + rough) / wl);
    const std::string text = m->String();
    const std::string sat = c.msg_id == 1124 ? "C19" : "G19";
    EXPECT_EQ(text, fmt::format("{} C{} {:13.3f}  L{} {:13.3f}  S{} {:13.3f}  D{} {}\n", sat, c.code,
                                rough + 2000 * (1.0 / (1 << 24)) * kCms, c.code, (1000 * kP29 * kCms + rough) / wl,
                                c.code, 45.0, c.code, kBlank14));
  }
}

// A value the message marks invalid is a blank field in both texts, whatever the others hold: the
// rough range alone is no pseudorange or phase, the rough rate alone no Doppler.
TEST(ObsTest, InvalidValuesPrintBlankAtBothLevels) {
  const struct {
    const char* name;
    int type;
    std::function<void(test::MsmSpec&)> set;
    bool c, l, s, d;  // fields still printed
  } cases[] = {
      {"MSM4 DF400 -2^14", 4, [](test::MsmSpec& s) { s.pr = {-16384}; }, false, true, true, false},
      {"MSM4 DF401 -2^21", 4, [](test::MsmSpec& s) { s.cp = {-2097152}; }, true, false, true, false},
      {"MSM5 DF400 -2^14", 5, [](test::MsmSpec& s) { s.pr = {-16384}; }, false, true, true, true},
      {"MSM5 DF404 -2^14", 5, [](test::MsmSpec& s) { s.rr = {-16384}; }, true, true, true, false},
      {"MSM7 DF405 -2^19", 7, [](test::MsmSpec& s) { s.pr = {-524288}; }, false, true, true, true},
      {"MSM7 DF406 -2^23", 7, [](test::MsmSpec& s) { s.cp = {-8388608}; }, true, false, true, true},
      {"MSM7 DF399 -8192", 7, [](test::MsmSpec& s) { s.rough_rate = {-8192}; }, true, true, true, false},
      {"MSM7 DF404 -2^14", 7, [](test::MsmSpec& s) { s.rr = {-16384}; }, true, true, true, false},
      {"MSM7 DF397 255", 7, [](test::MsmSpec& s) { s.rough_ms = {255}; }, false, false, true, true},
      {"MSM7 DF408 0", 7, [](test::MsmSpec& s) { s.cnr = {0}; }, true, true, false, true},
      {"MSM7 all valid", 7, [](test::MsmSpec&) {}, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::MsmSpec s;
    s.msg_id = 1070 + c.type;
    s.type = c.type;
    s.sats = {5};
    s.sigs = {2};
    s.rough_ms = {70};
    s.rough_mod = {100};
    s.rough_rate = {-700};
    s.pr = {300};
    s.cp = {400};
    s.cnr = {40};
    s.rr = {5000};
    c.set(s);
    auto m = Decoded(s);
    ASSERT_TRUE(m);
    const std::string level3 = m->String();
    const std::string level0 = m->DetailString();
    EXPECT_EQ(FieldAfter(level3, " C1C ").has_value(), c.c) << level3;
    EXPECT_EQ(FieldAfter(level3, " L1C ").has_value(), c.l) << level3;
    EXPECT_EQ(FieldAfter(level3, " S1C ").has_value(), c.s) << level3;
    EXPECT_EQ(FieldAfter(level3, " D1C ").has_value(), c.d) << level3;
    EXPECT_EQ(FieldAfter(level0, "psrng:").has_value(), c.c) << level0;
    EXPECT_EQ(FieldAfter(level0, ", L:").has_value(), c.l) << level0;
    EXPECT_EQ(FieldAfter(level0, "cnr:").has_value(), c.s) << level0;
    EXPECT_EQ(FieldAfter(level0, "doppler:").has_value(), c.d) << level0;
    // The fine phase range of the cell is blank exactly when it is invalid.
    EXPECT_EQ(FieldAfter(level0, "phrng:").has_value(), s.cp[0] != (c.type == 7 ? -8388608 : -2097152)) << level0;
  }
}

// Level 3 prints RINEX Doppler, -(phase-range rate) / wavelength, positive for a satellite coming
// closer; level 0 keeps the sign of the rate.
TEST(ObsTest, DopplerIsRinexSignedAtLevel3AndRateSignedAtLevel0) {
  test::MsmSpec s;
  s.msg_id = 1075;
  s.type = 5;
  s.sats = {5};
  s.sigs = {2};
  s.rough_ms = {70};
  s.rough_rate = {-500};
  s.rr = {2500};  // +0.25 m/s
  auto m = Decoded(s);
  ASSERT_TRUE(m);
  const double wl = 299792458.0 / 1575420000.0;
  EXPECT_NEAR(*FieldAfter(m->String(), " D1C "), 499.75 / wl, 0.0005);
  EXPECT_NEAR(*FieldAfter(m->DetailString(), "doppler:"), -499.75 / wl, 0.0005);
}

// MSM5 and MSM7 GLONASS satellites carry their frequency channel (DF419, channel + 7): it sets
// the wavelengths; 14 and 15 carry none and leave the slot table's.
TEST(ObsTest, GlonassMsm7WavelengthsFollowTheChannelItCarries) {
  test::MsmSpec s;
  s.msg_id = 1087;
  s.type = 7;
  s.sats = {3, 9, 10};
  s.sigs = {2, 9};
  s.rough_ms = {70, 70, 70};
  s.ext = {1, 5, 15};  // channels -6 (the table says 5), -2, none (the table says -7)
  auto m = Decoded(s);
  ASSERT_TRUE(m);
  const int channels[] = {-6, -2, -7};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(m->ObsV[i]->L[0], 70 * kCms / (299792458.0 / (1602000000.0 + 562500.0 * channels[i])));
    EXPECT_EQ(m->ObsV[i]->L[1], 70 * kCms / (299792458.0 / (1246000000.0 + 437500.0 * channels[i])));
  }
  EXPECT_EQ(m->GloChannelKnown[2], 0);
}

// The report text of real messages, one epoch each of MSM4, MSM5 and MSM7 for all systems.
std::string Report(const std::filesystem::path& capture, std::size_t max_msgs) {
  std::string out;
  std::size_t n = 0;
  const std::set<int> ids = {1074, 1075, 1077, 1084, 1085, 1087, 1094, 1095, 1097, 1124, 1127};
  for (const auto& f : testing::ReferenceScan(testing::ReadFileBytes(capture))) {
    if (ids.count(f.msg_id()) == 0) continue;
    if (n++ == max_msgs) break;
    const std::vector<std::uint8_t> body(f.bytes.begin() + 3, f.bytes.end() - 3);
    auto r = DecodeRtcmMsm(body, 0);
    if (!r.Msm) return "no record for " + std::to_string(f.msg_id());
    out += "=== " + std::to_string(f.msg_id()) + "\n" + r.Msm->Header.String();
    out += "--- ProcObs\n" + r.Msm->ProcObs();
    out += "--- String\n" + r.Msm->String();
    out += "--- DetailString\n" + r.Msm->DetailString();
  }
  return out;
}

struct ReportCase {
  const char* golden;
  std::vector<std::string> captures;
  std::size_t per_capture;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.golden; }

class ObsReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ObsReportTest, ReportTextOfRealMessages) {
  const ReportCase& c = GetParam();
  std::vector<std::filesystem::path> files;
  for (const auto& cap : c.captures) {
    RS_CAPTURE_OR_SKIP(file, cap);
    files.push_back(file);
  }
  testing::LogCapture logs;
  std::string text;
  for (const auto& file : files) text += Report(file, c.per_capture);
  testing::ExpectGolden(c.golden, text);
  EXPECT_TRUE(logs.entries().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Goldens, ObsReportTest,
    ::testing::Values(ReportCase{"obs/msm7_gnss_rtcm_decoder.txt",
                                 {"gnss-rtcm-decoder/MSM7/msg1077.rtcm3", "gnss-rtcm-decoder/MSM7/msg1087.rtcm3",
                                  "gnss-rtcm-decoder/MSM7/msg1097.rtcm3", "gnss-rtcm-decoder/MSM7/msg1127.rtcm3"},
                                 1},
                      ReportCase{"obs/msm4_trimble.txt", {"swiftnav-gnss-converters/trimble.rtcm"}, 4},
                      ReportCase{"obs/msm5_piksi.txt", {"swiftnav-gnss-converters/piksi-2Hz.rtcm3"}, 3}),
    [](const auto& param_info) { return testing::TestNameOf(param_info.param.golden); });

}  // namespace
}  // namespace rtcmscope::gnss
