#include "health/outage_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace rtcmscope::health {
namespace {

using namespace std::chrono_literals;

const SteadyTime kStart{std::chrono::hours(1000)};
const support::Time kStartUtc = support::Time::FromCivilUtc(2024, 5, 1, 12, 0, 0);

SteadyTime At(double s) {
  return kStart + std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(s));
}
support::Time UtcAt(double s) { return kStartUtc.AddSeconds(s); }
// Seconds after the start of a clock time, to the millisecond.
double SinceStart(const support::Time& t) { return std::round(t.Sub(kStartUtc).count() / 1e6) / 1e3; }

/// Valid frames every `every_s` from `from_s` up to and including `to_s`.
struct Burst {
  double from_s;
  double to_s;
  double every_s = 1;
};

struct Seen {
  std::string event;
  double at_s;     // the Check that told it
  double since_s;  // data stop
  double until_s;  // data return (outage_end), else 0
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.event << " at " << s.at_s << " since " << s.since_s << " until " << s.until_s;
}

struct Timeline {
  explicit Timeline(OutageSettings settings) : tracker(settings, kStart) {}
  OutageTracker tracker;
  std::vector<Seen> seen;
  std::vector<OutageEvent> events;
  double last_down_s = 0;
  bool down_decreased = false;
};

// Plays the bursts against a Check every 250 ms from 0 to `end_s` (a frame and a Check at the same
// moment: the frame first), recording the events and whether the down time ever went back.
void Play(Timeline& tl, const std::vector<Burst>& bursts, double end_s) {
  std::vector<double> frames;
  for (const Burst& b : bursts)
    for (int k = 0; b.from_s + k * b.every_s <= b.to_s + 1e-9; ++k) frames.push_back(b.from_s + k * b.every_s);
  std::sort(frames.begin(), frames.end());
  std::size_t next = 0;
  for (int tick = 0; tick * 0.25 <= end_s + 1e-9; ++tick) {
    const double t = tick * 0.25;
    for (; next < frames.size() && frames[next] <= t + 1e-9; ++next) tl.tracker.OnValidFrame(At(frames[next]));
    for (OutageEvent& e : tl.tracker.Check(At(t), UtcAt(t))) {
      const bool end = e.kind == OutageEvent::Kind::kOutageEnd;
      tl.seen.push_back({OutageEventName(e.kind), t, SinceStart(e.since_utc), end ? SinceStart(e.until_utc) : 0});
      tl.events.push_back(std::move(e));
    }
    const double down = tl.tracker.Snapshot(At(t), UtcAt(t)).down_s;
    if (down < tl.last_down_s - 1e-9) tl.down_decreased = true;
    tl.last_down_s = down;
  }
}

struct TimelineCase {
  const char* name;
  std::vector<Burst> bursts;
  double end_s;
  std::vector<Seen> events;
  std::uint64_t outages;
  bool in_outage;
  double down_s;
};

// Default settings: down after 60 s without a valid frame, back after 30 s of frames with no pause
// above 5 s. Each case: frames, end of the run, events {name, told at, data stop, data return},
// then at the end the outage count, whether down, and the down seconds.
const std::vector<TimelineCase> kTimelines = {
    {"steady stream", {{0, 300}}, 300, {}, 0, false, 0},
    {"pause just under the failure time", {{0, 100}, {159.5, 300}}, 300, {}, 0, false, 0},
    {"pause of exactly the failure time",
     {{0, 100}, {160, 300}},
     300,
     {{"outage_begin", 160, 100, 0}, {"outage_end", 190, 100, 160}},
     1,
     false,
     60},
    {"outage and recovery",
     {{0, 100}, {200, 400}},
     400,
     {{"outage_begin", 160, 100, 0}, {"outage_end", 230, 100, 200}},
     1,
     false,
     100},
    {"recovery interrupted by a pause above the gap",
     {{0, 100}, {200, 220}, {227, 400}},
     400,
     {{"outage_begin", 160, 100, 0}, {"outage_end", 257, 100, 227}},
     1,
     false,
     127},
    {"a pause of exactly the gap does not interrupt the recovery",
     {{0, 100}, {200, 220}, {225, 400}},
     400,
     {{"outage_begin", 160, 100, 0}, {"outage_end", 230, 100, 200}},
     1,
     false,
     100},
    {"a stream slower than the gap never recovers",
     {{0, 100}, {200, 400, 6}},
     400,
     {{"outage_begin", 160, 100, 0}},
     1,
     true,
     298},  // recovering again since the frame at 398
    {"two outages",
     {{0, 50}, {150, 250}, {400, 500}},
     500,
     {{"outage_begin", 110, 50, 0},
      {"outage_end", 180, 50, 150},
      {"outage_begin", 310, 250, 0},
      {"outage_end", 430, 250, 400}},
     2,
     false,
     250},
    {"outage in progress counts up to now", {{0, 100}}, 400, {{"outage_begin", 160, 100, 0}}, 1, true, 300},
    {"recovery under way counts up to its first frame",
     {{0, 100}, {200, 220}},
     220,
     {{"outage_begin", 160, 100, 0}},
     1,
     true,
     100},
    {"never connected", {}, 100, {{"outage_begin", 60, 0, 0}}, 1, true, 100},
    {"connected late", {{100, 200}}, 200, {{"outage_begin", 60, 0, 0}, {"outage_end", 130, 0, 100}}, 1, false, 100},
    {"connected just within the failure time", {{59.75, 200}}, 200, {}, 0, false, 0},
};

TEST(OutageTrackerTest, TimelinesGiveTheirEventsAndDownTime) {
  for (const TimelineCase& c : kTimelines) {
    SCOPED_TRACE(c.name);
    Timeline tl(OutageSettings{});
    Play(tl, c.bursts, c.end_s);
    EXPECT_EQ(tl.seen, c.events);
    EXPECT_FALSE(tl.down_decreased);
    const OutageSnapshot s = tl.tracker.Snapshot(At(c.end_s), UtcAt(c.end_s));
    EXPECT_EQ(s.outages, c.outages);
    EXPECT_EQ(s.in_outage, c.in_outage);
    EXPECT_NEAR(s.down_s, c.down_s, 1e-6);
    EXPECT_NEAR(s.elapsed_s, c.end_s, 1e-6);
    EXPECT_NEAR(s.availability_run_pct, 100.0 * (1 - c.down_s / c.end_s), 1e-9);
    // Under a day the rolling window is the whole run.
    EXPECT_NEAR(s.availability_24h_pct, s.availability_run_pct, 1e-9);
    EXPECT_EQ(s.current_start.has_value(), c.in_outage);
    for (const OutageEvent& e : tl.events) {
      if (e.kind == OutageEvent::Kind::kOutageEnd) {
        EXPECT_NEAR(e.duration_s, SinceStart(e.until_utc) - SinceStart(e.since_utc), 1e-6);
      }
      EXPECT_EQ(e.never_connected, c.bursts.empty() || c.bursts.front().from_s >= 60);
    }
  }
}

TEST(OutageTrackerTest, EventsCarryTheirNumbersInWords) {
  Timeline tl(OutageSettings{});
  Play(tl, {{0, 100.5, 0.5}, {286.25, 400}}, 400);
  ASSERT_EQ(tl.events.size(), 2u);
  const OutageEvent& begin = tl.events[0];
  EXPECT_EQ(begin.number, 1u);
  EXPECT_NEAR(begin.silent_s, 60.0, 1e-9);
  EXPECT_EQ(begin.text, "outage 1: no valid frame for 60.0 s, stream down since 2024-05-01T12:01:40Z");
  const OutageEvent& end = tl.events[1];
  EXPECT_NEAR(end.duration_s, 185.75, 1e-9);
  EXPECT_NEAR(end.recovery_s, 30.0, 1e-9);
  EXPECT_EQ(end.text,
            "outage 1 ended: data back at 2024-05-01T12:04:46Z after 185.8 s down (since 2024-05-01T12:01:40Z), "
            "30.0 s of frames without a pause above 5.0 s");

  const nlohmann::ordered_json j = OutageEventJson(end, UtcAt(316.25));
  EXPECT_EQ(j.dump(),
            R"({"type":"event","time":"2024-05-01T12:05:16Z","event":"outage_end","since":"2024-05-01T12:01:40Z",)"
            R"("until":"2024-05-01T12:04:46Z","seconds":185.75,"recovery_s":30.0,"outage":1,)"
            R"("never_connected":false,"text":)" +
                nlohmann::json(end.text).dump() + "}");
  EXPECT_EQ(OutageEventJson(begin, UtcAt(160.5))["seconds"], 60.0);
  EXPECT_FALSE(OutageEventJson(begin, UtcAt(160.5)).contains("until"));
}

TEST(OutageTrackerTest, NeverConnectedStreamIsDownFromTheStart) {
  OutageTracker t(OutageSettings{}, kStart);
  EXPECT_TRUE(t.Check(At(59.75), UtcAt(59.75)).empty());
  const auto events = t.Check(At(60), UtcAt(60));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].never_connected);
  EXPECT_EQ(events[0].since_utc, kStartUtc);
  EXPECT_EQ(events[0].text,
            "outage 1: no valid frame for 60.0 s since the start, stream down since 2024-05-01T12:00:00Z");
  const OutageSnapshot s = t.Snapshot(At(90), UtcAt(90));
  EXPECT_TRUE(s.in_outage);
  EXPECT_EQ(s.current_start_utc, kStartUtc);
  EXPECT_DOUBLE_EQ(s.availability_run_pct, 0.0);
  EXPECT_EQ(FormatAvailabilityLine(s),
            "availability: 0.00% of the run, 0.00% of the last 24 h; 1 outage, 90 s down; down for 90 s now");
}

// Frames alone, with no Check through a long pause, still find the outage and tell it at the next
// Check, its clock times worked out from that Check's.
TEST(OutageTrackerTest, OutageMissedByTheChecksIsFoundByTheNextFrame) {
  OutageTracker t(OutageSettings{}, kStart);
  t.OnValidFrame(At(0));
  t.OnValidFrame(At(100));
  for (int k = 101; k <= 130; ++k) t.OnValidFrame(At(k));
  const auto events = t.Check(At(131), UtcAt(131));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, OutageEvent::Kind::kOutageBegin);
  EXPECT_DOUBLE_EQ(events[0].silent_s, 100.0);
  EXPECT_EQ(events[0].since_utc, kStartUtc);
  EXPECT_FALSE(events[0].never_connected);
  EXPECT_EQ(events[1].kind, OutageEvent::Kind::kOutageEnd);
  EXPECT_EQ(events[1].until_utc, UtcAt(100));
  EXPECT_DOUBLE_EQ(events[1].duration_s, 100.0);
  EXPECT_TRUE(t.Check(At(132), UtcAt(132)).empty());
}

TEST(OutageTrackerTest, SettingsMoveTheThresholds) {
  // Down after 10 s, back after 3 s of frames; the gap allowed in a recovery varies. A gap above
  // `failure` is taken as `failure`: a recovery pausing 15 s starts again.
  struct Case {
    std::chrono::milliseconds gap;
    std::vector<Burst> bursts;
    Seen end;
  };
  const Case cases[] = {
      {2000ms, {{0, 5}, {20, 21}, {30, 40, 1.5}}, {"outage_end", 33, 5, 30}},
      {9000ms, {{0, 5}, {20, 21}, {30, 40, 1.5}}, {"outage_end", 30, 5, 20}},
      {20000ms, {{0, 5}, {20, 21}, {36, 40, 1.5}}, {"outage_end", 39, 5, 36}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap.count());
    Timeline tl(OutageSettings{10s, 3s, c.gap});
    Play(tl, c.bursts, 40);
    EXPECT_EQ(tl.seen, (std::vector<Seen>{{"outage_begin", 15, 5, 0}, c.end}));
  }
}

// 24 hours of a stream that was down for one hour early on: the hour leaves the rolling
// availability as the window slides past it, the run's availability keeps it.
TEST(OutageTrackerTest, RollingAvailabilityForgetsOutagesOlderThanADay) {
  OutageTracker t(OutageSettings{}, kStart);
  const auto feed = [&t](int from_s, int to_s) {
    for (int s = from_s; s <= to_s; s += 2) {
      t.OnValidFrame(At(s));
      (void)t.Check(At(s), UtcAt(s));
    }
  };
  feed(0, 1000);
  for (int s = 1001; s < 4600; s += 10) (void)t.Check(At(s), UtcAt(s));
  feed(4600, 86400);
  struct Point {
    int at_s;
    double down_24h_s;
  };
  int fed_to = 86400;
  for (const Point p : {Point{86400, 3600}, Point{89200, 1800}, Point{91000, 0}, Point{100000, 0}}) {
    SCOPED_TRACE(p.at_s);
    feed(fed_to + 2, p.at_s);
    fed_to = p.at_s;
    const OutageSnapshot s = t.Snapshot(At(p.at_s), UtcAt(p.at_s));
    EXPECT_DOUBLE_EQ(s.down_s, 3600);
    EXPECT_DOUBLE_EQ(s.window_s, std::min(p.at_s, 86400));
    EXPECT_NEAR(s.down_24h_s, p.down_24h_s, 1e-6);
    EXPECT_NEAR(s.availability_24h_pct, 100.0 * (1 - p.down_24h_s / s.window_s), 1e-9);
    EXPECT_NEAR(s.availability_run_pct, 100.0 * (1 - 3600.0 / p.at_s), 1e-9);
  }
}

// Thousands of short outages: the rolling list stays bounded without understating the down time,
// the run's figure stays exact, and events nobody fetched are dropped and counted.
TEST(OutageTrackerTest, ManyOutagesKeepTheListsBounded) {
  OutageTracker t(OutageSettings{1s, 0s, 1s}, kStart);
  constexpr int kPairs = 3000;
  // Two frames 0.5 s apart every 3 s: each pause of 2.5 s is an outage, each second frame ends it.
  for (int k = 0; k < kPairs; ++k) {
    t.OnValidFrame(At(3.0 * k));
    t.OnValidFrame(At(3.0 * k + 0.5));
  }
  const double now = 3.0 * (kPairs - 1) + 0.5;
  const OutageSnapshot s = t.Snapshot(At(now), UtcAt(now));
  EXPECT_EQ(s.outages, kPairs - 1u);
  EXPECT_NEAR(s.down_s, 2.5 * (kPairs - 1), 1e-6);
  EXPECT_GE(s.down_24h_s, s.down_s - 1e-6);
  EXPECT_LE(s.down_24h_s, now);
  EXPECT_EQ(s.events_dropped, 2 * (kPairs - 1u) - OutageTracker::kMaxPendingEvents);
  EXPECT_EQ(t.Check(At(now), UtcAt(now)).size(), OutageTracker::kMaxPendingEvents);
}

TEST(OutageTrackerTest, FormatsTheAvailabilityLine) {
  struct Case {
    OutageSnapshot s;
    const char* line;
  };
  OutageSnapshot healthy;
  healthy.elapsed_s = 3600;
  OutageSnapshot after_two;
  after_two.outages = 2;
  after_two.down_s = 186.4;
  after_two.availability_run_pct = 99.82;
  after_two.availability_24h_pct = 99.9049;
  OutageSnapshot nearly;  // 0.2 s down in a day: not quite 100 %
  nearly.outages = 1;
  nearly.down_s = 0.2;
  nearly.availability_run_pct = 99.99999;
  nearly.availability_24h_pct = 99.99999;
  OutageSnapshot down = after_two;
  down.in_outage = true;
  down.current_s = 75.4;
  OutageSnapshot recovering = down;
  recovering.recovering = true;
  recovering.recovering_s = 12.2;
  const Case cases[] = {
      {healthy, "availability: 100.00% of the run, 100.00% of the last 24 h; 0 outages, 0 s down"},
      {after_two, "availability: 99.82% of the run, 99.90% of the last 24 h; 2 outages, 186 s down"},
      {nearly, "availability: 99.99% of the run, 99.99% of the last 24 h; 1 outage, 0 s down"},
      {down, "availability: 99.82% of the run, 99.90% of the last 24 h; 2 outages, 186 s down; down for 75 s now"},
      {recovering,
       "availability: 99.82% of the run, 99.90% of the last 24 h; 2 outages, 186 s down; down for 75 s, data "
       "back for 12 s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatAvailabilityLine(c.s), c.line);
}

TEST(OutageTrackerTest, AvailabilityJsonCarriesTheFigures) {
  Timeline tl(OutageSettings{});
  Play(tl, {{0, 100}, {200, 220}}, 220);
  const nlohmann::ordered_json j = AvailabilityJson(tl.tracker.Snapshot(At(220), UtcAt(220)));
  EXPECT_EQ(j.dump(),
            R"({"in_outage":true,"recovering":true,"outages":1,"down_s":100.0,"down_24h_s":100.0,)"
            R"("elapsed_s":220.0,"window_s":220.0,"availability_run_pct":54.5455,"availability_24h_pct":54.5455,)"
            R"("current_outage":{"since":"2024-05-01T12:01:40Z","seconds":100.0,"recovering_s":20.0}})");
  for (int k = 221; k <= 230; ++k) tl.tracker.OnValidFrame(At(k));
  const nlohmann::ordered_json up = AvailabilityJson(tl.tracker.Snapshot(At(240), UtcAt(240)));
  EXPECT_EQ(up["in_outage"], false);
  EXPECT_TRUE(up["current_outage"].is_null());
}

}  // namespace
}  // namespace rtcmscope::health
