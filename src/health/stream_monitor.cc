/*
 * Runs a periodic tick that turns a stream's statistics into output: health changes as warnings
 * and JSON events, a statistics table or JSON line on a live source, and a progress line rewritten
 * in place for a replay. Start, Stop, Tick and Final all end in Print or Progress, which share
 * print_mu_. Progress expects its caller to hold that mutex, while Print takes it itself, so Print
 * must not be called with it held.
 */
#include "health/stream_monitor.h"

#include <utility>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "log/logger.h"
#include "support/fd_write.h"

namespace rtcmscope::health {

void WriteJsonLine(const std::string& json) { (void)support::WriteAllFd(STDOUT_FILENO, json + "\n"); }

StreamMonitor::StreamMonitor(StreamStats& stats, MonitorOptions options, Counts counts)
    : stats_(stats),
      options_(std::move(options)),
      counts_(std::move(counts)),
      start_(std::chrono::steady_clock::now()),
      last_print_(start_),
      worker_(
          options.tick, [this] { Tick(); }, "monitor") {}

StreamMonitor::~StreamMonitor() { Stop(); }

void StreamMonitor::Start() {
  {
    // A replay on a terminal shows its line at once: a short one may end before the first tick.
    std::lock_guard lock(print_mu_);
    Progress(false);
  }
  worker_.Start();
}

void StreamMonitor::Stop() {
  // The worker is stopped before print_mu_ is taken, since a tick in progress needs that mutex to
  // finish.
  worker_.Stop();
  std::lock_guard lock(print_mu_);
  Progress(true);
}

void StreamMonitor::Final() { Print(true); }

void StreamMonitor::Tick() {
  const auto now = std::chrono::steady_clock::now();
  for (const HealthEvent& e : stats_.CheckHealth(now)) {
    log::ProcessLogger()->Warn(e.text);
    if (!options_.json && !options_.on_event) continue;
    const std::string json = FormatEventJson(e, support::Time::Now().UTC());
    if (options_.json) WriteJsonLine(json);
    if (options_.on_event) options_.on_event(e, json);
  }
  if (options_.live && options_.stats_period.count() > 0 && now - last_print_ >= options_.stats_period) {
    last_print_ = now;
    Print(false);
  }
  // Locked only after Print has returned, which takes the same non-recursive mutex.
  std::lock_guard lock(print_mu_);
  Progress(false);
}

void StreamMonitor::Print(bool final) {
  std::lock_guard lock(print_mu_);
  const StatsSnapshot snapshot = stats_.Snapshot(counts_ ? counts_() : ChannelCounts{}, final);
  if (options_.json) {
    WriteJsonLine(FormatStatsJson(snapshot));
    return;
  }
  // Each line a log line of its own, so that every writer shows the table whole and aligned.
  for (const std::string& line : FormatStatsTable(snapshot)) log::ProcessLogger()->Info(line);
}

// One line on the terminal, rewritten in place; the last call clears it.
void StreamMonitor::Progress(bool last) {
  // Leaving on a size of 0 also keeps the share below from dividing by zero.
  if (options_.progress_fd < 0 || options_.replay_size == 0) return;
  std::string line;
  if (!last) {
    const StatsSnapshot s = stats_.Snapshot({}, false);
    const double seconds = std::max(s.elapsed_s, 1e-3);
    const double share = 100.0 * static_cast<double>(std::min(s.bytes_received, options_.replay_size)) /
                         static_cast<double>(options_.replay_size);
    line = fmt::format("replay: {:.1f}% of {:.1f} MB, {:.1f} MB/s, {} frames", share,
                       static_cast<double>(options_.replay_size) / 1e6,
                       static_cast<double>(s.bytes_received) / 1e6 / seconds, s.frames);
  } else if (progress_width_ == 0) {
    // Nothing is drawn, so there is nothing to clear: a repeated Stop writes nothing.
    return;
  }
  // Spaces cover the rest of a longer previous line: after 50 characters, a line of 47 gets 3
  // spaces.
  const std::size_t width = std::max(line.size(), progress_width_);
  std::string out = "\r" + line + std::string(width - line.size(), ' ') + "\r";
  progress_width_ = last ? 0 : line.size();
  (void)support::WriteAllFd(options_.progress_fd, out);
}

}  // namespace rtcmscope::health
