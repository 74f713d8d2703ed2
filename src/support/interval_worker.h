#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "support/owned_thread.h"

namespace rtcmscope::support {

/// Runs a callback periodically on a thread of its own: the first run `first_delay` after Start,
/// each further run `period` after the end of the previous one.
///
/// The callback runs under PanicHandler: a fault is dumped and ends the worker, as a one-shot timer
/// that is not re-armed; Stop and Start run it again. Stop wakes a pending wait at once and, once
/// it has returned, no callback runs (unless Stop was called from the callback itself, which then
/// finishes). Start, Stop and the destructor are thread-safe against each other; set the delays
/// before Start (a running worker keeps those it was started with). The thread carries `name`
/// (at most 15 bytes are shown).
class IntervalWorker {
 public:
  using Callback = std::function<void()>;

  /// A stopped worker whose first run comes one period after Start.
  IntervalWorker(std::chrono::nanoseconds period, Callback callback, std::string name = "interval");
  IntervalWorker(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds period, Callback callback,
                 std::string name = "interval");
  /// Stops the worker. From the worker's own callback (once Start has returned) the thread is
  /// detached instead of joined: it touches nothing of the worker once the callback returns; the
  /// callback must not use its captures after the destruction either.
  ~IntervalWorker();
  IntervalWorker(const IntervalWorker&) = delete;
  IntervalWorker& operator=(const IntervalWorker&) = delete;

  /// Pause between the end of one run and the start of the next; takes effect at the next Start.
  void set_period(std::chrono::nanoseconds period);
  /// Delay of the first run after Start (until this is set: one period); takes effect at the next
  /// Start.
  void set_first_delay(std::chrono::nanoseconds first_delay);

  /// Starts the thread. False, changing nothing, when the worker is already started (and not
  /// stopped since, even if a fault ended it) or when called from the worker's own callback.
  bool Start();
  /// Idempotent: requests stop, wakes the wait and joins the thread. Called from the worker's own
  /// callback it cannot join: the thread leaves when the callback returns, and the next Start,
  /// Stop from another thread or the destructor joins it.
  void Stop() noexcept;
  /// Started and not stopped since (a worker ended by a fault still counts as started).
  bool started() const;

 private:
  void Run(const std::stop_token& stop, std::chrono::nanoseconds first_delay, std::chrono::nanoseconds period) noexcept;

  const Callback callback_;
  const std::string name_;
  mutable std::mutex mu_;                                // the two delays
  std::optional<std::chrono::nanoseconds> first_delay_;  // none: one period
  std::chrono::nanoseconds period_;
  std::mutex wait_mu_;  // only for the waits of the worker thread
  std::condition_variable_any wake_;
  OwnedThread thread_;  // last: it runs Run, which uses everything above
};

}  // namespace rtcmscope::support
