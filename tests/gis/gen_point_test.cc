/*
 * Builds timed tracks from points and checks the position they give at a moment. Adding a point
 * asks onCalcuTEvent for the seconds since the previous point, and the running sum becomes its
 * time stamp. GenPointAt wraps the asked time at the last stamp and interpolates between the two
 * points around it. The callback has to be set before points are added, by hand or from text,
 * because adding fails without it.
 */
#include "gis/gen_point.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gis/coordinates.h"
#include "support/time_value.h"

namespace rtcmscope::gis {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Ignores the positions, so the stamps depend only on how many points were added.
CalcuTEvent Every(std::uint64_t seconds) {
  return [seconds](double, double, double, double) { return seconds; };
}

// The callback is set before the text is read, since reading adds the points at once. The number
// of points added is not checked here, so a bad line in the text would go unnoticed.
std::unique_ptr<GenPoint> Track(std::string_view text, std::uint64_t segment_s = 60) {
  auto gen = NewGenPoint();
  gen->onCalcuTEvent = Every(segment_s);
  gen->AddFxiedPointFromParseText(text);
  return gen;
}

// Three points: east 0.01 degree, then north 0.01 degree; a minute per segment.
constexpr std::string_view kTriangle = "114.0 30.0;114.01 30.0\n114.01,30.01";

TEST(GenPointTest, NewTrackIsEmptyAndGivesNoPosition) {
  auto gen = NewGenPoint();
  ASSERT_NE(gen, nullptr);
  EXPECT_EQ(gen->MaxT(), 0u);
  EXPECT_EQ(gen->StartT(), 0u);
  EXPECT_TRUE(gen->FixedT().empty());
  EXPECT_FALSE(gen->Recycle);
  // An empty track has no position even at time 0, so callers must look at ok before using x and
  // y.
  EXPECT_FALSE(gen->GenPointAt(0).ok);
  EXPECT_FALSE(gen->GenPointNowUnixSec().ok);
}

TEST(GenPointTest, AddingWithoutSegmentTimeFailsAndAddsNothing) {
  auto gen = NewGenPoint();
  // The very first point is refused too, although it needs no segment time itself.
  const support::Status st = gen->AddFxiedPoint(114, 30);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "onCalcuTEvent is nil, 无法计算时间刻度");
  EXPECT_TRUE(gen->FixedX().empty());
  std::vector<std::string> bad;
  // Well-formed pairs also reach the callback when adding them fails. It returns true, so reading
  // goes on to the second pair, and the result counts the points added, here 0.
  EXPECT_EQ(gen->AddFxiedPointFromParseText("114 30;115 31",
                                            [&](std::string_view line) {
                                              bad.emplace_back(line);
                                              return true;
                                            }),
            0);
  EXPECT_EQ(bad, (std::vector<std::string>{"114 30", "115 31"}));
}

TEST(GenPointTest, TimeStampsAccumulateSegmentTimes) {
  auto gen = NewGenPoint();
  std::vector<std::vector<double>> calls;
  // Records its arguments and answers with x1, which makes the stamps easy to follow: 0 for the
  // first point, then 0 + 7 = 7, then 7 + 3 = 10.
  gen->onCalcuTEvent = [&](double x0, double y0, double x1, double y1) -> std::uint64_t {
    calls.push_back({x0, y0, x1, y1});
    return static_cast<std::uint64_t>(x1);  // the new x as the segment time
  };
  ASSERT_TRUE(gen->AddFxiedPoint(5, 1).ok());
  ASSERT_TRUE(gen->AddFxiedPoint(7, 2).ok());
  ASSERT_TRUE(gen->AddFxiedPoint(3, 3).ok());
  EXPECT_EQ(gen->FixedT(), (std::vector<std::uint64_t>{0, 7, 10}));
  EXPECT_EQ(gen->FixedX(), (std::vector<double>{5, 7, 3}));
  EXPECT_EQ(gen->FixedY(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(gen->MaxT(), 10u);
  // The first point needs no segment time; each later one is timed from its predecessor.
  EXPECT_EQ(calls, (std::vector<std::vector<double>>{{5, 1, 7, 2}, {7, 2, 3, 3}}));
}

TEST(GenPointTest, SegmentTimesSaturateSoStampsNeverDecrease) {
  auto gen = NewGenPoint();
  // Two such segments overflow 64 bits: a plain sum would wrap to kU64Max - 11, below the stamp
  // before it, and the stamps would no longer be in order. The sum has to stop at kU64Max instead.
  gen->onCalcuTEvent = Every(kU64Max - 5);
  ASSERT_TRUE(gen->AddFxiedPoint(0, 0).ok());
  ASSERT_TRUE(gen->AddFxiedPoint(1, 0).ok());
  ASSERT_TRUE(gen->AddFxiedPoint(2, 0).ok());
  EXPECT_EQ(gen->FixedT(), (std::vector<std::uint64_t>{0, kU64Max - 5, kU64Max}));
  // This moment lies in the last segment, which the limit has cut down to 5 seconds.
  EXPECT_TRUE(gen->GenPointAt(kU64Max - 1).ok);
  EXPECT_TRUE(gen->GenPointAt(3).ok);
}

TEST(GenPointTest, ParsesPairsSeparatedByLinesSemicolonsCommasAndTabs) {
  const auto gen = Track(kTriangle);
  EXPECT_EQ(gen->FixedX(), (std::vector<double>{114.0, 114.01, 114.01}));
  EXPECT_EQ(gen->FixedY(), (std::vector<double>{30.0, 30.0, 30.01}));
  EXPECT_EQ(gen->FixedT(), (std::vector<std::uint64_t>{0, 60, 120}));
  EXPECT_EQ(gen->MaxT(), 120u);

  // A semicolon or line break ends a pair, while blanks, tabs and commas part its two numbers,
  // also in runs: "3 ,  4" is one point. Empty pieces between separators add nothing.
  const struct {
    const char* name;
    const char* text;
    std::vector<double> x;
    std::vector<double> y;
  } cases[] = {
      {"tab-and-crlf", "1\t2\r\n3\t\t4\r\n", {1, 3}, {2, 4}},
      {"runs-of-blanks", "  1     2  ;\t 3 ,  4 ;;\n\n", {1, 3}, {2, 4}},
      {"signs-exponents-and-bare-points", "-1.5 +2e1; .5 5.", {-1.5, 0.5}, {20, 5}},
      {"comma-then-blanks", "114.5,   30.25", {114.5}, {30.25}},
      {"empty", "", {}, {}},
      {"only-separators", " ;\r\n\t;,", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto g = Track(c.text);
    EXPECT_EQ(g->FixedX(), c.x);
    EXPECT_EQ(g->FixedY(), c.y);
  }
}

TEST(GenPointTest, BadLinesAreSkippedOrHandedToTheCallback) {
  // Two of the eleven lines are good. A point must be exactly two finite decimal numbers with at
  // most one sign each, which is stricter than strtod: that would take nan, inf and 0x10. 1e999 is
  // refused because it overflows a double.
  const std::string text = "abc 30\n114 30\n114.0\n114 30 5\nnan 30\n114 inf\n1e999 30\n+-1 2\n0x10 2\n115 31\n--1 2";
  const std::vector<std::string> want_bad = {"abc 30",   "114.0", "114 30 5", "nan 30", "114 inf",
                                             "1e999 30", "+-1 2", "0x10 2",   "--1 2"};

  // Without a callback the bad lines are passed over and the good ones after them are still added.
  auto skipped = NewGenPoint();
  skipped->onCalcuTEvent = Every(60);
  EXPECT_EQ(skipped->AddFxiedPointFromParseText(text), 2);
  EXPECT_EQ(skipped->FixedX(), (std::vector<double>{114, 115}));

  auto seen = NewGenPoint();
  seen->onCalcuTEvent = Every(60);
  std::vector<std::string> bad;
  EXPECT_EQ(seen->AddFxiedPointFromParseText(text,
                                             [&](std::string_view line) {
                                               bad.emplace_back(line);
                                               return true;
                                             }),
            2);
  EXPECT_EQ(bad, want_bad);

  // A callback returning false stops at that line: later points are not added.
  auto stopped = NewGenPoint();
  stopped->onCalcuTEvent = Every(60);
  // The list still holds the lines from the check above.
  bad.clear();
  // The callback gets the line without the tab and carriage return around it, and the result
  // counts the one point added before the stop.
  EXPECT_EQ(stopped->AddFxiedPointFromParseText("114 30\n\tabc 30\r\n115 31",
                                                [&](std::string_view line) {
                                                  bad.emplace_back(line);
                                                  return false;
                                                }),
            1);
  EXPECT_EQ(bad, (std::vector<std::string>{"abc 30"}));
  EXPECT_EQ(stopped->FixedX(), (std::vector<double>{114}));
}

TEST(GenPointTest, InterpolatesAlongTheTrackAndRepeatsIt) {
  auto gen = Track(kTriangle);
  // The track lasts 120 s, so 150 means 30 s into the second round, halfway along the first
  // segment. At 120 it is back at the start: the last point is approached, as at 119, but not
  // returned. In the last row 15 of 60 s are a quarter of 0.01 degrees, hence 114.0025.
  const struct {
    std::uint64_t t;
    double x, y;
  } cases[] = {
      {0, 114.0, 30.0},
      {30, 114.005, 30.0},
      {60, 114.01, 30.0},
      {90, 114.01, 30.005},
      {119, 114.01, 30.0 + 0.01 * 59 / 60},
      {120, 114.0, 30.0},
      {150, 114.005, 30.0},
      {120ull * 1'000'000'000'000 + 90, 114.01, 30.005},
      {kU64Max, 114.0025, 30.0},  // 2^64 - 1 = 120 * k + 15
  };
  // Forwards, then backwards, then in a jumbled order: the remembered segment must not
  // change any answer.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < std::size(cases); ++i) order.push_back(i);
  for (std::size_t i = std::size(cases); i-- > 0;) order.push_back(i);
  for (const std::size_t i : {4, 0, 8, 1, 3, 2, 7, 5, 6}) order.push_back(i);
  for (const std::size_t i : order) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.t);
    const TrackPoint p = gen->GenPointAt(c.t);
    EXPECT_TRUE(p.ok);
    EXPECT_NEAR(p.x, c.x, 1e-12);
    EXPECT_NEAR(p.y, c.y, 1e-12);
  }
  // At a point's own time stamp the point itself comes back, not an interpolation.
  EXPECT_EQ(gen->GenPointAt(60).x, 114.01);
  // 240 s are two full rounds, which lead back to time 0 and so to the first point.
  EXPECT_EQ(gen->GenPointAt(240).y, 30.0);
}

// Both tracks last 0 seconds, one for want of a second point and one because its segments take no
// time. There is nothing to wrap the time at, so the answer is ok = false with zero coordinates,
// whatever the moment.
TEST(GenPointTest, TracksWithoutDurationGiveNoPosition) {
  const auto single = Track("114 30");
  const auto coincident = Track("114 30;114 30;114 30", 0);
  for (const std::uint64_t t : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{59}, kU64Max}) {
    SCOPED_TRACE(t);
    const TrackPoint a = single->GenPointAt(t);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.x, 0);
    EXPECT_EQ(a.y, 0);
    EXPECT_FALSE(coincident->GenPointAt(t).ok);
  }
}

TEST(GenPointTest, ZeroLengthSegmentsJumpToTheLaterPoint) {
  auto gen = NewGenPoint();
  std::vector<std::uint64_t> steps = {60, 0, 60};
  std::size_t next = 0;
  // Hands out one prepared time per segment. steps must hold as many entries as the text has
  // segments, three for four points, because next is not checked against its size.
  gen->onCalcuTEvent = [&](double, double, double, double) { return steps[next++]; };
  ASSERT_EQ(gen->AddFxiedPointFromParseText("0 0;1 0;5 5;6 5"), 4);
  EXPECT_EQ(gen->FixedT(), (std::vector<std::uint64_t>{0, 60, 60, 120}));
  EXPECT_NEAR(gen->GenPointAt(59).x, 59.0 / 60, 1e-12);
  // Two points share stamp 60. The later one wins, so x jumps from nearly 1 to 5, and the segment
  // of no length is never divided by.
  EXPECT_EQ(gen->GenPointAt(60).x, 5);
  EXPECT_EQ(gen->GenPointAt(90).x, 5.5);
  // Asked after a later moment on purpose: the search must find its way back to the first segment.
  EXPECT_EQ(gen->GenPointAt(30).x, 0.5);
}

TEST(GenPointTest, NowFollowsTheUnixClock) {
  auto gen = Track(kTriangle);
  const std::uint64_t before = static_cast<std::uint64_t>(support::Time::Now().Unix());
  const TrackPoint now = gen->GenPointNowUnixSec();
  const std::uint64_t after = static_cast<std::uint64_t>(support::Time::Now().Unix());
  ASSERT_TRUE(now.ok);
  // The clock may tick between the calls: the answer is one of the two moments'.
  const TrackPoint a = gen->GenPointAt(before);
  const TrackPoint b = gen->GenPointAt(after);
  // Exact comparison works because both sides run the same calculation for the same second.
  EXPECT_TRUE((now.x == a.x && now.y == a.y) || (now.x == b.x && now.y == b.y));
}

TEST(GenPointTest, SegmentTimeAtSpeedIsWholeSecondsAndZeroWhenUnusable) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double one_degree_m = kWgs84A * kPi / 180;  // 111319.49 m on the equator
  // Speeds are in metres a minute and seconds are cut, not rounded: 111319.49 / 10000 * 60 = 667.9
  // gives 667. Zero, negative and NaN inputs give 0. The crawling case comes to about 6.7e306
  // seconds, which must be limited before the cast, as converting a double too large for the
  // integer type is undefined.
  const struct {
    const char* name;
    double speed;
    double x0, y0, x1, y1;
    std::uint64_t seconds;
  } cases[] = {
      {"100-metres-a-minute", 100, 0, 0, 1, 0, static_cast<std::uint64_t>(one_degree_m / 100 * 60)},  // 66791 s
      {"fast", 1e4, 0, 0, 1, 0, 667},
      {"identical-points", 100, 114, 30, 114, 30, 0},
      {"speed-zero", 0, 0, 0, 1, 0, 0},
      {"speed-zero-identical-points", 0, 114, 30, 114, 30, 0},
      {"negative-speed", -100, 0, 0, 1, 0, 0},
      {"nan-speed", kNaN, 0, 0, 1, 0, 0},
      {"nan-point", 100, kNaN, 0, 1, 0, 0},
      {"crawling", 1e-300, 0, 0, 1, 0, kU64Max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SegmentTimeAtSpeed(c.speed)(c.x0, c.y0, c.x1, c.y1), c.seconds);
  }
  // A literal, because the first row of the table repeats the formula instead of stating its
  // result.
  EXPECT_EQ(SegmentTimeAtSpeed(100)(0, 0, 1, 0), 66791u);

  auto gen = NewGenPoint();
  gen->onCalcuTEvent = SegmentTimeAtSpeed(100);
  ASSERT_EQ(gen->AddFxiedPointFromParseText(std::string(kTriangle)), 3);
  // At 30 degrees north 0.01 degrees of longitude are about 964 m, so the second point is stamped
  // 578 s.
  EXPECT_EQ(gen->FixedT()[1], static_cast<std::uint64_t>(CalcuDis(114, 30, 114.01, 30) / 100 * 60));
}

}  // namespace
}  // namespace rtcmscope::gis
