#include "gnss/obs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

TEST(ObsTest, GlonassDopplerKeepsTheSignOfTheRateAndUsesTheSlotChannel) {
  auto m = Record(kSysGlo, 1087, {2}, {2});
  m->RoughR[0] = 21000000;
  m->PhaRate[0] = -500;
  m->PhaRR[0] = 0.25;
  m->PhaV[0] = 1.0;
  ASSERT_EQ(m->ProcObs(), "");
  const double wl = 299792458.0 / (1602000000.0 - 4 * 562500.0);
  EXPECT_EQ(m->ObsV[0]->Doppler[0], (-500 + 0.25) / wl);
  EXPECT_EQ(m->ObsV[0]->L[0], (1.0 + 21000000) / wl);
  EXPECT_EQ(m->String(), "R02 C1C  21000000.000  L1C 112060029.208  S1C " + kBlank14 + " D1C     -2666.762 \n");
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
  auto bds = Record(kSysBds, 1124, {23}, {23});
  bds->RoughR[0] = 22000000;
  bds->PseRV[0] = 1;
  EXPECT_EQ(bds->ProcObs(), "[1124]C23, sign:23 对应的 波长为0, 请进行核实, TOW:123000\r\n");
  EXPECT_EQ(bds->String(), "C23 C8I " + kBlank14 + " L8I " + kBlank14 + " S8I " + kBlank14 + " D8I " + kBlank14 + "\n");

  // GPS signal 30 has no code but the L1 wavelength; signal 5 has neither.
  auto gps = Record(kSysGps, 1077, {1}, {5, 30});
  gps->RoughR[0] = 20000000;
  gps->Cnr = {30, 40};
  EXPECT_EQ(gps->ProcObs(), "[1077]G01, sign:5 对应的 波长为0, 请进行核实, TOW:123000\r\n");
  EXPECT_EQ(gps->String(), "G01 C5 " + kBlank14 + " L5 " + kBlank14 + " S5 " + kBlank14 + " D5 " + kBlank14 +
                               "C30  20000000.000  L30 105100709.371  S30        40.000  D30 " + kBlank14 + "\n");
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
