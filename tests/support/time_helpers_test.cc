/*
 * Checks the duration parsers and formatter, the file-name time patterns, the date texts and the
 * arithmetic on time grids. Most tests walk a table of fixed instants, built in UTC so that the
 * expected values don't depend on the machine's zone. Where local time matters, a ScopedTz sets
 * the zone and must be alive while the helper runs. Equality of two times compares the instant,
 * not whether they are marked local, so tests that care about the mark check IsLocal separately.
 */
#include "support/time_helpers.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace rtcmscope::support {
namespace {

using Duration = Time::Duration;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

using rtcmscope::testing::ScopedTz;

// Builds a UTC time with nanoseconds defaulting to 0. Cases that need local time call Local() on
// the result, which keeps the instant and changes the zone its fields are read in.
Time Utc(int y, int mo, int d, int h, int mi, int s, std::int64_t ns = 0) {
  return Time::FromCivilUtc(y, mo, d, h, mi, s, ns);
}

// The general syntax is tried first and the clock layouts after it, so "08" fails for want of a
// unit and is then read as 8 hours. Text that fits neither gives zero, the same as a real "0s"; a
// caller who must tell them apart needs ParseDurationStrict.
TEST(ParseDurationTest, ReadsTheGeneralSyntaxThenClockLayouts) {
  struct Case {
    const char* in;
    Duration want;
  };
  const Case cases[] = {
      // General syntax.
      {"2h45m", hours(2) + minutes(45)},
      {"1h30m", hours(1) + minutes(30)},
      {"1.5h", minutes(90)},
      {"90s", seconds(90)},
      {"0s", Duration(0)},
      {"0", Duration(0)},
      {"-1h30m", -(hours(1) + minutes(30))},
      {"+5m", minutes(5)},
      {".5s", milliseconds(500)},
      {"1.1us", nanoseconds(1'100)},
      {"1.s", seconds(1)},
      {"1h1h", hours(2)},
      {"300ms", milliseconds(300)},
      {"7us", microseconds(7)},
      {"7\xC2\xB5s", microseconds(7)},  // micro sign
      {"7\xCE\xBCs", microseconds(7)},  // Greek mu
      {"15ns", nanoseconds(15)},
      // Clock layouts, chosen by length.
      {"08", hours(8)},
      {"23", hours(23)},
      {"0830", hours(8) + minutes(30)},
      {"08:30", hours(8) + minutes(30)},
      {"08:30:15", hours(8) + minutes(30) + seconds(15)},
      {"00:00", Duration(0)},
      {"23:59:59", hours(23) + minutes(59) + seconds(59)},
      // Neither: zero.
      {"8", Duration(0)},
      {"8:00", Duration(0)},  // four characters but not hhmm
      {"25:00", Duration(0)},
      {"24", Duration(0)},
      {"08:60", Duration(0)},
      {"08:30:60", Duration(0)},
      {"08-30", Duration(0)},
      {"08:3x", Duration(0)},
      {"8:30:15", Duration(0)},
      {"08:30:15.5", Duration(0)},
      {"", Duration(0)},
      {"-", Duration(0)},
      {".", Duration(0)},
      {"abc", Duration(0)},
      {"1x", Duration(0)},
      {"1h 30m", Duration(0)},
      {" 08:30", Duration(0)},  // no trimming
      {"99999999999999999999h", Duration(0)},
      {"3000000h", Duration(0)},  // beyond the range of a duration
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseDuration(c.in), c.want);
  }
}

// The strict form takes only the general syntax, so clock texts that ParseDuration accepts are
// errors here. Each message must quote the whole input, which lets a log line show what was
// rejected.
TEST(ParseDurationTest, StrictFormRejectsClockLayoutsAndReportsTheText) {
  for (const char* bad : {"08:30", "0830", "08", "", "+", "1", "1x", "h", "1.5", "1h-5m", "..s"}) {
    SCOPED_TRACE(bad);
    const Result<Duration> r = ParseDurationStrict(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(std::string("\"") + bad + "\""), std::string::npos) << r.error();
  }
  EXPECT_NE(ParseDurationStrict("1x").error().find("unknown unit \"x\""), std::string::npos);
  EXPECT_NE(ParseDurationStrict("12").error().find("missing unit"), std::string::npos);
}

TEST(ParseDurationTest, StrictFormCoversTheWholeRangeAndNoMore) {
  struct Case {
    const char* in;
    // nullopt means that the text must be rejected.
    std::optional<std::int64_t> want_ns;
  };
  // The limits come in pairs one nanosecond apart. The negative side reaches one further: the
  // magnitude 9223372036854775808 fits only with a minus sign, so the parser can't check the range
  // before it takes the sign into account. The same limits are repeated in hours, minutes and
  // seconds, where the overflow appears only when the parts are summed.
  const Case cases[] = {
      {"9223372036854775807ns", kInt64Max},
      {"9223372036854775808ns", std::nullopt},
      {"-9223372036854775808ns", kInt64Min},
      {"-9223372036854775809ns", std::nullopt},
      {"2562047h47m16.854775807s", kInt64Max},
      {"2562047h47m16.854775808s", std::nullopt},
      {"-2562047h47m16.854775808s", kInt64Min},
      {"2562048h", std::nullopt},
      {"18446744073709551616ns", std::nullopt},
      {"9223372036854775807ns1ns", std::nullopt},
      // Digits beyond what fits only lose sub-nanosecond precision.
      {"0.1234567890123456789012345678s", 123'456'789},
      {"1.000000000000000000000000001h", 3'600'000'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const Result<Duration> r = ParseDurationStrict(c.in);
    ASSERT_EQ(r.ok(), c.want_ns.has_value()) << r.error();
    // The value is read only for cases that must parse; the assertion above has already ended the
    // test on a mismatch.
    if (c.want_ns) {
      EXPECT_EQ(r->count(), *c.want_ns);
    }
  }
}

// Below one second a single unit with a fraction is used; from one second on the text is built
// from hours, minutes and seconds, and zero parts after the leading one stay, as in "2m0s".
// Nothing is rounded, so 999'999'999 ns remains "999.999999ms" and doesn't become "1s". The
// smallest value has no positive counterpart in 64 bits, so plain negation can't produce its
// digits.
TEST(DurationStringTest, WritesTheDurationTextForm) {
  struct Case {
    Duration in;
    const char* want;
  };
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1'100), "1.1\xC2\xB5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(100), "100ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {minutes(2), "2m0s"},
      {hours(8) + minutes(30), "8h30m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + milliseconds(500), "1h0m0.5s"},
      {hours(100) + nanoseconds(1), "100h0m0.000000001s"},
      {nanoseconds(-2), "-2ns"},
      {-minutes(90), "-1h30m0s"},
      {nanoseconds(kInt64Max), "2562047h47m16.854775807s"},
      {nanoseconds(kInt64Min), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(DurationString(c.in), c.want);
  }
}

// Ties the formatter to the strict parser: what DurationString writes must parse back to the exact
// count, with no nanosecond lost. The fixed seed makes a failure repeatable.
TEST(DurationStringTest, TextReadsBackToTheSameDuration) {
  std::mt19937_64 rng(20240305);
  for (int i = 0; i < 2000; ++i) {
    // Magnitudes spread over every unit: shift a random value right by a random amount.
    const auto raw = static_cast<std::int64_t>(rng());
    // The remainder keeps the shift within 0 to 63, as a shift by 64 would be undefined. The right
    // shift keeps the sign, so negative durations are covered too; a shift by 63 leaves 0 or -1.
    const Duration d(raw >> (rng() % 64));
    SCOPED_TRACE(d.count());
    const Result<Duration> back = ParseDurationStrict(DurationString(d));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, d);
  }
}

// At 07:08:09 on 5 March 2024 the day of year is 31 + 29 + 5 = 65, padded to "065", and the hour
// letter counts from 'a' for hour 0, so hour 7 is "h". Both hc and HC give the lower-case letter.
TEST(ParseTimeFmtTest, ReplacesEveryTokenInBothForms) {
  const Time t = Utc(2024, 3, 5, 7, 8, 9);
  EXPECT_EQ(ParseTimeFmt("D:\\data\\$yyyy$$mm$$dd$\\base$doy$$hc$.rtcm", t), "D:\\data\\20240305\\base065h.rtcm");
  struct Case {
    const char* token;
    const char* want;
  };
  const Case cases[] = {
      {"yyyy", "2024"}, {"yy", "24"},   {"mm", "03"}, {"dd", "05"}, {"hh", "07"}, {"mi", "08"},
      {"ss", "09"},     {"doy", "065"}, {"hc", "h"},  {"HC", "h"},  {"qu", "00"}, {"timeid", "070809"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    const std::string dollar = std::string("$") + c.token + "$";
    const std::string hash = std::string("#") + c.token + "#";
    // Every occurrence, mixed forms, surrounding text untouched.
    EXPECT_EQ(ParseTimeFmt("a" + dollar + "-" + hash + "/" + dollar, t),
              std::string("a") + c.want + "-" + c.want + "/" + c.want);
  }
  // Token names are case-sensitive, and a token needs its closing mark; whatever isn't recognised
  // is copied through unchanged.
  EXPECT_EQ(ParseTimeFmt("$YYYY$ #mm $xx$ plain", t), "$YYYY$ #mm $xx$ plain");
}

TEST(ParseTimeFmtTest, ComputesFieldsAtTheirEdges) {
  struct Case {
    Time t;
    const char* pattern;
    const char* want;
  };
  // Hour letters run from "a" at 0 to "x" at 23. The quarter is the minute rounded down to a
  // multiple of 15, so 44 gives "30" and 45 gives "45". Years are padded to four digits.
  const Case cases[] = {
      {Utc(2024, 3, 5, 23, 59, 0), "$hc$", "x"},     {Utc(2024, 3, 5, 0, 0, 0), "#HC#", "a"},
      {Utc(2024, 3, 5, 7, 44, 0), "$qu$", "30"},     {Utc(2024, 3, 5, 7, 45, 0), "#qu#", "45"},
      {Utc(2024, 3, 5, 7, 14, 59), "$qu$", "00"},    {Utc(2024, 12, 31, 12, 0, 0), "$doy$", "366"},
      {Utc(2023, 12, 31, 12, 0, 0), "$doy$", "365"}, {Utc(2023, 1, 1, 12, 0, 0), "$doy$", "001"},
      {Utc(2009, 1, 1, 0, 0, 0), "$yy$", "09"},      {Utc(2000, 1, 1, 0, 0, 0), "#yy#", "00"},
      {Utc(987, 1, 1, 0, 0, 0), "$yyyy$", "0987"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DateTimeString2(c.t) + " " + c.pattern);
    EXPECT_EQ(ParseTimeFmt(c.pattern, c.t), c.want);
  }
}

// The pattern's fields come from the zone the time carries: 23:08 UTC on 4 March is 07:08 on 5
// March in Shanghai, so the same instant yields a different date and hour once it is marked local.
TEST(ParseTimeFmtTest, UsesTheZoneOfTheTime) {
  const ScopedTz tz("Asia/Shanghai");
  const Time t = Utc(2024, 3, 4, 23, 8, 9);
  EXPECT_EQ(ParseTimeFmt("$yyyy$$mm$$dd$$hh$", t), "2024030423");
  EXPECT_EQ(ParseTimeFmt("$yyyy$$mm$$dd$$hh$", t.Local()), "2024030507");
}

// Unlike ParseTimeFmt, this helper converts to the local zone whatever mark the time carries:
// 23:08:59 UTC gives 7 h 8 min in Shanghai for both forms. Seconds and the fraction are cut, not
// rounded, or the result would be 7 h 9 min.
TEST(TimeHelpersTest, TimeInLocalTodayDropsSecondsInTheLocalZone) {
  const Time t = Utc(2024, 3, 4, 23, 8, 59, 999'999'999);
  {
    const ScopedTz tz("Asia/Shanghai");
    EXPECT_EQ(TimeInLocalToday(t), hours(7) + minutes(8));
    EXPECT_EQ(TimeInLocalToday(t.Local()), hours(7) + minutes(8));
  }
  {
    const ScopedTz tz("UTC");
    EXPECT_EQ(TimeInLocalToday(t), hours(23) + minutes(8));
  }
}

// A UTC time gets UTC midnight even while the process zone is Shanghai; a local one gets local
// midnight, here 16:00 UTC of the day before.
TEST(TimeHelpersTest, StartOfADayIsMidnightInTheTimesOwnZone) {
  struct Case {
    const char* zone;
    Time t;
    Time want;
  };
  // The New York row is a day on which the clocks change. Noon there is 16:00 UTC, but midnight
  // was still at UTC-5, so the day began at 05:00 UTC; going back 12 hours from noon would give
  // 04:00. The rows call Local() before their zone is set, so a local time has to look its zone up
  // when its fields are read.
  const Case cases[] = {
      {"Asia/Shanghai", Utc(2024, 3, 4, 23, 8, 9, 5), Utc(2024, 3, 4, 0, 0, 0)},
      {"Asia/Shanghai", Utc(2024, 3, 4, 23, 8, 9).Local(), Utc(2024, 3, 4, 16, 0, 0)},
      {"America/New_York", Utc(2024, 3, 10, 16, 0, 0).Local(), Utc(2024, 3, 10, 5, 0, 0)},
      // Chile moves its clocks forward at midnight: that day begins at 01:00.
      {"America/Santiago", Utc(2024, 9, 8, 16, 0, 0).Local(), Utc(2024, 9, 8, 4, 0, 0)},
      {"UTC", Time(), Time()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + DateTimeString3(c.t));
    const ScopedTz tz(c.zone);
    const Time got = StartOfADay(c.t);
    EXPECT_EQ(got, c.want) << DateTimeString2(got.UTC());
    // The comparison above ignores the zone mark, so its survival is checked on its own.
    EXPECT_EQ(got.IsLocal(), c.t.IsLocal());
  }
}

// The result is b minus a in whole Unix seconds, with each fraction dropped before subtracting:
// 10.9 to 12.1 gives 12 - 10 = 2, although only 1.2 seconds pass. If either time is the zero time
// the answer is 0.
TEST(TimeHelpersTest, SecondOfCountsWholeSecondsAndIgnoresTheZeroTime) {
  struct Case {
    Time a;
    Time b;
    std::int64_t want;
  };
  const Case cases[] = {
      {Time::FromUnix(10, 900'000'000), Time::FromUnix(12, 100'000'000), 2},
      {Time::FromUnix(12, 100'000'000), Time::FromUnix(10, 900'000'000), -2},
      {Time::FromUnix(-1, 500'000'000), Time::FromUnix(0, 500'000'000), 1},
      {Time::FromUnix(100), Time::FromUnix(100, 999'999'999), 0},
      {Time(), Time::FromUnix(100), 0},
      {Time::FromUnix(100), Time(), 0},
      {Time::FromUnix(-Time::kMaxUnixSeconds), Time::FromUnix(Time::kMaxUnixSeconds), 2 * Time::kMaxUnixSeconds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SecondOf(c.a, c.b), c.want);
  }
}

// The count is split by 86400, 3600 and 60, and parts that are zero are left out: 90061 = 86400 +
// 3600 + 60 + 1 names all four. Zero and negative counts have no positive part and give an empty
// text.
TEST(TimeHelpersTest, HumanTimeStrNamesThePositiveParts) {
  struct Case {
    std::int64_t in;
    const char* want;
  };
  const Case cases[] = {
      {90061, "1天 1小时 1分钟 1秒"},
      {0, ""},
      {-90061, ""},
      {59, "59秒"},
      {3600, "1小时"},
      {86400 + 5, "1天 5秒"},
      {3 * 86400 + 2 * 60, "3天 2分钟"},
      {kInt64Max, "106751991167300天 15小时 30分钟 7秒"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HumanTimeStr(c.in), c.want);
  }
}

// DateTimeString3 cuts the fraction to milliseconds and then drops trailing zeros: 100'999'999 ns
// becomes ".1", and 999'999 ns leaves no fraction at all. Only the exact zero time is empty, local
// or not; one nanosecond later it is printed as year 1.
TEST(TimeHelpersTest, DateTimeTextsUseTheirLayoutsAndLeaveTheZeroTimeEmpty) {
  struct Case {
    Time t;
    const char* want2;
    const char* want3;
    const char* want_short;
  };
  const Case cases[] = {
      {Utc(2024, 3, 5, 7, 8, 9), "2024-03-05 07:08:09", "2024-03-05 07:08:09", "0305 07:08:09"},
      {Utc(2024, 3, 5, 7, 8, 9, 250'000'000), "2024-03-05 07:08:09", "2024-03-05 07:08:09.25", "0305 07:08:09"},
      {Utc(2024, 12, 31, 23, 59, 59, 999'999'999), "2024-12-31 23:59:59", "2024-12-31 23:59:59.999", "1231 23:59:59"},
      {Utc(2024, 3, 5, 7, 8, 9, 1'000'000), "2024-03-05 07:08:09", "2024-03-05 07:08:09.001", "0305 07:08:09"},
      {Utc(2024, 3, 5, 7, 8, 9, 100'999'999), "2024-03-05 07:08:09", "2024-03-05 07:08:09.1", "0305 07:08:09"},
      {Utc(2024, 3, 5, 7, 8, 9, 999'999), "2024-03-05 07:08:09", "2024-03-05 07:08:09", "0305 07:08:09"},
      {Time(), "", "", ""},
      {Time().Local(), "", "", ""},
      {Time().Add(nanoseconds(1)), "0001-01-01 00:00:00", "0001-01-01 00:00:00", "0101 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want3);
    EXPECT_EQ(DateTimeString2(c.t), c.want2);
    EXPECT_EQ(DateTimeString3(c.t), c.want3);
    EXPECT_EQ(DateTimeStringForShortShow(c.t), c.want_short);
  }
  // The texts follow the time's own zone, so the local form shows the next day in Shanghai.
  const ScopedTz tz("Asia/Shanghai");
  const Time t = Utc(2024, 3, 4, 23, 8, 9);
  EXPECT_EQ(DateTimeString2(t.Local()), "2024-03-05 07:08:09");
  EXPECT_EQ(DateTimeStringForShortShow(t.Local()), "0305 07:08:09");
}

// The clock may pass into the next second between the calls, so the text may match the sample
// taken on either side. Comparing with one sample would fail now and then.
TEST(TimeHelpersTest, NowStringIsTheLocalTimeNow) {
  const ScopedTz tz("Asia/Shanghai");
  const std::string before = DateTimeString2(Time::Now());
  const std::string now = NowString();
  const std::string after = DateTimeString2(Time::Now());
  EXPECT_TRUE(now == before || now == after) << now;
}

// The time is floored to a multiple of the interval counted from the Unix epoch, then moved by k
// intervals: 12:07:31 on a 5-minute grid floors to 12:05, so k = 2 gives 12:15 and k = -1 gives
// 12:00. The interval is cut to whole seconds, at least one.
TEST(TimeHelpersTest, FixintervalOffsetTimeStepsOnTheEpochGrid) {
  struct Case {
    const char* name;
    Time t;
    Duration interval;
    std::int64_t k;
    Time want;
  };
  const Time noon = Utc(2024, 3, 5, 12, 0, 0);
  // Before 1970 the floor must go down, not towards zero: -6.5 s on a 5-second grid floors to -10
  // and k = 1 gives -5, where truncation would give 0. Huge values of k must stop at the ends of
  // the 64-bit range instead of overflowing.
  const Case cases[] = {
      {"half past a second", Utc(2024, 3, 5, 12, 0, 0, 500'000'000), seconds(1), 1, Utc(2024, 3, 5, 12, 0, 1)},
      {"on the grid moves on", noon, seconds(1), 1, Utc(2024, 3, 5, 12, 0, 1)},
      {"k 0 floors", Utc(2024, 3, 5, 12, 7, 31), minutes(5), 0, Utc(2024, 3, 5, 12, 5, 0)},
      {"k 2", Utc(2024, 3, 5, 12, 7, 31), minutes(5), 2, Utc(2024, 3, 5, 12, 15, 0)},
      {"k -1", Utc(2024, 3, 5, 12, 7, 31), minutes(5), -1, Utc(2024, 3, 5, 12, 0, 0)},
      {"fraction of the interval dropped", noon.Add(seconds(1)), milliseconds(90'700), 1,
       Time::FromUnix((noon.Unix() + 1) / 90 * 90 + 90)},
      {"below a second counts as one", noon, milliseconds(10), 1, noon.Add(seconds(1))},
      {"negative interval counts as one", noon, -hours(1), 1, noon.Add(seconds(1))},
      {"before 1970 floors down", Time::FromUnix(-7, 500'000'000), seconds(5), 1, Time::FromUnix(-5)},
      {"huge k saturates", noon, hours(24), kInt64Max, Time::FromUnix(kInt64Max)},
      {"huge negative k saturates", noon, hours(24), kInt64Min, Time::FromUnix(kInt64Min)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FixintervalOffsetTime(c.t, c.interval, c.k), c.want);
  }
}

// The daily grid is anchored to the epoch, not to the time's zone, so a local time steps to UTC
// midnight, which is 08:00 in Shanghai. The result still carries the local mark.
TEST(TimeHelpersTest, FixintervalOffsetTimeOfADayFallsOnUtcMidnight) {
  const ScopedTz tz("Asia/Shanghai");
  const Time local = Utc(2024, 3, 5, 12, 0, 0).Local();  // 20:00 in Shanghai
  const Time next = FixintervalOffsetTime(local, hours(24), 1);
  EXPECT_EQ(next, Utc(2024, 3, 6, 0, 0, 0));
  EXPECT_TRUE(next.IsLocal());
  EXPECT_EQ(DateTimeString2(next), "2024-03-06 08:00:00");
}

// The grid is base plus whole intervals and extends to both sides of base: 25 s after it gives +30
// s, 25 s before it gives -20 s. A now that lies on a grid point is returned as it is, except when
// it equals base, which moves on by one interval. An interval of zero or less has no grid, so now
// comes back.
TEST(TimeHelpersTest, NextTimeFindsTheFirstGridPointNotBeforeNow) {
  struct Case {
    const char* name;
    Time base;
    Time now;
    Duration interval;
    Time want;
  };
  const Time base = Utc(2024, 3, 5, 12, 0, 0);
  const Case cases[] = {
      {"same instant", base, base, seconds(10), base.Add(seconds(10))},
      {"between points", base, base.Add(seconds(25)), seconds(10), base.Add(seconds(30))},
      {"just after a point", base, base.Add(nanoseconds(10'000'000'001)), seconds(10), base.Add(seconds(20))},
      {"on a point", base, base.Add(seconds(30)), seconds(10), base.Add(seconds(30))},
      {"now before base", base, base.Add(-seconds(25)), seconds(10), base.Add(-seconds(20))},
      {"now on a point before base", base, base.Add(-seconds(20)), seconds(10), base.Add(-seconds(20))},
      // The gap exceeds the range of a duration: the grid is still followed exactly.
      {"base is the zero time", Time(), base.Add(nanoseconds(1)), hours(1), base.Add(hours(1))},
      {"zero interval", base, base.Add(seconds(3)), Duration(0), base.Add(seconds(3))},
      {"negative interval", base, base.Add(seconds(3)), -seconds(1), base.Add(seconds(3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextTime(c.base, c.now, c.interval), c.want);
  }
}

// The test is "not after the epoch", to the nanosecond: the zero time and anything before 1970
// count as zero, and the first instant that doesn't is one nanosecond past it.
TEST(TimeHelpersTest, TimeIsUnixZeroUpToAndIncludingTheEpoch) {
  EXPECT_TRUE(TimeIsUnixZero(Time()));
  EXPECT_TRUE(TimeIsUnixZero(Time().Local()));
  EXPECT_TRUE(TimeIsUnixZero(Time::FromUnix(0)));
  EXPECT_TRUE(TimeIsUnixZero(Time::FromUnix(-1, 999'999'999)));
  EXPECT_TRUE(TimeIsUnixZero(Time::FromUnix(-Time::kMaxUnixSeconds)));
  EXPECT_FALSE(TimeIsUnixZero(Time::FromUnix(0, 1)));
  EXPECT_FALSE(TimeIsUnixZero(Utc(2024, 3, 5, 0, 0, 0)));
}

}  // namespace
}  // namespace rtcmscope::support
