#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace rtcmscope::net {

/// The program's limits of a BackoffPolicy: the same for every endpoint that dials, settable by the
/// operator.
struct BackoffLimits {
  /// No computed wait grows beyond this (before jitter).
  std::chrono::milliseconds ceiling{std::chrono::seconds{256}};
  /// The first wait after a refusal; further refusals double it up to the ceiling.
  std::chrono::milliseconds refused_start{std::chrono::seconds{60}};
  /// A connection that stayed up and delivered data for this long starts the back-off afresh.
  std::chrono::milliseconds reset_after{std::chrono::seconds{60}};
  /// Every wait is multiplied by a factor drawn uniformly from [1 - jitter, 1 + jitter]; jitter is
  /// taken as 0 when negative or NaN and as 1 when larger.
  double jitter = 0.2;
};

/// Tuning of a BackoffPolicy. The two first-retry intervals are the caller's: the time a dialling
/// endpoint waits after a failed dial and after losing a connection that was up.
struct BackoffSettings : BackoffLimits {
  std::chrono::milliseconds dial_failed_first_retry{std::chrono::seconds{1}};
  std::chrono::milliseconds lost_first_retry{std::chrono::seconds{5}};
};

/// Decides when a dialling endpoint may dial again, so that a dead address or a caster that refuses
/// us is not redialled every second (public casters ban clients that do).
///
///   OnDialFailed, OnLost         OnRefused                  OnConnected
///   (from any state)             (from any state)           (from any state)
///         |                            |                          |
///         v                            v                          v
///   [waiting after failure]      [waiting after refusal]    [connected] --+
///    wait = next step             wait = next step, at        ^           | OnData reset_after
///    (base first)                 least refused_start,        +-----------+ after its first
///                                 or Retry-After if longer    back-off starts afresh
///
///   [idle]: at the start and after Reset(); no wait, the next failure is a first step.
///
/// Each failure, loss or refusal since the last fresh start is one step of the back-off:
///   - the first step waits the caller's base (dial_failed_first_retry or lost_first_retry);
///   - a refusal waits at least refused_start;
///   - every further step waits twice the previous step (but at least its own base), up to ceiling.
/// The wait then gets its jitter factor, so it stays within [0, ceiling * (1 + jitter)]. A refusal's
/// Retry-After is honoured when longer than that, capped at kMaxRetryAfter; it does not feed the
/// doubling. Only a connection that stayed up and delivered data for reset_after (measured from its
/// first to its latest OnData) starts afresh; one that drops sooner continues the doubling, so a
/// caster that accepts and closes at once is dialled ever more slowly.
///
/// No clock is read: every input carries the caller's steady-clock time. Not thread-safe: one owner
/// thread drives it.
class BackoffPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  /// Returns a value in [0, 1]; values outside are clamped.
  using Uniform01 = std::function<double()>;

  enum class Kind {
    kIdle,                 ///< nothing has failed since the start or Reset(): dial now
    kWaitingAfterFailure,  ///< a dial failed or a connection was lost
    kWaitingAfterRefusal,  ///< the peer answered but refused to serve
    kConnected,            ///< the connection is up
  };

  /// The longest Retry-After that is honoured.
  static constexpr std::chrono::seconds kMaxRetryAfter{24 * 60 * 60};

  /// Jitter drawn from a std::mt19937_64 seeded with `seed`.
  BackoffPolicy(BackoffSettings settings, std::uint64_t seed);
  /// Jitter drawn from `uniform01` (tests pass a fixed sequence).
  BackoffPolicy(BackoffSettings settings, Uniform01 uniform01);

  /// A dial attempt did not reach the peer (refused port, unknown host, time-out, TLS failure).
  void OnDialFailed(Clock::time_point now) noexcept;
  /// A connection that was up ended.
  void OnLost(Clock::time_point now) noexcept;
  /// The peer answered but will not serve (bad credentials, unknown mount point, a source table
  /// instead of the stream, a server error). Ends the connection if OnConnected was told for it;
  /// `retry_after` is the peer's Retry-After, if it sent one.
  void OnRefused(Clock::time_point now, std::optional<std::chrono::seconds> retry_after = {}) noexcept;
  /// A dial succeeded and the stream is up.
  void OnConnected(Clock::time_point now) noexcept;
  /// The connection delivered data. Ignored while not connected.
  void OnData(Clock::time_point now) noexcept;

  /// The wait before the next dial (zero while idle or connected).
  Clock::duration NextDelay() const noexcept { return delay_; }
  /// The earliest time the next dial is allowed: the time of the last failure plus NextDelay().
  Clock::time_point NextAttempt() const noexcept { return since_ + delay_; }
  /// Forgets all failures: the next failure waits the base interval again.
  void Reset() noexcept;

  Kind kind() const noexcept { return kind_; }
  /// Dials that ended in a failure, a refusal or a connection.
  std::uint64_t dials() const noexcept { return dials_; }
  std::uint64_t refusals() const noexcept { return refusals_; }

 private:
  void Wait(Kind kind, Clock::time_point now, Clock::duration base,
            std::optional<std::chrono::seconds> retry_after) noexcept;
  Clock::duration Jittered(Clock::duration nominal) noexcept;

  BackoffSettings settings_;
  Uniform01 uniform01_;
  Kind kind_ = Kind::kIdle;
  Clock::duration step_{0};  // the last nominal wait since the fresh start; zero: none yet
  Clock::duration delay_{0};
  Clock::time_point since_{};
  std::optional<Clock::time_point> first_data_;
  std::uint64_t dials_ = 0;
  std::uint64_t refusals_ = 0;
};

}  // namespace rtcmscope::net
