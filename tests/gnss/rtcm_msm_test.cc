#include "gnss/rtcm_msm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "log/warn_limiter.h"
#include "msm_writer.h"
#include "support/bit_fields.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::gnss {
namespace {

using test::MsmSpec;

constexpr double kC = 299792.458;
constexpr double kP10 = 1.0 / 1024;
constexpr double kP24 = 1.0 / (1 << 24);
constexpr double kP29 = 1.0 / (1 << 29);
constexpr double kP31 = 1.0 / 2147483648.0;

// MSM1 to MSM7 of the seven systems, and the legacy GPS and GLONASS observations.
bool IsObservationId(int id) {
  if ((id >= 1001 && id <= 1004) || (id >= 1009 && id <= 1012)) return true;
  return id >= 1071 && id <= 1137 && id % 10 >= 1 && id % 10 <= 7;
}

bool IsLegacyId(int id) { return id >= 1001 && id <= 1012; }

std::shared_ptr<RtcmMsm> Decode(const std::vector<std::uint8_t>& msg) {
  auto r = DecodeRtcmMsm(msg, 0);
  return r.Msm;
}

// The message numbers of `type` for GPS.
int GpsMsgId(int type) { return 1070 + type; }

TEST(RtcmMsmTest, DecodesEveryFieldOfEachMsmKind) {
  for (int type = 1; type <= 7; ++type) {
    SCOPED_TRACE("MSM" + std::to_string(type));
    const test::MsmKindBits bits = test::KindBits(type);
    const bool hi = type >= 6;
    const bool full = type >= 4;
    const bool rates = type == 5 || type == 7;
    MsmSpec s;
    s.msg_id = GpsMsgId(type);
    s.type = type;
    s.epoch = 345600000;
    s.sats = {5, 30};
    s.sigs = {2, 15};
    s.cells = {1, 1, 0, 1};
    s.rough_ms = {70, 81};
    s.ext = {3, 9};
    s.rough_mod = {1023, 1};
    s.rough_rate = {-700, 8191};
    s.pr = {hi ? 300000 : 9000, hi ? -5 : -16383, 1};
    s.cp = {hi ? -4000000 : -1000000, 2097151, 7};
    s.lock = {hi ? 1000u : 15u, 1, 0};
    s.half = {1, 0, 1};
    s.cnr = {hi ? 800u : 50u, 63, 1};
    s.rr = {-12345, 16383, 0};
    const auto msg = test::EncodeMsm(s);

    auto r = DecodeRtcmMsm(msg, 0);
    ASSERT_TRUE(r.Msm);
    const RtcmMsm& m = *r.Msm;
    const std::size_t end_bit = 169 + 4 + test::MsmBodyBits(type, 2, 3);
    ASSERT_LE(end_bit, msg.size() * 8);
    EXPECT_EQ(r.Code, type == 7 ? static_cast<int>(end_bit) : 0);
    EXPECT_TRUE(m.DecodeErr.ok());
    EXPECT_EQ(m.Sys, kSysGps);
    EXPECT_EQ(m.Header.Sys, kSysGps);
    EXPECT_EQ(m.MsmType, type);
    EXPECT_EQ(m.Header.TOW, 345600000u);
    EXPECT_EQ(m.Header.CellN, 3);

    // MSM1 to MSM3 carry the rough range below one millisecond only.
    EXPECT_DOUBLE_EQ(m.RoughR[0], ((full ? 70 : 0) + 1023 * kP10) * kC);
    EXPECT_DOUBLE_EQ(m.RoughR[1], ((full ? 81 : 0) + 1 * kP10) * kC);
    EXPECT_EQ(m.Ex[0], rates ? 3 : 0);
    EXPECT_EQ(m.Ex[1], rates ? 9 : 0);
    EXPECT_EQ(m.PhaRate[0], rates ? -700 : 0);
    EXPECT_EQ(m.PhaRate[1], rates ? 8191 : 0);

    ASSERT_EQ(m.PseRV.size(), 3u);
    ASSERT_EQ(m.PhaV.size(), 3u);
    ASSERT_EQ(m.Cnr.size(), 3u);
    const double pr_unit = hi ? kP29 : kP24;
    const double cp_unit = hi ? kP31 : kP29;
    for (std::size_t j = 0; j < 3; ++j) {
      SCOPED_TRACE(j);
      EXPECT_DOUBLE_EQ(m.PseRV[j], bits.pr > 0 ? s.pr[j] * pr_unit * kC : 0.0);
      EXPECT_DOUBLE_EQ(m.PhaV[j], bits.cp > 0 ? s.cp[j] * cp_unit * kC : 0.0);
      EXPECT_EQ(m.LokT[j], bits.lock > 0 ? s.lock[j] : 0u);
      EXPECT_EQ(m.Half[j], bits.half > 0 ? s.half[j] : 0u);
      EXPECT_DOUBLE_EQ(m.Cnr[j], !full ? 0.0 : hi ? s.cnr[j] * 0.0625 : s.cnr[j]);
      EXPECT_DOUBLE_EQ(m.PhaRR[j], rates ? s.rr[j] * 0.0001 : 0.0);
    }
    EXPECT_TRUE(m.ObsV.empty());
  }
}

// One satellite, one signal: each case sets one wire value and reads one decoded value.
TEST(RtcmMsmTest, InvalidMarkersPerMsmKind) {
  using Set = std::function<void(MsmSpec&)>;
  using Get = std::function<double(const RtcmMsm&)>;
  const Get rough = [](const RtcmMsm& m) { return m.RoughR[0]; };
  const Get rate = [](const RtcmMsm& m) { return m.PhaRate[0]; };
  const Get pr = [](const RtcmMsm& m) { return m.PseRV.at(0); };
  const Get cp = [](const RtcmMsm& m) { return m.PhaV.at(0); };
  const Get rr = [](const RtcmMsm& m) { return m.PhaRR[0]; };
  const Get cnr = [](const RtcmMsm& m) { return m.Cnr.at(0); };
  const Get lock = [](const RtcmMsm& m) { return m.LokT[0]; };
  const struct {
    const char* name;
    int type;
    Set set;
    Get get;
    double want;
  } cases[] = {
      {"DF397 255 drops the rough range", 4,
       [](MsmSpec& s) {
         s.rough_ms = {255};
         s.rough_mod = {512};
       },
       rough, 0},
      {"DF397 255 in MSM7", 7,
       [](MsmSpec& s) {
         s.rough_ms = {255};
         s.rough_mod = {512};
       },
       rough, 0},
      {"DF397 0 ignores DF398", 5,
       [](MsmSpec& s) {
         s.rough_ms = {0};
         s.rough_mod = {512};
       },
       rough, 0},
      {"DF397 254", 4,
       [](MsmSpec& s) {
         s.rough_ms = {254};
         s.rough_mod = {0};
       },
       rough, 254 * kC},
      {"DF399 -8192 invalid", 5, [](MsmSpec& s) { s.rough_rate = {-8192}; }, rate, 0},
      {"DF399 -8191", 7, [](MsmSpec& s) { s.rough_rate = {-8191}; }, rate, -8191},
      {"MSM4 DF400 -16384 invalid", 4, [](MsmSpec& s) { s.pr = {-16384}; }, pr, 0},
      {"MSM5 DF400 -16384 invalid", 5, [](MsmSpec& s) { s.pr = {-16384}; }, pr, 0},
      {"MSM4 DF400 -16383", 4, [](MsmSpec& s) { s.pr = {-16383}; }, pr, -16383 * kP24 * kC},
      {"MSM7 DF405 -16384 valid", 7, [](MsmSpec& s) { s.pr = {-16384}; }, pr, -16384 * kP29 * kC},
      {"MSM7 DF405 -524288 invalid", 7, [](MsmSpec& s) { s.pr = {-524288}; }, pr, 0},
      {"MSM7 DF405 524287", 7, [](MsmSpec& s) { s.pr = {524287}; }, pr, 524287 * kP29 * kC},
      {"MSM4 DF401 -2097152 invalid", 4, [](MsmSpec& s) { s.cp = {-2097152}; }, cp, 0},
      {"MSM7 DF406 -2097152 valid", 7, [](MsmSpec& s) { s.cp = {-2097152}; }, cp, -2097152 * kP31 * kC},
      {"MSM7 DF406 -8388608 invalid", 7, [](MsmSpec& s) { s.cp = {-8388608}; }, cp, 0},
      {"MSM5 DF404 -16384 invalid", 5, [](MsmSpec& s) { s.rr = {-16384}; }, rr, 0},
      {"MSM5 DF404 -16383", 5, [](MsmSpec& s) { s.rr = {-16383}; }, rr, -1.6383},
      {"MSM7 DF404 16383", 7, [](MsmSpec& s) { s.rr = {16383}; }, rr, 1.6383},
      {"MSM7 DF408 1023", 7, [](MsmSpec& s) { s.cnr = {1023}; }, cnr, 63.9375},
      {"MSM4 DF403 63", 4, [](MsmSpec& s) { s.cnr = {63}; }, cnr, 63},
      {"MSM5 DF403 63", 5, [](MsmSpec& s) { s.cnr = {63}; }, cnr, 63},
      {"MSM7 DF407 1023", 7, [](MsmSpec& s) { s.lock = {1023}; }, lock, 1023},
      {"MSM4 DF402 15", 4, [](MsmSpec& s) { s.lock = {15}; }, lock, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsmSpec s;
    s.msg_id = 1080 + c.type;  // GLONASS
    s.type = c.type;
    s.sats = {7};
    s.sigs = {2};
    s.rough_ms = {70};
    c.set(s);
    auto m = Decode(test::EncodeMsm(s));
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->DecodeErr.ok());
    EXPECT_DOUBLE_EQ(c.get(*m), c.want);
  }
}

// Masks that announce more cells than 64, or more satellite and cell fields than the message
// holds, are not believed: no cells at all (a hostile header would otherwise print thousands of
// empty ones), and one warning, held back when the stream repeats it.
TEST(RtcmMsmTest, HeadersThatCannotBeBelievedYieldNoCells) {
  struct Case {
    std::string name;
    int type;
    std::vector<std::uint8_t> msg;
    std::string warning;
    std::string error;
  };
  std::vector<Case> cases;
  for (int type : {4, 5, 7}) {
    MsmSpec s;
    s.msg_id = 1090 + type;  // Galileo
    s.type = type;
    s.sats = {1, 2, 3};
    s.sigs = {2, 15};
    s.rough_ms = {80, 81, 82};
    s.pr = {100, 200, 300, 400, 500, 600};
    auto msg = test::EncodeMsm(s);
    // Cut inside the fine phase ranges.
    const std::size_t cut_bit = 169 + 6 + (type == 4 ? 18 : 36) * 3 + (type == 7 ? 20 : 15) * 6 + 10;
    msg.resize(cut_bit / 8);
    const std::string id = std::to_string(1090 + type);
    cases.push_back({"MSM" + std::to_string(type) + " cut short", type, msg,
                     "MSM header of message " + id +
                         " announces 3 satellites and 2 signals (masks that do not fit the message): no cells read",
                     type == 7 ? "message " + id + ": MSM header with masks that do not fit the message" : ""});
  }
  {
    MsmSpec s;
    s.msg_id = 1077;
    s.sats = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    s.sigs = {1, 2, 3, 4, 5, 6, 7, 8};
    cases.push_back({"more than 64 cells", 7, test::EncodeMsm(s),
                     "MSM header of message 1077 announces 9 satellites and 8 signals (more than 64 cells): no cells "
                     "read",
                     "[1077] number of GNSS Cell Mask(DF396) greater than 64, nsat=9, nsig=8"});
  }
  {
    // Every mask bit set in a 32-byte message: 64 satellites and 32 signals announced.
    std::vector<std::uint8_t> msg(32, 0xFF);
    msg[0] = 0x43;
    msg[1] = 0x5F;  // 1077
    cases.push_back({"every mask bit set", 7, msg,
                     "MSM header of message 1077 announces 64 satellites and 32 signals (more than 64 cells): no "
                     "cells read",
                     "[1077] number of GNSS Cell Mask(DF396) greater than 64, nsat=64, nsig=32"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::StreamWarnLimiter().Reset();
    testing::LogCapture logs;
    for (int repeat = 0; repeat < 3; ++repeat) {
      auto r = DecodeRtcmMsm(c.msg, 0);
      ASSERT_TRUE(r.Msm);
      const RtcmMsm& m = *r.Msm;
      EXPECT_EQ(r.Code, -1);
      EXPECT_EQ(m.Header.SatN, 0);
      EXPECT_EQ(m.Header.SigN, 0);
      EXPECT_EQ(m.Header.CellN, 0);
      EXPECT_TRUE(m.PseRV.empty());
      EXPECT_TRUE(m.Cnr.empty());
      EXPECT_EQ(m.DecodeErr.ok() ? std::string() : m.DecodeErr.error(), c.error);
      EXPECT_EQ(r.Msm->DetailString(), "");
    }
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 1u);  // the repeats are held back
    EXPECT_EQ(entries[0].level, log::kLevelWarn);
    EXPECT_EQ(entries[0].type, "GNSS");
    EXPECT_EQ(entries[0].msg, c.warning);
  }
}

TEST(RtcmMsmTest, MessageTableDecidesSystemKindAndWhetherThereIsARecord) {
  const struct {
    int id;
    bool taken;
    std::uint8_t sys;
    int type;
  } cases[] = {
      {1071, true, kSysGps, 1}, {1073, true, kSysGps, 3}, {1074, true, kSysGps, 4}, {1076, true, kSysGps, 6},
      {1077, true, kSysGps, 7}, {1082, true, kSysGlo, 2}, {1084, true, kSysGlo, 4}, {1087, true, kSysGlo, 7},
      {1095, true, kSysGal, 5}, {1097, true, kSysGal, 7}, {1101, true, kSysSbs, 1}, {1107, true, kSysSbs, 7},
      {1111, true, kSysQzs, 1}, {1114, true, kSysQzs, 4}, {1117, true, kSysQzs, 7}, {1121, true, kSysBds, 1},
      {1125, true, kSysBds, 5}, {1127, true, kSysBds, 7}, {1131, true, kSysIrn, 1}, {1137, true, kSysIrn, 7},
      {1070, false, 0, 0},      {1078, false, 0, 0},      {1079, false, 0, 0},      {1080, false, 0, 0},
      {1128, false, 0, 0},      {1138, false, 0, 0},      {1141, false, 0, 0},      {1147, false, 0, 0},
      {1000, false, 0, 0},      {1005, false, 0, 0},      {1008, false, 0, 0},      {1013, false, 0, 0},
      {0, false, 0, 0},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    MsmSpec s;
    s.msg_id = c.id;
    s.type = c.type == 0 ? 7 : c.type;
    s.sats = {3};
    s.sigs = {2};
    auto r = DecodeRtcmMsm(test::EncodeMsm(s), 0);
    ASSERT_EQ(static_cast<bool>(r.Msm), c.taken);
    if (!c.taken) {
      EXPECT_EQ(r.Code, -1);
      continue;
    }
    EXPECT_EQ(r.Msm->Header.MsgId, c.id);
    EXPECT_EQ(r.Msm->Sys, c.sys);
    EXPECT_EQ(r.Msm->MsmType, c.type);
    EXPECT_EQ(r.Msm->startBitN, 0);
  }
}

// Each body decoder reads the number at its start and takes only its own messages: any other is
// refused (-1, nothing logged, the header untouched).
TEST(RtcmMsmTest, BodyDecodersRefuseTheBodiesOfOtherMessages) {
  using Decoder = int (RtcmMsm::*)(std::span<const std::uint8_t>);
  struct Case {
    const char* name;
    Decoder decode;
    std::function<bool(int)> own;
  };
  const auto msm = [](int type) { return [type](int n) { return n >= 1071 && n <= 1137 && n % 10 == type; }; };
  const Case cases[] = {
      {"MSM1", &RtcmMsm::DecodeMsm1, msm(1)},
      {"MSM2", &RtcmMsm::DecodeMsm2, msm(2)},
      {"MSM3", &RtcmMsm::DecodeMsm3, msm(3)},
      {"MSM4", &RtcmMsm::DecodeMsm4, msm(4)},
      {"MSM5", &RtcmMsm::DecodeMsm5, msm(5)},
      {"MSM6", &RtcmMsm::DecodeMsm6, msm(6)},
      {"MSM7", &RtcmMsm::DecodeMsm7, msm(7)},
      {"legacy GPS", &RtcmMsm::DecodeLegacyGps, [](int n) { return n >= 1001 && n <= 1004; }},
      {"1004", &RtcmMsm::DecodeRTK1004, [](int n) { return n == 1004; }},
      {"legacy GLONASS", &RtcmMsm::DecodeLegacyGlo, [](int n) { return n >= 1009 && n <= 1012; }},
  };
  testing::LogCapture logs;
  for (const int number : {1001, 1003, 1004, 1005, 1009, 1012, 1013, 1071, 1074, 1077, 1084, 1097, 1127, 1137, 1138}) {
    MsmSpec spec;
    spec.msg_id = number;
    spec.type = number >= 1071 && number <= 1137 ? number % 10 : 7;
    spec.sats = {3};
    spec.sigs = {2};
    auto body = test::EncodeMsm(spec);
    body.resize(std::max<std::size_t>(body.size(), 64), 0);  // room for a legacy header and a block
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " given " + std::to_string(number));
      RtcmMsm m;
      m.SetRtk1004Lines(false);
      const int rc = (m.*c.decode)(body);
      if (c.own(number)) {
        EXPECT_NE(rc, -1);
        EXPECT_EQ(m.Header.MsgId, number);
      } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(m.Header.MsgId, 0);
      }
    }
  }
  EXPECT_TRUE(logs.entries().empty());
}

TEST(RtcmMsmTest, StartBitShiftsTheWholeMessage) {
  MsmSpec s;
  s.msg_id = 1127;
  s.epoch = 1000;
  s.sats = {20, 40};
  s.sigs = {2, 14};
  s.rough_ms = {120, 130};
  s.pr = {11, 22, 33, 44};
  test::BitWriter w;
  w.U(5, 0x1F);
  const auto body = test::EncodeMsm(s);
  for (std::size_t i = 0; i < body.size(); ++i) w.U(8, body[i]);
  auto r = DecodeRtcmMsm(w.bytes(), 5);
  ASSERT_TRUE(r.Msm);
  EXPECT_EQ(r.Msm->startBitN, 5);
  EXPECT_EQ(r.Code, 5 + 169 + 4 + static_cast<int>(test::MsmBodyBits(7, 2, 4)));
  EXPECT_EQ(r.Msm->Header.TOW, 15000u);
  EXPECT_DOUBLE_EQ(r.Msm->PseRV[3], 44 * kP29 * kC);
}

TEST(RtcmMsmTest, MessagesTooShortForTheirNumberGiveNothing) {
  for (const std::vector<std::uint8_t>& msg : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x43}}) {
    auto r = DecodeRtcmMsm(msg, 0);
    EXPECT_FALSE(r.Msm);
  }
  // Two bytes hold the number: the record comes back with the fault in it.
  testing::LogCapture logs;
  auto r = DecodeRtcmMsm(testing::FromHex("43 50"), 0);
  ASSERT_TRUE(r.Msm);
  EXPECT_EQ(r.Msm->Header.MsgId, 1077);
  EXPECT_EQ(r.Code, -1);
  EXPECT_FALSE(r.Msm->DecodeErr.ok());
  EXPECT_EQ(logs.entries().size(), 1u);
}

// The body of every frame of a capture, with its message number.
struct CaptureMsg {
  int id;
  std::vector<std::uint8_t> body;
};

std::vector<CaptureMsg> ObservationMessages(const std::filesystem::path& file) {
  std::vector<CaptureMsg> out;
  for (const auto& f : testing::ReferenceScan(testing::ReadFileBytes(file))) {
    if (!IsObservationId(f.msg_id())) continue;
    out.push_back({f.msg_id(), {f.bytes.begin() + 3, f.bytes.end() - 3}});
  }
  return out;
}

std::size_t CountMaskBits(const RtcmMsmHeader& h) {
  std::size_t n = 0;
  for (int c = 0; c < h.SatN * h.SigN && c < kMsmMaxCells; ++c) n += h.CellMask[c];
  return n;
}

// Captures whose MSM messages carry bytes beyond what their masks announce (the u-blox-like
// base output of the pyrtcm/pygnssutils samples).
const std::set<std::string> kPaddedCaptures = {"pygnssutils/pygpsdata-rtcm3.log", "pyrtcm/pygpsdata-MIXED-RTCM3.log",
                                               "pyrtcm/pygpsdata-MIXED-RTCM3BADCRC.log", "pyrtcm/pygpsdata-RTCM3.log"};

// Every MSM message of every capture decodes without a fault, and its length is what its masks
// announce; legacy messages give a record with the satellites their header counts.
TEST(RtcmMsmCaptureTest, EveryObservationFrameOfEveryCaptureDecodes) {
  std::map<int, int> decoded;  // by MSM type (0 for legacy messages)
  std::map<int, int> listed;   // what the READMEs' histograms hold
  testing::LogCapture logs;
  testing::CaptureFd quiet(1);  // 1004 prints its blocks
  for (const auto& cap : testing::ListedCaptures()) {
    SCOPED_TRACE(cap.path);
    for (const auto& [id, n] : cap.histogram) {
      if (IsObservationId(id)) listed[IsLegacyId(id) ? 0 : id % 10] += n;
    }
    const bool padded = kPaddedCaptures.count(cap.path) != 0;
    for (const auto& m : ObservationMessages(cap.file)) {
      SCOPED_TRACE(m.id);
      auto r = DecodeRtcmMsm(m.body, 0);
      ASSERT_TRUE(r.Msm);
      RtcmMsm& msm = *r.Msm;
      const RtcmMsmHeader& h = msm.Header;
      ASSERT_EQ(h.MsgId, m.id);
      ++decoded[msm.MsmType];
      if (IsLegacyId(m.id)) {
        // Every satellite block the message announces is read (a few name no valid satellite).
        const int announced = static_cast<int>(support::GetBitU(m.body, m.id <= 1004 ? 55 : 52, 5));  // DF006 / DF035
        ASSERT_EQ(r.Code, 0);
        ASSERT_TRUE(msm.DecodeErr.ok());
        ASSERT_LE(h.SatN, announced);
        ASSERT_EQ(msm.PseRV.size(), static_cast<std::size_t>(2 * announced));
        (void)msm.ProcObs();
        ASSERT_EQ(msm.ObsV.size(), h.SatN);
        continue;
      }
      ASSERT_TRUE(msm.DecodeErr.ok()) << msm.DecodeErr.error();
      ASSERT_LE(h.SatN * h.SigN, 64);
      ASSERT_EQ(h.CellN, CountMaskBits(h));
      ASSERT_EQ(msm.PseRV.size(), h.CellN);
      for (int i = 1; i < h.SatN; ++i) ASSERT_LT(h.Sats[i - 1], h.Sats[i]);
      for (int k = 1; k < h.SigN; ++k) ASSERT_LT(h.Sigs[k - 1], h.Sigs[k]);
      const std::size_t bits = kMsmHeaderFixedBits + static_cast<std::size_t>(h.SatN * h.SigN) +
                               test::MsmBodyBits(msm.MsmType, h.SatN, h.CellN);
      if (padded) {
        ASSERT_LE((bits + 7) / 8, m.body.size());
      } else {
        ASSERT_EQ((bits + 7) / 8, m.body.size()) << "the masks announce " << bits << " bits";
      }
      ASSERT_EQ(r.Code, msm.MsmType == 7 ? static_cast<int>(bits) : 0);
      for (int j = 0; j < h.CellN; ++j) {
        ASSERT_GE(msm.Cnr[j], 0);
        ASSERT_LE(msm.Cnr[j], 64);
      }
      (void)msm.ProcObs();
      ASSERT_EQ(msm.ObsV.size(), h.SatN);
    }
  }
  // Legacy GPS messages may carry SBAS satellites (numbers 40 and up), which the GPS check refuses.
  for (const auto& e : logs.entries()) EXPECT_NE(e.msg.find("错误的卫星号, sys:1, prn:"), std::string::npos) << e.msg;
  // Every observation frame listed was decoded, and the captures hold every kind.
  EXPECT_EQ(decoded, listed);
  for (int kind : {0, 4, 5, 7}) EXPECT_GT(decoded[kind], 100) << kind;
}

// README time spans: "2018-07-14 23:50:18 .. 2018-07-15 00:09:03 GPST" or "... .. 00:09:03 GPST".
struct Span {
  Time first, last;
  std::filesystem::path file;
};

// Whether a capture has observation messages decoded here, by its README's histogram, and a time
// span in GPS time (a GLONASS-only capture gives its time of day instead).
bool HasGpsDatedObservations(const testing::CaptureInfo& cap) {
  return cap.time_span.find(" GPST") != std::string::npos &&
         std::any_of(cap.histogram.begin(), cap.histogram.end(),
                     [](const auto& entry) { return IsObservationId(entry.first); });
}

std::map<std::string, Span> ReadmeSpans() {
  std::map<std::string, Span> out;
  for (const auto& cap : testing::ListedCaptures()) {
    if (!HasGpsDatedObservations(cap)) continue;
    int y, mo, d, h, mi, sec, y2, mo2, d2, h2, mi2, sec2;
    const char* text = cap.time_span.c_str();
    if (std::sscanf(text, "%d-%d-%d %d:%d:%d .. %d-%d-%d %d:%d:%d GPST", &y, &mo, &d, &h, &mi, &sec, &y2, &mo2, &d2,
                    &h2, &mi2, &sec2) == 12) {
      out[cap.path] = {Time::FromCivilUtc(y, mo, d, h, mi, sec), Time::FromCivilUtc(y2, mo2, d2, h2, mi2, sec2),
                       cap.file};
    } else if (std::sscanf(text, "%d-%d-%d %d:%d:%d .. %d:%d:%d GPST", &y, &mo, &d, &h, &mi, &sec, &h2, &mi2, &sec2) ==
               9) {
      out[cap.path] = {Time::FromCivilUtc(y, mo, d, h, mi, sec), Time::FromCivilUtc(y, mo, d, h2, mi2, sec2), cap.file};
    }
  }
  return out;
}

double Seconds(Time::Duration d) { return std::chrono::duration<double>(d).count(); }

// Each message is dated against the previous one, as the channel does, starting from the first
// epoch the README gives (its dates are whole seconds, its end may come from messages not decoded
// here). Every message kind then advances by the stream's interval, never back and never by a week
// or a day, also across the GPS week roll-overs in the captures; the messages of one epoch carry
// the same time whatever their system, so the time never goes back in stream order either.
TEST(RtcmMsmCaptureTest, EpochsFollowTheStreamAcrossRollovers) {
  // 2012: GLONASS is dated with today's 18 s of GPS - UTC (16 s then), and the receiver sent its
  // BeiDou epochs in GPS time, 14 s ahead of what the header expects.
  // 2009: the same for the GLONASS 1012 beside 1004 (15 s then). The pyrtcm sample collection
  // holds a 1117 frame from two days after the rest; missing-gps.rtcm sends its SBAS epochs as a
  // time of day.
  const std::set<std::string> kOtherEra = {"rtklib/GMSD7_20121014.rtcm3", "rtklib/testglo.rtcm3",
                                           "pyrtcm/pygpsdata-RTCM3.log", "swiftnav-gnss-converters/missing-gps.rtcm"};
  const std::set<std::string> kEndsElsewhere = {"rtklib/testglo.rtcm3"};
  testing::CaptureFd quiet(1);  // 1004 prints its blocks
  const auto spans = ReadmeSpans();
  // The parser read the span of every capture that has one.
  const auto listed = testing::ListedCaptures();
  ASSERT_EQ(spans.size(),
            static_cast<std::size_t>(std::count_if(listed.begin(), listed.end(), HasGpsDatedObservations)));
  ASSERT_GT(spans.size(), 10u);
  testing::LogCapture logs;
  for (const auto& [path, span] : spans) {
    SCOPED_TRACE(path);
    const auto msgs = ObservationMessages(span.file);
    ASSERT_FALSE(msgs.empty());
    Time ref = span.first;
    Time first, last;
    std::map<int, std::pair<Time, bool>> last_by_id;  // time, and the multiple-message bit
    for (std::size_t n = 0; n < msgs.size(); ++n) {
      SCOPED_TRACE("message " + std::to_string(n) + " (" + std::to_string(msgs[n].id) + ")");
      auto r = DecodeRtcmMsm(msgs[n].body, 0);
      ASSERT_TRUE(r.Msm);
      const Time t = r.Msm->Header.DecodeTime(ref);
      if (auto it = last_by_id.find(msgs[n].id); it != last_by_id.end()) {
        const double step = Seconds(t.Sub(it->second.first));
        // A message that announced more of its epoch may be followed by the same kind again; a
        // stream that switches between 1004 and MSM pauses each kind for minutes.
        ASSERT_GE(step, it->second.second ? 0 : 0.1);
        ASSERT_LE(step, 600);
      }
      last_by_id[msgs[n].id] = {t, r.Msm->Header.Sync != 0};
      if (n == 0) {
        first = t;
      } else if (kOtherEra.count(path) == 0) {
        ASSERT_GE(t, ref);
        ASSERT_LE(Seconds(t.Sub(ref)), 15);
      }
      ref = t;
      last = std::max(last, t);
    }
    EXPECT_LE(std::abs(Seconds(first.Sub(span.first))), 2.0);
    if (kEndsElsewhere.count(path) == 0) {
      EXPECT_LE(std::abs(Seconds(last.Sub(span.last))), 1.0);
    }
  }
}

// GPS week and GLONASS day roll-overs of a synthetic stream: one epoch a second, every system.
TEST(RtcmMsmCaptureTest, SyntheticRolloversAdvanceOneSecondPerEpoch) {
  // GPS week 2305 begins on Sunday 2024-03-10 00:00:00; the GLONASS day starts 3 h - 18 s before
  // a GPS hour, at 21:00:18 GPS time.
  const struct {
    const char* name;
    Time start;
  } cases[] = {{"GPS week", Time::FromCivilUtc(2024, 3, 9, 23, 59, 50)},
               {"GLONASS day", Time::FromCivilUtc(2024, 3, 6, 21, 0, 8)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Time ref = c.start.AddSeconds(-20000);  // hours before: the first epoch sets the pace
    for (int e = 0; e < 25; ++e) {
      const Time want = c.start.AddSeconds(e);
      const double gps_tow = Time2GpsT(want).tow_s;
      const Time glo = GPSTime2UTC(want).AddSeconds(3 * 3600);
      const double glo_tod = std::fmod(Seconds(glo.Sub(Time::FromCivilUtc(2024, 1, 1, 0, 0, 0))), 86400.0);
      const double bdt = std::fmod(gps_tow - 14 + 604800, 604800);
      for (int id : {1077, 1087, 1097, 1127}) {
        SCOPED_TRACE(id);
        MsmSpec s;
        s.msg_id = id;
        s.sats = {1};
        s.sigs = {2};
        const double v = id == 1087 ? glo_tod : id == 1127 ? bdt : gps_tow;
        s.epoch = static_cast<std::uint32_t>(std::llround(v * 1000));
        if (id == 1087) s.epoch |= static_cast<std::uint32_t>(glo.Civil().weekday) << 27;
        auto r = DecodeRtcmMsm(test::EncodeMsm(s), 0);
        ASSERT_TRUE(r.Msm);
        const Time t = r.Msm->Header.DecodeTime(ref);
        ASSERT_EQ(t, want);
        ref = t;
      }
    }
  }
}

// Everything a report does with a record, on whatever the decoder made of the bytes. The text is
// slow to build in debug builds: every eighth record is enough to cover it.
void UseRecord(const std::shared_ptr<RtcmMsm>& m) {
  static int n = 0;
  (void)m->Header.DecodeTime(Time::FromCivilUtc(2018, 7, 15, 0, 0, 0));
  (void)m->ProcObs();
  if (n++ % 8 != 0) return;
  (void)m->Header.String();
  (void)m->String();
  (void)m->DetailString();
}

// Truncated, bit-flipped and random messages: the decoders catch every fault themselves (a record
// always comes back once the number is readable) and nothing reads outside the message, which the
// sanitizer builds check.
TEST(RtcmMsmRobustnessTest, DamagedMessagesNeverFaultOutsideTheDecoder) {
  std::vector<CaptureMsg> samples;
  // Samples of MSM4, MSM5, MSM7 and 1004 from whichever of these captures are at hand.
  for (const char* path : {"swiftnav-gnss-converters/trimble.rtcm", "swiftnav-gnss-converters/piksi-2Hz.rtcm3",
                           "swiftnav-gnss-converters/msm7.rtcm", "gnss-rtcm-decoder/RTK134_202102051543.rtcm3",
                           "swiftnav-gnss-converters/leica.rtcm"}) {
    const auto file = testing::CapturePath(path);
    if (!file) continue;
    const auto msgs = ObservationMessages(*file);
    ASSERT_FALSE(msgs.empty()) << path;
    for (std::size_t i = 0; i < msgs.size() && i < 80; i += 8) samples.push_back(msgs[i]);
  }
  if (samples.empty()) GTEST_SKIP() << testing::NeedsCapture("swiftnav-gnss-converters/trimble.rtcm");
  const unsigned seed = 20261215;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  testing::LogCapture logs;

  // Every truncation of every sample.
  for (const auto& m : samples) {
    // Messages of 0 and 1 byte fault in the guard, which writes a dump each: see them once.
    for (std::size_t len = &m == &samples.front() ? 0 : 2; len < m.body.size(); ++len) {
      const std::vector<std::uint8_t> cut(m.body.begin(), m.body.begin() + static_cast<std::ptrdiff_t>(len));
      auto r = DecodeRtcmMsm(cut, 0);
      ASSERT_EQ(static_cast<bool>(r.Msm), len >= 2) << m.id << " cut to " << len;
      if (r.Msm) UseRecord(r.Msm);
    }
    logs.clear();
  }
  // Flipped bits, keeping the number (a 1004 that passed the header would print its blocks).
  for (int round = 0; round < 3000; ++round) {
    auto body = samples[rng() % samples.size()].body;
    if (body[0] == 0x3E) continue;  // 1004
    const int flips = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < flips; ++k) {
      const std::size_t bit = 12 + rng() % (body.size() * 8 - 12);
      body[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
    auto r = DecodeRtcmMsm(body, 0);
    ASSERT_TRUE(r.Msm);
    UseRecord(r.Msm);
    if (round % 256 == 0) logs.clear();
  }
  // Random bodies behind an MSM number: half of them with a header of at most 8x8 cells, so the
  // body decoders run on random bits of any length; also read from random start bits.
  const int ids[] = {1074, 1075, 1077, 1084, 1085, 1087, 1094, 1095, 1097, 1124, 1127};
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::uint8_t> body(2 + rng() % 400);
    for (auto& b : body) b = static_cast<std::uint8_t>(rng());
    const int id = ids[rng() % std::size(ids)];
    if (round % 2 == 0) {
      MsmSpec s;
      s.msg_id = id;
      for (int k = 0; k < 8; ++k) s.sats.push_back(1 + static_cast<int>(rng() % 64));
      for (int k = 0; k < 8; ++k) s.sigs.push_back(1 + static_cast<int>(rng() % 32));
      std::sort(s.sats.begin(), s.sats.end());
      s.sats.erase(std::unique(s.sats.begin(), s.sats.end()), s.sats.end());
      s.sats.resize(1 + rng() % s.sats.size());
      std::sort(s.sigs.begin(), s.sigs.end());
      s.sigs.erase(std::unique(s.sigs.begin(), s.sigs.end()), s.sigs.end());
      s.sigs.resize(1 + rng() % s.sigs.size());
      for (std::size_t c = 0; c < s.sats.size() * s.sigs.size(); ++c) s.cells.push_back(static_cast<int>(rng() % 2));
      test::BitWriter w;
      test::WriteMsmHeader(w, s);
      std::vector<std::uint8_t> head = w.bytes();
      head.insert(head.end(), body.begin(), body.end());
      body = head;
    }
    body[0] = static_cast<std::uint8_t>(id >> 4);
    body[1] = static_cast<std::uint8_t>((id & 0xF) << 4 | (body[1] & 0x0F));
    auto r = DecodeRtcmMsm(body, 0);
    ASSERT_TRUE(r.Msm);
    UseRecord(r.Msm);
    const auto start = static_cast<int>(rng() % (body.size() * 8 - 11));
    auto shifted = DecodeRtcmMsm(body, start);
    if (shifted.Msm) UseRecord(shifted.Msm);
    if (round % 256 == 0) logs.clear();
  }
}

}  // namespace
}  // namespace rtcmscope::gnss
