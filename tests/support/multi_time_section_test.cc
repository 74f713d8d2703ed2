/*
 * Checks how a text of daily periods is parsed, matched against a local time of day and shifted by
 * random seconds. Parse turns each piece into a raw text, a start and an end, held in parallel
 * lists, and IsNowIn returns the raw text of the matching period or an empty string. A bound that
 * is missing or unreadable is stored as 0, which acts as midnight for a start and as no limit for
 * an end. The random shifts change the parsed bounds, so they come after Parse.
 */
#include "support/multi_time_section.h"
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace rtcmscope::support {
namespace {

using Duration = Time::Duration;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

using rtcmscope::testing::ScopedTz;

// Returns a fresh object on each call, so shifts made in one round or case cannot leak into the
// next.
MultiTimeSection Parsed(std::string_view text) {
  MultiTimeSection s = NewMultiTimeSection();
  s.Parse(text);
  return s;
}

// A wall-clock time of day today in the process's zone, whatever that zone is.
Time LocalAt(int hour, int minute, int second) { return Time::FromCivilLocal(2024, 3, 5, hour, minute, second); }

TEST(MultiTimeSectionTest, ParseSplitsPeriodsAndReadsTheirBounds) {
  struct Case {
    const char* text;
    std::vector<std::string> raw;
    const char* string_form;
  };
  // Each row gives the input, the trimmed pieces and the bounds read from them. In
  // "08:00~12:00-13:00" the cut falls at '-', leaving "08:00~12:00" as the start, which is
  // unreadable and becomes 0, while the end reads as 13h.
  const Case cases[] = {
      {"08:00-12:00,14:00-18:00", {"08:00-12:00", "14:00-18:00"}, "8h0m0s-12h0m0s,14h0m0s-18h0m0s"},
      {"08:00~12:00;13:30-17:30", {"08:00~12:00", "13:30-17:30"}, "8h0m0s-12h0m0s,13h30m0s-17h30m0s"},
      {"08:00-12:00 14:00-18:00", {"08:00-12:00", "14:00-18:00"}, "8h0m0s-12h0m0s,14h0m0s-18h0m0s"},
      {"2h-4h", {"2h-4h"}, "2h0m0s-4h0m0s"},
      {"0800-1200", {"0800-1200"}, "8h0m0s-12h0m0s"},
      {"18:00", {"18:00"}, "18h0m0s-0s"},
      {"-12:00", {"-12:00"}, "0s-12h0m0s"},
      {"08:00:30-8h30m15.5s", {"08:00:30-8h30m15.5s"}, "8h0m30s-8h30m15.5s"},
      {" 08:00-12:00 , \r\n14:00-18:00\n", {"08:00-12:00", "14:00-18:00"}, "8h0m0s-12h0m0s,14h0m0s-18h0m0s"},
      // ',' wins over ';': the first piece's end "12:00;14:00-18:00" is unreadable, so 0.
      {"08:00-12:00;14:00-18:00,20:00", {"08:00-12:00;14:00-18:00", "20:00"}, "8h0m0s-0s,20h0m0s-0s"},
      // '-' is looked for before '~'.
      {"08:00~12:00-13:00", {"08:00~12:00-13:00"}, "0s-13h0m0s"},
      // Bounds are not trimmed again inside a piece.
      {"08:00 - 12:00,", {"08:00 - 12:00"}, "0s-0s"},
      // Split at spaces only when neither ',' nor ';' splits.
      {"08:00 - 12:00", {"08:00", "-", "12:00"}, "8h0m0s-0s,0s-0s,12h0m0s-0s"},
      {"bad-worse", {"bad-worse"}, "0s-0s"},
      {"", {}, ""},
      {" , ,\t\r\n", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MultiTimeSection s = Parsed(c.text);
    EXPECT_EQ(s.RawSections(), c.raw);
    // The lists must stay the same length even when a bound is unreadable, because a period is
    // found by its index in all of them.
    EXPECT_EQ(s.Count(), c.raw.size());
    EXPECT_EQ(s.StartList().size(), c.raw.size());
    EXPECT_EQ(s.EndList().size(), c.raw.size());
    EXPECT_EQ(s.String(), c.string_form);
  }
}

TEST(MultiTimeSectionTest, ParseReplacesThePreviousPeriods) {
  MultiTimeSection s = Parsed("08:00-12:00,14:00-18:00");
  s.Parse("20:00-21:00");
  EXPECT_EQ(s.String(), "20h0m0s-21h0m0s");
  // An empty text clears the earlier periods instead of keeping them, so even noon matches nothing
  // afterwards.
  s.Parse("");
  EXPECT_EQ(s.Count(), 0U);
  EXPECT_EQ(s.IsNowIn(LocalAt(12, 0, 0)), "");
}

TEST(MultiTimeSectionTest, IsNowInMatchesTheFirstPeriodAtMinuteResolution) {
  struct Case {
    const char* text;
    int hour, minute, second;
    const char* want;
  };
  // Seconds of the current time are dropped before comparing, but those of the bounds are kept. So
  // 12:00:59 counts as 12:00 and is still inside an end of 12:00, while 08:00:59 counts as 08:00
  // and falls short of a start of 08:00:30.
  const Case cases[] = {
      {"08:00-12:00,14:00-18:00", 7, 59, 59, ""},
      {"08:00-12:00,14:00-18:00", 8, 0, 0, "08:00-12:00"},
      {"08:00-12:00,14:00-18:00", 12, 0, 59, "08:00-12:00"},  // the end's minute is inside
      {"08:00-12:00,14:00-18:00", 12, 1, 0, ""},
      {"08:00-12:00,14:00-18:00", 14, 0, 0, "14:00-18:00"},
      {"08:00-12:00,14:00-18:00", 18, 0, 30, "14:00-18:00"},
      {"08:00-12:00,14:00-18:00", 18, 1, 0, ""},
      {"08:00-12:00,10:00-11:00", 10, 30, 0, "08:00-12:00"},  // first match wins
      {"18:00", 23, 59, 59, "18:00"},                         // open end
      {"18:00", 17, 59, 59, ""},
      {"-12:00", 0, 0, 0, "-12:00"},  // from midnight
      {"-12:00", 12, 1, 0, ""},
      {"08:00:30-09:00", 8, 0, 59, ""},  // 08:00 is before a start of 08:00:30
      {"08:00:30-09:00", 8, 1, 0, "08:00:30-09:00"},
      // Periods across midnight are not supported: they never match.
      {"22:00-02:00", 23, 0, 0, ""},
      {"22:00-02:00", 1, 0, 0, ""},
      {"", 12, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::to_string(c.hour) + ":" + std::to_string(c.minute) + ":" +
                 std::to_string(c.second));
    // LocalAt builds the time in the same zone that IsNowIn reads it in, so the expected results
    // do not depend on the machine's zone.
    EXPECT_EQ(Parsed(c.text).IsNowIn(LocalAt(c.hour, c.minute, c.second)), c.want);
  }
}

TEST(MultiTimeSectionTest, IsNowInUsesTheLocalZone) {
  const MultiTimeSection s = Parsed("08:00-12:00");
  const Time instant = Time::FromCivilUtc(2024, 3, 5, 2, 30, 0);  // 10:30 in Shanghai
  {
    // The braces end this zone's scope before the next one is set. The same instant reads as 10:30
    // here and as 02:30 in UTC, outside the period.
    const ScopedTz tz("Asia/Shanghai");
    EXPECT_EQ(s.IsNowIn(instant), "08:00-12:00");
    EXPECT_EQ(s.IsNowIn(instant.Local()), "08:00-12:00");
  }
  {
    const ScopedTz tz("UTC");
    EXPECT_EQ(s.IsNowIn(instant), "");
  }
  // Without an argument the clock is read; a whole-day period always matches.
  EXPECT_EQ(Parsed("00:00-00:00").IsNowIn(), "00:00-00:00");
}

TEST(MultiTimeSectionTest, AddRandSecMovesOnlyPositiveBoundsWithinRange) {
  std::set<Duration> starts_seen;
  bool periods_differed = false;
  for (int i = 0; i < 200; ++i) {
    // Gives starts of 8h, 0 and 14h and ends of 12h, 13h and 0, so each list has one zero bound
    // that must not move. Shifting the zero end by 5 seconds would turn the open period from 14:00
    // into one that ends before it starts and never matches.
    MultiTimeSection s = Parsed("08:00-12:00,-13:00,14:00");
    s.AddRandSecForStart(60);
    const std::vector<Duration>& start = s.StartList();
    // Pairs the index of each movable start with its value before the shift; index 1 is the zero
    // start, checked on its own below.
    const std::pair<std::size_t, Duration> moved[] = {{0, hours(8)}, {2, hours(14)}};
    for (const auto& [index, base] : moved) {
      EXPECT_GE(start[index], base);
      EXPECT_LT(start[index], base + seconds(60));
      EXPECT_EQ(start[index] % seconds(1), Duration(0));  // whole seconds
    }
    EXPECT_EQ(start[1], Duration(0));
    EXPECT_EQ(s.EndList(), (std::vector<Duration>{hours(12), hours(13), Duration(0)}));
    starts_seen.insert(start[0]);
    // Stays true once the two starts have moved by different amounts in some round. If one draw
    // were shared by both periods, the difference would be zero in every round.
    periods_differed = periods_differed || (start[0] - hours(8) != start[2] - hours(14));

    s.AddRandSecForEnd(10);
    const std::vector<Duration>& end = s.EndList();
    EXPECT_GE(end[0], hours(12));
    // The argument is an exclusive limit: 10 allows shifts of 0 to 9 seconds.
    EXPECT_LT(end[0], hours(12) + seconds(10));
    EXPECT_GE(end[1], hours(13));
    EXPECT_LT(end[1], hours(13) + seconds(10));
    EXPECT_EQ(end[2], Duration(0));
  }
  // Even draws would give about 58 distinct values, so a limit of 20 leaves ample room for chance.
  EXPECT_GT(starts_seen.size(), 20U);  // 200 draws from 60 values
  EXPECT_TRUE(periods_differed);       // each bound draws on its own
}

TEST(MultiTimeSectionTest, AddRandSecWithoutRoomChangesNothingOrSaturates) {
  // With 1 the only possible draw is 0, and with 0 or a negative number there is no range to draw
  // from, so the bounds stay put.
  for (const std::int64_t n : {std::int64_t{1}, std::int64_t{0}, std::int64_t{-5}}) {
    SCOPED_TRACE(n);
    MultiTimeSection s = Parsed("08:00-12:00");
    s.AddRandSecForStart(n);
    s.AddRandSecForEnd(n);
    EXPECT_EQ(s.String(), "8h0m0s-12h0m0s");
  }
  // A draw too large for a duration ends at the largest one instead of wrapping negative.
  MultiTimeSection s = Parsed("2562047h-08:00");
  // The start is 9223369200 seconds, and a signed 64-bit count of nanoseconds ends near
  // 9223372036, which leaves room for only about 2836 more.
  s.AddRandSecForStart(std::numeric_limits<std::int64_t>::max());
  // The draw is random, so only a lower limit can be checked; a wrapped sum would be negative and
  // fail it.
  EXPECT_GE(s.StartList()[0], Duration(hours(2562047)));
}

}  // namespace
}  // namespace rtcmscope::support
