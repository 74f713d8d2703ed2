#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "endpoint/async_stream_source.h"
#include "endpoint/comm_registry.h"
#include "health/stream_stats.h"
#include "monitor/monitor_config.h"
#include "monitor/monitored_stream.h"
#include "monitor/stream_board.h"
#include "support/interval_worker.h"
#include "support/owned_thread.h"
#include "support/result.h"

namespace rtcmscope::monitor {

/// How a monitor runs besides its configuration.
struct MonitorOptions {
  std::optional<Shard> shard;  ///< overrides the file's shard (-shard)
  EnvLookup env = ProcessEnvironment();
  endpoint::CommCreateOptions create;              ///< for the sources the event loops do not serve
  std::chrono::milliseconds tick{250};             ///< how often health is looked at
  std::chrono::milliseconds fetch_timeout{10000};  ///< a caster's source table fetch
  /// Where JSON lines go (format json); by default standard output, one write each.
  std::function<void(const std::string&)> json_line;
};

/// A monitor of many streams in one process: the streams a configuration names and those of its
/// casters' source tables (within the shard), each with its health statistics and events.
///
///   configuration ─┬─> [[stream]] entries ────────────────┐
///                  └─> [[caster]] ─fetch thread─> tables ─┴─> wanted streams ─diff─> running streams
///                                                                 (start ramp: connect_rate per second)
///   control thread, every tick: new tables and starts applied, CheckHealth of every stream
///   (events as "NAME: TEXT" warnings or JSON lines), statistics every stats period.
///
/// A reload or a refreshed source table changes only what differs: a stream whose entry is the
/// same keeps its connection and its statistics; a changed entry restarts its stream; a vanished
/// one is stopped. Streams connect through a few event loops; sources the loops do not serve are
/// the registry's endpoints with threads of their own.
///
/// Public methods are thread-safe; Stop ends everything, and Summary tells one line per stream.
class NetworkMonitor : public StreamBoard {
 public:
  NetworkMonitor(MonitorConfig config, MonitorOptions options);
  ~NetworkMonitor() override;
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  /// Starts the loops, the control thread and the fetches of the casters' tables. The streams
  /// start from the first tick on, at most connect_rate per second.
  void Start();
  /// Takes a new configuration: streams whose entry changed restart, vanished ones stop, new ones
  /// start. Entries the new file refuses keep the streams of their name as they are.
  void Reload(MonitorConfig config);
  /// Reads the configuration file again and takes it; a file that cannot be used is refused whole
  /// (told at Error) and the running configuration stays. The error, if any.
  support::Status ReloadFromFile();
  /// Stops every stream, the fetches and the control thread. Idempotent.
  void Stop() noexcept;
  /// One line per stream (by name): frames, bytes, failures, connections and link state.
  void Summary();

  /// The names of the streams running (or waiting to start), sorted.
  std::vector<std::string> Names() const;
  /// A stream's statistics now; none for a name not running.
  std::optional<health::StatsSnapshot> Snapshot(const std::string& name) const;
  /// How often a stream was (re)created since the start of the monitor: 1 for a stream never
  /// restarted; 0 for a name never seen.
  std::uint64_t Generation(const std::string& name) const;

  // The streams for the HTTP service. Streams waiting to start or that could not start are shown
  // with empty statistics.
  std::vector<StreamReport> Reports() const override;
  std::optional<StreamReport> Report(std::string_view name) const override;
  std::vector<HistoryPoint> History(std::string_view name) const override;
  const EventRing& Events() const override { return events_; }

 private:
  struct Running {
    std::unique_ptr<MonitoredStream> stream;  // null while waiting to start
    StreamEntry entry;
    bool failed = false;  // could not be made or started: not retried until its entry changes
    std::optional<health::HealthEvent> last_event;
    std::optional<support::Time> last_event_time;
  };
  struct CasterState {
    CasterEntry entry;
    std::vector<StreamEntry> streams;  // of its latest table
    bool have_table = false;
    std::chrono::steady_clock::time_point next_fetch{};
    bool fetching = false;
    std::string last_error;
  };
  struct FetchResult {
    std::string caster_key;
    support::Result<std::string> body;
  };

  void Tick() noexcept;
  // With mu_ held: the wanted streams from the configuration and the tables, diffed with those running.
  void Apply();
  void StartPending(std::chrono::steady_clock::time_point now);
  void QueueFetches(std::chrono::steady_clock::time_point now);
  void TakeFetchResults();
  void FetchLoop(const std::stop_token& stop) noexcept;
  void Emit(Running& r, const health::HealthEvent& e);
  StreamReport ReportOf(const Running& r) const;
  void PrintStats(bool final);
  void JsonLine(const std::string& line) const;
  bool InShardOf(const std::string& name) const;

  MonitorOptions options_;
  mutable std::mutex mu_;
  MonitorConfig config_;
  // The loops outlive the streams they serve: declared before them, destroyed after them.
  std::unique_ptr<endpoint::EventLoops> loops_;
  std::map<std::string, Running> running_;
  std::map<std::string, std::uint64_t> generations_;
  std::vector<std::string> pending_;  // names to start, in order
  double start_tokens_ = 0;
  std::chrono::steady_clock::time_point last_tick_{};
  std::chrono::steady_clock::time_point last_stats_{};
  std::chrono::steady_clock::time_point last_history_{};
  EventRing events_;
  std::vector<CasterState> casters_;
  std::map<std::string, std::string> name_conflicts_told_;
  std::uint64_t seed_ = 1;
  bool started_ = false;
  bool stopped_ = false;

  std::mutex fetch_mu_;
  std::condition_variable_any fetch_cv_;
  std::vector<std::pair<std::string, std::string>> fetch_jobs_;  // caster key, url
  std::vector<FetchResult> fetch_results_;

  support::OwnedThread fetcher_;
  std::unique_ptr<support::IntervalWorker> worker_;  // last: its thread uses all above
};

}  // namespace rtcmscope::monitor
