#include "gnss/raw_msm4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gnss/gnss_consts.h"
#include "msm_writer.h"
#include "support/bit_fields.h"
#include "support/bytes_builder.h"
#include "testing/testing.h"

namespace rtcmscope::gnss {
namespace {

using testing::MakeFrame;

constexpr std::int64_t kGpsEpochS = 315964800;
constexpr std::int64_t kWeek = 604800;

std::vector<std::uint8_t> BuilderBytes(const support::BytesBuilder& b) {
  const auto v = b.Buff(0, 0);
  return {v.begin(), v.end()};
}

std::vector<std::uint8_t> Reencode(const RtcmRawMsm4& m) {
  support::BytesBuilder b;
  m.EncodeMsm(b, 0);
  return BuilderBytes(b);
}

// Ten GPS satellites on two signals with 18 of the 20 cells present.
test::MsmSpec TenSatellites() {
  test::MsmSpec s;
  s.msg_id = 1074;
  s.type = 4;
  s.sta = 4001;
  s.epoch = 518400123;
  s.sync = 1;
  s.iods = 5;
  s.clk_str = 2;
  s.clk_ext = 1;
  s.smooth = 1;
  s.smooth_int = 6;
  s.sats = {1, 3, 7, 8, 12, 17, 22, 28, 30, 32};
  s.sigs = {2, 16};
  s.cells = {1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1};
  for (int i = 0; i < 10; ++i) {
    s.rough_ms.push_back(static_cast<std::uint32_t>(60 + i * 20));  // up to 240
    s.rough_mod.push_back(static_cast<std::uint32_t>(i * 113));
  }
  for (int j = 0; j < 18; ++j) {
    s.pr.push_back(j % 2 == 0 ? -16384 + j : 16383 - j);
    s.cp.push_back(j % 3 == 0 ? -2097152 + j : 2097151 - 7 * j);
    s.lock.push_back(static_cast<std::uint32_t>(j % 16));
    s.half.push_back(static_cast<std::uint32_t>(j % 2));
    s.cnr.push_back(static_cast<std::uint32_t>(63 - j));
  }
  return s;
}

TEST(RawMsm4Test, DecodesEveryFieldAndReencodesTheFrame) {
  const test::MsmSpec s = TenSatellites();
  const auto frame = MakeFrame(test::EncodeMsm(s));
  ASSERT_EQ(frame.size(), 161u);  // 169 + 20 + 180 + 864 = 1233 bits: 155 body bytes

  RtcmRawMsm4 m;
  const support::Status st = m.DecodeMsm(frame);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(m.MsgId, 1074);
  EXPECT_EQ(m.StaId, 4001);
  EXPECT_EQ(m.Epoch, 518400123u);
  EXPECT_FALSE(m.LastMsg);
  EXPECT_EQ(m.IODS, 5);
  EXPECT_EQ(m.ClkStr, 2);
  EXPECT_EQ(m.ClkExt, 1);
  EXPECT_EQ(m.Smooth, 1);
  EXPECT_EQ(m.SmoothInterval, 6);
  EXPECT_EQ(m.SatN, 10);
  for (int sat : s.sats) EXPECT_NE(m.SatMask & (std::uint64_t{1} << (64 - sat)), 0u) << sat;
  EXPECT_EQ(support::GetBitOnU64(m.SatMask), 10);
  EXPECT_EQ(m.SigN, 2);
  EXPECT_EQ(m.SigMask, (1u << 30) | (1u << 16));
  EXPECT_EQ(m.CellN, 18);
  EXPECT_EQ(m.CellMask, 0b11101111111101111111ull);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(m.RoughInt[i], s.rough_ms[i]) << i;
    EXPECT_EQ(m.RoughMod[i], s.rough_mod[i]) << i;
  }
  for (int j = 0; j < 18; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(m.FinePse[j], s.pr[j]);
    EXPECT_EQ(m.FinePha[j], s.cp[j]);
    EXPECT_EQ(m.LockT[j], s.lock[j]);
    EXPECT_EQ(m.Half[j], s.half[j]);
    EXPECT_EQ(m.Cnr[j], s.cnr[j]);
  }
  support::BytesBuilder b;
  EXPECT_EQ(m.EncodeMsm(b, 0), 1233);
  EXPECT_EQ(BuilderBytes(b), frame);
}

TEST(RawMsm4Test, EncodeWritesAtTheOffsetOverOldBytesAndCutsTheRest) {
  test::MsmSpec s = TenSatellites();
  s.sync = 0;
  const auto frame = MakeFrame(test::EncodeMsm(s));
  RtcmRawMsm4 m;
  ASSERT_TRUE(m.DecodeMsm(frame).ok());
  EXPECT_TRUE(m.LastMsg);
  support::BytesBuilder b;
  b.Write(std::vector<std::uint8_t>(400, 0xFF));  // old bytes must not show through reserved or padding bits
  m.EncodeMsm(b, 7);
  const auto bytes = BuilderBytes(b);
  ASSERT_EQ(bytes.size(), 7 + frame.size());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 7), std::vector<std::uint8_t>(7, 0xFF));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 7, bytes.end()), frame);
  // A header alone, into an empty builder at an offset beyond its end.
  support::BytesBuilder h;
  EXPECT_EQ(m.Encode(h, 2), 169 + 20);
  EXPECT_EQ(h.Len(), 2u + 24u);
}

TEST(RawMsm4Test, HeaderErrors) {
  // 9 satellites x 8 signals = 72 cells: refused before any cell is read.
  test::MsmSpec wide;
  wide.msg_id = 1124;
  wide.type = 4;
  wide.sats = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  wide.sigs = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto wide_body = test::EncodeMsm(wide);
  // 1 satellite x 12 signals: 181 header bits, one byte short with 22 bytes.
  test::MsmSpec twelve;
  twelve.msg_id = 1094;
  twelve.type = 4;
  twelve.sats = {5};
  twelve.sigs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto twelve_body = test::EncodeMsm(twelve);

  struct Case {
    std::vector<std::uint8_t> body;
    std::string error;
    bool masks_read;  // the masks are read (and the cell fields cleared) before the refusal
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(21, 0), "BUF小于169 bits", false},
      {std::vector<std::uint8_t>(twelve_body.begin(), twelve_body.begin() + 22), "BUF小于169 + 12 bits", true},
      {wide_body, "[1124] number of cells greater than 64, nsat=9, nsig=8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    RtcmRawMsmHeader h;
    h.CellN = 9;
    h.CellMask = 1;
    const RawMsmHeaderDecode r = h.Decode(c.body);
    EXPECT_FALSE(r.err.ok());
    EXPECT_EQ(r.err.error(), c.error);
    EXPECT_EQ(h.CellN, c.masks_read ? 0 : 9);
    EXPECT_EQ(h.CellMask, c.masks_read ? 0u : 1u);

    // As a frame: DecodeMsm gives the header's error (the 3 CRC bytes count towards the length,
    // so the frames are cut to keep the same body length).
    auto frame = MakeFrame(c.body);
    frame.resize(frame.size() - 3);
    RtcmRawMsm4 m;
    m.RoughInt[0] = 99;
    EXPECT_EQ(m.DecodeMsm(frame).error(), c.error);
    EXPECT_EQ(m.RoughInt[0], 99);
  }
  RtcmRawMsmHeader h;
  EXPECT_EQ(h.Decode(wide_body).bits, 0);
  EXPECT_EQ(h.SatN, 9);
  EXPECT_EQ(h.SigN, 8);
  EXPECT_EQ(h.MsgId, 1124);
}

TEST(RawMsm4Test, FaultsBecomeTheDecodeError) {
  const auto full = MakeFrame(test::EncodeMsm(TenSatellites()));
  const std::string prefix = "解码MSM4数据出现异常:";
  for (std::size_t n : {0, 1, 2}) {
    RtcmRawMsm4 m;
    const auto err = m.DecodeMsm(std::span(full).first(n)).error();
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    EXPECT_GT(err.size(), prefix.size());
  }
  // The header fits but the cell data does not: the satellites read before the fault stay.
  RtcmRawMsm4 m;
  const auto err = m.DecodeMsm(std::span(full).first(3 + 60)).error();
  EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_EQ(m.RoughInt[0], 60);
}

TEST(RawMsm4Test, GpsTimeOfTheEpochBySystem) {
  const support::Time week2000 = support::Time::FromUnix(kGpsEpochS + 2000 * kWeek);
  const support::Time week2001 = support::Time::FromUnix(kGpsEpochS + 2001 * kWeek);
  struct Case {
    int msg_id;
    std::uint32_t epoch;
    support::Time reference;
    support::Time expected;
  };
  const Case cases[] = {
      // GLONASS day 0, 01:00:00 Moscow: Saturday 22:00:18 of the previous GPS week.
      {1084, 3600000, week2000.AddSeconds(3600), week2000.AddSeconds(-7182)},
      // GLONASS day 3, 12:00:00 Moscow.
      {1087, (3u << 27) | 43200000u, week2000.AddSeconds(3 * 86400), week2000.AddSeconds(3 * 86400 + 43200 - 10782)},
      // BDS 604790000 ms + 14 s lies in the following week when the reference is there.
      {1124, 604790000, week2001.AddSeconds(10), week2001.AddSeconds(4)},
      {1124, 1000, week2000.AddSeconds(100), week2000.AddSeconds(15)},
      {1074, 345600000, week2000.AddSeconds(345000), week2000.AddSeconds(345600)},
      {1094, 604799000, week2001.AddSeconds(5), week2001.AddSeconds(-1)},
      {1114, 1000, week2000, week2000.AddSeconds(1)},
      {1005, 2000, week2000, week2000.AddSeconds(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.msg_id) + " " + std::to_string(c.epoch));
    RtcmRawMsmHeader h;
    h.MsgId = static_cast<std::uint16_t>(c.msg_id);
    h.Epoch = c.epoch;
    EXPECT_EQ(h.GetGPSTime(c.reference).Unix(), c.expected.Unix());
    EXPECT_EQ(h.GetGPSTime(c.reference), c.expected);
  }
  EXPECT_EQ(ExtractGloTime(3600000), 597618000);
  EXPECT_EQ(ExtractGloTime((6u << 27) | 86399999u), 6 * 86400000 + 86399999 - 10782000);
}

TEST(RawMsm4Test, SystemOfAMessageNumber) {
  const std::pair<int, int> cases[] = {
      {1070, 0},       {1071, kSysGps}, {1077, kSysGps}, {1078, 0},       {1081, kSysGlo}, {1087, kSysGlo},
      {1091, kSysGal}, {1097, kSysGal}, {1101, kSysSbs}, {1107, kSysSbs}, {1111, kSysQzs}, {1117, kSysQzs},
      {1121, kSysBds}, {1127, kSysBds}, {1128, 0},       {1131, 0},       {1005, 0},
  };
  for (const auto& [id, sys] : cases) EXPECT_EQ(MsgID2NaviSys(id), sys) << id;
}

// Every MSM4 frame of the captures decodes, and re-encodes to the received bytes unless bits the
// encoder writes as zeros (the seven reserved header bits, the padding after the last field) are
// set. Those frames are counted by reason.
TEST(RawMsm4Test, EveryCapturedMsm4FrameReencodesToTheReceivedBytes) {
  int total = 0;
  int identical = 0;
  std::map<std::string, int> reasons;
  for (const auto& cap : testing::ListedCaptures()) {
    for (const auto& f : testing::ReferenceScan(testing::ReadFileBytes(cap.file))) {
      const int id = f.msg_id();
      if (id < 1071 || id > 1127 || id % 10 != 4) continue;
      SCOPED_TRACE(cap.path + " @" + std::to_string(f.offset));
      ++total;
      RtcmRawMsm4 m;
      const support::Status st = m.DecodeMsm(f.bytes);
      if (!st.ok()) {
        ++reasons["refused: " + st.error()];
        continue;
      }
      const std::span<const std::uint8_t> body(f.bytes.data() + 3, f.bytes.size() - 6);
      const std::size_t bits =
          169 + std::size_t{m.SatN} * m.SigN + 18 * std::size_t{m.SatN} + 48 * std::size_t{m.CellN};
      const bool reserved_set = support::GetBitU(body, 58, 7) != 0;
      const bool length_differs = body.size() != (bits + 7) / 8;
      const bool padding_set = !length_differs && bits % 8 != 0 && support::GetBitU(body, bits, 8 - bits % 8) != 0;
      const auto again = Reencode(m);
      if (again == f.bytes) {
        ++identical;
        EXPECT_FALSE(reserved_set || padding_set || length_differs);
        continue;
      }
      ASSERT_TRUE(reserved_set || padding_set || length_differs) << "differs with zero reserved and padding bits";
      ++reasons[reserved_set ? "reserved bits set" : padding_set ? "padding bits set" : "body length differs"];
    }
  }
  EXPECT_GT(total, 0);
  std::printf("MSM4 frames: %d, re-encoded identical: %d\n", total, identical);
  for (const auto& [why, n] : reasons) std::printf("  not identical, %s: %d\n", why.c_str(), n);
}

// Truncated, bit-flipped and random frames: never a crash, never a read outside the frame.
TEST(RawMsm4Test, DamagedAndRandomFramesNeverCrash) {
  std::mt19937 rng(1074);
  const auto seed = MakeFrame(test::EncodeMsm(TenSatellites()));
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> frame;
    if (i % 2 == 0) {
      frame = seed;
      for (int k = 0; k < 1 + static_cast<int>(rng() % 6); ++k)
        frame[rng() % frame.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      frame.resize(rng() % (frame.size() + 1));
    } else {
      frame.resize(rng() % 300);
      for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    }
    // A heap block of exactly the frame's size, so ASan sees any read past its end.
    const auto exact = std::make_unique<std::uint8_t[]>(frame.size());
    std::copy(frame.begin(), frame.end(), exact.get());
    RtcmRawMsm4 m;
    const support::Status st = m.DecodeMsm({exact.get(), frame.size()});
    EXPECT_LE(m.CellN, 64);
    if (st.ok()) {
      support::BytesBuilder b;
      const int bits = m.EncodeMsm(b, 0);
      EXPECT_LE(static_cast<std::size_t>(bits + 7) / 8 + 6, frame.size() + 3);
    }
  }
}

}  // namespace
}  // namespace rtcmscope::gnss
