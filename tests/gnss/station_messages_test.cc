#include "gnss/station_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "log/warn_limiter.h"
#include "support/bit_fields.h"
#include "support/bytes_builder.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::gnss {
namespace {

using testing::FromHex;

// Matched as a prefix, since the decoder adds the details of the fault after it.
constexpr char kFaultPrefix[] = "解码rtcm,msm出现了异常:";

// Drops the 3 header bytes (D3 and the length) and the 3 CRC bytes. The frame must hold at least 6
// bytes, or the two iterators would cross.
std::vector<std::uint8_t> Body(const std::vector<std::uint8_t>& frame) { return {frame.begin() + 3, frame.end() - 3}; }

// Frames of the shared captures.
const char k1006Leica[] = "D3 00 15 3E E0 00 03 0A EF 9F C0 40 01 AF 88 C0 2B 09 DF 0B 92 24 00 00 BB C7 54";
// 3E F0 2A splits into the 12-bit number 0x3EF = 1007 and station 0x02A = 42; then come counter 7,
// seven characters and the setup byte.
const char k1007Base[] = "D3 00 0C 3E F0 2A 07 55 4E 4B 4E 4F 57 4E 00 6A DE 6F";
const char k1008Leica[] =
    "D3 00 1A 3F 00 00 14 54 52 4D 35 37 39 37 31 2E 30 30 20 20 20 20 20 4E 4F 4E 45 00 00 79 7D 01";
const char k1008Javad[] =
    "D3 00 1F 3F 00 00 14 4A 41 56 52 49 4E 47 41 4E 54 5F 44 4D 20 20 20 53 43 49 53 00 05 30 30 37 33 35 9D 3D 50";
const char k1013Geopp[] =
    "D3 00 1F 3F 50 0D E2 53 23 BD 98 48 FB 20 01 47 DB 00 46 3F 48 00 51 FA C0 1B 90 16 0D FC 81 30 0A A0 4A C9 F7";
const char k1013Leica[] = "D3 00 09 3F 50 00 E3 08 84 20 00 48 AB 55 4C";
// After the time fields, 15 is the character count (21) and 1E the byte count (30), so the body
// ends at 9 + 30 = 39 bytes, or 312 bits.
const char k1029Utf8[] =
    "D3 00 27 40 50 17 00 84 73 6E 15 1E 55 54 46 2D 38 20 D0 BF D1 80 D0 BE D0 B2 D0 B5 D1 80 D0 BA D0 B0 20 77 C3"
    "B6 72 74 65 72 ED A3 3B";
// Counts 38 characters but 39 bytes: the last byte is a zero that stays in the decoded text, hence
// the '\0' in the expected line.
const char k1029Geopp[] =
    "D3 00 30 40 50 0D E3 10 7C D5 A6 27 53 6B 79 6C 61 72 6B 20 64 69 72 65 63 74 20 73 74 61 74 69 6F 6E 20 73 74"
    "72 65 61 6D 20 73 65 72 76 69 63 65 2E 00 8D 94 04";
const char k1230Base[] = "D3 00 08 4C E0 2A 0A 00 00 00 00 E8 33 EC";
// 09 carries the mask 1001, so two 16-bit biases follow: FD 21 = -735 and FC D6 = -810.
const char k1230Geopp[] = "D3 00 08 4C E0 0D 09 FD 21 FC D6 D2 CA 3B";

// Decodes `body` as its message number says; the record's text and the returned position.
struct Decoded {
  int pos = 0;
  std::string text;
};

// Works on a body without header and CRC. The text is built after a failed decode as well, from
// whatever fields were read before the fault.
Decoded DecodeAny(std::span<const std::uint8_t> body) {
  // The number is the first 12 bits: 3E F0 gives 0x3E << 4 | 0xF = 0x3EF = 1007. A body under two
  // bytes gives 0 and ends in the default case.
  const int id = body.size() >= 2 ? (body[0] << 4 | body[1] >> 4) : 0;
  Decoded d;
  switch (id) {
    case 1006: {
      GnssStation st;
      d.pos = DecodeRtcm1006(st, body, 0);
      d.text = std::to_string(st.Id) + " " + std::to_string(st.AntennaHeight);
      break;
    }
    case 1007:
    case 1008: {
      Gnss1007Rec rec;
      rec.MsgId = static_cast<std::uint16_t>(id);
      d.pos = DecodeRtcm1007(rec, body, 0);
      d.text = rec.String();
      break;
    }
    case 1013: {
      Gnss1013Rec rec;
      d.pos = DecodeRtcm1013(rec, body, 0);
      d.text = rec.String();
      break;
    }
    case 1029: {
      Gnss1029Rec rec;
      d.pos = DecodeRtcm1029(rec, body, 0);
      d.text = rec.String();
      break;
    }
    case 1230: {
      Gnss1230Rec rec;
      d.pos = DecodeRtcm1230(rec, body, 0);
      d.text = rec.String();
      break;
    }
    // Differs from the decoders' own -1, so an unhandled number can't pass for a decoding fault.
    default: d.pos = -2; break;
  }
  return d;
}

TEST(StationMessagesTest, RealFramesGiveTheirLines) {
  struct Case {
    const char* frame;
    // Bit position after the last field, without padding: the 1013 frame with no announced
    // messages stops at 70 of its 72 bits, and each announced message adds 12 + 1 + 16 = 29.
    int pos;
    std::string text;
  };
  const Case cases[] = {
      {k1007Base, 96, "msgid:1007, station:42, antenna:UNKNOWN, setup:0"},
      {k1008Leica, 208, "msgid:1008, station:0, antenna:TRM57971.00     NONE, setup:0, serial:"},
      {k1008Javad, 248, "msgid:1008, station:0, antenna:JAVRINGANT_DM   SCIS, setup:0, serial:00735"},
      // Six announced messages, each with its synchronous flag and interval.
      {k1013Geopp, 70 + 6 * 29,
       "msgid:1013, station:13, mjd:57939, sod:18299, utc:2017-07-05 05:04:59, leap:18, messages:6 1004/1/1.0 "
       "1005/1/7.0 1012/1/1.0 1013/1/11.0 1029/1/179.0 1033/1/17.0"},
      {k1013Leica, 70, "msgid:1013, station:0, mjd:58120, sod:67648, utc:2018-01-02 18:47:28, leap:18, messages:0"},
      // 21 characters in 30 bytes of UTF-8.
      {k1029Utf8, 312,
       "msgid:1029, station:23, mjd:132, sod:59100, utc:1859-03-29 16:25:00, chars:21, text:UTF-8 проверка wörter"},
      {k1029Geopp, 384,
       std::string(
           "msgid:1029, station:13, mjd:58128, sod:63915, utc:2018-01-10 17:45:15, chars:38, text:Skylark direct "
           "station stream service.") +
           '\0'},
      // Mask 1010: L1 C/A and L2 C/A; mask 1001: L1 C/A and L2 P, -735 and -810 units of 0.02 m.
      {k1230Base, 64, "msgid:1230, station:42, indicator:0, mask:10, C1C:0.00, C2C:0.00"},
      {k1230Geopp, 64, "msgid:1230, station:13, indicator:0, mask:9, C1C:-14.70, C2P:-16.20"},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = DecodeAny(Body(FromHex(c.frame)));
    EXPECT_EQ(d.pos, c.pos);
    EXPECT_EQ(d.text, c.text);
  }
  EXPECT_TRUE(logs.entries().empty());
}

TEST(StationMessagesTest, Decodes1006AsA1005WithTheAntennaHeight) {
  const auto frame = FromHex(k1006Leica);
  GnssStation st;
  ASSERT_EQ(DecodeRtcm1006(st, Body(frame), 0), 168);
  // The same body numbered 1005.
  auto body1005 = Body(frame);
  support::SetBitU64(body1005, 0, 12, 1005);
  GnssStation as1005;
  ASSERT_EQ(DecodeRtcm1005(as1005, body1005, 0), 152);
  EXPECT_EQ(st.Id, as1005.Id);
  EXPECT_EQ(st.NaviIndicator, as1005.NaviIndicator);
  EXPECT_EQ(st.Pos, as1005.Pos);
  EXPECT_EQ(st.AntennaHeight, 0.0);

  // A height written by the encoder comes back to the 0.1 mm, up to the largest 16-bit value.
  for (double height : {1.2345, 0.0001, 6.5535}) {
    SCOPED_TRACE(height);
    st.AntennaHeight = height;
    support::BytesBuilder b;
    ASSERT_EQ(EncodeRtcm1006_ALL(st, b, 0), 27);
    const auto bytes = b.Buff(0, 0);
    const std::vector<std::uint8_t> again(bytes.begin(), bytes.end());
    GnssStation back;
    ASSERT_EQ(DecodeRtcm1006(back, Body(again), 0), 168);
    EXPECT_EQ(back.AntennaHeight, height);
    EXPECT_EQ(back.Pos, st.Pos);
  }
}

// Every 1006, 1007 and 1008 frame of the captures re-encodes to the received bytes.
TEST(StationMessagesTest, EveryCapturedDescriptorFrameReencodesToTheReceivedBytes) {
  // Frames compared per message number; without the check at the end, captures lacking one of them
  // would let the test pass unproven.
  std::map<int, int> seen;
  testing::LogCapture logs;
  for (const auto& cap : testing::ListedCaptures()) {
    for (const auto& f : testing::ReferenceScan(testing::ReadFileBytes(cap.file))) {
      const int id = f.msg_id();
      if (id != 1006 && id != 1007 && id != 1008) continue;
      SCOPED_TRACE(cap.path + " @" + std::to_string(f.offset));
      const auto body = Body(f.bytes);
      support::BytesBuilder b;
      if (id == 1006) {
        GnssStation st;
        ASSERT_EQ(DecodeRtcm1006(st, body, 0), 168);
        EncodeRtcm1006_ALL(st, b, 0);
      } else {
        Gnss1007Rec rec;
        ASSERT_EQ(DecodeRtcm1007(rec, body, 0), static_cast<int>(body.size() * 8));
        // MsgId isn't set before decoding here, so it must come from the body for both 1007 and
        // 1008.
        EXPECT_EQ(rec.MsgId, id);
        EncodeRtcm1007_ALL(rec, b, 0);
      }
      const auto again = b.Buff(0, 0);
      // Comparing the whole frame covers the header and the CRC as well as the body.
      EXPECT_EQ(std::vector<std::uint8_t>(again.begin(), again.end()), f.bytes);
      ++seen[id];
    }
  }
  for (int id : {1006, 1007, 1008}) EXPECT_GT(seen[id], 0) << id;
  EXPECT_TRUE(logs.entries().empty());
}

TEST(StationMessagesTest, EveryCutBodyFailsWithOneGuardLine) {
  testing::LogCapture logs;
  for (const char* hex : {k1006Leica, k1007Base, k1008Javad, k1013Geopp, k1029Utf8, k1230Geopp}) {
    const auto body = Body(FromHex(hex));
    const int full = DecodeAny(body).pos;
    // Starts at 2 because DecodeAny needs two bytes to find the message number.
    for (std::size_t n = 2; n < body.size(); ++n) {
      // A cut is a fault only if it removes bits before the end position. The 1013 frame ends at
      // bit 244, so losing just its last byte (240 bits left) already counts.
      if (n * 8 >= static_cast<std::size_t>(full)) continue;  // only padding cut off
      // Skips "D3 00 15 " (nine characters) to label the case with the two bytes holding the
      // message number.
      SCOPED_TRACE(std::string(hex).substr(9, 5) + " cut to " + std::to_string(n));
      logs.clear();
      log::StreamWarnLimiter().Reset();  // each fault is told; a stream repeating them would be held back
      auto exact = std::make_unique<std::uint8_t[]>(n);
      std::copy_n(body.begin(), n, exact.get());
      EXPECT_EQ(DecodeAny({exact.get(), n}).pos, -1);
      ASSERT_EQ(logs.messages().size(), 1u);
      EXPECT_TRUE(logs.messages()[0].starts_with(kFaultPrefix)) << logs.messages()[0];
    }
  }
  // The fields read before the fault stay: a 1013 cut inside its list keeps the entries before.
  const auto body = Body(FromHex(k1013Geopp));
  Gnss1013Rec rec;
  // 20 bytes are 160 bits: three entries end at 70 + 3 * 29 = 157, and the fourth would need 186.
  // The count was read earlier and still says 6.
  EXPECT_EQ(DecodeRtcm1013(rec, std::span(body).first(20), 0), -1);
  EXPECT_EQ(rec.MessageCount, 6);
  ASSERT_EQ(rec.Messages.size(), 3u);
  EXPECT_EQ(rec.Messages[2].MsgId, 1012);
}

// Runs `decode` on a fresh record: its result, and whether the record's text changed.
template <class Record, class Text>
std::pair<int, bool> RunOnFresh(int (*decode)(Record&, std::span<const std::uint8_t>, int), Text text,
                                std::span<const std::uint8_t> body) {
  const Record fresh{};
  Record rec{};
  const int pos = decode(rec, body, 0);
  return {pos, text(rec) != text(fresh)};
}

// Every station decoder takes its own message only: the body of any other is refused at its number
// (-1, nothing logged, the record untouched), however much of it would fit the decoder's layout.
TEST(StationMessagesTest, EveryDecoderRefusesTheBodyOfAnotherMessage) {
  const auto station = [](const GnssStation& r) { return std::to_string(r.Id) + r.NaviIndicatorText(); };
  const auto text = [](const auto& r) { return r.String(); };
  struct Case {
    int number;  // the decoder's own (1007 also takes 1008)
    std::function<std::pair<int, bool>(std::span<const std::uint8_t>)> run;
  };
  const Case decoders[] = {
      {1005, [&](auto body) { return RunOnFresh(&DecodeRtcm1005, station, body); }},
      {1006, [&](auto body) { return RunOnFresh(&DecodeRtcm1006, station, body); }},
      {1007, [&](auto body) { return RunOnFresh(&DecodeRtcm1007, text, body); }},
      {1013, [&](auto body) { return RunOnFresh(&DecodeRtcm1013, text, body); }},
      {1029, [&](auto body) { return RunOnFresh(&DecodeRtcm1029, text, body); }},
      {1033, [&](auto body) { return RunOnFresh(&DecodeRtcm1033, text, body); }},
      {1230, [&](auto body) { return RunOnFresh(&DecodeRtcm1230, text, body); }},
  };
  // Long bodies of set bits, so that a decoder that read past the number would fill its record.
  testing::LogCapture logs;
  for (const int number : {1004, 1005, 1006, 1007, 1008, 1012, 1013, 1029, 1033, 1230, 4095}) {
    std::vector<std::uint8_t> body(200, 0x11);
    support::SetBitU64(body, 0, 12, static_cast<std::uint64_t>(number));
    for (const auto& d : decoders) {
      SCOPED_TRACE(std::to_string(d.number) + " given " + std::to_string(number));
      const bool own = number == d.number || (d.number == 1007 && number == 1008);
      const auto [pos, changed] = d.run(body);
      EXPECT_EQ(pos > 12, own) << pos;
      EXPECT_EQ(pos == -1, !own) << pos;
      EXPECT_EQ(changed, own);
    }
  }
  EXPECT_TRUE(logs.entries().empty());
}

// Random bodies behind each message number, on the heap at their exact size: no read outside
// them (ASan), and a decoder either fails or stops within the body.
TEST(StationMessagesTest, RandomBodiesNeverCrash) {
  // The fixed seed gives the same bodies on each run, so a failure can be repeated.
  std::mt19937 rng(1230);
  testing::LogCapture logs;
  const int ids[] = {1006, 1007, 1008, 1013, 1029, 1230};
  for (int i = 0; i < 6000; ++i) {
    // 2 to 81 bytes, so the message number written below has room.
    std::vector<std::uint8_t> body(2 + rng() % 80);
    for (auto& b : body) b = static_cast<std::uint8_t>(rng());
    const int id = ids[static_cast<std::size_t>(i) % std::size(ids)];
    body[0] = static_cast<std::uint8_t>(id >> 4);
    // Only the high four bits belong to the number; the low four, the start of the station id,
    // stay random.
    body[1] = static_cast<std::uint8_t>((id & 0x0F) << 4 | (body[1] & 0x0F));
    auto exact = std::make_unique<std::uint8_t[]>(body.size());
    std::copy(body.begin(), body.end(), exact.get());
    const auto d = DecodeAny({exact.get(), body.size()});
    EXPECT_TRUE(d.pos == -1 || (d.pos > 0 && static_cast<std::size_t>(d.pos) <= body.size() * 8)) << id;
  }
}

}  // namespace
}  // namespace rtcmscope::gnss
