#pragma once

// A stream board filled by hand, for the tests and the benchmark of the HTTP service: reports,
// histories and events are whatever the test sets.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/stream_board.h"

namespace rtcmscope::testing {

class FakeBoard : public monitor::StreamBoard {
 public:
  /// Replaces every report (kept sorted by name).
  void Set(std::vector<monitor::StreamReport> reports) {
    std::sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::lock_guard lock(mu_);
    reports_ = std::move(reports);
  }
  /// Changes one report in place; false for an unknown name.
  bool Update(std::string_view name, const std::function<void(monitor::StreamReport&)>& change) {
    std::lock_guard lock(mu_);
    for (monitor::StreamReport& r : reports_) {
      if (r.name == name) {
        change(r);
        return true;
      }
    }
    return false;
  }
  void SetHistory(const std::string& name, std::vector<monitor::HistoryPoint> points) {
    std::lock_guard lock(mu_);
    history_[name] = std::move(points);
  }
  monitor::EventRing& events() { return events_; }

  std::vector<monitor::StreamReport> Reports() const override {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::optional<monitor::StreamReport> Report(std::string_view name) const override {
    std::lock_guard lock(mu_);
    for (const monitor::StreamReport& r : reports_) {
      if (r.name == name) return r;
    }
    return std::nullopt;
  }
  std::vector<monitor::HistoryPoint> History(std::string_view name) const override {
    std::lock_guard lock(mu_);
    const auto it = history_.find(std::string(name));
    return it == history_.end() ? std::vector<monitor::HistoryPoint>{} : it->second;
  }
  const monitor::EventRing& Events() const override { return events_; }

 private:
  mutable std::mutex mu_;
  std::vector<monitor::StreamReport> reports_;
  std::map<std::string, std::vector<monitor::HistoryPoint>> history_;
  monitor::EventRing events_;
};

/// A report as a busy network stream has it: MSM messages at 1 Hz and station messages, four
/// systems, latency of a few hundred milliseconds, one output. `seed` varies the counts.
inline monitor::StreamReport RealisticReport(const std::string& name, const std::string& caster, unsigned seed) {
  monitor::StreamReport r;
  r.name = name;
  r.caster = caster;
  r.source = "ntrip://user:***@" + caster + ":2101/" + name;
  r.stats.elapsed_s = 3600;
  r.stats.live = true;
  r.stats.frames = 25000 + seed;
  r.stats.bytes_received = 9000000 + seed * 7;
  r.stats.frame_bytes = r.stats.bytes_received - 120;
  r.stats.crc_failures = seed % 3;
  const int ids[] = {1005, 1033, 1077, 1087, 1097, 1127};
  for (int id : ids) {
    health::MessageStats m;
    m.id = id;
    m.count = 3600 + seed % 17;
    m.bytes = m.count * 300;
    for (int i = 0; i < 20; ++i) m.intervals.Add(id < 1077 ? 10000 : 1000 + (i % 5 == 0 ? 1000 : 0));
    r.stats.messages.push_back(m);
  }
  const int systems[] = {1, 2, 3, 4};
  for (int sys : systems) {
    health::SystemStats s;
    s.sys = sys;
    for (int sat = 1; sat <= 8 + sys; ++sat) s.sats[0] |= std::uint64_t{1} << sat;
    s.sigs = 0b1011;
    r.stats.systems.push_back(s);
  }
  r.stats.latency = {3600, 0.3, 1080, 1.2};
  r.latency_buckets = {0, 0, 100, 3400, 100, 0, 0, 0, 0, 0, 0};
  r.last_frame_age_s = 0.2;
  r.last_epoch_age_s = 0.4;
  health::OutputStats out;
  out.name = "tcpsvr://:" + std::to_string(2000 + seed % 1000);
  out.state = "connected";
  out.bytes_passed = r.stats.bytes_received;
  r.stats.channel.outputs.push_back(out);
  r.stats.channel.source_link = health::LinkStats{"connected", 1, 0, std::nullopt, std::nullopt};
  return r;
}

}  // namespace rtcmscope::testing
