#include "gnss/gnss_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "testing/testing.h"

namespace rtcmscope::gnss {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Time Utc(int y, int mo, int d, int h, int mi, int s, std::int64_t ns = 0) {
  return Time::FromCivilUtc(y, mo, d, h, mi, s, ns);
}

// GPS week 2305 begins on Sunday 2024-03-10.
const Time kWeek2305 = Utc(2024, 3, 10, 0, 0, 0);

TEST(GnssTimeTest, EpochsAndRollOverPeriodsBySystem) {
  EXPECT_EQ(GpsEpoch(), Utc(1980, 1, 6, 0, 0, 0));
  EXPECT_EQ(GalEpoch(), Utc(1999, 8, 22, 0, 0, 0));
  EXPECT_EQ(BdsEpoch(), Utc(2006, 1, 1, 0, 0, 0));
  const struct {
    int sys;
    Time epoch;
    std::uint32_t cycle;
  } cases[] = {{0, GpsEpoch(), 1024}, {1, GpsEpoch(), 1024}, {2, GpsEpoch(), 1024}, {3, BdsEpoch(), 8192},
               {4, GalEpoch(), 1024}, {5, GpsEpoch(), 1024}, {6, GpsEpoch(), 1024}, {-1, GpsEpoch(), 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sys);
    EXPECT_EQ(GetStartTime(c.sys), c.epoch);
    EXPECT_FALSE(GetStartTime(c.sys).IsLocal());
    EXPECT_EQ(GetCycleWeek(c.sys), c.cycle);
  }
}

TEST(GnssTimeTest, LeapSecondOffsetIsFixedAndKeepsTheZone) {
  const Time t = Utc(2024, 3, 10, 0, 0, 0, 5);
  EXPECT_EQ(UTC2GPSTime(t), Utc(2024, 3, 10, 0, 0, 18, 5));
  EXPECT_EQ(GPSTime2UTC(t), Utc(2024, 3, 9, 23, 59, 42, 5));
  EXPECT_EQ(GPSTime2UTC(UTC2GPSTime(Utc(1990, 1, 1, 0, 0, 0))), Utc(1990, 1, 1, 0, 0, 0));
  EXPECT_TRUE(UTC2GPSTime(t.Local()).IsLocal());
}

TEST(GnssTimeTest, WeekAndTimeOfWeekAfterTheEpoch) {
  const struct {
    Time t;
    std::int64_t week;
    double tow_s;
  } cases[] = {
      {GpsEpoch(), 0, 0},
      {kWeek2305, 2305, 0},
      {Utc(2024, 3, 9, 23, 59, 50), 2304, 604790},
      {Utc(2024, 3, 6, 21, 0, 30, 250'000'000), 2304, 334830.25},
      {Utc(1999, 8, 21, 23, 59, 59), 1023, 604799},  // the first roll-over
      {Utc(1999, 8, 22, 0, 0, 0), 1024, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.week);
    const GpsWeekTow a = Time2GpsT(c.t);
    EXPECT_EQ(a.week, c.week);
    EXPECT_DOUBLE_EQ(a.tow_s, c.tow_s);
    const GpsWeekTow32 b = ToGPSTime(c.t);
    EXPECT_EQ(b.week, c.week);
    EXPECT_DOUBLE_EQ(b.tow_s, c.tow_s);
    // The zone a time is shown in does not change its week.
    EXPECT_EQ(Time2GpsT(c.t.Local()).week, c.week);
  }
}

TEST(GnssTimeTest, BeforeTheEpochTime2GpsTCutsTowardZeroAndToGPSTimeRoundsDown) {
  const Time t = GpsEpoch().Add(seconds(-10));
  const GpsWeekTow a = Time2GpsT(t);
  EXPECT_EQ(a.week, 0);
  EXPECT_DOUBLE_EQ(a.tow_s, -10);
  const GpsWeekTow32 b = ToGPSTime(t);
  EXPECT_EQ(b.week, -1);
  EXPECT_DOUBLE_EQ(b.tow_s, 604790);
}

TEST(GnssTimeTest, ToGPSTimeOfTheUnsetTimeIsNow) {
  const GpsWeekTow before = Time2GpsT(Time::Now());
  const GpsWeekTow32 now = ToGPSTime(Time{});
  const GpsWeekTow after = Time2GpsT(Time::Now());
  EXPECT_GE(now.week, before.week);
  EXPECT_LE(now.week, after.week);
  EXPECT_GE(now.tow_s, 0);
  EXPECT_LT(now.tow_s, 604800);
}

TEST(GnssTimeTest, GPSToUtcTimeRoundsToTheMillisecondAndGpst2TimeDropsTheFraction) {
  EXPECT_EQ(GPSToUtcTime(2305, 12.3456), kWeek2305.Add(milliseconds(12346)));
  EXPECT_EQ(GPSToUtcTime(2305, 12.3454), kWeek2305.Add(milliseconds(12345)));
  EXPECT_EQ(GPSToUtcTime(2305, -1.5), kWeek2305.Add(milliseconds(-1499)));
  EXPECT_EQ(GPSToUtcTime(0, 604800), Utc(1980, 1, 13, 0, 0, 0));
  EXPECT_FALSE(GPSToUtcTime(2305, 1).IsLocal());

  EXPECT_EQ(Gpst2Time(2305, 12.9), kWeek2305.Add(seconds(12)));
  EXPECT_EQ(Gpst2Time(2305, -0.9), kWeek2305);
  EXPECT_EQ(Gpst2Time(2305, -1.9), kWeek2305.Add(seconds(-1)));
  EXPECT_EQ(Gpst2Time(-1, 0), GpsEpoch().Add(seconds(-604800)));
}

TEST(GnssTimeTest, AdjGpsWeekPicksTheCongruentWeekNearestTheReference) {
  const Time ref = kWeek2305.Add(seconds(1000));
  const struct {
    std::int64_t week;
    std::int64_t full;
  } cases[] = {
      {255, 2303},   // 2048 + 255: two weeks back
      {1000, 2024},  // one roll-over: 1024 + 1000
      {257, 2305},   // 2305 mod 1024
      {2305, 2305},  // already full
      {1793, 2817},  // exactly half a cycle away: the later week
      {1794, 1794}, {770, 1794},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.week);
    EXPECT_EQ(AdjGpsWeek(c.week, ref), c.full);
  }
}

TEST(GnssTimeTest, AdjGpsWeekOfTheUnsetReferenceUsesTheClock) {
  const std::int64_t now_week = Time2GpsT(Time::Now()).week;
  const std::int64_t full = AdjGpsWeek(now_week % 1024, Time{});
  EXPECT_EQ(full % 1024, now_week % 1024);
  EXPECT_LE(std::abs(full - now_week), 1);  // the clock may cross a week boundary meanwhile
}

TEST(GnssTimeTest, AdjustWeekTimeCompletesWeeksBySystem) {
  const Time ref = Utc(2024, 3, 12, 8, 0, 0);
  const struct {
    const char* name;
    int sys;
    std::uint32_t week;
    double tow_s;
    std::uint32_t full;
    Time time;
  } cases[] = {
      // BeiDou: fewer than 8192 weeks since its epoch, the week stays.
      {"bds", 3, 1000, 3600.5, 1000, BdsEpoch().Add(seconds(1000 * 604800 + 3600) + milliseconds(500))},
      // GPS and GLONASS: two whole 1024-week periods have passed.
      {"gps", 1, 257, 10.25, 2305, kWeek2305.Add(milliseconds(10250))},
      {"glo", 2, 256, 0, 2304, kWeek2305.Add(seconds(-604800))},
      // Galileo: 10 bits of the week, moved onto the GPS week scale; the fraction is dropped.
      {"gal", 4, 257, 10.75, 2305, kWeek2305.Add(seconds(10))},
      {"gal-high-bits-ignored", 4, 257 + 4096, 0, 2305, kWeek2305},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WeekTime r = AdjustWeekTime(c.tow_s, c.week, c.sys, ref);
    EXPECT_EQ(r.week, c.full);
    EXPECT_EQ(r.time, c.time);
    EXPECT_FALSE(r.time.IsLocal());
  }
}

TEST(GnssTimeTest, AdjustWeekTimeAddsWholePeriodsInsteadOfCentring) {
  // Just after the third GPS roll-over in 2038 a week of 1023 is pushed one period ahead,
  // unlike AdjGpsWeek, which would keep it next to the reference.
  const Time ref = GpsEpoch().Add(seconds(std::int64_t{3072} * 604800 + 60));
  EXPECT_EQ(AdjustWeekTime(0, 1023, 1, ref).week, 4095u);
  EXPECT_EQ(AdjGpsWeek(1023, ref), 3071);
}

TEST(GnssTimeTest, AdjustWeekTimeOfTheUnsetReferenceUsesTheClock) {
  EXPECT_EQ(AdjustWeekTime(0, 1000, 3, Time{}).week, 1000u);
  const std::int64_t now_week = Time2GpsT(Time::Now()).week;
  const WeekTime r = AdjustWeekTime(0, static_cast<std::uint32_t>(now_week % 1024), 1, Time{});
  EXPECT_LE(std::abs(static_cast<std::int64_t>(r.week) - now_week), 1);
}

TEST(GnssTimeTest, TOW2TimePlacesTheTimeOfWeekWithinHalfAWeek) {
  const struct {
    const char* name;
    Time ref;
    std::uint64_t tow_ms;
    Time want;
  } cases[] = {
      {"next-week", Utc(2024, 3, 9, 23, 59, 50), 5000, Utc(2024, 3, 10, 0, 0, 5)},
      {"previous-week", Utc(2024, 3, 10, 0, 0, 10), 604795000, Utc(2024, 3, 9, 23, 59, 55)},
      {"same-week", Utc(2024, 3, 13, 12, 0, 0), 302400123, Utc(2024, 3, 13, 12, 0, 0, 123'000'000)},
      // Exactly half a week apart is left in the reference's week.
      {"half-week-ahead", kWeek2305, 302400000, Utc(2024, 3, 13, 12, 0, 0)},
      {"half-week-behind", Utc(2024, 3, 13, 12, 0, 0), 0, kWeek2305},
      {"just-over-half-week", Utc(2024, 3, 13, 12, 0, 0, 1'000'000), 0, Utc(2024, 3, 17, 0, 0, 0)},
      // A BeiDou epoch shifted by 14 s past the week end lies in the following week.
      {"beyond-week-end", Utc(2024, 3, 10, 0, 0, 2), 604804000, Utc(2024, 3, 10, 0, 0, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Time got = TOW2Time(c.ref, c.tow_ms);
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(got.IsLocal());
  }
}

TEST(GnssTimeTest, TOW2TimeTakesTheWeekFromTheUtcDateWhateverTheZone) {
  // 20:00 UTC on Saturday is already Sunday 04:00 east of UTC: a local date would start the
  // week one week too late.
  const testing::ScopedTz tz("CST-8");
  const Time ref = Utc(2024, 3, 9, 20, 0, 0);
  const Time want = Utc(2024, 3, 9, 20, 0, 1);
  EXPECT_EQ(TOW2Time(ref, 6 * 86400000 + 72001000), want);
  EXPECT_EQ(TOW2Time(ref.Local(), 6 * 86400000 + 72001000), want);
  const testing::ScopedTz west("EST+5");
  EXPECT_EQ(TOW2Time(Utc(2024, 3, 10, 2, 0, 0).Local(), 7201000), Utc(2024, 3, 10, 2, 0, 1));
}

TEST(GnssTimeTest, GloTOD2TimeChoosesTheGlonassDayNearestTheReference) {
  const struct {
    const char* name;
    Time ref;  // GPS time
    std::int64_t tod_ms;
    Time want;  // GPS time
  } cases[] = {
      // 21:00:30 GPS is 00:00:12 on the 7th in GLONASS time; 23:59:55 belongs to the 6th.
      {"previous-day", Utc(2024, 3, 6, 21, 0, 30), 86395000, Utc(2024, 3, 6, 21, 0, 13)},
      // 20:59:30 GPS is 23:59:12 GLONASS time; 00:00:05 belongs to the next day.
      {"next-day", Utc(2024, 3, 6, 20, 59, 30), 5000, Utc(2024, 3, 6, 21, 0, 23)},
      {"same-day", Utc(2024, 3, 6, 9, 0, 18), 43200250, Utc(2024, 3, 6, 9, 0, 18, 250'000'000)},
      // 21:00:30 GPS on Saturday is already Sunday in GLONASS time, in the next GPS week.
      {"next-week", Utc(2024, 3, 9, 21, 0, 30), 1000, Utc(2024, 3, 9, 21, 0, 19)},
      // Back across the week start: the negative time of week rounds toward zero, so the
      // millisecond rounding leaves one millisecond over.
      {"previous-week", Utc(2024, 3, 9, 21, 0, 30), 86395000, Utc(2024, 3, 9, 21, 0, 13, 1'000'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GloTOD2Time(c.ref, c.tod_ms), c.want);
    const testing::ScopedTz tz("CST-8");
    EXPECT_EQ(GloTOD2Time(c.ref.Local(), c.tod_ms), c.want);
  }
}

TEST(GnssTimeTest, LeapSecondsFollowTheTableByDate) {
  const struct {
    Time utc;
    int leap;
  } cases[] = {
      {Utc(1980, 1, 6, 0, 0, 0), 0},       {Utc(1981, 6, 30, 23, 59, 59), 0},   {Utc(1981, 7, 1, 0, 0, 0), 1},
      {Utc(1988, 1, 1, 0, 0, 0), 5},       {Utc(1998, 12, 31, 23, 59, 59), 12}, {Utc(1999, 1, 1, 0, 0, 0), 13},
      {Utc(2005, 12, 31, 23, 59, 59), 13}, {Utc(2006, 1, 1, 0, 0, 0), 14},      {Utc(2009, 1, 1, 0, 0, 0), 15},
      {Utc(2009, 12, 18, 23, 6, 45), 15},  {Utc(2012, 6, 30, 23, 59, 59), 15},  {Utc(2012, 7, 1, 0, 0, 0), 16},
      {Utc(2015, 7, 1, 0, 0, 0), 17},      {Utc(2016, 12, 31, 23, 59, 59), 17}, {Utc(2017, 1, 1, 0, 0, 0), 18},
      {Utc(2027, 1, 2, 12, 0, 0), 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utc.Unix());
    EXPECT_EQ(GpsUtcOffsetAtUtc(c.utc), c.leap);
    // The same instant in GPS time has the same count.
    EXPECT_EQ(GpsUtcOffsetAtGps(c.utc.Add(seconds(c.leap))), c.leap);
  }
  // In GPS time the 2017 step comes 18 s after midnight: 2016-12-31 23:59:59 UTC is 00:00:16 GPS.
  EXPECT_EQ(GpsUtcOffsetAtGps(Utc(2017, 1, 1, 0, 0, 16)), 17);
  EXPECT_EQ(GpsUtcOffsetAtGps(Utc(2017, 1, 1, 0, 0, 18)), 18);
  EXPECT_EQ(GpsUtcOffsetAtUtc(Utc(2017, 1, 1, 0, 0, 16)), 18);
  EXPECT_EQ(kGpsUtcOffsetS, GpsUtcOffsetAtUtc(Time::Now()));
}

TEST(GnssTimeTest, LatestGpsWeekIsNeverAfterTheClock) {
  const Time now = Utc(2027, 1, 2, 12, 0, 0);  // GPS week 2451 (403 modulo 1024)
  const struct {
    std::int64_t week;
    std::int64_t want;
  } cases[] = {
      {1563 % 1024, 1563},  // 2009: the week nearest the clock would be 2587, in 2029
      {2, 2050},            // 2019, across the roll-over of April 2019
      {403, 2451},          // this week
      {404, 1428},          // next week's number is 19.6 years ago
      {2451, 2451},         // a whole week is taken modulo 1024 first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.week);
    EXPECT_EQ(LatestGpsWeek(c.week, now), c.want);
  }
  // Before the first roll-over there is nothing earlier to take.
  EXPECT_EQ(LatestGpsWeek(1000, Utc(1985, 1, 1, 0, 0, 0)), 1000);
}

TEST(GnssTimeTest, GloTOD2TimeTakesTheLeapSecondsOfItsDate) {
  // GLONASS time is UTC + 3 h; GPS time is UTC + the leap seconds of the date. 23:07:00 GPS on
  // 2009-12-18 is 23:06:45 UTC (15 s), 02:06:45 on the 19th in GLONASS time.
  const struct {
    const char* name;
    Time gps;
    std::int64_t tod_ms;
    int leap_s;
  } cases[] = {
      {"2009, 15 s", Utc(2009, 12, 18, 23, 7, 0), (2 * 3600 + 6 * 60 + 45) * 1000, 15},
      {"2012, 16 s", Utc(2012, 10, 13, 23, 59, 44), (2 * 3600 + 59 * 60 + 28) * 1000, 16},
      {"2016, 17 s", Utc(2016, 6, 1, 12, 0, 17), (15 * 3600) * 1000, 17},
      {"2024, 18 s", Utc(2024, 3, 6, 9, 0, 18), (12 * 3600) * 1000, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever the reference within the half day.
    for (const Time& ref : {c.gps, c.gps.Add(seconds(-40000)), c.gps.Add(seconds(40000))}) {
      EXPECT_EQ(GloTOD2Time(ref, c.tod_ms), c.gps);
    }
    // A count given (1013's DF054) is used as it is.
    EXPECT_EQ(GloTOD2Time(c.gps, c.tod_ms, c.leap_s), c.gps);
    EXPECT_EQ(GloTOD2Time(c.gps, c.tod_ms, c.leap_s + 2), c.gps.Add(seconds(2)));
  }
}

TEST(GnssTimeTest, UnsetAndExtremeInputsGiveHarmlessResults) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const Time unset;
  const Time far = Time::FromUnix(Time::kMaxUnixSeconds);
  for (const Time& t : {unset, far, Time::FromUnix(-Time::kMaxUnixSeconds)}) {
    (void)Time2GpsT(t);
    (void)ToGPSTime(t);
    (void)UTC2GPSTime(t);
    (void)GPSTime2UTC(t);
    (void)AdjGpsWeek(kMax, t);
    (void)AdjGpsWeek(kMin, t);
    for (int sys = 0; sys <= 6; ++sys) (void)AdjustWeekTime(1e300, 0xFFFFFFFFu, sys, t);
    (void)TOW2Time(t, std::numeric_limits<std::uint64_t>::max());
    (void)TOW2Time(t, 0);
    (void)GloTOD2Time(t, kMax);
    (void)GloTOD2Time(t, kMin);
  }
  for (const double x : {kNaN, kInf, -kInf, 1e300, -1e300}) {
    (void)GPSToUtcTime(0xFFFFFFFFu, x);
    (void)Gpst2Time(kMax, x);
    (void)Gpst2Time(kMin, x);
    (void)AdjustWeekTime(x, 1, 1, kWeek2305);
    (void)AdjustWeekTime(x, 1, 4, kWeek2305);
  }
  // A NaN time of week counts as zero seconds.
  EXPECT_EQ(GPSToUtcTime(2305, kNaN), kWeek2305);
  EXPECT_EQ(Gpst2Time(2305, kNaN), kWeek2305);
  // The unset time stays year 1 plus the offset: it does not wrap around.
  EXPECT_EQ(UTC2GPSTime(unset), unset.Add(seconds(18)));
  EXPECT_LT(GPSTime2UTC(unset), unset);
  // Huge week numbers saturate at the far end of the time range instead of wrapping.
  EXPECT_GT(Gpst2Time(kMax, 0), kWeek2305);
  EXPECT_LT(Gpst2Time(kMin, 0), GpsEpoch());
  EXPECT_GT(GPSToUtcTime(0xFFFFFFFFu, 0), kWeek2305);
}

}  // namespace
}  // namespace rtcmscope::gnss
