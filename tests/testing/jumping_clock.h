#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "net/redial_pacer.h"

namespace rtcmscope::testing {

/// A clock for a reconnecting client that jumps to each deadline the client waits for, so that an
/// hour of redials runs in a moment. Once its time has passed `horizon` it stops jumping: the
/// client then sleeps for real (until it is stopped), and the test reads what happened in the
/// simulated span.
class JumpingClock final : public net::WaitClock {
 public:
  explicit JumpingClock(Clock::duration horizon) : horizon_(start_ + horizon) {}

  Clock::time_point Now() const noexcept override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool JumpTo(Clock::time_point deadline) noexcept override {
    std::lock_guard lock(mu_);
    if (now_ >= horizon_) return false;
    if (deadline > now_) now_ = deadline;
    cv_.notify_all();
    return true;
  }

  Clock::time_point start() const { return start_; }
  /// Seconds since the start, for a time read from Now().
  double SecondsAt(Clock::time_point t) const { return std::chrono::duration<double>(t - start_).count(); }
  /// Waits (for real, at most `limit`) until the simulated time has passed the horizon.
  bool WaitPastHorizon(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return now_ >= horizon_; });
  }

 private:
  // Far from the steady clock's epoch, so that no wait computed from it can underflow.
  const Clock::time_point start_ = Clock::time_point{} + std::chrono::hours(1000);
  const Clock::time_point horizon_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point now_ = start_;
};

}  // namespace rtcmscope::testing
