#pragma once

#include <chrono>
#include <cstdint>

namespace rtcmscope::support {

/// Calendar fields of a time in its own zone.
struct CivilTime {
  int year = 1;
  int month = 1;  ///< 1..12
  int day = 1;    ///< 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 1;       ///< 0 = Sunday
  int utc_offset_s = 0;  ///< offset of the zone east of UTC
  const char* zone = "UTC";
};

/// A point in time with nanosecond resolution, or unset.
/// The unset value is 0001-01-01 00:00:00 UTC, as the stream's time reference starts. Differences
/// saturate instead of overflowing: year 1 does not fit a 64-bit nanosecond count from 1970.
/// Seconds since 1970 are held within +-kMaxUnixSeconds; every construction and every sum
/// saturates there, so no arithmetic on a Time can overflow.
/// A flag says whether calendar fields are shown in UTC or in the process's local zone.
class Time {
 public:
  using Duration = std::chrono::nanoseconds;

  /// Seconds from 1970-01-01 to 0001-01-01 (proleptic Gregorian).
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;
  /// Bound of the seconds since 1970: about a billion years either way, so the year fits an int.
  static constexpr std::int64_t kMaxUnixSeconds = (std::int64_t{1} << 55) - 1;

  constexpr Time() = default;
  static Time Now();
  /// The instant `seconds` + `nanoseconds` after 1970-01-01 UTC (either may be negative or large).
  static Time FromUnix(std::int64_t seconds, std::int64_t nanoseconds = 0, bool local = false);
  /// A UTC time from calendar fields (fields out of range are normalised, like mktime).
  static Time FromCivilUtc(int year, int month, int day, int hour, int minute, int second, std::int64_t nanosecond = 0);
  /// A local-zone time from calendar fields of the process's zone, normalised like FromCivilUtc.
  /// A wall time skipped by a clock change maps past the gap (02:30 becomes 03:30 when 02:00 jumps
  /// to 03:00); a wall time that occurs twice maps to its first occurrence.
  static Time FromCivilLocal(int year, int month, int day, int hour, int minute, int second,
                             std::int64_t nanosecond = 0);
  /// FromCivilLocal when `local`, else FromCivilUtc.
  static Time FromCivil(bool local, int year, int month, int day, int hour, int minute, int second,
                        std::int64_t nanosecond = 0);

  constexpr bool IsZero() const { return sec_ == kZeroUnixSeconds && nsec_ == 0; }
  constexpr std::int64_t Unix() const { return sec_; }
  constexpr std::int32_t Nanosecond() const { return nsec_; }
  /// Nanoseconds since 1970, saturated to the int64 range.
  std::int64_t UnixNano() const;
  constexpr bool IsLocal() const { return local_; }

  Time UTC() const { return WithLocal(false); }
  Time Local() const { return WithLocal(true); }

  Time Add(Duration d) const;
  Time AddSeconds(double s) const;
  /// this - other, saturated to the range of Duration.
  Duration Sub(const Time& other) const;

  /// Calendar fields in this time's zone (UTC, or the process's local zone).
  CivilTime Civil() const;

  friend constexpr bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend constexpr bool operator<(const Time& a, const Time& b) {
    return a.sec_ < b.sec_ || (a.sec_ == b.sec_ && a.nsec_ < b.nsec_);
  }
  friend constexpr bool operator>(const Time& a, const Time& b) { return b < a; }
  friend constexpr bool operator<=(const Time& a, const Time& b) { return !(b < a); }
  friend constexpr bool operator>=(const Time& a, const Time& b) { return !(a < b); }

 private:
  Time WithLocal(bool local) const {
    Time t = *this;
    t.local_ = local;
    return t;
  }

  std::int64_t sec_ = kZeroUnixSeconds;
  std::int32_t nsec_ = 0;  ///< 0..999'999'999
  bool local_ = false;
};

/// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);

}  // namespace rtcmscope::support
