#include "support/time_value.h"

#include <time.h>

#include <cmath>
#include <limits>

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
  seconds += FloorDiv(nanoseconds, kNsPerSec);
  nanoseconds -= FloorDiv(nanoseconds, kNsPerSec) * kNsPerSec;
  t.sec_ = seconds;
  t.nsec_ = static_cast<std::int32_t>(nanoseconds);
  t.local_ = local;
  return t;
}

Time Time::FromCivilUtc(int year, int month, int day, int hour, int minute, int second,
                        std::int64_t nanosecond) {
  // Normalise the month first so DaysFromCivil sees 1..12; days, hours and seconds may overflow freely.
  std::int64_t y = year;
  std::int64_t m0 = month - 1;
  y += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  const std::int64_t secs = days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  return FromUnix(secs, nanosecond, false);
}

std::int64_t Time::UnixNano() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (sec_ > kMax / kNsPerSec - 1) return kMax;
  if (sec_ < kMin / kNsPerSec + 1) return kMin;
  return sec_ * kNsPerSec + nsec_;
}

Time Time::Add(Duration d) const {
  const std::int64_t ns = d.count();
  Time t = FromUnix(sec_ + FloorDiv(ns, kNsPerSec), nsec_ + (ns - FloorDiv(ns, kNsPerSec) * kNsPerSec), local_);
  return t;
}

Time Time::AddSeconds(double s) const {
  if (!std::isfinite(s)) return *this;
  const double whole = std::floor(s);
  const auto ns = static_cast<std::int64_t>(std::llround((s - whole) * 1e9));
  return FromUnix(sec_ + static_cast<std::int64_t>(whole), nsec_ + ns, local_);
}

Time::Duration Time::Sub(const Time& other) const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Seconds differ by at most ~2^36 for any calendar time, so this cannot overflow.
  const std::int64_t ds = sec_ - other.sec_;
  const std::int64_t dn = std::int64_t{nsec_} - other.nsec_;
  if (ds > kMax / kNsPerSec - 1) return Duration(kMax);
  if (ds < kMin / kNsPerSec + 1) return Duration(kMin);
  return Duration(ds * kNsPerSec + dn);
}

CivilTime Time::Civil() const {
  CivilTime c;
  std::int64_t secs = sec_;
  if (local_) {
    const auto tt = static_cast<time_t>(sec_);
    tm local{};
    if (localtime_r(&tt, &local) != nullptr) {
      c.utc_offset_s = static_cast<int>(local.tm_gmtoff);
      c.zone = local.tm_zone != nullptr ? local.tm_zone : "";
      secs += c.utc_offset_s;
    }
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
