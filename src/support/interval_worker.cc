#include "support/interval_worker.h"

#include <utility>

#include "support/fault_guard.h"

// How the owner's calls and the worker thread meet:
//
//   owner thread                           worker thread (Run)
//   ────────────                           ───────────────────
//   Start ──> thread_.Start(Run) ──────> wait first_delay on wake_ (with the stop token)
//                                            │ elapsed                 │ stop requested
//                                            v                         v
//                                          callback (PanicHandler)   leave
//                                            │ fault: leave
//                                            │ stop requested meanwhile: leave, touching nothing
//                                            v
//                                          wait period ... (again)
//
//   Stop ──> thread_.Stop: request stop ── the stop token's callback wakes the wait at once
//        └─> join ──> no callback runs after Stop returns
//
//   Stop from inside the callback (worker thread)
//        ──> request stop only: a thread cannot join itself. The thread leaves when the
//            callback returns; the next Start, a Stop from another thread or the destructor
//            joins it (OwnedThread hands the join on).
//   Destruction from inside the callback
//        ──> the thread is detached: Run checks the stop token before it touches the worker
//            again, so the thread may outlive it.

namespace rtcmscope::support {

IntervalWorker::IntervalWorker(std::chrono::nanoseconds period, Callback callback, std::string name)
    : callback_(std::move(callback)), name_(std::move(name)), period_(period) {}

IntervalWorker::IntervalWorker(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds period, Callback callback,
                               std::string name)
    : callback_(std::move(callback)), name_(std::move(name)), first_delay_(first_delay), period_(period) {}

IntervalWorker::~IntervalWorker() = default;  // thread_ stops first (detached when this is its own callback)

void IntervalWorker::set_period(std::chrono::nanoseconds period) {
  std::lock_guard lock(mu_);
  period_ = period;
}

void IntervalWorker::set_first_delay(std::chrono::nanoseconds first_delay) {
  std::lock_guard lock(mu_);
  first_delay_ = first_delay;
}

bool IntervalWorker::started() const { return thread_.running(); }

bool IntervalWorker::Start() {
  std::chrono::nanoseconds first;
  std::chrono::nanoseconds period;
  {
    std::lock_guard lock(mu_);
    first = first_delay_.value_or(period_);
    period = period_;
  }
  return thread_.Start(name_, [this, first, period](std::stop_token stop) { Run(stop, first, period); });
}

void IntervalWorker::Stop() noexcept { thread_.Stop(); }

void IntervalWorker::Run(const std::stop_token& stop, std::chrono::nanoseconds first_delay,
                         std::chrono::nanoseconds period) noexcept {
  std::chrono::nanoseconds wait = first_delay;
  for (;;) {
    {
      std::unique_lock lock(wait_mu_);
      (void)wake_.wait_for(lock, stop, wait, [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (!PanicHandler(callback_)) return;
    if (stop.stop_requested()) return;
    wait = period;
  }
}

}  // namespace rtcmscope::support
