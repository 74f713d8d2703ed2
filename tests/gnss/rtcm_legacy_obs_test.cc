#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "gnss/gnss_consts.h"
#include "gnss/rtcm_msm.h"
#include "log/warn_limiter.h"
#include "msm_writer.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::gnss {
namespace {

constexpr double kCms = 299792.458;  // m per light-millisecond

// One legacy satellite block as laid out on the wire; fields a message lacks are not written.
struct LegacyBlock {
  std::uint32_t sat, l1_code, fcn, l1_pr;
  std::int32_t l1_phr;
  std::uint32_t l1_lock, l1_amb, l1_cnr, l2_code;
  std::int32_t l2_diff, l2_phr;
  std::uint32_t l2_lock, l2_cnr;
};

bool IsGlo(int id) { return id >= 1009; }
bool HasAmb(int id) { return id % 2 == 0; }  // 1002, 1004, 1010, 1012
bool HasL2(int id) { return id == 1003 || id == 1004 || id == 1011 || id == 1012; }

std::vector<std::uint8_t> EncodeLegacy(int id, std::uint32_t epoch, std::uint32_t count,
                                       const std::vector<LegacyBlock>& blocks) {
  test::BitWriter w;
  w.U(12, static_cast<std::uint64_t>(id)).U(12, 2003);
  if (IsGlo(id)) {
    w.U(27, epoch).U(1, 0).U(5, count).U(1, 0).U(3, 0);  // DF034, DF005, DF035, DF036, DF037
  } else {
    w.U(30, epoch).U(1, 0).U(5, count).U(1, 0).U(3, 0);  // DF004, DF005, DF006, DF007, DF008
  }
  for (const auto& b : blocks) {
    w.U(6, b.sat).U(1, b.l1_code);
    if (IsGlo(id)) w.U(5, b.fcn);
    w.U(IsGlo(id) ? 25 : 24, b.l1_pr).I(20, b.l1_phr).U(7, b.l1_lock);
    if (HasAmb(id)) w.U(IsGlo(id) ? 7 : 8, b.l1_amb).U(8, b.l1_cnr);
    if (HasL2(id)) {
      w.U(2, b.l2_code).I(14, b.l2_diff).I(20, b.l2_phr).U(7, b.l2_lock);
      if (HasAmb(id)) w.U(8, b.l2_cnr);
    }
  }
  return w.bytes();
}

// Each layout read field by field into pseudorange, phase and signal strength; GLONASS phase
// uses the channel of the message (DF040 = 4: channel -3), not the slot table (slot 9: -2).
TEST(RtcmLegacyObsTest, EachLayoutGivesItsObservations) {
  const LegacyBlock b{9, 0, 4, 1234567, -1000, 50, 70, 180, 1, -100, 3000, 60, 160};
  for (int id : {1001, 1002, 1003, 1004, 1009, 1010, 1011, 1012}) {
    SCOPED_TRACE(id);
    const bool glo = IsGlo(id);
    testing::CaptureFd quiet(1);  // 1004 prints its blocks
    auto r = DecodeRtcmMsm(EncodeLegacy(id, 3600000, 1, {b}), 0);
    ASSERT_TRUE(r.Msm);
    RtcmMsm& m = *r.Msm;
    EXPECT_EQ(r.Code, 0);
    EXPECT_TRUE(m.DecodeErr.ok());
    EXPECT_EQ(m.Sys, glo ? kSysGlo : kSysGps);
    EXPECT_EQ(m.MsmType, 0);
    EXPECT_EQ(m.Header.MsgId, id);
    EXPECT_EQ(m.Header.StaId, 2003);
    EXPECT_EQ(glo ? static_cast<std::uint64_t>(m.Header.TOD) : m.Header.TOW, 3600000u);
    ASSERT_EQ(m.Header.SatN, 1);
    EXPECT_EQ(m.Header.Sats[0], 9);

    const double amb = HasAmb(id) ? 70 * (glo ? 2 * kCms : kCms) : 0;
    const double p1 = amb + 1234567 * 0.02;
    const double wl1 = glo ? 299792458.0 / (1602000000.0 - 3 * 562500.0) : 299792458.0 / 1575420000.0;
    const double wl2 = glo ? 299792458.0 / (1246000000.0 - 3 * 437500.0) : 299792458.0 / 1227600000.0;
    // L1 C/A is signal 2 (1C); L2 code indicator 1 is P code: GPS 2P (9), GLONASS 2P (9).
    const std::vector<std::uint8_t> sigs = HasL2(id) ? std::vector<std::uint8_t>{2, 9} : std::vector<std::uint8_t>{2};
    ASSERT_EQ(m.Header.SigN, sigs.size());
    for (std::size_t k = 0; k < sigs.size(); ++k) EXPECT_EQ(m.Header.Sigs[k], sigs[k]);

    EXPECT_EQ(m.ProcObs(), "");
    ASSERT_EQ(m.ObsV.size(), 1u);
    const Obs& o = *m.ObsV[0];
    EXPECT_EQ(o.Prn, glo ? "R09" : "G09");
    EXPECT_DOUBLE_EQ(o.PseV[0], p1);
    EXPECT_DOUBLE_EQ(o.L[0], (p1 - 0.5) / wl1);
    EXPECT_DOUBLE_EQ(o.Snr[0], HasAmb(id) ? 45.0 : 0.0);
    EXPECT_EQ(o.LTI[0], 50);
    EXPECT_EQ(o.Doppler[0], 0.0);
    if (HasL2(id)) {
      EXPECT_DOUBLE_EQ(o.PseV[1], p1 - 2.0);
      EXPECT_DOUBLE_EQ(o.L[1], (p1 + 1.5) / wl2);
      EXPECT_DOUBLE_EQ(o.Snr[1], HasAmb(id) ? 40.0 : 0.0);
      EXPECT_EQ(o.LTI[1], 60);
    }
    const std::string text = m.String();
    EXPECT_TRUE(text.starts_with(std::string(glo ? "R09" : "G09") + " C1C ")) << text;
    EXPECT_EQ(text.find(" C2P ") != std::string::npos, HasL2(id)) << text;
  }
}

// Code indicators choose the signal; invalid markers leave the value out instead of printing a
// range built on nothing.
TEST(RtcmLegacyObsTest, CodeIndicatorsAndInvalidMarkers) {
  const struct {
    int id;
    std::uint32_t l1_code, l2_code;
    std::vector<std::uint8_t> sigs;
  } codes[] = {
      {1004, 1, 0, {3, 17}},  // 1P, 2X
      {1004, 0, 2, {2, 10}},  // 1C, 2W
      {1004, 0, 3, {2, 10}},  // 1C, 2W
      {1012, 1, 0, {3, 8}},   // 1P, 2C
  };
  testing::CaptureFd quiet(1);
  for (const auto& c : codes) {
    SCOPED_TRACE(c.id * 100 + c.l1_code * 10 + c.l2_code);
    const LegacyBlock b{3, c.l1_code, 7, 1000, 0, 0, 1, 0, c.l2_code, 0, 0, 0, 0};
    auto m = DecodeRtcmMsm(EncodeLegacy(c.id, 0, 1, {b}), 0).Msm;
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Header.SigN, c.sigs.size());
    for (std::size_t k = 0; k < c.sigs.size(); ++k) EXPECT_EQ(m->Header.Sigs[k], c.sigs[k]);
  }

  // L1 phase and L2 pseudorange and phase invalid; GLONASS pseudorange all ones.
  const LegacyBlock gps{3, 0, 0, 1000, -524288, 0, 1, 0, 0, -8192, -524288, 0, 0};
  auto m = DecodeRtcmMsm(EncodeLegacy(1004, 0, 1, {gps}), 0).Msm;
  ASSERT_TRUE(m);
  (void)m->ProcObs();
  const Obs& o = *m->ObsV[0];
  EXPECT_DOUBLE_EQ(o.PseV[0], kCms + 20);
  EXPECT_EQ(o.L[0], 0.0);
  EXPECT_EQ(o.PseV[1], 0.0);
  EXPECT_EQ(o.L[1], 0.0);

  const LegacyBlock glo{3, 0, 7, 0x1FFFFFF, 100, 0, 1, 0, 0, 5, 100, 0, 0};
  m = DecodeRtcmMsm(EncodeLegacy(1012, 0, 1, {glo}), 0).Msm;
  ASSERT_TRUE(m);
  (void)m->ProcObs();
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(m->ObsV[0]->PseV[k], 0.0);
    EXPECT_EQ(m->ObsV[0]->L[k], 0.0);
  }
}

// The standard-output line of 1004 shows the raw fields of every valid satellite; numbers DF009
// does not define are warned about (the warning is rate-limited) and left out of the
// observations. 40 to 58 are SBAS PRNs 120 to 138, which send no L2.
TEST(RtcmLegacyObsTest, Message1004BlocksAreValidatedPrintedAndKept) {
  const std::vector<LegacyBlock> blocks = {
      {0, 0, 0, 0x7FFFFF, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // satellite 0: warned, not printed
      {5, 1, 0, 12345678, -524288, 127, 76, 180, 3, -1, 524287, 100, 150},
      {41, 0, 0, 1000, 1, 1, 70, 160, 1, 1, 1, 1, 1},  // SBAS PRN 121: kept, its L2 fields ignored
      {35, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},        // reserved: warned
      {32, 0, 0, 1, -1, 2, 3, 4, 0, 5, -6, 7, 8},
      {12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  const auto msg = EncodeLegacy(1004, 302400000, 6, blocks);
  testing::LogCapture logs;
  log::StreamWarnLimiter().Reset();
  std::string out;
  std::shared_ptr<RtcmMsm> m;
  {
    testing::CaptureFd capture(1);
    auto r = DecodeRtcmMsm(msg, 0);
    m = r.Msm;
    ASSERT_TRUE(m);
    EXPECT_EQ(r.Code, 0);
    out = capture.text();
  }
  // DF017 is a signed field, printed as such; DF009 as sent.
  EXPECT_EQ(out,
            "DecodeRTK1004 5 1 12345678 -524288 127 76 180 | 3 -1 524287 100 150\n"
            "DecodeRTK1004 41 0 1000 1 1 70 160 | 1 1 1 1 1\n"
            "DecodeRTK1004 32 0 1 -1 2 3 4 | 0 5 -6 7 8\n"
            "DecodeRTK1004 12 0 0 0 0 0 0 | 0 0 0 0 0\n");
  EXPECT_EQ(m->Header.TOW, 302400000u);
  ASSERT_EQ(m->Header.SatN, 4);
  EXPECT_EQ(m->Header.Sats[0], 5);
  EXPECT_EQ(m->Header.Sats[1], 41);
  EXPECT_EQ(m->Header.Sats[2], 32);
  EXPECT_EQ(m->Header.Sats[3], 12);
  EXPECT_EQ(m->SatSystem(1), kSysSbs);
  EXPECT_EQ(m->SatNumber(1), 121);
  EXPECT_EQ(m->SatSystem(2), kSysGps);
  (void)m->ProcObs();
  EXPECT_EQ(m->ObsV[0]->Prn, "G05");
  EXPECT_EQ(m->ObsV[0]->L[0], 0.0);  // DF012 0x80000
  const Obs& sbas = *m->ObsV[1];
  EXPECT_EQ(sbas.Prn, "S21");
  EXPECT_EQ(sbas.PrnID, 121);
  // Signals 2 (1C), 3 (1P), 10 (2W), 17 (2X): S21 has 1C only.
  ASSERT_EQ(m->Header.SigN, 4);
  const double p1 = 70 * kCms + 1000 * 0.02;
  EXPECT_DOUBLE_EQ(sbas.PseV[0], p1);
  EXPECT_DOUBLE_EQ(sbas.L[0], (p1 + 0.0005) / (299792458.0 / 1575420000.0));
  EXPECT_DOUBLE_EQ(sbas.Snr[0], 40.0);
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(sbas.PseV[k], 0.0) << k;
    EXPECT_EQ(sbas.L[k], 0.0) << k;
  }
  EXPECT_TRUE(m->String().find("\nS21 C1C  20985492.060  L1C 110279505.103 ") != std::string::npos) << m->String();
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msg, "错误的卫星号, sys:1, prn:0");
  EXPECT_EQ(entries[0].type, "GNSS");
  EXPECT_EQ(entries[0].level, log::kLevelWarn);
  const auto held = log::StreamWarnLimiter().TakeHeld();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0], std::make_pair(std::string("错误的卫星号, sys:1, prn:0"), std::uint64_t{1}));
}

TEST(RtcmLegacyObsTest, ReadsExactlyTheAnnouncedBlocksThatFit) {
  const LegacyBlock a{9, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const LegacyBlock b{6, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  const LegacyBlock c{7, 0, 0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
  testing::LogCapture logs;
  {
    testing::CaptureFd capture(1);
    auto m = DecodeRtcmMsm(EncodeLegacy(1004, 1000, 2, {a, b, c}), 0).Msm;
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Header.SatN, 2);  // DF006 says two: the third block is not read
    EXPECT_EQ(capture.text(),
              "DecodeRTK1004 9 0 1 1 1 1 1 | 1 1 1 1 1\n"
              "DecodeRTK1004 6 0 2 2 2 2 2 | 2 2 2 2 2\n");
  }
  {
    auto msg = EncodeLegacy(1004, 1000, 3, {a, b});
    msg.resize(msg.size() + 10, 0xFF);  // 80 more bits: not a whole block
    testing::CaptureFd capture(1);
    auto r = DecodeRtcmMsm(msg, 0);
    ASSERT_TRUE(r.Msm);
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Msm->Header.SatN, 2);
    EXPECT_EQ(capture.text(),
              "DecodeRTK1004 9 0 1 1 1 1 1 | 1 1 1 1 1\n"
              "DecodeRTK1004 6 0 2 2 2 2 2 | 2 2 2 2 2\n");
  }
  EXPECT_TRUE(logs.entries().empty());
}

// Every observation message number the decoder takes, cut at every length and filled with random
// bits: the decoder and the observation text never fault; a cut inside the fixed header gives the
// guard's error line.
TEST(RtcmLegacyObsTest, TruncatedAndRandomBodiesOfEveryKindNeverFault) {
  std::vector<std::pair<int, std::vector<std::uint8_t>>> samples;
  for (int id : {1001, 1002, 1003, 1004, 1009, 1010, 1011, 1012}) {
    const LegacyBlock b{9, 0, 5, 1234567, -1000, 50, 70, 180, 1, -100, 3000, 60, 160};
    samples.emplace_back(id, EncodeLegacy(id, 1000, 3, {b, b, b}));
  }
  for (int base = 1070; base <= 1130; base += 10) {
    for (int type = 1; type <= 7; ++type) {
      test::MsmSpec s;
      s.msg_id = base + type;
      s.type = type;
      s.sats = {1, 3, 7};
      s.sigs = {2, 8, 22};
      s.rough_ms = {70, 80, 75};
      s.pr = {100, 200, 300};
      samples.emplace_back(s.msg_id, test::EncodeMsm(s));
    }
  }
  testing::CaptureFd quiet(1);
  testing::LogCapture logs;
  std::mt19937 rng(2023);
  for (const auto& [id, full] : samples) {
    SCOPED_TRACE(id);
    const std::size_t fixed_bytes = id <= 1012 ? 8 : 22;  // legacy header 61/64 bits, MSM 169
    for (std::size_t len = 2; len <= full.size(); ++len) {
      logs.clear();
      log::StreamWarnLimiter().Reset();
      const std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
      auto r = DecodeRtcmMsm(cut, 0);
      ASSERT_TRUE(r.Msm);
      (void)r.Msm->ProcObs();
      (void)r.Msm->String();
      (void)r.Msm->DetailString();
      if (len < fixed_bytes - 1) {
        EXPECT_FALSE(logs.entries().empty()) << len;
      }
    }
    for (int round = 0; round < 50; ++round) {
      std::vector<std::uint8_t> body(2 + rng() % 120);
      for (auto& byte : body) byte = static_cast<std::uint8_t>(rng());
      body[0] = static_cast<std::uint8_t>(id >> 4);
      body[1] = static_cast<std::uint8_t>((id & 0xF) << 4 | (body[1] & 0xF));
      auto r = DecodeRtcmMsm(body, 0);
      ASSERT_TRUE(r.Msm);
      (void)r.Msm->ProcObs();
      (void)r.Msm->String();
      (void)r.Msm->DetailString();
    }
  }
}

}  // namespace
}  // namespace rtcmscope::gnss
