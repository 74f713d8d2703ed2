#include "support/time_value.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace rtcmscope::support {

namespace {
constexpr std::int64_t kNsPerSec = 1'000'000'000;

void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += (m <= 2);
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Splits a nanosecond count into whole seconds (rounded down) and 0..999'999'999 nanoseconds,
// for every int64 including the most negative one.
void SplitNanoseconds(std::int64_t ns, std::int64_t& whole_s, std::int64_t& rem_ns) {
  whole_s = ns / kNsPerSec;
  rem_ns = ns % kNsPerSec;
  if (rem_ns < 0) {
    rem_ns += kNsPerSec;
    --whole_s;
  }
}

// Offset east of UTC of the process's zone at `unix_s`; 0 when the C library cannot tell.
std::int64_t UtcOffsetAt(std::int64_t unix_s) {
  const auto tt = static_cast<time_t>(unix_s);
  tm local{};
  if (localtime_r(&tt, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}
}  // namespace

std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec, true);
}

Time Time::FromUnix(std::int64_t seconds, std::int64_t nanoseconds, bool local) {
  Time t;
  std::int64_t carry = 0;
  SplitNanoseconds(nanoseconds, carry, nanoseconds);
  std::int64_t sum = 0;
  if (__builtin_add_overflow(seconds, carry, &sum)) {
    sum = seconds < 0 ? -kMaxUnixSeconds - 1 : kMaxUnixSeconds + 1;  // clamped just below
  }
  if (sum > kMaxUnixSeconds) {
    t.sec_ = kMaxUnixSeconds;
    t.nsec_ = static_cast<std::int32_t>(kNsPerSec - 1);
  } else if (sum < -kMaxUnixSeconds) {
    t.sec_ = -kMaxUnixSeconds;
    t.nsec_ = 0;
  } else {
    t.sec_ = sum;
    t.nsec_ = static_cast<std::int32_t>(nanoseconds);
  }
  t.local_ = local;
  return t;
}

Time Time::FromCivilUtc(int year, int month, int day, int hour, int minute, int second, std::int64_t nanosecond) {
  // Normalise the month first so DaysFromCivil sees 1..12; days, hours and seconds may overflow
  // freely (in 64 bits, from int fields, they cannot overflow the sum).
  std::int64_t y = year;
  std::int64_t m0 = std::int64_t{month} - 1;
  y += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + (std::int64_t{day} - 1);
  const std::int64_t secs = days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  return FromUnix(secs, nanosecond, false);
}

Time Time::FromCivilLocal(int year, int month, int day, int hour, int minute, int second, std::int64_t nanosecond) {
  // Read the fields as if they were UTC, then find the zone offset o for which the instant
  // wall - o really has offset o. Zone changes are months apart, so the offsets one day either
  // side of the wall time are the two candidates. Both fit in a repeated hour: the earlier
  // instant (larger offset) wins. Neither fits in a skipped hour: subtracting the offset from
  // before the change (the smaller one) lands past the gap, as a clock set forward shows it.
  const Time wall = FromCivilUtc(year, month, day, hour, minute, second, nanosecond);
  const std::int64_t candidates[] = {UtcOffsetAt(wall.sec_ - 86400), UtcOffsetAt(wall.sec_ + 86400)};
  std::optional<std::int64_t> fitting;
  for (const std::int64_t o : candidates) {
    if (UtcOffsetAt(wall.sec_ - o) == o && (!fitting || o > *fitting)) fitting = o;
  }
  const std::int64_t offset = fitting ? *fitting : std::min(candidates[0], candidates[1]);
  return FromUnix(wall.sec_ - offset, wall.nsec_, true);
}

Time Time::FromCivil(bool local, int year, int month, int day, int hour, int minute, int second,
                     std::int64_t nanosecond) {
  return local ? FromCivilLocal(year, month, day, hour, minute, second, nanosecond)
               : FromCivilUtc(year, month, day, hour, minute, second, nanosecond);
}

std::int64_t Time::UnixNano() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (sec_ > kMax / kNsPerSec - 1) return kMax;
  if (sec_ < kMin / kNsPerSec + 1) return kMin;
  return sec_ * kNsPerSec + nsec_;
}

Time Time::Add(Duration d) const {
  // sec_ is bounded by 2^55 and a Duration spans at most 2^34 s, so the sum cannot overflow;
  // FromUnix saturates it back into range.
  std::int64_t whole_s = 0;
  std::int64_t rem_ns = 0;
  SplitNanoseconds(d.count(), whole_s, rem_ns);
  return FromUnix(sec_ + whole_s, nsec_ + rem_ns, local_);
}

Time Time::AddSeconds(double s) const {
  if (!std::isfinite(s)) return *this;
  // Anything beyond twice the representable span saturates anyway; clamping first keeps the
  // conversion to an integer defined.
  constexpr double kLimit = 2.0 * static_cast<double>(kMaxUnixSeconds);
  s = std::clamp(s, -kLimit, kLimit);
  const double whole = std::floor(s);
  const auto ns = static_cast<std::int64_t>(std::llround((s - whole) * 1e9));
  return FromUnix(sec_ + static_cast<std::int64_t>(whole), nsec_ + ns, local_);
}

Time::Duration Time::Sub(const Time& other) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Both seconds lie within +-kMaxUnixSeconds (2^55), so their difference cannot overflow.
  const std::int64_t ds = sec_ - other.sec_;
  const std::int64_t dn = std::int64_t{nsec_} - other.nsec_;
  if (ds > kMax / kNsPerSec - 1) return Duration(kMax);
  if (ds < kMin / kNsPerSec + 1) return Duration(kMin);
  return Duration(ds * kNsPerSec + dn);
}

namespace {

struct LocalOffset {
  int offset_s = 0;
  const char* zone = "";
};

// The local zone's offset at a UTC second. localtime_r takes a process-wide lock and re-reads the
// zone each call, which the log path (a date per record) cannot afford; zone offsets only change
// on whole minutes, so each thread keeps the answer for the current minute and the current TZ.
LocalOffset LocalOffsetAt(std::int64_t sec) {
  struct Cache {
    std::int64_t minute = std::numeric_limits<std::int64_t>::min();
    std::string tz;
    bool tz_set = false;
    LocalOffset value;
  };
  thread_local Cache cache;
  const std::int64_t minute = FloorDiv(sec, 60);
  const char* tz = std::getenv("TZ");
  const bool tz_set = tz != nullptr;
  if (cache.minute == minute && cache.tz_set == tz_set && (!tz_set || cache.tz == tz)) return cache.value;
  LocalOffset off;
  const auto tt = static_cast<time_t>(sec);
  tm local{};
  if (localtime_r(&tt, &local) != nullptr) {
    off.offset_s = static_cast<int>(local.tm_gmtoff);
    off.zone = local.tm_zone != nullptr ? local.tm_zone : "";
  }
  cache.minute = minute;
  cache.tz_set = tz_set;
  cache.tz = tz_set ? tz : "";
  cache.value = off;
  return off;
}

}  // namespace

CivilTime Time::Civil() const {
  CivilTime c;
  std::int64_t secs = sec_;
  if (local_) {
    const LocalOffset off = LocalOffsetAt(sec_);
    c.utc_offset_s = off.offset_s;
    c.zone = off.zone;
    secs += c.utc_offset_s;
  }
  const std::int64_t days = FloorDiv(secs, 86400);
  const std::int64_t rem = secs - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  CivilFromDays(days, y, m, d);
  c.year = static_cast<int>(y);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem % 3600) / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(FloorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  return c;
}

}  // namespace rtcmscope::support
