#include "gnss/rtcm_eph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "gnss/rtcm_msm.h"
#include "log/warn_limiter.h"
#include "support/bit_fields.h"
#include "support/hex_text.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::gnss {
namespace {

using support::Time;

// The value GPS fixes for its parameters, not the full double π. Angles are compared exactly, so
// this has to match the decoder's constant; M_PI would differ in the last digits.
constexpr double kPi = 3.1415926535898;

// Selects the messages taken from captures; the BeiDou numbers 28 to 30 are tested with bodies
// built here.
bool IsEphemeris(int msg_id) {
  return msg_id == 1019 || msg_id == 1020 || msg_id == 1041 || msg_id == 1042 || msg_id == 1044 || msg_id == 1045 ||
         msg_id == 1046;
}

// Where a complete decode stops, in bits from the body's start. That can lie well before the end:
// 1020 stops at 263 although a 45-byte body has 360. The default stands for 1046, so an added
// number needs a case of its own.
int DecodedBits(int msg_id) {
  switch (msg_id) {
    case 1019: return 488;
    case 1020: return 263;
    case 1041: return 480;
    case 1044: return 485;
    case 1042: return 511;
    case 1045: return 490;
    default: return 503;
  }
}

// A message body built field by field: {offset, width, value}, two's complement for negatives.
struct Field {
  // Counted in bits from the start of the body, the message number being at 0.
  std::size_t pos;
  std::size_t width;
  std::int64_t value;
};

// Bits that no field covers stay zero. A negative value is cast to 64 bits and only its low bits
// are stored: -3 in 14 bits becomes 0x3FFD.
std::vector<std::uint8_t> Body(std::size_t bytes, std::initializer_list<Field> fields) {
  std::vector<std::uint8_t> b(bytes, 0);
  for (const auto& f : fields) support::SetBitU64(b, f.pos, f.width, static_cast<std::uint64_t>(f.value));
  return b;
}

// Every ephemeris frame of every capture, with the capture it came from.
struct CapturedEph {
  std::string capture;
  std::vector<std::uint8_t> body;
};

std::vector<CapturedEph> AllCapturedEphemerides() {
  std::vector<CapturedEph> out;
  for (const auto& cap : testing::ListedCaptures()) {
    for (const auto& f : testing::ReferenceScan(testing::ReadFileBytes(cap.file))) {
      if (!IsEphemeris(f.msg_id())) continue;
      // Header and CRC, 3 bytes each, are cut off, since the decoder's offsets count from the
      // message number.
      out.push_back({cap.path, {f.bytes.begin() + 3, f.bytes.end() - 3}});
    }
  }
  return out;
}

TEST(RtcmEphTest, EveryCapturedEphemerisDecodesCleanly) {
  const auto all = AllCapturedEphemerides();
  // Guards against an empty or shrunken capture list, with which the loop would prove little.
  ASSERT_GT(all.size(), 1000u);
  std::map<int, int> per_id;
  testing::LogCapture logs;
  for (const auto& e : all) {
    // The number is the first 12 bits: all of byte 0 and the upper half of byte 1. For 1019 these
    // are 0x3F and 0xB, together 0x3FB.
    const int id = (e.body[0] << 4) | (e.body[1] >> 4);
    SCOPED_TRACE(e.capture + " " + std::to_string(id));
    const auto [eph, pos] = DecodeRtcmEph(e.body, 0);
    ASSERT_NE(eph, nullptr);
    ASSERT_EQ(pos, DecodedBits(id));
    EXPECT_EQ(eph->MsgId, id);
    // After a full decode the ephemeris keeps the end position too.
    EXPECT_EQ(eph->startBitN, pos);
    ++per_id[id];
    const std::map<int, std::uint8_t> want_sys = {{1019, kSysGps}, {1020, kSysGlo}, {1041, kSysIrn}, {1042, kSysBds},
                                                  {1044, kSysQzs}, {1045, kSysGal}, {1046, kSysGal}};
    EXPECT_EQ(eph->Sys, want_sys.at(id));
  }
  EXPECT_TRUE(logs.entries().empty());
  for (int id : {1019, 1020, 1041, 1042, 1044, 1045, 1046}) EXPECT_GT(per_id[id], 0) << id;
}

TEST(RtcmEphTest, Decodes1019FieldsAtTheirOffsetsAndScales) {
  const auto body = Body(61, {{0, 12, 1019},
                              {12, 6, 31},
                              {18, 10, 150},
                              {28, 4, 1},
                              {32, 2, 2},
                              {34, 14, -3},
                              {48, 8, 77},
                              {56, 16, 4500},
                              {72, 8, -1},
                              {80, 16, 5},
                              {96, 22, -2097152},
                              {118, 10, 1001},
                              {128, 16, -32},
                              {160, 32, -2147483648LL},
                              {208, 32, 0xFFFFFFFF},
                              {256, 32, 2702221190LL},
                              {288, 16, 4501},
                              {472, 8, -128},
                              {480, 6, 63},
                              {486, 1, 1},
                              {487, 1, 1}});
  testing::LogCapture logs;
  const auto [eph, pos] = DecodeRtcmEph(body, 0);
  ASSERT_NE(eph, nullptr);
  EXPECT_EQ(pos, 488);
  EXPECT_EQ(eph->Sys, kSysGps);
  EXPECT_EQ(eph->Satid, 31);
  EXPECT_EQ(eph->Week, 150u);
  EXPECT_EQ(eph->Sva, 2.8);  // URA index 1
  EXPECT_EQ(eph->CodeType, 2);
  EXPECT_EQ(eph->Idot, -3 * 1.13686837721616e-13 * kPi);
  EXPECT_EQ(eph->Iode, 77);
  EXPECT_EQ(eph->Toc, 72000.0);
  EXPECT_EQ(eph->F2, -2.775557561562891e-17);
  EXPECT_EQ(eph->F1, 5 * 1.13686837721616e-13);
  EXPECT_EQ(eph->F0, -2097152 * std::ldexp(1.0, -31));
  EXPECT_EQ(eph->Iodc, 1001);
  EXPECT_EQ(eph->Crs, -1.0);
  EXPECT_EQ(eph->M0, -kPi);
  EXPECT_EQ(eph->E, 4294967295.0 * 1.164153218269348e-10);
  EXPECT_EQ(eph->A, 2702221190.0 * std::ldexp(1.0, -19));
  EXPECT_EQ(eph->Toe, 72016.0);
  EXPECT_EQ(eph->TGD1, -128 * std::ldexp(1.0, -31));
  EXPECT_EQ(eph->Svh, 63);
  EXPECT_EQ(eph->PFlag, 1);
  EXPECT_EQ(eph->Fit, 1);
  EXPECT_TRUE(logs.entries().empty());
}

// Several fields hold a sign bit and a magnitude, not two's complement, so the test sets the top
// bit by hand: (1 << 23) | 1048576 is -(2^20 × 2^-20) km/s, kept as -1000 m/s.
TEST(RtcmEphTest, Decodes1020SignMagnitudeFieldsAndFrameTime) {
  // tk 23 h 59 min 30 s, tb 3 (00:45 Moscow = -8100 s of the UTC day), slot 9, channel -7.
  const auto body = Body(45, {{0, 12, 1020},
                              {12, 6, 9},
                              {18, 5, 0},
                              {27, 5, 23},
                              {32, 6, 59},
                              {38, 1, 1},
                              {39, 1, 1},
                              {41, 7, 3},
                              {48, 24, (1 << 23) | 1048576},  // Vel x: -1 km/s
                              {72, 27, 2048 * 20000},         // Pos x: 20000 km
                              {99, 5, 0b10000},               // Acc x: negative zero
                              {217, 11, (1 << 10) | 3},       // Gamn: -3 × 2^-40
                              {231, 22, 1024},                // Taun: 2^-20 s
                              {258, 5, 31}});
  const auto [eph, pos] = DecodeRtcmEph(body, 0);
  ASSERT_NE(eph, nullptr);
  EXPECT_EQ(pos, 263);
  EXPECT_EQ(eph->Satid, 9);
  // Sent with an offset of 7, so raw 0 is channel -7.
  EXPECT_EQ(eph->Frqsn, -7);
  // Seconds of the Moscow day: 23 × 3600 + 59 × 60 + 30.
  EXPECT_EQ(eph->TK, 86370u);
  EXPECT_EQ(eph->Svh, 1);
  EXPECT_EQ(eph->Iode, 3);
  // tb counts quarter hours of the Moscow day, which runs 3 h ahead of UTC: 3 × 900 - 10800. The
  // value stays negative until DecodeEphTime settles the day.
  EXPECT_EQ(eph->Toe, -8100.0);
  EXPECT_EQ(eph->Vel[0], -1000.0);
  EXPECT_EQ(eph->Pos[0], 20000e3);
  EXPECT_EQ(eph->Acc[0], 0.0);
  // 0.0 == -0.0 holds, so the comparison above cannot see the sign; the sign bit needs a check of
  // its own.
  EXPECT_TRUE(std::signbit(eph->Acc[0]));
  EXPECT_EQ(eph->Gamn, -3 * 9.09494701772928e-13);
  EXPECT_EQ(eph->Taun, std::ldexp(1.0, -20));
  EXPECT_EQ(eph->En, 31);
}

TEST(RtcmEphTest, GalileoTailsDependOnTheMessageNumber) {
  // 1045: E5a health 2, validity 1 -> Svh 5.
  auto fnav = Body(62, {{0, 12, 1045},
                        {12, 6, 11},
                        {18, 12, 1150},
                        {30, 10, 100},
                        {40, 8, 107},
                        {476, 10, -512},
                        {486, 2, 2},
                        {488, 1, 1}});
  auto [f, fpos] = DecodeRtcmEph(fnav, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fpos, 490);
  EXPECT_EQ(f->Sys, kSysGal);
  EXPECT_EQ(f->Satid, 11);
  EXPECT_EQ(f->IODnav, 100);
  EXPECT_EQ(f->SISMA, 107);
  EXPECT_EQ(f->TGD1, -512 * 2.328306436538696e-10);
  // Health and validity are packed into one number, 2 × 2 + 1.
  EXPECT_EQ(f->Svh, 5);
  EXPECT_EQ(f->TGD2, 0.0);

  auto inav = Body(63, {{0, 12, 1046}, {12, 6, 36}, {486, 10, 7}, {496, 2, 3}, {498, 1, 1}, {499, 2, 2}, {501, 1, 1}});
  auto [i, ipos] = DecodeRtcmEph(inav, 0);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(ipos, 503);
  EXPECT_EQ(i->TGD2, 7 * 2.328306436538696e-10);
  // Unlike F/NAV, I/NAV keeps each health value and validity bit in a member of its own, with
  // nothing packed into Svh.
  EXPECT_EQ(i->Svh, 3);
  EXPECT_EQ(i->Dvs_0, 1);
  EXPECT_EQ(i->Svh_1, 2);
  EXPECT_EQ(i->Dvs_1, 1);
}

// A body below its gate still returns an ephemeris, but one holding little more than the message
// number, with position -1. That differs from a read running off the end, which leaves the earlier
// fields filled and is logged.
TEST(RtcmEphTest, LengthGatesRefuseShortBodiesWithoutALogLine) {
  struct Case {
    int msg_id;
    std::size_t bytes;
    int want_pos;
  };
  const Case cases[] = {
      {1042, 63, -1}, {1042, 64, 511},  // 504 bits < 511
      {1045, 61, -1}, {1045, 62, 490},  // 496 bits suffice for F/NAV
      {1046, 62, -1}, {1046, 63, 503},  // I/NAV needs 504
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.msg_id) + " of " + std::to_string(c.bytes) + " bytes");
    testing::LogCapture logs;
    // Satellite 7 is written into each body so that a 0 afterwards proves the field was not read.
    const auto body = Body(c.bytes, {{0, 12, c.msg_id}, {12, 6, 7}});
    const auto [eph, pos] = DecodeRtcmEph(body, 0);
    ASSERT_NE(eph, nullptr);
    EXPECT_EQ(pos, c.want_pos);
    EXPECT_EQ(eph->MsgId, c.msg_id);
    EXPECT_EQ(eph->Satid, c.want_pos < 0 ? 0 : 7);  // a refused body is not read further
    EXPECT_TRUE(logs.entries().empty());
  }
}

TEST(RtcmEphTest, TruncatedBodyLogsOnceAndKeepsTheFieldsReadBeforeTheFault) {
  auto body = Body(37, {{0, 12, 1019}, {12, 6, 5}, {18, 10, 150}, {256, 32, 2702221190LL}});
  testing::LogCapture logs;
  log::StreamWarnLimiter().Reset();
  const auto [eph, pos] = DecodeRtcmEph(body, 0);
  ASSERT_NE(eph, nullptr);
  EXPECT_EQ(pos, -1);
  EXPECT_EQ(eph->Satid, 5);
  EXPECT_EQ(eph->Week, 150u);
  EXPECT_EQ(eph->A, 2702221190.0 * std::ldexp(1.0, -19));  // the last field that fits
  EXPECT_EQ(eph->Toe, 0.0);
  EXPECT_EQ(eph->startBitN, 0);
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, "GNSS-WARN");
  EXPECT_EQ(entries[0].level, log::kLevelErr);
  EXPECT_EQ(entries[0].msg.rfind("解码rtcm,eph出现了异常:", 0), 0u) << entries[0].msg;
  // The body's head and length, not all of it.
  const std::string hex = log::WarnFrameHex(body);
  ASSERT_GE(entries[0].msg.size(), hex.size() + 2);
  EXPECT_EQ(entries[0].msg.substr(entries[0].msg.size() - hex.size() - 2), "\r\n" + hex);

  // 1020 faults go through the same text; a cut 1042 is refused by its length gate instead.
  logs.clear();
  log::StreamWarnLimiter().Reset();  // each fault is told; a stream repeating them would be held back
  const auto glo = Body(20, {{0, 12, 1020}});
  EXPECT_EQ(DecodeRtcmEph(glo, 0).Pos, -1);
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_EQ(logs.entries()[0].msg.rfind("解码rtcm,eph出现了异常:", 0), 0u);
}

TEST(RtcmEphTest, OtherMessagesAndUnreadableNumbers) {
  testing::LogCapture logs;
  // 1005 is a station message. A number the decoder does not handle gives a null ephemeris and the
  // start position, not -1, so a caller can tell a foreign message from a broken one.
  const auto station = Body(19, {{0, 12, 1005}});
  const auto other = DecodeRtcmEph(station, 0);
  EXPECT_EQ(other.Eph, nullptr);
  EXPECT_EQ(other.Pos, 0);
  // A later start is handed back unchanged.
  const auto shifted = Body(20, {{8, 12, 1077}});
  EXPECT_EQ(DecodeRtcmEph(shifted, 8).Pos, 8);
  EXPECT_TRUE(logs.entries().empty());

  // Too short for the number: the dispatch guard takes it and nothing is returned.
  const std::vector<std::uint8_t> one{0x3F};
  // Eight bits cannot hold the 12-bit number, so this ends like a foreign message and not with -1.
  const auto none = DecodeRtcmEph(one, 0);
  EXPECT_EQ(none.Eph, nullptr);
  EXPECT_EQ(none.Pos, 0);
}

// Each body decoder reads the number at its start and takes only its own messages: any other is
// refused (-1, nothing logged, the record untouched), even when the body is long enough for it.
TEST(RtcmEphTest, BodyDecodersRefuseTheBodiesOfOtherMessages) {
  using Decoder = int (RtcmEph::*)(std::span<const std::uint8_t>);
  struct Case {
    Decoder decode;
    std::set<int> own;
  };
  const Case cases[] = {
      {&RtcmEph::Decode1019, {1019}}, {&RtcmEph::Decode1020, {1020}}, {&RtcmEph::Decode1041, {1041}},
      {&RtcmEph::Decode1042, {1042}}, {&RtcmEph::Decode1044, {1044}}, {&RtcmEph::DecodeGAL1045_1046, {1045, 1046}},
      {&RtcmEph::Decode28, {28}},     {&RtcmEph::Decode29, {29}},     {&RtcmEph::Decode30, {30}},
      {&RtcmEph::Decode29Old, {29}},
  };
  testing::LogCapture logs;
  for (const int number : {28, 29, 30, 31, 1005, 1019, 1020, 1041, 1042, 1044, 1045, 1046, 1077}) {
    // 664 bits after a start at bit 4: every length gate passes, the older form of 29 included.
    auto body = Body(84, {{4, 12, number}});
    for (std::size_t i = 2; i < body.size(); ++i) body[i] = 0x11;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(*c.own.begin()) + " decoder given " + std::to_string(number));
      RtcmEph eph;
      eph.SetDecodeStartBitN(4);
      const int rc = (eph.*c.decode)(body);
      const bool own = c.own.contains(number);
      EXPECT_EQ(rc, own ? 1 : -1);
      EXPECT_EQ(eph.MsgId, own ? number : 0);
      EXPECT_EQ(eph.Satid != 0, own);
      EXPECT_EQ(eph.startBitN > 4, own);  // moved past the fields read
    }
  }
  EXPECT_TRUE(logs.entries().empty());
}

TEST(RtcmEphTest, DamagedBodiesNeverCrashAndStayWithinTheMessage) {
  // Every captured ephemeris cut at random lengths, with random flips and random tails. Under
  // ASan a read outside the message would stop the run.
  const auto all = AllCapturedEphemerides();
  ASSERT_FALSE(all.empty());
  // A fixed seed makes a failing body come up again on the next run.
  std::mt19937 rng(1019);
  testing::LogCapture logs;
  for (std::size_t k = 0; k < all.size(); k += 7) {
    const auto& src = all[k].body;
    for (int round = 0; round < 4; ++round) {
      // The modulus is size + 1, so both an empty body and the uncut one can occur.
      std::vector<std::uint8_t> body(src.begin(), src.begin() + static_cast<long>(rng() % (src.size() + 1)));
      for (auto& b : body) {
        if (rng() % 16 == 0) b ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
      // The last round replaces everything after the first two bytes. Those hold the message
      // number, so the noise can still reach a field decoder instead of being turned away at the
      // dispatch.
      if (round == 3) {
        for (std::size_t i = 2; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(rng());
      }
      // A copy on the heap of exactly the cut length, so ASan sees every byte beyond it.
      auto heap = std::make_unique<std::uint8_t[]>(body.size() + 1);
      std::copy(body.begin(), body.end(), heap.get());
      const auto r = DecodeRtcmEph({heap.get(), body.size()}, 0);
      // Null when the cut or a flip spoiled the message number.
      if (r.Eph) {
        EXPECT_TRUE(r.Pos == -1 || r.Pos == DecodedBits(r.Eph->MsgId)) << r.Pos;
        // Damaged values go on through dating as well, which has to cope with whatever week and
        // time of day they hold.
        r.Eph->RefUtcTime = Time::FromCivilUtc(2021, 2, 5, 15, 44, 8);
        r.Eph->DecodeEphTime();
      }
    }
  }
  for (const auto& e : logs.entries()) EXPECT_EQ(e.type, "GNSS-WARN") << e.msg;
}

// BeiDou 28: the D1/D2 parameters in an order of their own, each at its offset and scale.
TEST(RtcmEphTest, Decodes28FieldsAtTheirOffsetsAndScales) {
  // 64 bytes are 512 bits. Extremes such as 8191 in 13 bits and -8192 in 14 bits pin down width
  // and sign: a field read one bit too short or too long would give another number.
  const auto body = Body(64, {{0, 12, 28},
                              {12, 6, 61},
                              {18, 13, 8191},
                              {31, 1, 1},
                              {32, 4, 2},
                              {36, 14, -8192},
                              {50, 5, 3},
                              {55, 17, 131071},
                              {72, 11, -1},
                              {83, 5, 31},
                              {88, 22, 12345},
                              {110, 18, -131072},
                              {128, 24, -1},
                              {152, 16, 300},
                              {168, 32, 1073741824},
                              {200, 24, -5},
                              {224, 32, 0xFFFFFFFF},
                              {256, 32, 2702221190LL},
                              {288, 32, -1},
                              {320, 32, 2},
                              {352, 32, -3},
                              {384, 18, 7},
                              {402, 18, -7},
                              {420, 17, 45000},
                              {437, 18, 9},
                              {455, 18, -9},
                              {473, 18, 64},
                              {491, 10, -512},
                              {501, 10, 511}});
  testing::LogCapture logs;
  const auto [eph, pos] = DecodeRtcmEph(body, 0);
  ASSERT_NE(eph, nullptr);
  // The fields listed above end at bit 511; the decoder counts one more bit and so uses the whole
  // body.
  EXPECT_EQ(pos, 512);
  EXPECT_EQ(eph->Sys, kSysBds);
  EXPECT_EQ(eph->MsgId, 28);
  EXPECT_EQ(eph->Satid, 61);
  EXPECT_EQ(eph->Week, 8191u);
  EXPECT_EQ(eph->Svh, 1);
  EXPECT_EQ(eph->Sva, 4.85);
  EXPECT_EQ(eph->Idot, -8192 * 1.13686837721616e-13 * kPi);
  EXPECT_EQ(eph->Aode, 6144.0);  // 3, kept multiplied by 2048
  EXPECT_EQ(eph->Toe, 131071 * 8.0);
  EXPECT_EQ(eph->F2, -std::ldexp(1.0, -66));
  // Kept as sent, without the factor of 2048 that Aode gets.
  EXPECT_EQ(eph->Aodc, 31.0);
  EXPECT_EQ(eph->F1, 12345 * std::ldexp(1.0, -50));
  EXPECT_EQ(eph->Crs, -131072 * std::ldexp(1.0, -6));
  EXPECT_EQ(eph->F0, -1.164153218269348e-10);
  EXPECT_EQ(eph->Del_n0, 300 * 1.13686837721616e-13 * kPi);
  // 2^30 × 2^-31 is half a semicircle.
  EXPECT_EQ(eph->M0, 0.5 * kPi);
  EXPECT_EQ(eph->OMG_Dot, -5 * 1.13686837721616e-13 * kPi);
  EXPECT_EQ(eph->E, 4294967295.0 * 1.164153218269348e-10);
  EXPECT_EQ(eph->A, 2702221190.0 * std::ldexp(1.0, -19));
  EXPECT_EQ(eph->OMG0, -std::ldexp(1.0, -31) * kPi);
  EXPECT_EQ(eph->I0, 2 * std::ldexp(1.0, -31) * kPi);
  EXPECT_EQ(eph->OmgSmall, -3 * std::ldexp(1.0, -31) * kPi);
  EXPECT_EQ(eph->Cuc, 7 * std::ldexp(1.0, -31));
  EXPECT_EQ(eph->Cus, -7 * std::ldexp(1.0, -31));
  EXPECT_EQ(eph->Toc, 360000.0);
  EXPECT_EQ(eph->Cic, 9 * std::ldexp(1.0, -31));
  EXPECT_EQ(eph->Cis, -9 * std::ldexp(1.0, -31));
  EXPECT_EQ(eph->Crc, 1.0);
  // Group delays come in steps of 0.1 ns, and -512 and 511 are the ends of a signed 10-bit field.
  EXPECT_EQ(eph->TGD1, -512 * 1e-10);
  EXPECT_EQ(eph->TGD2, 511 * 1e-10);
  EXPECT_TRUE(logs.entries().empty());
}

// The fields shared by the 615-bit and the older 664-bit B-CNAV forms, given as offsets from
// the clock reference time (Toc), which is where the two layouts start to agree.
struct CnavField {
  std::size_t offset;  // bits after the start of Toc
  std::size_t width;
  std::int64_t raw;
  // Naming the member in the table lets one list both write the raw bits and check the decoded
  // value, for either layout.
  double RtcmEph::*field;
  double want;
};

std::vector<CnavField> CnavOrbitFields() {
  // Both scales are in semicircles and converted to radians here: 2^-44 for the two rates, 2^-32
  // for the angles.
  const double p44 = std::ldexp(1.0, -44) * kPi;
  const double sc32 = 2.328306436538696e-10 * kPi;
  // The list leaves a gap of 10 bits at offset 69, after F0, where Iodc sits. It ends at 468 + 19
  // = 487, where the group delay corrections follow: bit 83 + 487 = 570 in the 615-bit form, 70 +
  // 487 = 557 in the older one.
  return {
      {0, 11, 2047, &RtcmEph::Toc, 2047 * 300.0},
      {11, 11, -1024, &RtcmEph::F2, -1024 * std::ldexp(1.0, -66)},
      {22, 22, 3, &RtcmEph::F1, 3 * std::ldexp(1.0, -50)},
      {44, 25, -16777216, &RtcmEph::F0, -16777216 * std::ldexp(1.0, -34)},
      {79, 24, -2, &RtcmEph::Crs, -2 * std::ldexp(1.0, -8)},
      {103, 17, 65535, &RtcmEph::Del_n0, 65535 * p44},
      {120, 23, -4194304, &RtcmEph::Del_n0_dot, -4194304 * std::ldexp(1.0, -57) * kPi},
      {143, 33, -4294967296LL, &RtcmEph::M0, -4294967296.0 * sc32},  // the 33-bit minimum
      {176, 21, 5, &RtcmEph::Cuc, 5 * std::ldexp(1.0, -30)},
      {197, 33, 8589934591LL, &RtcmEph::E, 8589934591.0 * std::ldexp(1.0, -34)},  // unsigned 33 bits
      {230, 21, -5, &RtcmEph::Cus, -5 * std::ldexp(1.0, -30)},
      {251, 26, -33554432, &RtcmEph::DelA, -33554432 * std::ldexp(1.0, -9)},
      {277, 25, 16777215, &RtcmEph::Adot, 16777215 * std::ldexp(1.0, -21)},
      {302, 11, 1152, &RtcmEph::Toe, 1152 * 300.0},
      {313, 16, -32768, &RtcmEph::Cic, -32768 * std::ldexp(1.0, -30)},
      {329, 33, 4294967295LL, &RtcmEph::OMG0, 4294967295.0 * sc32},  // the 33-bit maximum
      {362, 16, 32767, &RtcmEph::Cis, 32767 * std::ldexp(1.0, -30)},
      {378, 33, -1, &RtcmEph::I0, -sc32},
      {411, 24, 8388607, &RtcmEph::Crc, 8388607 * std::ldexp(1.0, -8)},
      {435, 33, 123456789, &RtcmEph::OmgSmall, 123456789 * sc32},
      {468, 19, -262144, &RtcmEph::OMG_Dot, -262144 * p44},
  };
}

// Adds to a body whose other fields are already set. toc_pos is 83 or 70 depending on the form,
// and the body must reach toc_pos + 487 bits.
void PutCnavOrbit(std::vector<std::uint8_t>& body, std::size_t toc_pos, std::int64_t iodc) {
  for (const auto& f : CnavOrbitFields())
    support::SetBitU64(body, toc_pos + f.offset, f.width, static_cast<std::uint64_t>(f.raw));
  support::SetBitU64(body, toc_pos + 69, 10, static_cast<std::uint64_t>(iodc));
}

// EXPECT lets one run list each wrong field. The offset identifies it, because a member pointer
// has no name to print.
void ExpectCnavOrbit(const RtcmEph& eph, std::int64_t iodc) {
  for (const auto& f : CnavOrbitFields()) EXPECT_EQ(eph.*f.field, f.want) << "field at Toc+" << f.offset;
  EXPECT_EQ(eph.Iodc, iodc);
}

TEST(RtcmEphTest, DecodesBdsCnavMessages29And30) {
  // Both numbers share one layout, so the same bits must give the same fields whichever is sent.
  for (int id : {29, 30}) {
    SCOPED_TRACE(id);
    // 77 bytes are 616 bits for a 615-bit message; bits 83 to 569 are left for PutCnavOrbit.
    auto body = Body(77, {{0, 12, id},
                          {12, 6, 45},
                          {18, 13, 1000},
                          {31, 2, 3},
                          {33, 8, 200},
                          {41, 11, 2000},
                          {52, 5, -16},
                          {57, 5, 15},
                          {62, 3, 7},
                          {65, 3, 1},
                          {68, 15, -16384},
                          {570, 12, -2048},
                          {582, 12, 2047},
                          {594, 12, -1},
                          {606, 2, 3},
                          {608, 1, 1},
                          {609, 1, 0},
                          {610, 1, 1},
                          {611, 4, 9}});
    PutCnavOrbit(body, 83, 777);
    testing::LogCapture logs;
    const auto [eph, pos] = DecodeRtcmEph(body, 0);
    ASSERT_NE(eph, nullptr);
    EXPECT_EQ(pos, 615);
    EXPECT_EQ(eph->Sys, kSysBds);
    EXPECT_EQ(eph->MsgId, id);
    EXPECT_EQ(eph->msgver, 0);
    EXPECT_EQ(eph->Satid, 45);
    EXPECT_EQ(eph->Week, 1000u);
    EXPECT_EQ(eph->SatType, 3);
    EXPECT_EQ(eph->Iode, 200);
    EXPECT_EQ(eph->Top, 2000u);  // as received in this form
    EXPECT_EQ(eph->SISAIoe, -16);
    EXPECT_EQ(eph->SISAIocb, 15);
    EXPECT_EQ(eph->SISAIoc1, 7);
    EXPECT_EQ(eph->SISAIoc2, 1);
    // The step is 2^-44 here, against 2^-43 in messages 28 and 1019.
    EXPECT_EQ(eph->Idot, -16384 * std::ldexp(1.0, -44) * kPi);
    ExpectCnavOrbit(*eph, 777);
    // Corrections are signed 12-bit numbers in steps of 2^-34 s, so -2048 and 2047 are their ends.
    EXPECT_EQ(eph->TGD1, -2048 * std::ldexp(1.0, -34));
    EXPECT_EQ(eph->TGD2, 2047 * std::ldexp(1.0, -34));
    EXPECT_EQ(eph->Isc_0, -std::ldexp(1.0, -34));
    EXPECT_EQ(eph->Svh, 3);
    EXPECT_EQ(eph->DIF, 1);
    EXPECT_EQ(eph->SIF, 0);
    EXPECT_EQ(eph->AIF, 1);
    EXPECT_EQ(eph->SISMA, 9);
    EXPECT_TRUE(logs.entries().empty());
  }
}

TEST(RtcmEphTest, DecodesTheOlderFormOf29) {
  // 83 bytes are exactly 664 bits, the length that marks this form. Its Toc starts at 70, 13 bits
  // earlier than in the 615-bit form, and the accuracy, health and Top fields lie elsewhere.
  auto body = Body(83, {{0, 12, 29},
                        {12, 6, 19},
                        {18, 13, 900},
                        {31, 5, -1},
                        {36, 5, 3},
                        {41, 3, 4},
                        {44, 3, 5},
                        {47, 15, 16383},
                        {62, 8, 99},
                        {641, 5, 31},
                        {646, 4, 15},
                        {650, 11, 7},
                        {661, 3, 7}});
  PutCnavOrbit(body, 70, 1023);
  // Seven neighbours of 12 bits run from 557 up to 641, where Svh begins. No two values are equal,
  // so a swap between members would show.
  const std::int64_t corrections[7] = {-2048, -1, 1, 2, 3, 2047, 100};
  for (std::size_t i = 0; i < 7; ++i)
    support::SetBitU64(body, 557 + 12 * i, 12, static_cast<std::uint64_t>(corrections[i]));
  testing::LogCapture logs;
  const auto [eph, pos] = DecodeRtcmEph(body, 0);
  ASSERT_NE(eph, nullptr);
  EXPECT_EQ(pos, 664);
  EXPECT_EQ(eph->msgver, 1);
  EXPECT_EQ(eph->MsgId, 29);
  EXPECT_EQ(eph->Satid, 19);
  EXPECT_EQ(eph->Week, 900u);
  EXPECT_EQ(eph->SISAIoe, -1);
  EXPECT_EQ(eph->SISAIocb, 3);
  EXPECT_EQ(eph->SISAIoc1, 4);
  EXPECT_EQ(eph->SISAIoc2, 5);
  EXPECT_EQ(eph->Idot, 16383 * std::ldexp(1.0, -44) * kPi);
  EXPECT_EQ(eph->Iode, 99);
  ExpectCnavOrbit(*eph, 1023);
  const double got[7] = {eph->TGD1, eph->TGD2, eph->Isc_0, eph->Isc_1, eph->Isc_2, eph->Isc_3, eph->Isc_4};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(got[i], corrections[i] * std::ldexp(1.0, -34)) << i;
  EXPECT_EQ(eph->Svh, 31);
  EXPECT_EQ(eph->SISMA, 15);
  EXPECT_EQ(eph->Top, 2100u);  // multiplied by 300 in this form
  EXPECT_EQ(eph->SatType, 0);
  // The last three bits of the body were set to 7 above, so a decoder that took them for these
  // flags would fail here.
  EXPECT_EQ(eph->DIF + eph->SIF + eph->AIF, 0);
  EXPECT_TRUE(logs.entries().empty());
}

TEST(RtcmEphTest, BdsLengthsChooseTheFormOrRefuse) {
  struct Case {
    int msg_id;
    std::size_t bytes;
    int want_pos;
    int want_msgver;
  };
  const Case cases[] = {
      {29, 76, -1, 0},                                       // 608 bits: too short for the 615-bit form
      {29, 77, 615, 0},                                      // 616 bits
      {29, 83, 664, 1},                                      // exactly 664 bits: the older form
      {29, 84, 615, 0},                                      // longer than 664: not the older form
      {30, 76, -1, 0},  {30, 77, 615, 0}, {30, 83, 615, 0},  // the older form exists for 29 only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.msg_id) + " of " + std::to_string(c.bytes) + " bytes");
    testing::LogCapture logs;
    // All bits but number and satellite are zero, so length and message number alone steer the
    // outcome.
    const auto body = Body(c.bytes, {{0, 12, c.msg_id}, {12, 6, 7}});
    const auto [eph, pos] = DecodeRtcmEph(body, 0);
    ASSERT_NE(eph, nullptr);
    EXPECT_EQ(pos, c.want_pos);
    EXPECT_EQ(eph->msgver, c.want_msgver);
    EXPECT_EQ(eph->MsgId, c.msg_id);  // also for a refused body
    EXPECT_EQ(eph->Sys, kSysBds);
    EXPECT_TRUE(logs.entries().empty());
  }
  // With a later start the older form is still told by the bits from the message number on.
  auto shifted = Body(84, {{8, 12, 29}});
  // 84 bytes less the first 8 bits leave 664, so the older form applies, though 84 bytes read from
  // bit 0 gave 615 above.
  EXPECT_EQ(DecodeRtcmEph(shifted, 8).Pos, 8 + 664);
}

TEST(RtcmEphTest, ShortMessage28EndsInItsGuard) {
  const auto body = Body(50, {{0, 12, 28}, {12, 6, 9}, {18, 13, 800}, {224, 32, 1}});
  testing::LogCapture logs;
  const auto [eph, pos] = DecodeRtcmEph(body, 0);
  ASSERT_NE(eph, nullptr);
  EXPECT_EQ(pos, -1);
  EXPECT_EQ(eph->Satid, 9);
  EXPECT_EQ(eph->Week, 800u);
  EXPECT_EQ(eph->E, 1.164153218269348e-10);  // read before the fault at bit 400
  EXPECT_EQ(eph->Toc, 0.0);
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, "GNSS-WARN");
  EXPECT_EQ(entries[0].msg.rfind("Decode28:解码rtcm 出现了异常:", 0), 0u) << entries[0].msg;
  // The body's head and length, not all of it.
  const std::string hex = log::WarnFrameHex(body);
  ASSERT_GE(entries[0].msg.size(), hex.size() + 2);
  EXPECT_EQ(entries[0].msg.substr(entries[0].msg.size() - hex.size() - 2), "\r\n" + hex);
}

TEST(RtcmEphTest, RandomBdsBodiesNeverCrash) {
  // Bodies of every length around the gates with random content, on the heap at their exact
  // size so that ASan sees any read beyond them.
  std::mt19937 rng(2829);
  testing::LogCapture logs;
  for (int id : {28, 29, 30}) {
    // Two bytes are the least that hold a message number, so an ephemeris is returned at each
    // length.
    for (std::size_t len = 2; len <= 90; ++len) {
      auto heap = std::make_unique<std::uint8_t[]>(len);
      for (std::size_t i = 0; i < len; ++i) heap[i] = static_cast<std::uint8_t>(rng());
      // Written after the noise, so the number survives it.
      support::SetBitU64({heap.get(), len}, 0, 12, static_cast<std::uint64_t>(id));
      const auto r = DecodeRtcmEph({heap.get(), len}, 0);
      ASSERT_NE(r.Eph, nullptr);
      // 29 at exactly 83 bytes is the older form; its other lengths, and 30 at each length, can
      // only end at 615.
      const int want = id == 28 ? 512 : id == 29 && len * 8 == 664 ? 664 : 615;
      EXPECT_TRUE(r.Pos == -1 || r.Pos == want) << id << " " << len << " " << r.Pos;
      // Stricter than the check above: decoding fails exactly when the bits do not suffice,
      // whatever the content is.
      EXPECT_EQ(r.Pos == -1, len * 8 < static_cast<std::size_t>(id == 28 ? 512 : 615)) << id << " " << len;
      // The random fields also pass through dating and RINEX printing, so those steps must cope
      // with values no satellite would send.
      r.Eph->RefUtcTime = Time::FromCivilUtc(2024, 3, 1, 0, 0, 0);
      r.Eph->DecodeEphTime();
      (void)r.Eph->GetRinexStr();
    }
  }
  for (const auto& e : logs.entries()) EXPECT_EQ(e.type, "GNSS-WARN") << e.msg;
}

TEST(RtcmEphTest, UraIndexToMetres) {
  // IS-GPS-200's nominal values: 2.8, 5.7 and 11.3 m for the odd indices.
  const double gps[16] = {2.0,  2.8,   4.0,   5.7,   8.0,    11.3,   16.0,   32.0,
                          64.0, 128.0, 256.0, 512.0, 1024.0, 2048.0, 4096.0, 8192.0};
  for (unsigned n = 0; n < 16; ++n) {
    EXPECT_EQ(GpsUraMetres(n), gps[n]) << n;
    EXPECT_EQ(NominalUraMetres(n), gps[n]) << n;
  }
  EXPECT_EQ(BdsUraMetres(0), 2.4);
  EXPECT_EQ(BdsUraMetres(2), 4.85);
  EXPECT_EQ(BdsUraMetres(15), 8192.0);
}

TEST(RtcmEphTest, DecodeEphTimeCompletesWeeks) {
  struct Case {
    std::uint8_t sys;
    std::uint32_t week;
    double toc;
    Time ref;
    std::uint32_t want_week;
    Time want_time;
  };
  const Time ref2021 = Time::FromCivilUtc(2021, 2, 5, 15, 44, 8);  // GPS week 2143
  // Traced for GPS: 150 + 2 × 1024 = 2198, since week 2143 has two full cycles behind it. For
  // Galileo, 1150 becomes 2174, which is 4 weeks from the reference instead of 1020.
  const Case cases[] = {
      // GPS: whole 1024-week cycles elapsed at the reference (two since 1980 in 2021).
      {kSysGps, 150, 3600, ref2021, 2198, Gpst2Time(2198, 3600)},
      {kSysGps, 95, 504000, ref2021, 2143, Gpst2Time(2143, 504000)},
      {kSysGps, 685, 0, Time::FromCivilUtc(2012, 10, 13, 23, 59, 44), 1709, Gpst2Time(1709, 0)},
      // Galileo: the 10-bit week moved to the GPS week nearest the reference (week 2170 here).
      {kSysGal, 1150, 60, Gpst2Time(2170, 0), 2174, Gpst2Time(2174, 60)},
      {kSysGal, 1119, 432000, ref2021, 2143, Gpst2Time(2143, 432000)},
      // BeiDou: its own epoch, no roll-over yet.
      {kSysBds, 787, 3600, ref2021, 787, Time::FromCivilUtc(2021, 1, 31, 1, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sys) + "/" + std::to_string(c.week));
    auto eph = NewRtcmEph(c.sys);
    eph->Week = c.week;
    // Toe is left at its default: the expected Time follows from Toc.
    eph->Toc = c.toc;
    eph->RefUtcTime = c.ref;
    eph->DecodeEphTime();
    EXPECT_EQ(eph->Week, c.want_week);
    EXPECT_EQ(eph->Time, c.want_time);
    // TimeTof is filled from TK for GLONASS; for the systems in this table it stays empty.
    EXPECT_TRUE(eph->TimeTof.IsZero());
  }
}

TEST(RtcmEphTest, GlonassTimesTakeTheDayNearestTheReference) {
  auto eph = NewRtcmEph(kSysGlo);
  eph->TK = 23 * 3600 + 59 * 60 + 30;  // Moscow time: 20:59:30 UTC
  eph->Toe = 96 * 900 - 10800;         // tb 96: 21:00 UTC
  // The frame time 20:59:30 lies about 3 h before this reference, but almost 21 h after it if put
  // on 5 March, so the day is the 4th. GPS time adds 18 leap seconds, giving 20:59:48.
  eph->RefUtcTime = Time::FromCivilUtc(2024, 3, 5, 0, 10, 0);
  eph->DecodeEphTime();
  EXPECT_EQ(eph->TimeTof, Time::FromCivilUtc(2024, 3, 4, 20, 59, 48));
  // Toe moves by a day as well and stays relative to the start of the reference's day: 21:00 the
  // evening before is -10800 s.
  EXPECT_EQ(eph->Toe, 75600.0 - 86400.0);
  EXPECT_EQ(eph->Time, Time::FromCivilUtc(2024, 3, 4, 21, 0, 18));

  // Late in the day: a frame time just after midnight belongs to the next day, and a negative
  // Toe (the first three hours of the Moscow day) moves forward onto the reference's day.
  eph->TK = 3 * 3600 + 30;
  // Set anew, since the call above rewrote Toe. -9900 + 86400 = 76500 s, or 21:15 UTC on the
  // reference's own day.
  eph->Toe = -9900;
  eph->RefUtcTime = Time::FromCivilUtc(2024, 3, 5, 23, 50, 0);
  eph->DecodeEphTime();
  EXPECT_EQ(eph->TimeTof, Time::FromCivilUtc(2024, 3, 6, 0, 0, 48));
  EXPECT_EQ(eph->Toe, 76500.0);
  EXPECT_EQ(eph->Time, Time::FromCivilUtc(2024, 3, 5, 21, 15, 18));
}

TEST(RtcmEphTest, UnknownSystemIsLoggedAndLeftAlone) {
  testing::LogCapture logs;
  auto eph = NewRtcmEph(kSysSbs);  // SBAS has no ephemeris message here
  // A week is set so that a change to it by the failed call would show.
  eph->Week = 12;
  eph->DecodeEphTime();
  EXPECT_EQ(eph->Week, 12u);
  EXPECT_TRUE(eph->Time.IsZero());
  ASSERT_EQ(logs.entries().size(), 1u);
  EXPECT_EQ(logs.entries()[0].type, "GNSS-WARN");
  EXPECT_EQ(logs.entries()[0].msg, "解码时间异常:未知的系统6");
}

// Streams recorded years apart, dated as the channel dates them: each ephemeris takes the time of
// the latest observation message before it as its reference. The first observation is anchored
// near the recording date (the channel would take the clock), later ones follow the stream.
struct DatingCase {
  const char* path;
  Time anchor;
};

// Lets GoogleTest show the parameter by its path instead of dumping its bytes.
void PrintTo(const DatingCase& c, std::ostream* os) { *os << c.path; }

class RtcmEphDatingTest : public ::testing::TestWithParam<DatingCase> {};

TEST_P(RtcmEphDatingTest, StreamsYearsApartAreDatedByTheirOwnObservationTimes) {
  const DatingCase& c = GetParam();
  RS_CAPTURE_OR_SKIP(capture, c.path);
  testing::LogCapture logs;
  Time ref;
  std::map<int, int> dated;
  for (const auto& f : testing::ReferenceScan(testing::ReadFileBytes(capture))) {
    const std::span<const std::uint8_t> body(f.bytes.data() + 3, f.bytes.size() - 6);
    if (auto msm = DecodeRtcmMsm(body, 0).Msm) {
      // The previous time serves as the next reference, so only the first one leans on the anchor.
      ref = msm->Header.DecodeTime(ref.IsZero() ? c.anchor : ref);
      continue;
    }
    auto eph = DecodeRtcmEph(body, 0).Eph;
    // Ephemerides before the first observation are left out, as the stream has given no time yet
    // to judge them by.
    if (!eph || ref.IsZero()) continue;
    eph->RefUtcTime = ref;
    eph->DecodeEphTime();
    // A wrong 1024-week cycle is off by 19.6 years. Some receivers repeat ephemerides up to a
    // year old, but none dates one more than a day ahead, except one NavIC satellite of the 2022
    // capture whose broadcast (a test pattern) puts its clock time two days into the week.
    const double days = static_cast<double>(eph->Time.Sub(ref).count()) / 86400e9;
    const double ahead_days = eph->Sys == kSysIrn ? 7 : 1;
    EXPECT_TRUE(days > -400 && days < ahead_days)
        << f.msg_id() << " sat " << int{eph->Satid} << " week " << eph->Week << ": " << days << " days";
    if (eph->Sys == kSysGlo) {
      // GLONASS times carry only the time of day: a wrong day choice is off by a whole day.
      EXPECT_LT(std::abs(days), 0.5);
      // The difference is counted in nanoseconds, and 86400e9 of them make a day. The frame time
      // is checked as well as Time because the two choose their days separately.
      EXPECT_LT(std::abs(static_cast<double>(eph->TimeTof.Sub(ref).count())) / 86400e9, 0.5);
    }
    ++dated[f.msg_id()];
  }
  // Each stream must yield dated GPS and GLONASS ephemerides, or the loop could pass without
  // having checked them.
  EXPECT_GT(dated[1019], 0);
  EXPECT_GT(dated[1020], 0);
}

// The captures span 2009 to 2024 and lie on both sides of the GPS week roll-over of April 2019:
// the early ones need one 1024-week cycle added, the later ones two.
INSTANTIATE_TEST_SUITE_P(
    Captures, RtcmEphDatingTest,
    ::testing::Values(
        DatingCase{"rtklib/testglo.rtcm3", Time::FromCivilUtc(2009, 12, 18, 23, 7, 0)},
        DatingCase{"rtklib/GMSD7_20121014.rtcm3", Time::FromCivilUtc(2012, 10, 13, 23, 59, 44)},
        DatingCase{"swiftnav-gnss-converters/dropped-packets-STR24.rtcm3", Time::FromCivilUtc(2018, 7, 12, 23, 37, 28)},
        DatingCase{"gnss-rtcm-decoder/RTK134_202102051543.rtcm3", Time::FromCivilUtc(2021, 2, 5, 15, 44, 8)},
        DatingCase{"qzsl6tool/20221213-010900.rtcm", Time::FromCivilUtc(2022, 12, 13, 1, 9, 22)},
        DatingCase{"pygnssutils/ntrip_encode_none.bin", Time::FromCivilUtc(2024, 8, 18, 21, 14, 25)}),
    [](const auto& param_info) { return testing::TestNameOf(param_info.param.path); });

}  // namespace
}  // namespace rtcmscope::gnss

namespace rtcmscope::gnss {
namespace {

// NavIC and QZSS: a real frame of each, its fields at their offsets and scales (the values of
// convbin's records of the same frames), then every cut of it.
TEST(RtcmEphTest, NavicAndQzssFieldsAndEveryCutOfThem) {
  const auto qzss_frame = testing::FromHex(
      "D3 00 3D 41 43 2B F2 00 FF F8 FF 24 5F 14 7A 28 6F E3 BF 69 02 0C 4D 4C 9A 45 38 27 C2 F7 2B B6 D2 30 AF CB"
      "F9 07 1D 0F 02 A4 00 94 73 CA 29 8C BE 63 03 DB 1B FF FF 83 0F EF 28 C0 10 3F FC 58 A6 E1 68");
  const auto navic_frame = testing::FromHex(
      "D3 00 3D 41 12 4C 04 70 3A C0 3F C0 00 A8 C3 F0 00 73 10 00 4C CE 5A 1F 5F FF D8 00 EE DC D4 72 C4 45 9E 3F"
      "E8 08 2A 30 01 24 0A AD CA EA B0 06 0A 86 FB 27 7F C3 55 3A FF E6 78 52 B6 83 0C C0 C1 EF B8");
  const std::vector<std::uint8_t> qzss(qzss_frame.begin() + 3, qzss_frame.end() - 3);
  const std::vector<std::uint8_t> navic(navic_frame.begin() + 3, navic_frame.end() - 3);

  const auto [q, q_pos] = DecodeRtcmEph(qzss, 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(q_pos, 485);
  EXPECT_EQ(q->Sys, kSysQzs);
  EXPECT_EQ(q->Satid, 3);
  EXPECT_EQ(q->Toc, 180000.0);
  EXPECT_EQ(q->Iode, 197);
  EXPECT_EQ(q->Crs, 244.3125);
  // The raw integer behind the -6.545800715685E-06 s of the printed record, in steps of 2^-31 s.
  EXPECT_EQ(q->F0, -14057 * std::ldexp(1.0, -31));
  EXPECT_EQ(q->CodeType, 2);
  EXPECT_EQ(q->Week, 192u);  // DF452 as received
  // The same index gives 2.9 for GPS, so the two systems must not share the conversion.
  EXPECT_EQ(q->Sva, 2.8);    // URA index 1
  EXPECT_EQ(q->Svh, 0);
  EXPECT_EQ(q->TGD1, -std::ldexp(1.0, -31));
  EXPECT_EQ(q->Iodc, 965);
  EXPECT_EQ(q->Fit, 1);

  const auto [n, n_pos] = DecodeRtcmEph(navic, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n_pos, 480);
  EXPECT_EQ(n->Sys, kSysIrn);
  EXPECT_EQ(n->Satid, 9);
  EXPECT_EQ(n->Week, 192u);
  EXPECT_EQ(n->Toc, 172800.0);
  EXPECT_EQ(n->Toe, 172800.0);
  EXPECT_EQ(n->Crs, -739.3125);  // 15 bits at 2^-4
  EXPECT_EQ(n->Crc, -145.625);
  EXPECT_EQ(n->Sva, 2.0);
  EXPECT_EQ(n->TGD1, -4 * std::ldexp(1.0, -31));
  // Compared with a tolerance, because these two references come from printed decimals and not
  // from a raw integer.
  EXPECT_NEAR(n->OmgSmall, 3.135776269783, 1e-12);
  EXPECT_NEAR(n->I0, 0.5075202257860, 1e-12);

  // Both dated in GPS week 2240 by a reception in that week.
  for (const auto& eph : {q, n}) {
    // q and n are shared pointers, so the loop's copies date the very objects checked below. The
    // week becomes 192 + 2 × 1024 = 2240.
    eph->RefUtcTime = Time::FromCivilUtc(2022, 12, 13, 1, 9, 48);
    eph->DecodeEphTime();
    EXPECT_EQ(eph->Week, 2240u);
  }
  // Toc of 180000 s is two days and two hours into the week that began on Sunday, 11 December.
  EXPECT_EQ(q->Time, Time::FromCivilUtc(2022, 12, 13, 2, 0, 0));
  EXPECT_EQ(n->Time, Time::FromCivilUtc(2022, 12, 13, 0, 0, 0));

  // Any cut body: the failure value and one guard line, the record filled as far as it reached.
  testing::LogCapture logs;
  for (const auto* body : {&qzss, &navic}) {
    // From two bytes, enough for the message number, to one byte less than the full 61.
    for (std::size_t len = 2; len < 61; ++len) {
      SCOPED_TRACE(len);
      logs.clear();
      // The cuts fail with the same kind of warning, so without a reset the limiter could hold
      // back the one expected below.
      log::StreamWarnLimiter().Reset();
      // Allocated at exactly the cut length, so ASan reports a read past it.
      auto heap = std::make_unique<std::uint8_t[]>(len);
      std::copy_n(body->begin(), len, heap.get());
      const auto [eph, pos] = DecodeRtcmEph({heap.get(), len}, 0);
      ASSERT_TRUE(eph);
      // NavIC at 60 bytes gets here: 480 bits are all it decodes. QZSS needs 485 and still fails
      // at that length.
      if (pos != -1) {
        // Only the spare bits and the padding may be missing.
        EXPECT_GE(len * 8, static_cast<std::size_t>(pos));
        continue;
      }
      // The QZSS satellite number lies within the first 16 bits, so two bytes suffice; the NavIC
      // one reaches into the third byte and stays 0 without it.
      EXPECT_EQ(eph->Satid, body == &qzss ? 3 : len >= 3 ? 9 : 0);
      ASSERT_EQ(logs.entries().size(), 1u);
      EXPECT_EQ(logs.entries()[0].type, "GNSS-WARN");
      EXPECT_TRUE(logs.entries()[0].msg.starts_with("解码rtcm,eph出现了异常:")) << logs.entries()[0].msg;
    }
  }
}

}  // namespace
}  // namespace rtcmscope::gnss
