/*
 * Turns the arrival times of valid frames into outages, events and availability figures.
 * OnValidFrame and Check work on the same state, the outage in progress and a queue of pending
 * events: either can open an outage, but only a frame can close one. Queued events carry steady
 * times and get their clock times when Check hands them out, so Check has to be called regularly.
 * Snapshot reads that state without changing it, and the functions at the end write its figures
 * and the events as text and JSON.
 */
#include "health/outage_tracker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace rtcmscope::health {

namespace {

double Seconds(SteadyTime from, SteadyTime to) { return std::chrono::duration<double>(to - from).count(); }

// The time an interval and the window share, 0 where they do not meet: an interval from 10 to 40 s
// against a window from 25 to 100 s gives 15 s.
double Overlap(SteadyTime begin, SteadyTime end, SteadyTime window_begin, SteadyTime window_end) {
  const SteadyTime b = std::max(begin, window_begin);
  const SteadyTime e = std::min(end, window_end);
  return e > b ? Seconds(b, e) : 0.0;
}

// A span of zero gives 100, which avoids a division by zero in a snapshot taken at the very start.
// 30 s down in 600 s gives 95.
double Percent(double down_s, double span_s) {
  if (span_s <= 0) return 100.0;
  return std::clamp(100.0 * (1.0 - down_s / span_s), 0.0, 100.0);
}

// Cut, not rounded, to two decimals: a run with any down time never shows 100.00%. The small
// addend keeps 99.82 (held as 99.8199…) at 99.82.
double CutToHundredths(double pct) { return std::floor(pct * 100.0 + 1e-6) / 100.0; }

double Round(double v, double scale) { return std::round(v * scale) / scale; }

// ISO 8601 in UTC to the second: "2024-05-01T12:01:00Z".
std::string IsoUtc(const support::Time& t) {
  const support::CivilTime c = t.UTC().Civil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

long long WholeSeconds(double s) { return std::llround(s); }

}  // namespace

const char* OutageEventName(OutageEvent::Kind kind) noexcept {
  switch (kind) {
    case OutageEvent::Kind::kOutageBegin: return "outage_begin";
    case OutageEvent::Kind::kOutageEnd: return "outage_end";
  }
  return "outage";
}

// Capping the gap keeps a recovery from passing over a pause longer than `failure`: with failure 3
// s and recovery_gap 5 s, the gap used is 3 s.
OutageTracker::OutageTracker(OutageSettings settings, SteadyTime start) noexcept
    : settings_{settings.failure, settings.recovery, std::min(settings.recovery_gap, settings.failure)},
      start_(start) {}

void OutageTracker::OnValidFrame(SteadyTime now) noexcept {
  // Before the first frame the silence is measured from the tracker's start.
  const SteadyTime prev = any_frame_ ? last_frame_ : start_;
  now = std::max(now, prev);  // a caller's time running back counts as no time
  const auto gap = now - prev;
  // A pause as long as `failure` that no Check saw: the outage began when data stopped.
  if (!current_ && gap >= settings_.failure) Begin(prev, now);
  // Set only after Begin, which reads any_frame_ to tell whether the stream had ever delivered a
  // frame.
  any_frame_ = true;
  last_frame_ = now;
  if (!current_) return;
  // The first frame of an outage starts the recovery, and so does a frame after too long a pause.
  // With the default settings, frames every second from t = 100 s end the outage at t = 130 s,
  // with data counted as back from 100 s.
  if (!current_->run_start || gap > settings_.recovery_gap) current_->run_start = now;
  if (now - *current_->run_start >= settings_.recovery) End(now);
}

std::vector<OutageEvent> OutageTracker::Check(SteadyTime now, const support::Time& utc) {
  const SteadyTime prev = any_frame_ ? last_frame_ : start_;
  now = std::max(now, prev);
  // The outage is dated back to the last frame: with the default 60 s, a last frame at 100 s and a
  // check at 165 s give an outage from 100 s, seen after 65 s.
  if (!current_ && now - prev >= settings_.failure) Begin(prev, now);
  // A recovery needs frames right up to now: a pause above the gap sends it back to the start.
  if (current_ && current_->run_start && now - last_frame_ > settings_.recovery_gap) current_->run_start.reset();
  Trim(now);

  // Counts back from this check's clock reading: data that stopped 60 s before a check at 12:02:00
  // stopped at 12:01:00.
  const auto utc_of = [&](SteadyTime t) { return utc.AddSeconds(-Seconds(t, now)); };
  // Worked out once per outage and then kept, so a later clock correction does not move the start
  // that Snapshot reports.
  if (current_ && !current_->begin_utc) current_->begin_utc = utc_of(current_->begin);

  std::vector<OutageEvent> events;
  events.reserve(pending_.size());
  for (const Pending& p : pending_) {
    OutageEvent e;
    e.kind = p.kind;
    e.since_utc = utc_of(p.begin);
    e.never_connected = p.never_connected;
    e.number = p.number;
    if (p.kind == OutageEvent::Kind::kOutageBegin) {
      e.silent_s = p.silent_s;
      e.text = p.never_connected
                   ? fmt::format("outage {}: no valid frame for {:.1f} s since the start, stream down since {}",
                                 p.number, p.silent_s, IsoUtc(e.since_utc))
                   : fmt::format("outage {}: no valid frame for {:.1f} s, stream down since {}", p.number, p.silent_s,
                                 IsoUtc(e.since_utc));
    } else {
      e.until_utc = utc_of(p.end);
      e.duration_s = Seconds(p.begin, p.end);
      e.recovery_s = p.recovery_s;
      e.text = fmt::format(
          "outage {} ended: data back at {} after {:.1f} s down (since {}), {:.1f} s of frames without a pause "
          "above {:.1f} s",
          p.number, IsoUtc(e.until_utc), e.duration_s, IsoUtc(e.since_utc), p.recovery_s,
          std::chrono::duration<double>(settings_.recovery_gap).count());
    }
    events.push_back(std::move(e));
  }
  // Each event is handed out once; the next call returns only newer ones.
  pending_.clear();
  return events;
}

OutageSnapshot OutageTracker::Snapshot(SteadyTime now, const support::Time& utc) const {
  now = std::max(now, any_frame_ ? last_frame_ : start_);
  OutageSnapshot s;
  s.outages = outages_;
  s.events_dropped = events_dropped_;
  s.elapsed_s = Seconds(start_, now);
  // After 2 h of running the window is those 2 h; after 30 h it covers hours 6 to 30.
  const SteadyTime window_begin = std::max(start_, now - kAvailabilityWindow);
  s.window_s = Seconds(window_begin, now);
  // A running sum of its own, so trimming or merging kept_ does not change the figure for the
  // whole run.
  s.down_s = closed_down_s_;
  for (const Interval& i : kept_) s.down_24h_s += Overlap(i.begin, i.end, window_begin, now);
  if (current_) {
    const SteadyTime end = CurrentEnd(now);
    s.in_outage = true;
    s.recovering = current_->run_start.has_value();
    s.current_start = current_->begin;
    s.current_start_utc = current_->begin_utc ? *current_->begin_utc : utc.AddSeconds(-Seconds(current_->begin, now));
    s.current_s = Seconds(current_->begin, end);
    if (s.recovering) s.recovering_s = Seconds(*current_->run_start, now);
    s.down_s += s.current_s;
    s.down_24h_s += Overlap(current_->begin, end, window_begin, now);
  }
  s.availability_run_pct = Percent(s.down_s, s.elapsed_s);
  s.availability_24h_pct = Percent(s.down_24h_s, s.window_s);
  return s;
}

// `seen` only sets the silent time; the outage itself starts at data_stop. A begin event has no
// end, so data_stop fills that field too.
void OutageTracker::Begin(SteadyTime data_stop, SteadyTime seen) noexcept {
  ++outages_;
  current_ = Current{data_stop, !any_frame_, std::nullopt, std::nullopt};
  Push({OutageEvent::Kind::kOutageBegin, data_stop, data_stop, !any_frame_, Seconds(data_stop, seen), 0, outages_});
}

// Needs a current outage with a recovery under way. The outage closes at the recovery's first
// frame, not at `now`, so the seconds that confirmed the return count as up.
void OutageTracker::End(SteadyTime now) noexcept {
  const SteadyTime back = *current_->run_start;
  closed_down_s_ += Seconds(current_->begin, back);
  // Merging also covers the up time between the two: 0 to 10 s and 50 to 60 s become 0 to 60 s.
  if (kept_.size() >= kMaxKeptOutages) {
    kept_[1].begin = kept_[0].begin;
    kept_.pop_front();
  }
  kept_.push_back({current_->begin, back});
  Push({OutageEvent::Kind::kOutageEnd, current_->begin, back, current_->never_connected, 0, Seconds(back, now),
        outages_});
  current_.reset();
}

void OutageTracker::Push(const Pending& p) noexcept {
  if (pending_.size() >= kMaxPendingEvents) {
    pending_.pop_front();
    ++events_dropped_;
  }
  pending_.push_back(p);
}

// Looking at the front is enough because the intervals are in time order. One that straddles the
// window's start stays whole, and Overlap cuts it.
void OutageTracker::Trim(SteadyTime now) noexcept {
  const SteadyTime window_begin = now - kAvailabilityWindow;
  while (!kept_.empty() && kept_.front().end <= window_begin) kept_.pop_front();
}

// Call only during an outage, as current_ is read unchecked.
SteadyTime OutageTracker::CurrentEnd(SteadyTime now) const noexcept {
  return current_->run_start ? *current_->run_start : now;
}

std::string FormatAvailabilityLine(const OutageSnapshot& s) {
  std::string line = fmt::format("availability: {:.2f}% of the run, {:.2f}% of the last 24 h; {} outage{}, {} s down",
                                 CutToHundredths(s.availability_run_pct), CutToHundredths(s.availability_24h_pct),
                                 s.outages, s.outages == 1 ? "" : "s", WholeSeconds(s.down_s));
  if (s.in_outage && s.recovering) {
    line += fmt::format("; down for {} s, data back for {} s", WholeSeconds(s.current_s), WholeSeconds(s.recovering_s));
  } else if (s.in_outage) {
    line += fmt::format("; down for {} s now", WholeSeconds(s.current_s));
  }
  return line;
}

nlohmann::ordered_json AvailabilityJson(const OutageSnapshot& s) {
  using Json = nlohmann::ordered_json;
  Json current = nullptr;
  if (s.in_outage) {
    current = Json{{"since", s.current_start_utc ? Json(IsoUtc(*s.current_start_utc)) : Json(nullptr)},
                   {"seconds", Round(s.current_s, 1000)},
                   {"recovering_s", s.recovering ? Json(Round(s.recovering_s, 1000)) : Json(nullptr)}};
  }
  // Percentages are rounded here, not cut as in the text line: 99.99999 gives 100 here and 99.99
  // there.
  return Json{{"in_outage", s.in_outage},
              {"recovering", s.recovering},
              {"outages", s.outages},
              {"down_s", Round(s.down_s, 1000)},
              {"down_24h_s", Round(s.down_24h_s, 1000)},
              {"elapsed_s", Round(s.elapsed_s, 1000)},
              {"window_s", Round(s.window_s, 1000)},
              {"availability_run_pct", Round(s.availability_run_pct, 1e4)},
              {"availability_24h_pct", Round(s.availability_24h_pct, 1e4)},
              {"current_outage", current}};
}

nlohmann::ordered_json OutageEventJson(const OutageEvent& e, const support::Time& clock_utc) {
  nlohmann::ordered_json j;
  j["type"] = "event";
  j["time"] = IsoUtc(clock_utc);
  j["event"] = OutageEventName(e.kind);
  j["since"] = IsoUtc(e.since_utc);
  const bool end = e.kind == OutageEvent::Kind::kOutageEnd;
  if (end) j["until"] = IsoUtc(e.until_utc);
  j["seconds"] = Round(end ? e.duration_s : e.silent_s, 1000);
  if (end) j["recovery_s"] = Round(e.recovery_s, 1000);
  j["outage"] = e.number;
  j["never_connected"] = e.never_connected;
  j["text"] = e.text;
  return j;
}

}  // namespace rtcmscope::health
