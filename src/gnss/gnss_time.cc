#include "gnss/gnss_time.h"

#include <cmath>
#include <iterator>
#include <limits>

namespace rtcmscope::gnss {

namespace {

constexpr std::int64_t kNsPerS = 1'000'000'000;
constexpr std::int64_t kNsPerHour = 3600 * kNsPerS;
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Differences of times saturate (Time::Sub), and their hours and seconds are taken as whole
// units plus the remaining nanoseconds, so nothing here overflows even for the unset time.
double Hours(Time::Duration d) {
  const std::int64_t ns = d.count();
  // NOLINTNEXTLINE(bugprone-integer-division): whole hours first, the rest added exactly below
  return static_cast<double>(ns / kNsPerHour) + static_cast<double>(ns % kNsPerHour) / static_cast<double>(kNsPerHour);
}

double Seconds(Time::Duration d) {
  const std::int64_t ns = d.count();
  // NOLINTNEXTLINE(bugprone-integer-division): whole seconds first, the rest added exactly below
  return static_cast<double>(ns / kNsPerS) + static_cast<double>(ns % kNsPerS) / static_cast<double>(kNsPerS);
}

// x cut toward zero; NaN gives 0 and values beyond the int64 range give its bounds.
std::int64_t TruncToInt64(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (x >= kLimit) return kInt64Max;
  if (x <= -kLimit) return kInt64Min;
  return static_cast<std::int64_t>(x);
}

std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? kInt64Min : kInt64Max;
  return r;
}

std::int64_t SatSub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? kInt64Min : kInt64Max;
  return r;
}

std::int64_t SatMul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kInt64Min : kInt64Max;
  return r;
}

// t + s seconds + ns nanoseconds, saturating at the bounds of Time.
Time AddSecNs(const Time& t, std::int64_t s, std::int64_t ns = 0) {
  return Time::FromUnix(SatAdd(t.Unix(), s), SatAdd(t.Nanosecond(), ns), t.IsLocal());
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to a date of the Gregorian calendar.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t UnixOfDate(std::int64_t y, unsigned m, unsigned d) { return DaysFromCivil(y, m, d) * 86400; }

// The UTC days on which GPS - UTC grew by one second, each with the count from then on. Before the
// first, from the GPS epoch on, the two scales agree.
struct LeapStep {
  std::int64_t utc_unix_s;
  int gps_utc_s;
};
constexpr LeapStep kLeapSteps[] = {
    {UnixOfDate(1981, 7, 1), 1},  {UnixOfDate(1982, 7, 1), 2},  {UnixOfDate(1983, 7, 1), 3},
    {UnixOfDate(1985, 7, 1), 4},  {UnixOfDate(1988, 1, 1), 5},  {UnixOfDate(1990, 1, 1), 6},
    {UnixOfDate(1991, 1, 1), 7},  {UnixOfDate(1992, 7, 1), 8},  {UnixOfDate(1993, 7, 1), 9},
    {UnixOfDate(1994, 7, 1), 10}, {UnixOfDate(1996, 1, 1), 11}, {UnixOfDate(1997, 7, 1), 12},
    {UnixOfDate(1999, 1, 1), 13}, {UnixOfDate(2006, 1, 1), 14}, {UnixOfDate(2009, 1, 1), 15},
    {UnixOfDate(2012, 7, 1), 16}, {UnixOfDate(2015, 7, 1), 17}, {UnixOfDate(2017, 1, 1), 18},
};
static_assert(UnixOfDate(1980, 1, 6) == kGpsEpochUnixS && UnixOfDate(2006, 1, 1) == kBdsEpochUnixS);
static_assert(kLeapSteps[std::size(kLeapSteps) - 1].gps_utc_s == kGpsUtcOffsetS);

// The count of the last step at or before `unix_s`; `shifted` moves each step to its instant in
// GPS time (the new count later than in UTC).
int LeapAt(std::int64_t unix_s, bool shifted) {
  int leap = 0;
  for (const LeapStep& step : kLeapSteps) {
    if (unix_s < step.utc_unix_s + (shifted ? step.gps_utc_s : 0)) break;
    leap = step.gps_utc_s;
  }
  return leap;
}

}  // namespace

int GpsUtcOffsetAtUtc(const Time& utc) { return LeapAt(utc.Unix(), false); }

int GpsUtcOffsetAtGps(const Time& gps) { return LeapAt(gps.Unix(), true); }

std::int64_t LatestGpsWeek(std::int64_t week, const Time& now) {
  const std::int64_t w = Time2GpsT(now).week;
  const std::int64_t in_cycle = week - FloorDiv(week, 1024) * 1024;
  const std::int64_t cycles = FloorDiv(SatSub(w, in_cycle), 1024);
  return SatAdd(in_cycle, SatMul(cycles < 0 ? 0 : cycles, 1024));
}

Time GpsEpoch() { return Time::FromUnix(kGpsEpochUnixS); }
Time GalEpoch() { return Time::FromUnix(kGalEpochUnixS); }
Time BdsEpoch() { return Time::FromUnix(kBdsEpochUnixS); }

Time GetStartTime(int sys) {
  switch (sys) {
    case 3: return BdsEpoch();
    case 4: return GalEpoch();
    default: return GpsEpoch();
  }
}

std::uint32_t GetCycleWeek(int sys) { return sys == 3 ? kBdsCycleWeeks : kGpsCycleWeeks; }

Time UTC2GPSTime(const Time& t) { return AddSecNs(t, kGpsUtcOffsetS); }

Time GPSTime2UTC(const Time& t) { return AddSecNs(t, -kGpsUtcOffsetS); }

GpsWeekTow Time2GpsT(const Time& t) {
  const double x = Seconds(t.Sub(GpsEpoch()));
  GpsWeekTow r;
  // |x| is below 2^34 (the difference saturates), so the cut cannot overflow.
  r.week = TruncToInt64(x / static_cast<double>(kWeekS));
  r.tow_s = x - static_cast<double>(r.week * kWeekS);
  return r;
}

GpsWeekTow32 ToGPSTime(const Time& t) {
  const Time when = t.IsZero() ? Time::Now() : t;
  const Time epoch = GpsEpoch();
  const double w = Hours(when.Sub(epoch)) / 24 / 7;
  GpsWeekTow32 r;
  // The saturated difference keeps |w| near 15251 at most: it fits 32 bits.
  r.week = static_cast<std::int32_t>(TruncToInt64(std::floor(w)));
  r.tow_s = Seconds(when.Sub(AddSecNs(epoch, std::int64_t{r.week} * kWeekS)));
  return r;
}

Time GPSToUtcTime(std::uint32_t week, double tow_s) {
  const std::int64_t ms = TruncToInt64(tow_s * 1000 + 0.5);
  return AddSecNs(GpsEpoch(), std::int64_t{week} * kWeekS + ms / 1000, (ms % 1000) * 1'000'000);
}

Time Gpst2Time(std::int64_t week, double sec_s) {
  return AddSecNs(GpsEpoch(), SatAdd(SatMul(week, kWeekS), TruncToInt64(sec_s)));
}

std::int64_t AdjGpsWeek(std::int64_t week, const Time& ref) {
  const Time when = ref.IsZero() ? Time::Now() : ref;
  const std::int64_t w = Time2GpsT(when).week;
  // C++ division cuts toward zero, as the centring rule wants.
  const std::int64_t cycles = SatAdd(SatSub(w, week), 512) / 1024;
  return SatAdd(week, SatMul(cycles, 1024));
}

WeekTime AdjustWeekTime(double tow_s, std::uint32_t week, int sys, const Time& ref) {
  WeekTime r;
  if (sys == 4) {
    const std::int64_t full = AdjGpsWeek(week & 0x3FFu, ref);
    r.week = static_cast<std::uint32_t>(full);  // modulo 2^32, as the week field is kept
    r.time = Gpst2Time(full, tow_s);
    return r;
  }
  const Time epoch = GetStartTime(sys);
  const std::uint32_t period = GetCycleWeek(sys);
  const Time when = ref.IsZero() ? Time::Now().UTC() : ref;
  const double cycles = Hours(when.Sub(epoch)) / 24 / 7 / period;
  const auto n = static_cast<std::uint32_t>(TruncToInt64(cycles));  // modulo 2^32
  r.week = week + n * period;                                       // unsigned 32-bit arithmetic wraps by definition
  r.time = AddSecNs(epoch, std::int64_t{r.week} * kWeekS, TruncToInt64(tow_s * 1e9));
  return r;
}

Time TOW2Time(const Time& ref, std::uint64_t tow_ms) {
  const double c_ms = Time2GpsT(ref).tow_s * 1000;
  // Time-of-week fields are far below this bound; the clamp only keeps the sums in range.
  constexpr std::uint64_t kMaxTowMs = std::uint64_t{1} << 62;
  auto tow = static_cast<std::int64_t>(tow_ms < kMaxTowMs ? tow_ms : kMaxTowMs);
  const auto tow_d = static_cast<double>(tow);
  if (tow_d < c_ms - static_cast<double>(kHalfWeekS * 1000)) {
    tow += kWeekS * 1000;
  } else if (tow_d > c_ms + static_cast<double>(kHalfWeekS * 1000)) {
    tow -= kWeekS * 1000;
  }
  // Sunday 00:00:00 UTC on or before ref's UTC date; 1970-01-01 was a Thursday (weekday 4).
  const std::int64_t days = FloorDiv(ref.Unix(), 86400);
  const std::int64_t weekday = days + 4 - FloorDiv(days + 4, 7) * 7;
  const Time week_start = Time::FromUnix((days - weekday) * 86400);
  return AddSecNs(week_start, tow / 1000, (tow % 1000) * 1'000'000);
}

Time GloTOD2Time(const Time& ref, std::int64_t tod_ms, int leap_s) {
  const bool by_date = leap_s < 0;
  const Time glo = AddSecNs(ref, kGloUtcOffsetS - (by_date ? GpsUtcOffsetAtGps(ref) : leap_s));
  const GpsWeekTow32 wt = ToGPSTime(glo);
  double whole_days = 0;
  const double c = std::modf(wt.tow_s / 86400, &whole_days) * 86400;
  double d = static_cast<double>(tod_ms) * 0.001;
  if (c - 43200 > d) {
    d += 86400;
  } else if (d > c + 43200) {
    d -= 86400;
  }
  // A negative week only comes from references before the epoch; it wraps like the week field.
  const Time utc = AddSecNs(GPSToUtcTime(static_cast<std::uint32_t>(wt.week), wt.tow_s - c + d), -kGloUtcOffsetS);
  return AddSecNs(utc, by_date ? GpsUtcOffsetAtUtc(utc) : leap_s);
}

}  // namespace rtcmscope::gnss
