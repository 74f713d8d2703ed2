#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "gnss/rtcm_eph.h"
#include "gnss/station_messages.h"
#include "support/time_value.h"

namespace rtcmscope::stream {

/// How far into a replayed capture DateReplayFile looks for a date: at a busy station's rate
/// (MSM7 of six systems, about 2.5 kB/s) half an hour of the stream.
inline constexpr std::size_t kReplayDatingBytes = std::size_t{4} << 20;

/// The GPS time a system-parameters message (1013) gives its stream: its UTC date and time moved
/// by GPS - UTC (DF054 when set, else the leap-second table's for that date). Nothing when the
/// message carries no date (MJD 0).
std::optional<support::Time> DateOfSystemParameters(const gnss::Gnss1013Rec& rec);

/// The GPS time of an ephemeris that counts whole weeks, Galileo (DF289, 12 bits) and BeiDou
/// (DF489, 13 bits), from its week as received and its clock reference time; nothing for the
/// other systems. Read before DecodeEphTime completes the week.
std::optional<support::Time> DateOfWholeWeekEphemeris(const gnss::RtcmEph& eph);

/// The GPS time of a GPS ephemeris (1019) whose 10-bit week (DF076) is taken as the latest such
/// week that has begun at `now_gps`: a recorded stream is not from the future. Nothing for the
/// other systems.
std::optional<support::Time> DateOfGpsEphemeris(const gnss::RtcmEph& eph, const support::Time& now_gps);

/// The date a replayed capture gives itself before it is fed.
struct ReplayDate {
  support::Time reference;  ///< GPS time to date the replay from: its first observation epoch, else the date itself
  int dated_by = 0;         ///< the message that gave the date: 1013, a Galileo/BeiDou ephemeris, 1019; 0: the clock
};

/// Frames `head` (the start of a capture) as the channel would and looks for the message that
/// dates it: the first 1013 or Galileo/BeiDou ephemeris, else the first GPS 1019, whose 10-bit week
/// is resolved against `now` (the clock, UTC). The first observation epoch of `head` is then dated
/// against it, so that the replay's messages, the first included, carry the capture's date. A head
/// without a dating message is dated by the clock as a live stream is, from its first epoch that
/// has a time of week (dated_by 0), so that GLONASS epochs before it take their day from it;
/// nothing when it has none either. Logs nothing and writes no dump: the channel reports the
/// stream's faults when the replay is fed.
std::optional<ReplayDate> DateReplay(std::span<const std::uint8_t> head, const support::Time& now);

/// DateReplay of the first `max_bytes` of the file at `path`; nothing when it cannot be read.
std::optional<ReplayDate> DateReplayFile(const std::string& path, const support::Time& now,
                                         std::size_t max_bytes = kReplayDatingBytes);

}  // namespace rtcmscope::stream
