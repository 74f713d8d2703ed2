#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "health/stream_stats.h"
#include "support/interval_worker.h"

namespace rtcmscope::health {

/// How the statistics of a run are shown.
struct MonitorOptions {
  std::chrono::seconds stats_period{0};  ///< statistics every this long on a live source; 0: only at the end
  bool json = false;                     ///< JSON lines on standard output instead of tables in the log
  bool live = false;                     ///< the source is a live stream
  std::uint64_t replay_size = 0;         ///< size of a replayed file; with progress_fd, its progress is shown
  int progress_fd = -1;                  ///< a terminal for the progress line of a replay; -1: none
  std::chrono::milliseconds tick{1000};  ///< how often health and progress are looked at
  /// Told every health event after it is logged, with its JSON line (on the monitor's thread).
  std::function<void(const HealthEvent&, const std::string& json)> on_event;
};

/// Watches a run's statistics on a thread of its own: tells the changes of health as warnings,
/// prints the statistics every period on a live source, and keeps a progress line of a replay on
/// a terminal. Final prints them once more at the end of the run.
class StreamMonitor {
 public:
  using Counts = std::function<ChannelCounts()>;

  StreamMonitor(StreamStats& stats, MonitorOptions options, Counts counts);
  ~StreamMonitor();
  StreamMonitor(const StreamMonitor&) = delete;
  StreamMonitor& operator=(const StreamMonitor&) = delete;

  void Start();
  /// Stops the thread and clears the progress line; idempotent.
  void Stop();
  /// Prints the end-of-run statistics (after Stop).
  void Final();

 private:
  void Tick();
  void Print(bool final);
  void Progress(bool last);

  StreamStats& stats_;
  const MonitorOptions options_;
  const Counts counts_;
  const SteadyTime start_;
  SteadyTime last_print_;
  std::size_t progress_width_ = 0;
  std::mutex print_mu_;  // one print at a time: the thread's and the final one
  support::IntervalWorker worker_;
};

/// Writes one JSON line on standard output in one write.
void WriteJsonLine(const std::string& json);

}  // namespace rtcmscope::health
