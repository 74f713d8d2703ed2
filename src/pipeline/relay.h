#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/comm_registry.h"
#include "endpoint/i_comm.h"
#include "health/stream_stats.h"
#include "support/owned_thread.h"
#include "support/result.h"

namespace rtcmscope::pipeline {

using OutputCounts = health::OutputStats;

/// The dial state of `comm` as the statistics show it; none for an endpoint that does not dial.
std::optional<health::LinkStats> LinkStatsOf(const endpoint::I_Comm& comm);
/// The statistics' form of a dialling endpoint's state.
health::LinkStats LinkStatsOf(const net::DialStatus& dial);

/// One output of the relay: an endpoint fed from a bounded queue by a thread of its own, so that a
/// slow or blocked output never delays the analysis or the other outputs. When the queue is full,
/// blocks for this output are dropped and counted, with a warning at most every 10 s; bytes the
/// endpoint does not take (it is down, refused or has no client) are counted as dropped too.
/// The endpoint tells its own changes of state at Warn; the output keeps the last one.
class RelayOutput {
 public:
  /// Bytes an output may have waiting before blocks are dropped.
  static constexpr std::size_t kQueueLimit = 4u << 20;

  RelayOutput(std::shared_ptr<endpoint::I_Comm> comm, std::string shown_name);
  ~RelayOutput();
  RelayOutput(const RelayOutput&) = delete;
  RelayOutput& operator=(const RelayOutput&) = delete;

  /// Starts the endpoint, then the feeding thread; the endpoint's reason when it could not start
  /// (nothing is started then).
  support::Status Start();
  /// Copies `data` into the queue, or drops it when the queue is full. Never blocks for long.
  void Push(std::span<const std::uint8_t> data);
  /// Waits until the queue is empty and the block being sent has gone, then stops the feeding
  /// thread and the endpoint. An output that passed no byte for `stall_limit` is given up on
  /// (false, with a warning); one that keeps taking bytes is waited for.
  bool DrainAndStop(std::chrono::milliseconds stall_limit);

  const std::string& name() const { return name_; }
  std::uint64_t bytes_passed() const { return bytes_passed_.load(); }
  std::uint64_t blocks_dropped() const { return blocks_dropped_.load(); }
  std::uint64_t connects() const;
  OutputCounts Counts() const;
  /// "out NAME: bytes passed N, blocks dropped N, connects N[, dials N, refusals N], bytes dropped
  /// N (queue full N, output down N), state S[: REASON]"; dials and refusals for outputs that dial.
  std::string SummaryLine() const;

 private:
  class BackListener;
  void FeedLoop(const std::stop_token& stop);

  const std::shared_ptr<endpoint::I_Comm> comm_;
  const std::string name_;
  std::shared_ptr<BackListener> back_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t queued_bytes_ = 0;
  bool sending_ = false;
  std::atomic<std::uint64_t> bytes_passed_{0};
  std::atomic<std::uint64_t> blocks_dropped_{0};
  std::atomic<std::uint64_t> bytes_queue_full_{0};
  std::atomic<std::uint64_t> bytes_down_{0};
  std::chrono::steady_clock::time_point last_drop_warning_{};
  support::OwnedThread thread_;  // "relay-out"
};

/// The outputs of a run (-out), all fed the same blocks in the same order.
class Relay {
 public:
  /// Creates an output for every endpoint command line with `options`; the first creation error
  /// (secrets masked) and no outputs when one fails.
  static support::Result<std::unique_ptr<Relay>> Create(const std::vector<std::string>& cmdlines,
                                                        const endpoint::CommCreateOptions& options = {});

  bool empty() const { return outputs_.empty(); }
  /// Starts every output in order; the first that cannot start is the error ("NAME: REASON"),
  /// and those started before it are stopped again.
  support::Status Start();
  void Push(std::span<const std::uint8_t> data);
  /// Drains and stops every output (see RelayOutput::DrainAndStop).
  void DrainAndStop(std::chrono::milliseconds stall_limit);
  const std::vector<std::unique_ptr<RelayOutput>>& outputs() const { return outputs_; }

 private:
  std::vector<std::unique_ptr<RelayOutput>> outputs_;
};

/// Passes every block a source delivers to the relay, unchanged and in order.
class RelayFeedListener final : public endpoint::I_CommListener {
 public:
  explicit RelayFeedListener(Relay& relay) : relay_(relay) {}
  void OnConnect(endpoint::I_Comm&) noexcept override {}
  void OnDisconnect(endpoint::I_Comm&) noexcept override {}
  void OnReceive(endpoint::I_Comm&, std::span<const std::uint8_t> data) noexcept override { relay_.Push(data); }

 private:
  Relay& relay_;
};

}  // namespace rtcmscope::pipeline
