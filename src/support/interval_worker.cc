#include "support/interval_worker.h"

#include <utility>

#include "support/fault_guard.h"

// How the owner's calls and the worker thread meet:
//
//   owner thread                           worker thread (Run)
//   ────────────                           ───────────────────
//   Start ──> thread_ = jthread(Run) ────> wait first_delay on wake_ (with the stop token)
//                                            │ elapsed                 │ stop requested
//                                            v                         v
//                                          callback (PanicHandler)   leave
//                                            │ fault: leave
//                                            │ stop requested meanwhile: leave, touching nothing
//                                            v
//                                          wait period ... (again)
//
//   Stop ──> request_stop ── the stop token's callback wakes the wait at once
//        └─> join under join_mu_ ──> no callback runs after Stop returns
//
//   Stop from inside the callback (worker thread)
//        ──> request_stop only: a thread cannot join itself, and thread_ is left as it is
//            (assigning over a joinable jthread would join it). The thread leaves when the
//            callback returns; the next Start, a Stop from another thread or the destructor
//            joins it.
//
// worker_id_ names the worker thread until it is joined, also while another Stop has already
// moved the thread object out to join it: a Stop or Start from the callback must never wait on
// join_mu_, whose holder may be joining that very callback.

namespace rtcmscope::support {

IntervalWorker::IntervalWorker(std::chrono::nanoseconds period, Callback callback)
    : callback_(std::move(callback)), period_(period) {}

IntervalWorker::IntervalWorker(std::chrono::nanoseconds first_delay, std::chrono::nanoseconds period, Callback callback)
    : callback_(std::move(callback)), first_delay_(first_delay), period_(period) {}

IntervalWorker::~IntervalWorker() {
  {
    std::lock_guard lock(mu_);
    if (OnWorkerThread()) {
      // Destroyed by its own callback: Run checks the stop token before it touches the worker
      // again, so the thread may outlive it.
      thread_.request_stop();
      if (thread_.joinable()) thread_.detach();
      return;
    }
  }
  Stop();
}

void IntervalWorker::set_period(std::chrono::nanoseconds period) {
  std::lock_guard lock(mu_);
  period_ = period;
}

void IntervalWorker::set_first_delay(std::chrono::nanoseconds first_delay) {
  std::lock_guard lock(mu_);
  first_delay_ = first_delay;
}

bool IntervalWorker::OnWorkerThread() const { return worker_id_ == std::this_thread::get_id(); }

bool IntervalWorker::started() const {
  std::lock_guard lock(mu_);
  return thread_.joinable() && !thread_.get_stop_token().stop_requested();
}

bool IntervalWorker::Start() {
  {
    std::lock_guard lock(mu_);
    if (OnWorkerThread()) return false;
  }
  std::lock_guard join(join_mu_);
  JoinStopped();
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return false;
  thread_ = std::jthread([this, first = first_delay_.value_or(period_), period = period_](std::stop_token stop) {
    Run(stop, first, period);
  });
  worker_id_ = thread_.get_id();
  return true;
}

void IntervalWorker::Stop() noexcept {
  {
    std::lock_guard lock(mu_);
    thread_.request_stop();  // a no-op on a thread object without a thread
    if (OnWorkerThread()) return;
  }
  std::lock_guard join(join_mu_);
  JoinStopped();
}

void IntervalWorker::JoinStopped() noexcept {
  std::jthread stopped;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable() || !thread_.get_stop_token().stop_requested()) return;
    stopped = std::move(thread_);
  }
  stopped.join();
  std::lock_guard lock(mu_);
  worker_id_ = std::thread::id();
}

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
