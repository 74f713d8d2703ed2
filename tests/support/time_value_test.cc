/*
 * Checks how Time converts between civil fields and instants and how its arithmetic behaves at the
 * edges. Expected instants are written through FromCivilUtc, the fixed reference for the
 * zone-dependent FromCivilLocal and Civil. Tests that read local fields hold a ScopedTz for as
 * long as they convert, because the answer depends on the zone in force. The remaining tests pin
 * saturation at the range limits and the carry between seconds and nanoseconds.
 */
#include "support/time_value.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace rtcmscope::support {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

using rtcmscope::testing::ScopedTz;

TEST(TimeValueTest, FromCivilLocalUsesTheZoneOffsetOfThatDate) {
  struct Case {
    const char* zone;
    int year, month, day, hour, minute;
    Time want_utc;
    int want_hour;  // the wall hour the result shows in that zone
  };
  // An offset east of UTC is subtracted: 07:08 in Shanghai (UTC+8) is 23:08 UTC on the day before.
  const Case cases[] = {
      {"UTC", 2024, 3, 5, 7, 8, Time::FromCivilUtc(2024, 3, 5, 7, 8, 0), 7},
      {"Asia/Shanghai", 2024, 3, 5, 7, 8, Time::FromCivilUtc(2024, 3, 4, 23, 8, 0), 7},
      // Winter and summer offsets of the same zone.
      {"America/New_York", 2024, 1, 15, 12, 0, Time::FromCivilUtc(2024, 1, 15, 17, 0, 0), 12},
      {"America/New_York", 2024, 7, 15, 12, 0, Time::FromCivilUtc(2024, 7, 15, 16, 0, 0), 12},
      // 02:30 does not exist on 2024-03-10 (02:00 EST jumps to 03:00 EDT): it lands past the gap.
      {"America/New_York", 2024, 3, 10, 2, 30, Time::FromCivilUtc(2024, 3, 10, 7, 30, 0), 3},
      // 01:30 happens twice on 2024-11-03: the first one (EDT) is taken.
      {"America/New_York", 2024, 11, 3, 1, 30, Time::FromCivilUtc(2024, 11, 3, 5, 30, 0), 1},
      // Field overflow normalises like mktime: month 13 is January of the next year.
      {"Asia/Shanghai", 2023, 13, 1, 8, 0, Time::FromCivilUtc(2024, 1, 1, 0, 0, 0), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.month) + "/" + std::to_string(c.day));
    // Must precede the conversion and outlive Civil() below, which reads the hour back in the same
    // zone.
    const ScopedTz tz(c.zone);
    const Time t = Time::FromCivilLocal(c.year, c.month, c.day, c.hour, c.minute, 0);
    EXPECT_TRUE(t.IsLocal());
    EXPECT_EQ(t.Unix(), c.want_utc.Unix());
    EXPECT_EQ(t.Civil().hour, c.want_hour);
    EXPECT_EQ(Time::FromCivil(true, c.year, c.month, c.day, c.hour, c.minute, 0), t);
  }
}

TEST(TimeValueTest, CivilShowsLocalFieldsOnlyForLocalTimes) {
  const ScopedTz tz("Asia/Shanghai");
  const Time utc = Time::FromCivilUtc(2024, 12, 31, 20, 0, 0, 250'000'000);
  const CivilTime u = utc.Civil();
  EXPECT_EQ(u.day, 31);
  EXPECT_EQ(u.hour, 20);
  EXPECT_EQ(u.utc_offset_s, 0);

  // 20:00 UTC plus eight hours is 04:00 the next day, so day, month and year all roll over
  // together.
  const CivilTime l = utc.Local().Civil();
  EXPECT_EQ(l.year, 2025);
  EXPECT_EQ(l.month, 1);
  EXPECT_EQ(l.day, 1);
  EXPECT_EQ(l.hour, 4);
  EXPECT_EQ(l.nanosecond, 250'000'000);
  EXPECT_EQ(l.utc_offset_s, 8 * 3600);
  EXPECT_STREQ(l.zone, "CST");
  EXPECT_EQ(l.weekday, 3);  // 2025-01-01 was a Wednesday
}

TEST(TimeValueTest, ArithmeticSaturatesInsteadOfOverflowing) {
  const Time zero;
  const Time now = Time::FromCivilUtc(2024, 3, 5, 7, 8, 9);

  // The zero time lies further back than a Duration reaches.
  EXPECT_EQ(now.Sub(zero).count(), kInt64Max);
  EXPECT_EQ(zero.Sub(now).count(), kInt64Min);
  EXPECT_EQ(zero.UnixNano(), kInt64Min);

  // Extreme constructions and sums stay inside the held range and keep their order.
  const Time far = Time::FromUnix(kInt64Max, kInt64Max);
  const Time early = Time::FromUnix(kInt64Min, kInt64Min);
  EXPECT_EQ(far.Unix(), Time::kMaxUnixSeconds);
  EXPECT_EQ(early.Unix(), -Time::kMaxUnixSeconds);
  EXPECT_EQ(far.Add(nanoseconds(kInt64Max)), far);
  EXPECT_EQ(early.Add(nanoseconds(kInt64Min)), early);
  EXPECT_EQ(far.Sub(early).count(), kInt64Max);
  EXPECT_EQ(early.Sub(far).count(), kInt64Min);
  // No 64-bit count holds 1e300, and converting such a double to an integer is undefined in C++,
  // so the limit has to be chosen before any conversion.
  EXPECT_EQ(now.AddSeconds(1e300), far);
  EXPECT_EQ(now.AddSeconds(-1e300), early);
  // NaN and infinity leave the time unchanged; infinity does not saturate as the finite 1e300
  // does.
  EXPECT_EQ(now.AddSeconds(std::numeric_limits<double>::quiet_NaN()), now);
  EXPECT_EQ(now.AddSeconds(std::numeric_limits<double>::infinity()), now);
  // Both bounds keep the year at the upper limit within a 32-bit int, whose maximum is
  // 2,147,483,647.
  EXPECT_LT(far.Civil().year, 2'000'000'000);
  EXPECT_GT(far.Civil().year, 1'000'000'000);
}

TEST(TimeValueTest, AddAndSubRoundTripAcrossSecondBoundaries) {
  const Time t = Time::FromUnix(100, 900'000'000);
  const Time later = t.Add(nanoseconds(200'000'000));
  // 100.9 s + 0.2 s = 101.1 s: the nanoseconds carry into the seconds.
  EXPECT_EQ(later.Unix(), 101);
  EXPECT_EQ(later.Nanosecond(), 100'000'000);
  // 100.9 s - 1.95 s = 98.95 s: the fraction borrows a second, so Nanosecond() stays non-negative.
  const Time earlier = t.Add(nanoseconds(-1'000'000'000 - 950'000'000));
  EXPECT_EQ(earlier.Unix(), 98);
  EXPECT_EQ(earlier.Nanosecond(), 950'000'000);
  EXPECT_EQ(later.Sub(earlier), nanoseconds(2'150'000'000));
  // 0.25 is exact in binary, so the result can be compared for equality.
  EXPECT_EQ(t.AddSeconds(-0.25), Time::FromUnix(100, 650'000'000));
  EXPECT_EQ(t.Add(hours(24)).Sub(t), hours(24));
  EXPECT_EQ(t.Add(seconds(1)).IsLocal(), t.IsLocal());
}

}  // namespace
}  // namespace rtcmscope::support
