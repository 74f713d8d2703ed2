#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "support/bytes_builder.h"

namespace rtcmscope::gnss {

/// Longest text a 1033 string counter may announce.
inline constexpr int k1033MaxStrLen = 31;

/// A reference station's antenna reference point (message 1005).
struct GnssStation {
  std::uint16_t Id = 0;                    ///< DF003, 12 bits
  int Itrf = 0;                            ///< DF021, 6 bits: ITRF realisation year
  std::uint8_t NaviIndicator = 0;          ///< DF022..DF024 + DF141: GPS*8 + GLO*4 + GAL*2 + reference station
  std::uint8_t OscillatorIndicator = 0;    ///< DF142, 1 bit
  std::uint8_t Reserved = 0;               ///< DF001, 1 bit
  std::uint8_t QuarterCycleIndicator = 0;  ///< DF364, 2 bits
  std::array<double, 3> Pos{};             ///< DF025/DF026/DF027, 38 bits signed, 0.0001 m: X, Y, Z in metres
  double AntennaHeight = 0;                ///< DF028, 16 bits, 0.0001 m: antenna height (1006 only), metres

  /// "GPS,", "GLO,", "GLA,", "REF," for each set indicator bit, in this order; empty when none.
  std::string NaviIndicatorText() const;
};

/// Receiver and antenna descriptors (message 1033). Texts are the raw message bytes.
struct Gnss1033Rec {
  std::uint16_t StaId = 0;              ///< DF003, 12 bits
  std::string AntennaDescriptor;        ///< DF029 counter, DF030 bytes
  std::uint8_t SetupID = 0;             ///< DF031, 8 bits
  std::string AntennaSerialNumber;      ///< DF032 counter, DF033 bytes
  std::string ReceiverTypeDescriptor;   ///< DF227 counter, DF228 bytes
  std::string ReceiverFirmwareVersion;  ///< DF229 counter, DF230 bytes
  std::string ReceiverSerialNumber;     ///< DF231 counter, DF232 bytes

  /// "%d,%s,%d,%s,%s,%s,%s" of the seven fields in order.
  std::string String() const;
};

/// Runs a station decoder body under the decoder guard: a fault is logged with the station
/// decoders' common line ("解码rtcm,msm出现了异常:" and the fault) and gives -1.
int GuardStationDecode(const std::function<int()>& fn);

/// The station decoders read from bit `start`, the bit of the message number, and refuse (-1,
/// nothing logged or set) a body of another message. After a fault they return -1 (logged; the
/// fields read before it keep their values).
///
/// 1005: returns start + 152.
int DecodeRtcm1005(GnssStation& station, std::span<const std::uint8_t> body, int start);
/// The 140 bits of 1005 after the message number (DF003 to DF027), read from bit `pos` (which
/// 1006 shares); returns pos + 140. Throws support::BitRangeError past the end of the body.
std::size_t ReadStationFields(GnssStation& station, std::span<const std::uint8_t> body, std::size_t pos);

/// 1033: returns the bit after the last string. A counter above 31 is logged and read as it is.
int DecodeRtcm1033(Gnss1033Rec& rec, std::span<const std::uint8_t> body, int start);

/// Writes the 152-bit 1005 body at bit `pos` of `buf`; returns pos + 152.
/// Throws support::BitRangeError when the buffer is too short.
int EncodeRtcm1005(const GnssStation& station, std::span<std::uint8_t> buf, int pos);

/// Writes the 1033 body at bit `pos` of `buf` (strings cut to 31 bytes); returns the bit after it.
/// Throws support::BitRangeError when the buffer is too short.
int EncodeRtcm1033(const Gnss1033Rec& rec, std::span<std::uint8_t> buf, int pos);

/// Writes one counted string: n = min(max_len, text length) in `counter_bits` bits at `pos`, then
/// the first n bytes from byte pos / 8 on after the counter. Advances `pos` past both.
void EncodeBufStr(std::span<std::uint8_t> buf, int& pos, std::string_view text, int max_len, int counter_bits);

/// Writes a whole 1005 frame (header, body, CRC-24Q) at byte `offset` of `builder`, which is cut
/// after the frame. Returns the frame length, 25.
int EncodeRtcm1005_ALL(const GnssStation& station, support::BytesBuilder& builder, std::size_t offset);

/// Writes a whole 1033 frame at byte `offset` of `builder`, which is cut after the frame.
/// Returns the frame length (at most 170).
int EncodeRtcm1033_ALL(const Gnss1033Rec& rec, support::BytesBuilder& builder, std::size_t offset);

/// Writes a whole 1006 frame (the 1005 fields and the antenna height, DF028 as
/// floor(height × 10000 + 0.5) in 16 bits) at byte `offset` of `builder`, which is cut after the
/// frame. Returns the frame length, 27.
int EncodeRtcm1006_ALL(const GnssStation& station, support::BytesBuilder& builder, std::size_t offset);

struct Gnss1007Rec;
/// Writes a whole 1007 or 1008 frame (by `rec.MsgId`; strings cut to 31 bytes) at byte `offset` of
/// `builder`, which is cut after the frame. Returns the frame length (at most 76).
int EncodeRtcm1007_ALL(const Gnss1007Rec& rec, support::BytesBuilder& builder, std::size_t offset);

}  // namespace rtcmscope::gnss
