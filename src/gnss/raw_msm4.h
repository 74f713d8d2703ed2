#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/bytes_builder.h"
#include "support/result.h"
#include "support/time_value.h"

namespace rtcmscope::gnss {

/// Capacity of the raw MSM4 record: at most 64 satellites and 64 cells per message.
inline constexpr int kRawMsmMaxSats = 64;
inline constexpr int kRawMsmMaxCells = 64;

/// The outcome of RtcmRawMsmHeader::Decode.
struct RawMsmHeaderDecode {
  int bits = 0;         ///< header length, 169 + cell mask bits; 0 with an error
  support::Status err;  ///< the refusal text, or ok
};

/// The MSM header as carried on the wire, unscaled.
struct RtcmRawMsmHeader {
  std::uint16_t MsgId = 0;          ///< DF002, 12 bits
  std::uint16_t StaId = 0;          ///< DF003, 12 bits
  std::uint32_t Epoch = 0;          ///< DF004/DF248/DF427 or DF416+DF034, 30 bits as received
  bool LastMsg = false;             ///< DF393 (1 bit) == 0: no further MSM message for this epoch
  std::uint8_t IODS = 0;            ///< DF409, 3 bits
  std::uint8_t ClkStr = 0;          ///< DF411, 2 bits
  std::uint8_t ClkExt = 0;          ///< DF412, 2 bits
  std::uint8_t Smooth = 0;          ///< DF417, 1 bit
  std::uint8_t SmoothInterval = 0;  ///< DF418, 3 bits
  std::uint8_t SatN = 0;            ///< set bits of SatMask
  std::uint64_t SatMask = 0;        ///< DF394, 64 bits, first satellite in the top bit
  std::uint8_t SigN = 0;            ///< set bits of SigMask
  std::uint32_t SigMask = 0;        ///< DF395, 32 bits
  std::uint8_t CellN = 0;           ///< set bits of CellMask
  std::uint64_t CellMask = 0;       ///< DF396, SatN*SigN bits, right-aligned

  /// Reads the header from the start of `body`; returns 169 + SatN*SigN bits.
  /// Errors: a body under 169 bits, more than 64 cells (no cell mask read) or a body too short
  /// for the cell mask. The fields read before an error keep their values. Never throws.
  RawMsmHeaderDecode Decode(std::span<const std::uint8_t> body);

  /// Writes the header at byte `offset` of `builder` (grown with zero bytes as needed; the seven
  /// reserved bits are written as zeros). Returns 169 + SatN*SigN.
  int Encode(support::BytesBuilder& builder, std::size_t offset) const;

  /// The epoch on the GPS time scale, in the week that puts it within half a week of `reference`.
  support::Time GetGPSTime(support::Time reference) const;
};

/// A received MSM4 message as raw integers; per-satellite entries [0, SatN), per-cell [0, CellN).
/// A plain value: the caller owns it and clears it before decoding.
struct RtcmRawMsm4 : RtcmRawMsmHeader {
  std::array<std::uint8_t, kRawMsmMaxSats> RoughInt{};   ///< DF397, 8 bits, whole ms
  std::array<std::uint16_t, kRawMsmMaxSats> RoughMod{};  ///< DF398, 10 bits, 2^-10 ms
  std::array<std::int16_t, kRawMsmMaxCells> FinePse{};   ///< DF400, 15 bits signed, 2^-24 ms
  std::array<std::int32_t, kRawMsmMaxCells> FinePha{};   ///< DF401, 22 bits signed, 2^-29 ms
  std::array<std::uint8_t, kRawMsmMaxCells> LockT{};     ///< DF402, 4 bits
  std::array<std::uint8_t, kRawMsmMaxCells> Half{};      ///< DF420, 1 bit
  std::array<std::uint8_t, kRawMsmMaxCells> Cnr{};       ///< DF403, 6 bits, 1 dB-Hz

  /// Decodes a whole frame (3-byte header, body, CRC; the CRC is not checked). Never throws:
  /// faults become the error "解码MSM4数据出现异常:" followed by the fault.
  support::Status DecodeMsm(std::span<const std::uint8_t> frame);

  /// Writes a whole frame at byte `offset` of `builder` and cuts the builder after it.
  /// Returns the body's bit count, 169 + X + 18*SatN + 48*CellN.
  int EncodeMsm(support::BytesBuilder& builder, std::size_t offset) const;
};

/// Satellite system of an MSM message number (kSysGps ... kSysSbs); 0 for any other number.
int MsgID2NaviSys(int msg_id);

/// GPS time of week in ms of a GLONASS MSM epoch (day of week in the top 3 bits, Moscow
/// milliseconds of day in the low 27); a time before the week's start is moved one week on.
std::int64_t ExtractGloTime(std::uint32_t epoch);

}  // namespace rtcmscope::gnss
