#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/backoff_policy.h"

namespace rtcmscope::net {

/// The time a reconnecting client measures its redial waits on and sleeps through. The steady
/// clock in service; tests give a clock that jumps to each deadline the client waits for, so an
/// hour of redials runs in a moment.
class WaitClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~WaitClock() = default;
  virtual Clock::time_point Now() const noexcept = 0;
  /// Called before the client sleeps until `deadline`: true when the wait is over already (the
  /// clock has jumped there), false when the client must sleep for real.
  virtual bool JumpTo(Clock::time_point deadline) noexcept = 0;
};

/// The steady clock; JumpTo never jumps. One shared instance.
std::shared_ptr<WaitClock> SteadyWaitClock();

/// Where a dialling endpoint stands, as the statistics show it.
struct DialStatus {
  enum class State {
    kConnecting,  ///< about to dial or dialling (at the start, after a fresh start)
    kConnected,   ///< the connection is up
    kWaiting,     ///< a dial failed or the connection was lost: waiting before the next dial
    kRefused,     ///< the peer answered but refused to serve: waiting before the next dial
  };
  State state = State::kConnecting;
  std::uint64_t dials = 0;
  std::uint64_t refusals = 0;
  /// While waiting: the wait left and the wall-clock time of the next dial.
  std::optional<std::chrono::milliseconds> next_in;
  std::optional<std::chrono::system_clock::time_point> next_attempt;
};

/// "connecting", "connected", "waiting", "refused".
std::string_view DialStateName(DialStatus::State state) noexcept;

/// "in 60 s, at 12:01:00" for a next attempt (local time; the date too when it is not today).
std::string NextAttemptWords(const DialStatus& status);

/// A BackoffPolicy shared by a reconnecting client's threads: its receive loop tells it dials,
/// connections, data and losses; its owner tells it refusals; the statistics read it. A refusal
/// ends the connection it came on, and the loss that follows is not a second step of the back-off.
/// Thread-safe.
class RedialPacer {
 public:
  using Clock = WaitClock::Clock;

  RedialPacer();

  /// Forgets every failure and takes new settings and clock (at the client's Start).
  void Restart(const BackoffSettings& settings, std::shared_ptr<WaitClock> clock);

  Clock::time_point Now() const noexcept;
  /// Whether the next dial is allowed now.
  bool DialDue() const noexcept;
  /// Sleeps until the next dial is due, or for `idle` when it is due already (a dial that was
  /// vetoed or cut short), unless `woken` says the wait is over; `wait` blocks on the caller's
  /// condition until a time point and returns early when the caller is woken.
  template <class WaitUntil>
  void Pause(Clock::duration idle, WaitUntil&& wait) {
    const Clock::time_point now = Now();
    Clock::time_point deadline = NextAttempt();
    if (deadline <= now) deadline = now + idle;
    if (clock()->JumpTo(deadline)) return;
    wait(std::chrono::steady_clock::now() + (deadline - now));
  }

  void DialFailed() noexcept;
  void Connected() noexcept;
  void Data() noexcept;
  /// A connection that was up ended; ignored when a refusal ended it.
  void Lost() noexcept;
  /// The peer refused to serve; returns the status with the time of the next dial.
  DialStatus Refused(std::optional<std::chrono::seconds> retry_after) noexcept;

  DialStatus Status() const noexcept;

 private:
  Clock::time_point NextAttempt() const noexcept;
  std::shared_ptr<WaitClock> clock() const noexcept;
  DialStatus StatusLocked() const noexcept;

  mutable std::mutex mu_;
  std::shared_ptr<WaitClock> clock_;
  BackoffPolicy policy_;
  bool refusal_ended_ = false;  // the current connection was refused: its loss is no new step
};

}  // namespace rtcmscope::net
