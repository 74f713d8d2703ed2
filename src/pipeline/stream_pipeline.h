#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "endpoint/comm_registry.h"
#include "endpoint/i_comm.h"
#include "health/stream_monitor.h"
#include "health/stream_stats.h"
#include "log/warn_limiter.h"
#include "pipeline/relay.h"
#include "stream/gnss_rtcm_channel.h"
#include "stream/gnss_rtcm_checker.h"
#include "stream/gnss_rtcm_data.h"
#include "support/result.h"
#include "support/time_value.h"

namespace rtcmscope::pipeline {

/// Everything one stream's pipeline is made from, resolved from the options beforehand.
struct PipelineOptions {
  std::string source;                                           ///< the source's endpoint command line
  std::vector<std::string> outputs;                             ///< endpoint command lines of the outputs, in order
  bool out_frames = false;                                      ///< outputs get only the good frames, each once
  endpoint::CommCreateOptions create;                           ///< how the source and outputs are made (user agents)
  stream::ChannelOptions channel;                               ///< how the channel decodes (the 1004 lines)
  std::optional<support::Time> reference_time;                  ///< the stream is dated from this GPS time
  std::chrono::milliseconds silence{std::chrono::seconds(30)};  ///< 0: no silence warning
  /// How the statistics are shown. `live`, `replay_size`, `progress_fd` and `tick` are filled in
  /// from the source when it is made.
  health::MonitorOptions monitor;
  int progress_fd = -1;  ///< a terminal for the progress line of a replay; -1: none
};

/// Receives every classified record, with the message bytes valid during the call (the
/// per-message report). Runs on the source's delivering thread.
using RecordSink =
    std::function<void(std::span<const std::uint8_t> msg, int code, const std::shared_ptr<stream::GnssRtcmData>& rec)>;

/// One stream from its source to its outputs, reports and statistics:
///
///   source endpoint ──OnReceive──┬─> byte counter ──────────────> StreamStats <── monitor thread
///                                ├─> relay feed (all blocks) ───> Relay outputs (a thread each)
///                                ├─> end-of-replay watcher ─────> on_source_end()
///                                └─> GnssRtcmChannel ─frames────> StreamStats, Relay (good frames
///                                          │                      with out_frames), checker
///                                          └─records────────────> StreamStats, RecordSink
///
/// Start attaches the listeners and starts the outputs, then the monitor, then the source; Stop
/// undoes it in reverse: the source first (no delivery runs after it), then the listeners, the
/// monitor and the outputs once their queues have drained. Nothing process-wide is configured
/// here, so several pipelines with different options may run side by side, sharing only the
/// process logger.
class StreamPipeline {
 public:
  /// Makes the source and every output from their command lines; nothing is started. The first
  /// endpoint that cannot be made is the error, worded as the run reports it ("src err: …" or
  /// "out err: …", secrets masked). `on_source_end` is called (on the source's thread) when a
  /// replayed recording has been delivered whole.
  static support::Result<std::unique_ptr<StreamPipeline>> Create(PipelineOptions options, RecordSink sink,
                                                                 std::function<void()> on_source_end = {});
  ~StreamPipeline();
  StreamPipeline(const StreamPipeline&) = delete;
  StreamPipeline& operator=(const StreamPipeline&) = delete;

  /// Starts the outputs, the monitor and the source, in that order. The first output or the source
  /// that cannot start at all is the error, worded as the run reports it ("out err: …" or
  /// "src err: …"); what was started is stopped again.
  support::Status Start();
  /// Stops everything Start started, in reverse order; idempotent.
  void Stop() noexcept;
  /// The end-of-run lines: the stream's warnings still held back, the final statistics, a line per
  /// output, short messages and the run's decoder faults (dump files are the process's). After Stop.
  void Summary();

  bool live() const { return options_.monitor.live; }
  const health::StreamStats& stats() const { return stats_; }
  const stream::GnssRtcmChannel& channel() const { return *channel_; }
  const stream::ByteBalance& balance() const { return balance_; }
  const Relay& relay() const { return *relay_; }
  /// Counts the channel does not keep in its records and the outputs' counts, as the statistics
  /// show them.
  health::ChannelCounts Counts() const;
  /// The source endpoint, for watching it: a listener of the caller's own (added before Start,
  /// removed after Stop), its DialState and ReplayState. Starting and stopping it stay the pipeline's.
  endpoint::I_Comm& source() const;

 private:
  class Listener;
  StreamPipeline(PipelineOptions options, std::shared_ptr<endpoint::I_Comm> source, std::unique_ptr<Relay> relay,
                 RecordSink sink, std::function<void()> on_source_end);

  PipelineOptions options_;
  const std::shared_ptr<endpoint::I_Comm> source_;
  const std::unique_ptr<Relay> relay_;
  const RecordSink sink_;
  const std::function<void()> on_source_end_;
  stream::ByteBalance balance_;
  std::unique_ptr<stream::GnssRtcmChecker> checker_;
  std::shared_ptr<stream::GnssRtcmChannel> channel_;
  health::StreamStats stats_;
  log::WarnLimiter limiter_;              // the stream's repeated warnings
  std::atomic<std::uint64_t> faults_{0};  // its decoder faults, dumped or counted
  std::shared_ptr<Listener> bytes_;       // the source's listeners while started
  std::shared_ptr<Listener> channel_listener_;
  std::shared_ptr<Listener> feed_;
  bool started_ = false;  // Start and Stop are called by the owner's thread

  bool stopped_ = false;
  std::unique_ptr<health::StreamMonitor> monitor_;  // last: its thread reads the members above
};

}  // namespace rtcmscope::pipeline
