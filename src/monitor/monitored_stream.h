#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "endpoint/async_stream_source.h"
#include "endpoint/comm_registry.h"
#include "endpoint/i_comm.h"
#include "health/stream_stats.h"
#include "log/warn_limiter.h"
#include "monitor/monitor_config.h"
#include "monitor/stream_board.h"
#include "stream/gnss_rtcm_channel.h"
#include "support/result.h"

namespace rtcmscope::monitor {

/// One stream of a monitor: its source, the channel that frames and decodes it, and its health
/// statistics. No per-message report: the records only feed the statistics.
///
///   event-loop source (tcp://, NTRIP clients) ──┐
///                                               ├─> byte count ─> GnssRtcmChannel ─> StreamStats
///   any other endpoint (its own threads) ───────┘
///
/// The sources the event loops serve cost no thread of their own; every other source endpoint
/// (serial ports, files, TLS where the loops do not speak it, …) is made from the registry as in a
/// single-stream run. Start and Stop are called by the monitor's control thread; the statistics
/// may be read from any thread.
class MonitoredStream {
 public:
  /// Makes the source (nothing is started). The error is worded as the monitor reports it, masked.
  static support::Result<std::unique_ptr<MonitoredStream>> Create(const StreamEntry& entry, endpoint::EventLoops& loops,
                                                                  const endpoint::CommCreateOptions& create,
                                                                  std::uint64_t seed);
  ~MonitoredStream();
  MonitoredStream(const MonitoredStream&) = delete;
  MonitoredStream& operator=(const MonitoredStream&) = delete;

  /// Starts the source; the error when it cannot start at all.
  support::Status Start();
  /// Stops the source: no delivery runs after it. Idempotent.
  void Stop() noexcept;

  const StreamEntry& entry() const { return entry_; }
  const std::string& name() const { return entry_.name; }
  /// The source's command line, masked.
  const std::string& shown_source() const { return shown_source_; }
  bool event_loop() const { return async_ != nullptr; }

  std::vector<health::HealthEvent> CheckHealth(health::SteadyTime now);
  health::ChannelCounts Counts() const;
  health::StatsSnapshot Snapshot(bool final) const;
  /// Connections that delivered the stream (event-loop sources), else connects seen by a listener.
  std::uint64_t connects() const;
  /// The stream now, as the HTTP service shows it (without its last event, which the monitor keeps).
  StreamReport Report() const;
  /// Takes a sample of the history (every kHistoryStepS; the last kHistoryPoints are kept).
  void SampleHistory(std::int64_t unix_s);
  std::vector<HistoryPoint> History() const;

 private:
  class Listener;
  MonitoredStream(const StreamEntry& entry, std::string shown_source);
  void OnData(std::span<const std::uint8_t> data) noexcept;
  // Keeps the C/N0 of each satellite of the latest epoch of an MSM record's system.
  void TrackCn0(const stream::GnssRtcmData& rec);
  // Counts the refusals told since the last call by the reason of the latest one.
  void CountRefusals() const;

  // The C/N0 of one satellite, kept small: a stream keeps its latest epoch's.
  struct Cn0Cell {
    std::uint8_t sat = 0;
    std::uint8_t sig = 0;
    std::uint16_t cn0_16 = 0;  // dB-Hz * 16
  };
  struct Cn0Epoch {
    support::Time epoch;
    std::vector<Cn0Cell> cells;
  };

  const StreamEntry entry_;
  const std::string shown_source_;
  health::StreamStats stats_;
  std::shared_ptr<stream::GnssRtcmChannel> channel_;
  log::WarnLimiter limiter_;
  std::atomic<std::uint64_t> faults_{0};
  std::atomic<std::uint64_t> listener_connects_{0};
  std::shared_ptr<endpoint::AsyncStreamSource> async_;  // one of the two sources
  std::shared_ptr<endpoint::I_Comm> comm_;
  std::shared_ptr<Listener> listener_;
  mutable std::mutex board_mu_;  // the members below
  std::map<int, Cn0Epoch> cn0_;  // by system
  std::deque<HistoryPoint> history_;
  mutable std::map<std::string, std::uint64_t> refusals_;  // by reason
  mutable std::uint64_t refusals_counted_ = 0;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace rtcmscope::monitor
