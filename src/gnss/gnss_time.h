#pragma once

#include <cstdint>

#include "support/time_value.h"

namespace rtcmscope::gnss {

using support::Time;

/// Unix seconds of the GPS epoch, 1980-01-06 00:00:00 UTC.
inline constexpr std::int64_t kGpsEpochUnixS = 315964800;
/// Unix seconds of the Galileo epoch, 1999-08-22 00:00:00 UTC.
inline constexpr std::int64_t kGalEpochUnixS = 935280000;
/// Unix seconds of the BeiDou epoch, 2006-01-01 00:00:00 UTC.
inline constexpr std::int64_t kBdsEpochUnixS = 1136073600;

/// Modified Julian day of 1970-01-01.
inline constexpr std::int64_t kMjdOfUnixEpoch = 40587;

inline constexpr std::int64_t kWeekS = 604800;
inline constexpr std::int64_t kHalfWeekS = 302400;
/// GPS time - UTC since 2017-01-01: the offset of the clock and of live streams. A time of
/// another date takes its own from GpsUtcOffsetAtUtc / GpsUtcOffsetAtGps.
inline constexpr std::int64_t kGpsUtcOffsetS = 18;
/// In place of a leap-second count: take GPS - UTC from the table by date.
inline constexpr int kLeapSecondsByDate = -1;
/// GLONASS time - UTC.
inline constexpr std::int64_t kGloUtcOffsetS = 3 * 3600;
/// GPS time - BeiDou time.
inline constexpr std::int64_t kGpsBdsOffsetS = 14;
inline constexpr std::int64_t kGpsBdsOffsetMs = 14000;
/// Week roll-over period of BeiDou; every other system rolls over after 1024 weeks.
inline constexpr std::uint32_t kBdsCycleWeeks = 8192;
inline constexpr std::uint32_t kGpsCycleWeeks = 1024;

/// The GPS epoch, 1980-01-06 00:00:00 UTC.
Time GpsEpoch();
/// The Galileo epoch, 1999-08-22 00:00:00 UTC.
Time GalEpoch();
/// The BeiDou epoch, 2006-01-01 00:00:00 UTC.
Time BdsEpoch();

/// Epoch of a satellite system's week count: BeiDou (3), Galileo (4), GPS for every other number.
Time GetStartTime(int sys);
/// Weeks after which a system's week number rolls over: 8192 for BeiDou (3), 1024 otherwise.
std::uint32_t GetCycleWeek(int sys);

/// GPS - UTC in seconds at the UTC time `utc`: 0 from the GPS epoch, one more at each leap second
/// (1981-07-01 1 s ... 2009-01-01 15, 2012-07-01 16, 2015-07-01 17, 2017-01-01 18).
int GpsUtcOffsetAtUtc(const Time& utc);
/// GPS - UTC in seconds at the GPS time `gps` (a UTC-zone value holding GPS time): a leap second
/// takes effect at its own instant in GPS time.
int GpsUtcOffsetAtGps(const Time& gps);

/// Of the weeks congruent to `week` modulo 1024, the latest that does not begin after `now` (a
/// GPS time): a recorded stream's 10-bit week, read as the most recent week it can be.
std::int64_t LatestGpsWeek(std::int64_t week, const Time& now);

/// t + 18 s.
Time UTC2GPSTime(const Time& t);
/// t - 18 s.
Time GPSTime2UTC(const Time& t);

/// A week number with the seconds into that week.
struct GpsWeekTow {
  std::int64_t week = 0;
  double tow_s = 0;
};

/// A week number (32-bit) with the seconds into that week.
struct GpsWeekTow32 {
  std::int32_t week = 0;
  double tow_s = 0;
};

/// Week and time of week of t counted from the GPS epoch; the week is cut toward zero, so a
/// time before the epoch gives a negative time of week.
GpsWeekTow Time2GpsT(const Time& t);

/// Week (rounded down) and time of week of t counted from the GPS epoch; the unset time means now.
/// Agrees with Time2GpsT for times after the epoch.
GpsWeekTow32 ToGPSTime(const Time& t);

/// GPS epoch + week weeks + tow_s rounded to the millisecond. No leap seconds are applied.
Time GPSToUtcTime(std::uint32_t week, double tow_s);

/// GPS epoch + week weeks + whole seconds of sec_s; the fraction of a second is dropped.
Time Gpst2Time(std::int64_t week, double sec_s);

/// Of the weeks congruent to `week` modulo 1024, the one nearest to the GPS week of `ref`
/// (the unset reference means now).
std::int64_t AdjGpsWeek(std::int64_t week, const Time& ref);

/// A full week number with the time it dates.
struct WeekTime {
  std::uint32_t week = 0;
  Time time;
};

/// Completes a truncated week of system `sys`. Galileo (4): the 10-bit week moved to the GPS week
/// nearest the reference, time = GPS epoch + week + whole seconds of tow. Other systems: the
/// roll-over periods elapsed at `ref` since the system's epoch are added (the week must already
/// be the week within the period), time = epoch + week + tow to the nanosecond. The unset
/// reference means now.
WeekTime AdjustWeekTime(double tow_s, std::uint32_t week, int sys, const Time& ref);

/// The instant with time of week `tow_ms` that lies within half a week of `ref` (both GPS time);
/// the week starts on ref's Sunday in UTC, whatever zone ref is shown in.
Time TOW2Time(const Time& ref, std::uint64_t tow_ms);

/// The GPS time of GLONASS time of day `tod_ms` (UTC(SU) + 3 h) on the GLONASS day that puts it
/// within half a day of `ref` (a GPS time). GPS - UTC is `leap_s` when given (1013's DF054), else
/// the table's at the epoch's date.
Time GloTOD2Time(const Time& ref, std::int64_t tod_ms, int leap_s = kLeapSecondsByDate);

}  // namespace rtcmscope::gnss
