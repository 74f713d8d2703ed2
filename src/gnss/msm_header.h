#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "gnss/gnss_time.h"
#include "support/bit_fields.h"
#include "support/bytes_builder.h"
#include "support/result.h"
#include "support/time_value.h"

namespace rtcmscope::gnss {

/// Capacity of the MSM masks: 64 satellites, 32 signals, at most 64 cells per message.
inline constexpr int kMsmMaxSats = 64;
inline constexpr int kMsmMaxSigs = 32;
inline constexpr int kMsmMaxCells = 64;
/// Bits of the MSM header before the cell mask (the cell mask starts at start + 169).
inline constexpr int kMsmHeaderFixedBits = 169;

/// A fixed field of the MSM header: its first bit, counted from the first bit of the message
/// number, and its width.
struct MsmHeaderField {
  std::size_t pos;
  std::size_t width;

  constexpr std::size_t end() const { return pos + width; }
  /// The field of the message that starts at bit `start` of `msg` (support::GetBitU64 rules: a
  /// field past the end throws support::BitRangeError).
  std::uint64_t Read(std::span<const std::uint8_t> msg, std::size_t start) const {
    return support::GetBitU64(msg, start + pos, width);
  }
  /// Writes the field of the message that starts at byte `offset` of `builder`.
  void Write(support::BytesBuilder& builder, std::size_t offset, std::uint64_t value) const {
    builder.SetBitU64(offset, pos, width, value);
  }
};

/// The MSM header in wire order, the one layout of the MSM reader and the raw MSM4 codec. The
/// epoch is one 30-bit field; GLONASS splits it into day of week and time of day. The cell mask
/// (DF396, SatN * SigN bits) follows at kMsmHeaderFixedBits.
namespace msm_field {
inline constexpr MsmHeaderField kMsgNumber{0, 12};          // DF002
inline constexpr MsmHeaderField kStationId{12, 12};         // DF003
inline constexpr MsmHeaderField kEpoch{24, 30};             // DF004 GPS, DF248 Galileo, DF427 BeiDou, ...
inline constexpr MsmHeaderField kGloDayOfWeek{24, 3};       //   GLONASS: DF416
inline constexpr MsmHeaderField kGloTimeOfDay{27, 27};      //   GLONASS: DF034
inline constexpr MsmHeaderField kMultipleMessage{54, 1};    // DF393
inline constexpr MsmHeaderField kIods{55, 3};               // DF409
inline constexpr MsmHeaderField kReserved{58, 7};           // DF001
inline constexpr MsmHeaderField kClockSteering{65, 2};      // DF411
inline constexpr MsmHeaderField kExternalClock{67, 2};      // DF412
inline constexpr MsmHeaderField kSmoothing{69, 1};          // DF417
inline constexpr MsmHeaderField kSmoothingInterval{70, 3};  // DF418
inline constexpr MsmHeaderField kSatMask{73, 64};           // DF394
inline constexpr MsmHeaderField kSigMask{137, 32};          // DF395

// Each field starts where the one before it ends.
static_assert(kStationId.pos == kMsgNumber.end() && kEpoch.pos == kStationId.end());
static_assert(kGloDayOfWeek.pos == kEpoch.pos && kGloTimeOfDay.pos == kGloDayOfWeek.end() &&
              kGloTimeOfDay.end() == kEpoch.end());
static_assert(kMultipleMessage.pos == kEpoch.end() && kIods.pos == kMultipleMessage.end() &&
              kReserved.pos == kIods.end() && kClockSteering.pos == kReserved.end() &&
              kExternalClock.pos == kClockSteering.end() && kSmoothing.pos == kExternalClock.end() &&
              kSmoothingInterval.pos == kSmoothing.end() && kSatMask.pos == kSmoothingInterval.end() &&
              kSigMask.pos == kSatMask.end() && kSigMask.end() == kMsmHeaderFixedBits);
}  // namespace msm_field

/// Where DecodeEx stopped and why.
struct MsmHeaderDecode {
  int next_bit = -1;    ///< bit after the cell mask; -1 when the cell mask was refused
  support::Status err;  ///< the refusal text, or ok
};

/// The header shared by every MSM message (1071..1127): epoch, flags and the satellite, signal
/// and cell masks that size the message body.
struct RtcmMsmHeader {
  std::uint16_t MsgId = 0;                            ///< DF002, 12 bits
  std::uint8_t Sys = 0;                               ///< satellite system, set by the MSM decoder before DecodeEx
  std::uint16_t StaId = 0;                            ///< DF003, 12 bits
  std::uint64_t TOW = 0;                              ///< DF004/DF248/DF427, 30 bits, ms; BeiDou already + 14000 ms
                                                      ///< (a BeiDou value beyond a week is read as negative, see .cc)
  std::uint8_t DOW = 0;                               ///< DF416, 3 bits (GLONASS only)
  std::int64_t TOD = 0;                               ///< DF034, 27 bits, ms (GLONASS only)
  std::uint8_t Sync = 0;                              ///< DF393, 1 bit: more messages of this epoch follow
  std::uint8_t IODS = 0;                              ///< DF409, 3 bits
  std::uint8_t TimeS = 0;                             ///< DF001, 7 bits, reserved
  std::uint8_t ClkStr = 0;                            ///< DF411, 2 bits
  std::uint8_t ClkExt = 0;                            ///< DF412, 2 bits
  std::uint8_t Smooth = 0;                            ///< DF417, 1 bit
  std::uint8_t SmoothInterval = 0;                    ///< DF418, 3 bits
  std::uint8_t SatN = 0;                              ///< set bits of DF394
  std::array<std::uint8_t, kMsmMaxSats> Sats{};       ///< satellite numbers present, ascending
  std::uint8_t SigN = 0;                              ///< set bits of DF395
  std::array<std::uint8_t, kMsmMaxSigs> Sigs{};       ///< signal ids present, ascending
  std::uint8_t CellN = 0;                             ///< set bits of DF396
  std::array<std::uint8_t, kMsmMaxCells> CellMask{};  ///< DF396: entry SigN*i+k, 0 or 1

  /// Reads the header at bit `start` of `msg`, choosing the epoch layout by Sys.
  /// More than 64 cells (SatN*SigN) is refused with next_bit -1 and an error; the masks read so
  /// far stay set and CellN stays 0. A message too short for the header throws
  /// support::BitRangeError, which the MSM decoders catch; the fields read before stay set.
  MsmHeaderDecode DecodeEx(std::span<const std::uint8_t> msg, int start);

  /// The epoch as GPS time in a UTC-zone value: the time of week (GLONASS: time of day) nearest to
  /// `ref`; an unset `ref` means the clock in GPS time. DOW is not used. A GLONASS epoch is moved
  /// from UTC to GPS time by `leap_s` when given (kLeapSecondsByDate: the leap seconds of its date).
  support::Time DecodeTime(support::Time ref, int leap_s = kLeapSecondsByDate) const;

  /// Four lines, each ending in "\r\n": ids and system, epoch, flags, counts.
  std::string String() const;
  /// String's text appended to `out`.
  void AppendText(std::string& out) const;
};

/// A header with every field 0.
inline RtcmMsmHeader NewRtcmMsmHeader() { return {}; }

}  // namespace rtcmscope::gnss
