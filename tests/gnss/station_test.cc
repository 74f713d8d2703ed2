/*
 * Checks that station messages 1005 and 1033 survive a round trip between received bytes and
 * records. Tests start from hex frames, hand-built bodies, captures or random bytes, decode a body
 * from bit 0, inspect the record and usually encode it again for a byte comparison. Decoders take
 * the body alone, while the _ALL encoders produce whole frames, so small helpers strip the
 * envelope or add it back. Log output is captured because part of the decoders' behaviour shows
 * only there. The warning limiter is shared between decodes, so a test expecting one line per
 * fault resets it first.
 */
#include "gnss/station.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "log/logger.h"
#include "log/warn_limiter.h"
#include "support/bit_fields.h"
#include "support/bytes_builder.h"
#include "support/hex_text.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::gnss {
namespace {

using testing::FromHex;
using testing::MakeFrame;

// Start of the line logged when a body ends before its fields do. Tests match it at position 0 and
// ask only that something follows it.
constexpr char kFaultPrefix[] = "解码rtcm,msm出现了异常:";

// One 1005 and one 1033 frame of the shared captures (a base station recording).
const char k1005Frame[] = "D3 00 13 3E D0 2A 03 87 C4 5E B1 15 04 0F 15 CF 09 4B F2 FC F4 CA 27 80 E5";
const char k1033Frame[] =
    "D3 00 31 40 90 00 0E 41 44 56 4E 55 4C 4C 41 4E 54 45 4E 4E 41 E9 05 61 30 30 30 31 07 55"
    "4E 49 43 4F 52 45 07 75 6E 6B 6E 6F 77 6E 07 75 6E 6B 6E 6F 77 6E CC EA 14";

// Drops the 3 bytes before the body (0xD3 and the length) and the 3 checksum bytes after it. The
// frame must hold at least those 6 bytes, or the two iterators would cross.
std::vector<std::uint8_t> Body(const std::vector<std::uint8_t>& frame) { return {frame.begin() + 3, frame.end() - 3}; }

std::vector<std::uint8_t> BuilderBytes(const support::BytesBuilder& b) {
  const auto v = b.Buff(0, 0);
  return {v.begin(), v.end()};
}

// A 1005 has no variable part, so its frame is always 3 + 19 + 3 = 25 bytes. The builder starts
// empty and the offset is 0, so the result can be compared with a whole received frame, checksum
// included.
std::vector<std::uint8_t> Reencode1005(const GnssStation& st) {
  support::BytesBuilder b;
  EXPECT_EQ(EncodeRtcm1005_ALL(st, b, 0), 25);
  return BuilderBytes(b);
}

// The length depends on the strings, so the returned count is checked against the builder instead
// of a constant. The two agree only because writing starts at offset 0.
std::vector<std::uint8_t> Reencode1033(const Gnss1033Rec& rec) {
  support::BytesBuilder b;
  const int n = EncodeRtcm1033_ALL(rec, b, 0);
  EXPECT_EQ(static_cast<std::size_t>(n), b.Len());
  return BuilderBytes(b);
}

// A 1033 body from its five strings (each given with its counter byte as written).
std::vector<std::uint8_t> Body1033(int sta_id, const std::vector<std::string>& strs, int setup_id) {
  // 1033 is 0x409, which fills the first byte and the upper half of the second. The lower half
  // takes the top four bits of the station id: station 42 gives 40 90 2A.
  std::vector<std::uint8_t> body = {0x40, 0x90, 0x00};
  body[1] = static_cast<std::uint8_t>(0x90 | ((sta_id >> 8) & 0x0F));
  body[2] = static_cast<std::uint8_t>(sta_id & 0xFF);
  for (std::size_t i = 0; i < strs.size(); ++i) {
    // The length goes in as it is, without a limit of 31, so a test can build a body with an
    // oversize counter such as 40.
    body.push_back(static_cast<std::uint8_t>(strs[i].size()));
    body.insert(body.end(), strs[i].begin(), strs[i].end());
    // The setup id sits between the antenna descriptor and the antenna serial number, so it
    // follows the first string only.
    if (i == 0) body.push_back(static_cast<std::uint8_t>(setup_id));
  }
  return body;
}

TEST(StationTest, Decodes1005FromARealFrameAndReencodesIt) {
  const auto frame = FromHex(k1005Frame);
  const auto body = Body(frame);
  GnssStation st;
  EXPECT_EQ(DecodeRtcm1005(st, body, 0), 152);
  EXPECT_EQ(st.Id, 42);
  EXPECT_EQ(st.Itrf, 0);
  EXPECT_EQ(st.NaviIndicator, 14);
  // 14 is 8 + 4 + 2, which gives GPS, GLO and GLA; the comma after the last name is part of the
  // text.
  EXPECT_EQ(st.NaviIndicatorText(), "GPS,GLO,GLA,");
  EXPECT_EQ(st.OscillatorIndicator, 0);
  EXPECT_EQ(st.Reserved, 0);
  EXPECT_EQ(st.QuarterCycleIndicator, 1);
  EXPECT_DOUBLE_EQ(st.Pos[0], 3335931.1125);
  EXPECT_DOUBLE_EQ(st.Pos[1], 1743295.6681);
  EXPECT_DOUBLE_EQ(st.Pos[2], 5132130.4266);
  EXPECT_EQ(Reencode1005(st), frame);
}

TEST(StationTest, Decodes1033FromARealFrameAndReencodesIt) {
  const auto frame = FromHex(k1033Frame);
  const auto body = Body(frame);
  Gnss1033Rec rec;
  EXPECT_EQ(DecodeRtcm1033(rec, body, 0), static_cast<int>(body.size() * 8));
  // The setup id 233 is the byte E9 right after the 14 characters of the antenna descriptor.
  EXPECT_EQ(rec.String(), "0,ADVNULLANTENNA,233,a0001,UNICORE,unknown,unknown");
  EXPECT_EQ(Reencode1033(rec), frame);
}

TEST(StationTest, NaviIndicatorTextListsTheSetBitsInOrder) {
  const std::pair<int, const char*> cases[] = {
      {0, ""}, {1, "REF,"}, {2, "GLA,"}, {4, "GLO,"}, {8, "GPS,"}, {13, "GPS,GLO,REF,"}, {15, "GPS,GLO,GLA,REF,"},
  };
  for (const auto& [bits, text] : cases) {
    GnssStation st;
    st.NaviIndicator = static_cast<std::uint8_t>(bits);
    EXPECT_EQ(st.NaviIndicatorText(), text) << bits;
  }
}

TEST(StationTest, StringOfAnEmptyRecordAndOfRawBytes) {
  EXPECT_EQ(Gnss1033Rec{}.String(), "0,,0,,,,");
  Gnss1033Rec rec;
  rec.StaId = 4095;
  rec.SetupID = 255;
  rec.AntennaDescriptor = "TRM59800.00     NONE";
  // The explicit length keeps the zero byte and what follows it; built from the literal alone, the
  // string would end after "a".
  rec.ReceiverSerialNumber = std::string("a\0b%d", 5);  // raw bytes, no formatting applied to them
  EXPECT_EQ(rec.String(), "4095,TRM59800.00     NONE,255,,,," + rec.ReceiverSerialNumber);
}

TEST(StationTest, CoordinatesKeepTheirBitPatternsIncludingNegativeAndExtremes) {
  // Values in 0.0001 m: negative, both ends of the 38-bit range, small.
  const std::int64_t units[] = {-21487449993, (std::int64_t{1} << 37) - 1, -(std::int64_t{1} << 37), 1, -1, 0};
  // Multiplying by 1e-4 can land slightly beside the exact decimal, so the raw 38-bit values are
  // compared, where an error of a single unit shows.
  for (std::int64_t u : units) {
    SCOPED_TRACE(u);
    GnssStation st;
    // The other fields hold the largest value of their width, so a coordinate spilling into a
    // neighbour, or a neighbour into it, changes a checked value.
    st.Id = 4095;
    st.Itrf = 63;
    st.NaviIndicator = 15;
    st.OscillatorIndicator = 1;
    st.Reserved = 1;
    st.QuarterCycleIndicator = 3;
    const double m = static_cast<double>(u) * 1e-4;
    st.Pos = {m, m, m};
    std::array<std::uint8_t, 19> body{};
    ASSERT_EQ(EncodeRtcm1005(st, body, 0), 152);
    // X starts after 12 + 12 + 6 + 4 = 34 bits. Two one-bit fields put Y at 34 + 38 + 2 = 74, and
    // the two-bit quarter cycle field puts Z at 114.
    EXPECT_EQ(support::GetBitI64(body, 34, 38), u);
    EXPECT_EQ(support::GetBitI64(body, 74, 38), u);
    EXPECT_EQ(support::GetBitI64(body, 114, 38), u);

    GnssStation back;
    ASSERT_EQ(DecodeRtcm1005(back, body, 0), 152);
    EXPECT_EQ(back.Id, 4095);
    EXPECT_EQ(back.Itrf, 63);
    EXPECT_EQ(back.NaviIndicator, 15);
    EXPECT_EQ(back.OscillatorIndicator, 1);
    EXPECT_EQ(back.Reserved, 1);
    EXPECT_EQ(back.QuarterCycleIndicator, 3);
    // Encoding the decoded record must give the same bits, which shows that the conversion to
    // metres and back loses nothing even at the ends of the range.
    std::array<std::uint8_t, 19> again{};
    EncodeRtcm1005(back, again, 0);
    EXPECT_EQ(again, body);
  }
  GnssStation st;
  std::array<std::uint8_t, 19> body{};
  st.Pos[0] = -2148744.9993;
  EncodeRtcm1005(st, body, 0);
  GnssStation back;
  DecodeRtcm1005(back, body, 0);
  EXPECT_DOUBLE_EQ(back.Pos[0], -2148744.9993);
}

// The offset marks where the frame begins, and the builder ends with the frame: 40 bytes written
// at offset 5 become 5 + 25 = 30, with the first five untouched.
TEST(StationTest, FrameEncodersWriteAtTheOffsetAndCutWhatFollows) {
  GnssStation st;
  st.Id = 42;
  support::BytesBuilder b;
  b.Write(std::vector<std::uint8_t>(40, 0xAA));
  EXPECT_EQ(EncodeRtcm1005_ALL(st, b, 5), 25);
  ASSERT_EQ(b.Len(), 30u);
  const auto bytes = BuilderBytes(b);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 5), std::vector<std::uint8_t>(5, 0xAA));
  std::array<std::uint8_t, 19> body{};
  EncodeRtcm1005(st, body, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 5, bytes.end()),
            MakeFrame(std::vector<std::uint8_t>(body.begin(), body.end())));

  Gnss1033Rec rec;
  rec.StaId = 7;
  support::BytesBuilder c;
  c.Write(std::vector<std::uint8_t>(300, 0x55));
  EXPECT_EQ(EncodeRtcm1033_ALL(rec, c, 2), 3 + 9 + 3);  // 72 bits: number, id, setup, five counters
  const auto cb = BuilderBytes(c);
  ASSERT_EQ(cb.size(), 2u + 15u);
  EXPECT_EQ(std::vector<std::uint8_t>(cb.begin() + 2, cb.end()), MakeFrame(Body1033(7, {"", "", "", "", ""}, 0)));
}

// The body is 3 bytes of number and id, five times 1 + 31 for the strings and 1 for the setup id,
// 164 in all, or 170 with the envelope. The "overflow" tail of each string must not reach the
// frame.
TEST(StationTest, LongestStringsFillA164ByteBodyAndLongerOnesAreCut) {
  Gnss1033Rec rec;
  rec.StaId = 1;
  rec.SetupID = 3;
  const std::string s31(31, 'x');
  for (std::string* s : {&rec.AntennaDescriptor, &rec.AntennaSerialNumber, &rec.ReceiverTypeDescriptor,
                         &rec.ReceiverFirmwareVersion, &rec.ReceiverSerialNumber}) {
    *s = s31 + "overflow";
  }
  const auto frame = Reencode1033(rec);
  ASSERT_EQ(frame.size(), 170u);
  EXPECT_EQ(frame, MakeFrame(Body1033(1, {s31, s31, s31, s31, s31}, 3)));
  Gnss1033Rec back;
  EXPECT_EQ(DecodeRtcm1033(back, Body(frame), 0), 164 * 8);
  EXPECT_EQ(back.ReceiverSerialNumber, s31);
}

// Reading and writing treat the limit of 31 differently: a 40-character descriptor is logged as an
// error but kept whole, so the fields after it stay aligned, while the encoder writes 31
// characters. Such a frame comes back 9 bytes shorter than it was received.
TEST(StationTest, OversizeCounterIsLoggedReadInFullAndCutOnReencoding) {
  const std::string s40(40, 'A');
  const auto body = Body1033(9, {s40, "sn", "rx", "fw", "rs"}, 1);
  testing::LogCapture logs;
  Gnss1033Rec rec;
  EXPECT_EQ(DecodeRtcm1033(rec, body, 0), static_cast<int>(body.size() * 8));
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0], "[解码异常]字符超过31:" + log::WarnFrameHex(body));  // its head and length
  EXPECT_EQ(logs.entries()[0].level, log::kLevelErr);
  EXPECT_EQ(rec.AntennaDescriptor, s40);
  EXPECT_EQ(rec.ReceiverSerialNumber, "rs");
  const auto again = Reencode1033(rec);
  EXPECT_EQ(again, MakeFrame(Body1033(9, {std::string(31, 'A'), "sn", "rx", "fw", "rs"}, 1)));
  EXPECT_NE(again, MakeFrame(body));
}

TEST(StationTest, NegativeCounterGivesAnEmptyStringAndSkipsNothing) {
  // Counter 0x80 (-128) for the antenna serial number: empty, and the next counter follows it.
  std::vector<std::uint8_t> body = {0x40, 0x90, 0x01, 0x01, 'A', 0x02, 0x80, 0x01, 'R', 0x00, 0x00};
  testing::LogCapture logs;
  Gnss1033Rec rec;
  // The counter byte is taken as signed. Read as 128 it would run past the end of these 11 bytes
  // and fail; as -128 it takes no characters, and "R" is still found as the receiver type.
  EXPECT_EQ(DecodeRtcm1033(rec, body, 0), static_cast<int>(body.size() * 8));
  EXPECT_EQ(rec.String(), "1,A,2,,R,,");
  EXPECT_TRUE(logs.messages().empty());
}

TEST(StationTest, TruncatedBodiesFailWithTheGuardLine) {
  const auto b1005 = Body(FromHex(k1005Frame));
  const auto b1033 = Body(FromHex(k1033Frame));
  testing::LogCapture logs;
  // Starts at 0, so the cuts include an empty body and one too short for the message number. The
  // full length is left out because it would succeed.
  for (std::size_t n = 0; n < b1005.size(); ++n) {
    SCOPED_TRACE(n);
    GnssStation st;
    EXPECT_EQ(DecodeRtcm1005(st, std::span(b1005).first(n), 0), -1);
  }
  for (std::size_t n = 0; n < b1033.size(); ++n) {
    SCOPED_TRACE(n);
    logs.clear();
    log::StreamWarnLimiter().Reset();  // each fault is told; a stream repeating them would be held back
    Gnss1033Rec rec;
    EXPECT_EQ(DecodeRtcm1033(rec, std::span(b1033).first(n), 0), -1);
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_EQ(logs.messages()[0].rfind(kFaultPrefix, 0), 0u) << logs.messages()[0];
    EXPECT_GT(logs.messages()[0].size(), std::string(kFaultPrefix).size());
  }
  // Ends inside the antenna descriptor: the station id read before the fault stays.
  Gnss1033Rec rec;
  // The counter announces 14 characters and two follow. The descriptor stays empty instead of
  // taking the part that was there.
  const std::vector<std::uint8_t> cut = {0x40, 0x90, 0x2A, 0x0E, 'A', 'D'};
  EXPECT_EQ(DecodeRtcm1033(rec, cut, 0), -1);
  EXPECT_EQ(rec.StaId, 42);
  EXPECT_TRUE(rec.AntennaDescriptor.empty());
}

// Every 1005 and 1033 frame of the captures re-encodes to the received bytes. The reference scan
// keeps only frames whose header reserved bits are zero; 1033 frames with an oversize counter
// cannot come back identical and are listed instead.
TEST(StationTest, EveryCapturedStationFrameReencodesToTheReceivedBytes) {
  int n1005 = 0;
  int n1033 = 0;
  std::vector<std::string> differing;
  testing::LogCapture logs;
  for (const auto& cap : testing::ListedCaptures()) {
    for (const auto& f : testing::ReferenceScan(testing::ReadFileBytes(cap.file))) {
      const int id = f.msg_id();
      if (id != 1005 && id != 1033) continue;
      SCOPED_TRACE(cap.path + " @" + std::to_string(f.offset));
      const auto body = Body(f.bytes);
      // Cleared for each frame, so the first message quoted below belongs to this frame and not to
      // an earlier one.
      logs.clear();
      std::vector<std::uint8_t> again;
      if (id == 1005) {
        ++n1005;
        GnssStation st;
        ASSERT_EQ(DecodeRtcm1005(st, body, 0), 152);
        again = Reencode1005(st);
      } else {
        ++n1033;
        Gnss1033Rec rec;
        ASSERT_EQ(DecodeRtcm1033(rec, body, 0), static_cast<int>(body.size() * 8));
        again = Reencode1033(rec);
      }
      // A difference does not stop the scan: it is noted with the frame's place and first log
      // line, and the whole list becomes the failure text at the end. A frame that fails to decode
      // does end the test at once.
      if (again != f.bytes) {
        differing.push_back(cap.path + " @" + std::to_string(f.offset) + " " + std::to_string(id) +
                            (logs.messages().empty() ? "" : " " + logs.messages()[0]));
      }
    }
  }
  // Without these two checks, captures holding no such frame would let the test pass having
  // compared nothing.
  EXPECT_GT(n1005, 0);
  EXPECT_GT(n1033, 0);
  std::string list;
  for (const auto& d : differing) list += d + "\n";
  EXPECT_TRUE(differing.empty()) << list;
  std::printf("station frames re-encoded: 1005 %d, 1033 %d, differing %zu\n", n1005, n1033, differing.size());
}

// Damaged and random bodies: the decoders never fault out of the guard, never read outside the
// body (ASan), and what they return can always be encoded again.
TEST(StationTest, DamagedAndRandomBodiesNeverCrash) {
  // The fixed seed repeats the same bodies on each run, so a failure can be reproduced. Adding or
  // removing a draw changes the bodies that follow.
  std::mt19937 rng(1033);
  const std::vector<std::vector<std::uint8_t>> seeds = {Body(FromHex(k1005Frame)), Body(FromHex(k1033Frame))};
  testing::LogCapture logs;
  for (int i = 0; i < 4000; ++i) {
    std::vector<std::uint8_t> body;
    // Even rounds damage one of the two real bodies in turn, odd rounds use random bytes.
    if (i % 2 == 0) {
      body = seeds[static_cast<std::size_t>(i / 2) % seeds.size()];
      // The bound is drawn again before each pass, which gives one to four flips. Flipping comes
      // before the cut because the index is taken modulo the size, which may be zero afterwards.
      for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
        body[rng() % body.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      body.resize(rng() % (body.size() + 1));
    } else {
      body.resize(rng() % 200);
      for (auto& b : body) b = static_cast<std::uint8_t>(rng());
      // Random fields after the number of one of the two messages, so that its decoder reads them.
      if (body.size() >= 2) support::SetBitU64(body, 0, 12, i % 4 == 1 ? 1005 : 1033);
    }
    // A heap block of exactly the body's size, so ASan sees any read past its end.
    const auto exact = std::make_unique<std::uint8_t[]>(body.size());
    std::copy(body.begin(), body.end(), exact.get());
    const std::span<const std::uint8_t> view(exact.get(), body.size());
    GnssStation st;
    // Both decoders get the same body, so one carrying the other's number is tried too. A 1005 has
    // a fixed length, leaving 152 as its only successful result.
    const int r5 = DecodeRtcm1005(st, view, 0);
    EXPECT_TRUE(r5 == -1 || r5 == 152);
    Gnss1033Rec rec;
    const int r33 = DecodeRtcm1033(rec, view, 0);
    // 72 bits is the shortest 1033, with five counters that take no characters.
    EXPECT_TRUE(r33 == -1 || (r33 >= 72 && static_cast<std::size_t>(r33) <= body.size() * 8));
    // The records are encoded even after a failed decode, so one filled only in part must be
    // accepted as well. The second frame is written at offset 0 over the first, and 170 bytes is
    // its size with all five strings at 31.
    support::BytesBuilder b;
    EncodeRtcm1005_ALL(st, b, 0);
    EXPECT_LE(EncodeRtcm1033_ALL(rec, b, 0), 170);
  }
}

}  // namespace
}  // namespace rtcmscope::gnss
