#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gnss/station.h"

namespace rtcmscope::gnss {

/// Antenna descriptor (message 1007) and descriptor with serial number (1008). Texts are the raw
/// message bytes; whoever prints them escapes them.
struct Gnss1007Rec {
  std::uint16_t MsgId = 1007;       ///< DF002, 12 bits: 1007 or 1008
  std::uint16_t StaId = 0;          ///< DF003, 12 bits
  std::string AntennaDescriptor;    ///< DF029 counter, DF030 bytes
  std::uint8_t SetupID = 0;         ///< DF031, 8 bits
  std::string AntennaSerialNumber;  ///< DF032 counter, DF033 bytes (1008 only)

  /// "msgid:1007, station:%d, antenna:%s, setup:%d"; 1008 adds ", serial:%s".
  std::string String() const;
};

/// One entry of the message list of 1013.
struct Gnss1013Message {
  std::uint16_t MsgId = 0;  ///< DF055, 12 bits
  std::uint8_t Sync = 0;    ///< DF056, 1 bit: 1 when another message of the same epoch follows
  double Interval_s = 0;    ///< DF057, 16 bits, 0.1 s: transmission interval
};

/// System parameters (message 1013): the station's time and the messages it announces.
struct Gnss1013Rec {
  std::uint16_t StaId = 0;                ///< DF003, 12 bits
  std::uint16_t Mjd = 0;                  ///< DF051, 16 bits: modified Julian day (UTC)
  std::uint32_t SecondsOfDay = 0;         ///< DF052, 17 bits: seconds of the UTC day
  std::uint8_t MessageCount = 0;          ///< DF053, 5 bits: entries announced
  std::uint8_t LeapSeconds = 0;           ///< DF054, 8 bits: GPS - UTC, s
  std::vector<Gnss1013Message> Messages;  ///< DF055..DF057 per entry, as far as read

  /// "msgid:1013, station:%d, mjd:%d, sod:%d, utc:%s, leap:%d, messages:%d" and the entries, each
  /// " number/sync/interval" ("1004/1/1.0"), in message order.
  std::string String() const;
};

/// Text message (message 1029). The text is the raw UTF-8 code units of the message.
struct Gnss1029Rec {
  std::uint16_t StaId = 0;         ///< DF003, 12 bits
  std::uint16_t Mjd = 0;           ///< DF051, 16 bits
  std::uint32_t SecondsOfDay = 0;  ///< DF052, 17 bits
  std::uint8_t CharCount = 0;      ///< DF138, 7 bits: characters (not bytes) of the text
  std::string Text;                ///< DF139 counter (8 bits), DF140 code units

  /// "msgid:1029, station:%d, mjd:%d, sod:%d, utc:%s, chars:%d, text:%s".
  std::string String() const;
};

/// GLONASS code-phase biases (message 1230).
struct Gnss1230Rec {
  std::uint16_t StaId = 0;         ///< DF003, 12 bits
  std::uint8_t BiasIndicator = 0;  ///< DF421, 1 bit: 1 when the observations are aligned
  std::uint8_t Reserved = 0;       ///< DF001, 3 bits
  std::uint8_t SignalMask = 0;     ///< DF422, 4 bits: L1 C/A, L1 P, L2 C/A, L2 P (most significant first)
  std::array<double, 4> Bias_m{};  ///< DF423..DF426, 16 bits signed, 0.02 m: in mask order; 0 when absent

  /// "msgid:1230, station:%d, indicator:%d, mask:%d" and ", C1C:%.2f", ", C1P:%.2f", ", C2C:%.2f",
  /// ", C2P:%.2f" for each signal of the mask.
  std::string String() const;
};

/// "YYYY-MM-DD hh:mm:ss" of a modified Julian day and seconds of that day.
std::string MjdDateTimeText(int mjd, std::uint32_t seconds_of_day);

/// Decoders of the station messages that have no encoder. Each reads from `start`, the bit of the
/// message number itself, refuses (-1, nothing logged or set) a body of another message, and
/// returns the bit after the last field read, or -1 after a fault (logged with the station
/// decoders' guard line; the fields read before it keep their values).
///
/// 1006: the 1005 fields, then DF028 (antenna height, 16 bits, 0.0001 m); 168 bits.
int DecodeRtcm1006(GnssStation& station, std::span<const std::uint8_t> body, int start);
/// 1007 and 1008 (the serial number only for 1008; the number read decides).
int DecodeRtcm1007(Gnss1007Rec& rec, std::span<const std::uint8_t> body, int start);
int DecodeRtcm1013(Gnss1013Rec& rec, std::span<const std::uint8_t> body, int start);
/// The fixed part of 1013 only (station, date and time, entry count, leap seconds; 70 bits), which
/// is what dates a stream: the bit after it, or -1 for another message. Unguarded: a body shorter
/// than the fixed part throws support::BitRangeError. Messages is left as it was.
int ReadRtcm1013Head(Gnss1013Rec& rec, std::span<const std::uint8_t> body, std::size_t start);
int DecodeRtcm1029(Gnss1029Rec& rec, std::span<const std::uint8_t> body, int start);
int DecodeRtcm1230(Gnss1230Rec& rec, std::span<const std::uint8_t> body, int start);

}  // namespace rtcmscope::gnss
