/*
 * Turns bodies of RTCM messages 1005 and 1033 into station records and back, and builds complete
 * frames for 1005, 1006, 1007, 1008 and 1033. Decoders run inside GuardStationDecode, so a fault
 * becomes a log entry and -1, while fields read before it stay set. Body encoders write at a bit
 * position and return or advance it. The _ALL functions run them over a zeroed local buffer, then
 * CloseFrame wraps the body and PutFrame hands the used bytes to the builder. Encoding has no such
 * guard, so a range error there reaches the caller.
 */
#include "gnss/station.h"

#include "gnss/station_messages.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include <fmt/printf.h>

#include "log/logger.h"
#include "log/warn_limiter.h"
#include "rtcm/frame_layout.h"
#include "support/bit_fields.h"
#include "support/decoder_guard.h"
#include "support/hex_text.h"
#include "support/text_helpers.h"

namespace rtcmscope::gnss {
namespace {

using support::GetBitI64;
using support::GetBitI8;
using support::GetBitU;

constexpr char kFaultPrefix[] = "解码rtcm,msm出现了异常:";
constexpr std::uint32_t kMsg1005 = 1005;
constexpr std::uint32_t kMsg1033 = 1033;
// The 12-bit message number plus the 140 bits ReadStationFields covers: 12 + 140 = 152 bits, 19
// bytes.
constexpr int k1005BodyBits = 152;
/// Largest bodies: 1005 is fixed; 1033 has 80 fixed bits and five strings of 31 bytes.
constexpr std::size_t k1005BodyBytes = 19;
// Two 12-bit ids, five 8-bit counters and the 8-bit SetupID take 72 bits, or 9 bytes; 9 + 5 * 31 =
// 164.
constexpr std::size_t k1033MaxBodyBytes = 164;
/// 1006 is 1005 and 16 bits; 1008 has 48 fixed bits and two strings of 31 bytes (1007 one less).
constexpr int k1006BodyBits = 168;
constexpr std::size_t k1006BodyBytes = 21;
// 6 + 2 * 31 = 68, the 1008 case; a 1007 body fits in the same buffer.
constexpr std::size_t k1007MaxBodyBytes = 68;
constexpr double kHeightUnits = 10000;  // DF028, 0.0001 m
constexpr double kCoordUnit = 0.0001;   // DF025..DF027

// The signed 38-bit field counts 0.0001 m steps, so it reaches about 13,743,895 m either side of
// zero.
double ReadCoord(std::span<const std::uint8_t> body, std::size_t pos) {
  return support::Round64(static_cast<double>(GetBitI64(body, pos, 38)) * kCoordUnit, 5);
}

std::int64_t CoordUnits(double metres) { return static_cast<std::int64_t>(std::floor(metres * 10000 + 0.5)); }

// A counted string as the decoder reads it: the 8-bit counter is two's complement, and a
// non-positive count is an empty string. The bytes start at the byte holding `pos`.
std::string ReadCountedStr(std::span<const std::uint8_t> body, std::size_t& pos) {
  const int n = GetBitI8(body, pos, 8);  // NOLINT(bugprone-signed-char-misuse): the count is signed
  // An over-long count is only logged; the string is still read at its full length if the body
  // holds it.
  if (n > k1033MaxStrLen) {
    log::LimitedErrf("[解码异常]字符超过31:%s", log::WarnFrameHex(body));
  }
  pos += 8;
  // Counter byte 0xFF reads as -1 and gives an empty string; pos has already moved past the
  // counter, so the next field still lines up.
  if (n <= 0) return {};
  const std::size_t first = pos / 8;
  const auto count = static_cast<std::size_t>(n);
  // Checked before the string is built from a raw pointer, which would otherwise read past the
  // body. The decoder's guard turns the throw into -1.
  if (first + count > body.size()) throw support::BitRangeError(first * 8, count * 8, body.size());
  pos += 8 * count;
  return {reinterpret_cast<const char*>(body.data() + first), count};
}

// Frames a body already encoded in place at frame[3], `body_bits` long.
std::size_t CloseFrame(std::span<std::uint8_t> frame, int body_bits) {
  // Rounds up to whole bytes; the spare bits are zero because callers start from a zeroed buffer.
  const auto body_bytes = static_cast<std::size_t>((body_bits + 7) / 8);
  return rtcm::WriteFrame(frame, frame.subspan(rtcm::kFrameHeadBytes, body_bytes));
}

// Space is requested for max_frame, the largest frame of that message, but the builder is cut at
// the end of the actual frame, so nothing that stood after it in the builder remains.
void PutFrame(support::BytesBuilder& builder, std::size_t offset, std::span<const std::uint8_t> frame,
              std::size_t max_frame) {
  builder.CheckSize(offset, max_frame);
  builder.Replace(offset, frame);
  builder.Delete2End(offset + frame.size());
}

}  // namespace

int GuardStationDecode(const std::function<int()>& fn) {
  // Assigned only if fn returns, so a fault leaves -1, the same value a decoder returns for
  // another message number.
  int result = -1;
  support::GuardDecode([&] { result = fn(); },
                       [](const std::string& fault) { log::LimitedErr(kFaultPrefix, kFaultPrefix, fault); });
  return result;
}

// Bits are tested from the first one sent to the last; 12 (binary 1100) gives "GPS,GLO,". Each
// name keeps its trailing comma, and 0 gives an empty text.
std::string GnssStation::NaviIndicatorText() const {
  std::string text;
  if ((NaviIndicator & 8) != 0) text += "GPS,";
  if ((NaviIndicator & 4) != 0) text += "GLO,";
  if ((NaviIndicator & 2) != 0) text += "GLA,";
  if ((NaviIndicator & 1) != 0) text += "REF,";
  return text;
}

// Strings go in unescaped, so a comma inside a descriptor looks like a field separator.
std::string Gnss1033Rec::String() const {
  return fmt::sprintf("%d,%s,%d,%s,%s,%s,%s", StaId, AntennaDescriptor, SetupID, AntennaSerialNumber,
                      ReceiverTypeDescriptor, ReceiverFirmwareVersion, ReceiverSerialNumber);
}

// Here p is the bit after the message number, so offsets are 12 lower than in EncodeRtcm1005.
// Change both together.
std::size_t ReadStationFields(GnssStation& station, std::span<const std::uint8_t> body, std::size_t p) {
  support::GetBitInto<12>(body, p, station.Id);                          // DF003
  support::GetBitInto<6>(body, p + 12, station.Itrf);                    // DF021
  support::GetBitInto<4>(body, p + 18, station.NaviIndicator);           // DF022, DF023, DF024, DF141
  station.Pos[0] = ReadCoord(body, p + 22);                              // DF025
  support::GetBitInto<1>(body, p + 60, station.OscillatorIndicator);     // DF142
  support::GetBitInto<1>(body, p + 61, station.Reserved);                // DF001
  station.Pos[1] = ReadCoord(body, p + 62);                              // DF026
  support::GetBitInto<2>(body, p + 100, station.QuarterCycleIndicator);  // DF364
  station.Pos[2] = ReadCoord(body, p + 102);                             // DF027
  return p + 140;
}

int DecodeRtcm1005(GnssStation& station, std::span<const std::uint8_t> body, int start) {
  return GuardStationDecode([&] {
    // Tested before the cast, since a negative start would wrap to a huge unsigned position.
    if (start < 0) throw support::BitRangeError(0, k1005BodyBits, body.size());
    const auto p = static_cast<std::size_t>(start);
    if (GetBitU(body, p, 12) != kMsg1005) return -1;  // DF002: another message
    return static_cast<int>(ReadStationFields(station, body, p + 12));
  });
}

int DecodeRtcm1033(Gnss1033Rec& rec, std::span<const std::uint8_t> body, int start) {
  return GuardStationDecode([&] {
    if (start < 0) throw support::BitRangeError(0, 24, body.size());
    auto p = static_cast<std::size_t>(start);
    if (GetBitU(body, p, 12) != kMsg1033) return -1;   // DF002: another message
    support::GetBitInto<12>(body, p + 12, rec.StaId);  // DF003
    p += 24;
    // ReadCountedStr advances p by a length known only from the data, so these reads must stay in
    // wire order. String bytes are taken from whole bytes, which fits the counters only when start
    // is a multiple of 8.
    rec.AntennaDescriptor = ReadCountedStr(body, p);  // DF029, DF030
    support::GetBitInto<8>(body, p, rec.SetupID);     // DF031
    p += 8;
    rec.AntennaSerialNumber = ReadCountedStr(body, p);      // DF032, DF033
    rec.ReceiverTypeDescriptor = ReadCountedStr(body, p);   // DF227, DF228
    rec.ReceiverFirmwareVersion = ReadCountedStr(body, p);  // DF229, DF230
    rec.ReceiverSerialNumber = ReadCountedStr(body, p);     // DF231, DF232
    return static_cast<int>(p);
  });
}

// Returns the bit after the body; pos must not be negative, as it is cast unchecked.
int EncodeRtcm1005(const GnssStation& station, std::span<std::uint8_t> buf, int pos) {
  const auto p = static_cast<std::size_t>(pos);
  support::SetBitU64(buf, p, 12, kMsg1005);                                      // DF002
  support::SetBitU64(buf, p + 12, 12, station.Id);                               // DF003
  support::SetBitU64(buf, p + 24, 6, static_cast<std::uint64_t>(station.Itrf));  // DF021
  support::SetBitU64(buf, p + 30, 4, station.NaviIndicator);                     // DF022..DF024, DF141
  support::SetBitI64(buf, p + 34, 38, CoordUnits(station.Pos[0]));               // DF025
  support::SetBitU64(buf, p + 72, 1, station.OscillatorIndicator);               // DF142
  support::SetBitU64(buf, p + 73, 1, station.Reserved);                          // DF001
  support::SetBitI64(buf, p + 74, 38, CoordUnits(station.Pos[1]));               // DF026
  support::SetBitU64(buf, p + 112, 2, station.QuarterCycleIndicator);            // DF364
  support::SetBitI64(buf, p + 114, 38, CoordUnits(station.Pos[2]));              // DF027
  return pos + k1005BodyBits;
}

// Text beyond max_len is cut off, and the counter holds the shortened length. The bytes are copied
// whole, so pos must be a multiple of 8 once the counter is written. With "ABC" at bit 24 and an
// 8-bit counter, the count 3 fills byte 3, the text fills bytes 4 to 6 and pos becomes 56.
void EncodeBufStr(std::span<std::uint8_t> buf, int& pos, std::string_view text, int max_len, int counter_bits) {
  const std::size_t n = std::min(static_cast<std::size_t>(std::max(max_len, 0)), text.size());
  support::SetBitU64(buf, static_cast<std::size_t>(pos), static_cast<std::size_t>(counter_bits), n);
  pos += counter_bits;
  if (n == 0) return;
  const auto first = static_cast<std::size_t>(pos) / 8;
  if (first + n > buf.size()) throw support::BitRangeError(first * 8, n * 8, buf.size());
  std::copy_n(text.begin(), n, buf.begin() + static_cast<std::ptrdiff_t>(first));
  pos += static_cast<int>(8 * n);
}

// Field order mirrors DecodeRtcm1033. With all strings empty the body is 72 bits.
int EncodeRtcm1033(const Gnss1033Rec& rec, std::span<std::uint8_t> buf, int pos) {
  int p = pos;
  support::SetBitU64(buf, static_cast<std::size_t>(p), 12, kMsg1033);        // DF002
  support::SetBitU64(buf, static_cast<std::size_t>(p) + 12, 12, rec.StaId);  // DF003
  p += 24;
  EncodeBufStr(buf, p, rec.AntennaDescriptor, k1033MaxStrLen, 8);        // DF029, DF030
  support::SetBitU64(buf, static_cast<std::size_t>(p), 8, rec.SetupID);  // DF031
  p += 8;
  EncodeBufStr(buf, p, rec.AntennaSerialNumber, k1033MaxStrLen, 8);      // DF032, DF033
  EncodeBufStr(buf, p, rec.ReceiverTypeDescriptor, k1033MaxStrLen, 8);   // DF227, DF228
  EncodeBufStr(buf, p, rec.ReceiverFirmwareVersion, k1033MaxStrLen, 8);  // DF229, DF230
  EncodeBufStr(buf, p, rec.ReceiverSerialNumber, k1033MaxStrLen, 8);     // DF231, DF232
  return p;
}

// The frame is built in a local buffer of the largest size and copied into the builder in one
// Replace: the builder hands out no writable view.
int EncodeRtcm1005_ALL(const GnssStation& station, support::BytesBuilder& builder, std::size_t offset) {
  std::array<std::uint8_t, rtcm::kRtcmFrameOverhead + k1005BodyBytes> frame{};
  // The subspan makes bit 0 of the body the first bit after the frame head, leaving the head for
  // CloseFrame to fill.
  const int bits = EncodeRtcm1005(station, std::span(frame).subspan(rtcm::kFrameHeadBytes), 0);
  const std::size_t len = CloseFrame(frame, bits);
  PutFrame(builder, offset, std::span(frame).first(len), frame.size());
  return static_cast<int>(len);
}

int EncodeRtcm1033_ALL(const Gnss1033Rec& rec, support::BytesBuilder& builder, std::size_t offset) {
  std::array<std::uint8_t, rtcm::kRtcmFrameOverhead + k1033MaxBodyBytes> frame{};
  const int bits = EncodeRtcm1033(rec, std::span(frame).subspan(rtcm::kFrameHeadBytes), 0);
  const std::size_t len = CloseFrame(frame, bits);
  PutFrame(builder, offset, std::span(frame).first(len), frame.size());
  return static_cast<int>(len);
}

int EncodeRtcm1006_ALL(const GnssStation& station, support::BytesBuilder& builder, std::size_t offset) {
  std::array<std::uint8_t, rtcm::kRtcmFrameOverhead + k1006BodyBytes> frame{};
  const auto body = std::span(frame).subspan(rtcm::kFrameHeadBytes);
  EncodeRtcm1005(station, body, 0);
  // Must follow EncodeRtcm1005, which writes 1005 into these same 12 bits.
  support::SetBitU64(body, 0, 12, 1006);  // DF002
  // Rounded to 0.0001 m: 1.5 m becomes 15000. Sixteen bits hold heights from 0 to 6.5535 m.
  const auto height = static_cast<std::uint64_t>(std::floor(station.AntennaHeight * kHeightUnits + 0.5));
  support::SetBitU64(body, k1005BodyBits, 16, height);  // DF028
  const std::size_t len = CloseFrame(frame, k1006BodyBits);
  PutFrame(builder, offset, std::span(frame).first(len), frame.size());
  return static_cast<int>(len);
}

int EncodeRtcm1007_ALL(const Gnss1007Rec& rec, support::BytesBuilder& builder, std::size_t offset) {
  std::array<std::uint8_t, rtcm::kRtcmFrameOverhead + k1007MaxBodyBytes> frame{};
  const auto body = std::span(frame).subspan(rtcm::kFrameHeadBytes);
  int p = 0;
  support::SetBitU64(body, 0, 12, rec.MsgId);   // DF002
  support::SetBitU64(body, 12, 12, rec.StaId);  // DF003
  p += 24;
  EncodeBufStr(body, p, rec.AntennaDescriptor, k1033MaxStrLen, 8);        // DF029, DF030
  support::SetBitU64(body, static_cast<std::size_t>(p), 8, rec.SetupID);  // DF031
  p += 8;
  // Only 1008 carries the serial number; any other MsgId is written as given, with the shorter
  // 1007 layout. A 10-character descriptor makes a 1007 body of 24 + 8 + 80 + 8 = 120 bits, 15
  // bytes.
  if (rec.MsgId == 1008) EncodeBufStr(body, p, rec.AntennaSerialNumber, k1033MaxStrLen, 8);  // DF032, DF033
  const std::size_t len = CloseFrame(frame, p);
  PutFrame(builder, offset, std::span(frame).first(len), frame.size());
  return static_cast<int>(len);
}

}  // namespace rtcmscope::gnss
