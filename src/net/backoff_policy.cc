#include "net/backoff_policy.h"

#include <algorithm>
#include <random>
#include <utility>

namespace rtcmscope::net {

namespace {

using Duration = BackoffPolicy::Clock::duration;

Duration NonNegative(std::chrono::milliseconds d) {
  return std::max(std::chrono::duration_cast<Duration>(d), Duration::zero());
}

}  // namespace

BackoffPolicy::BackoffPolicy(BackoffSettings settings, std::uint64_t seed)
    : BackoffPolicy(settings, [engine = std::mt19937_64{seed}]() mutable {
        return std::uniform_real_distribution<double>{0.0, 1.0}(engine);
      }) {}

BackoffPolicy::BackoffPolicy(BackoffSettings settings, Uniform01 uniform01)
    : settings_(settings), uniform01_(std::move(uniform01)) {
  // Beyond 1 the factor could go negative; a NaN would poison every wait.
  if (!(settings_.jitter >= 0.0)) settings_.jitter = 0.0;
  settings_.jitter = std::min(settings_.jitter, 1.0);
}

void BackoffPolicy::OnDialFailed(Clock::time_point now) noexcept {
  ++dials_;
  Wait(Kind::kWaitingAfterFailure, now, NonNegative(settings_.dial_failed_first_retry), std::nullopt);
}

void BackoffPolicy::OnLost(Clock::time_point now) noexcept {
  Wait(Kind::kWaitingAfterFailure, now, NonNegative(settings_.lost_first_retry), std::nullopt);
}

void BackoffPolicy::OnRefused(Clock::time_point now, std::optional<std::chrono::seconds> retry_after) noexcept {
  // A refusal after OnConnected ends the dial that was already counted.
  if (kind_ != Kind::kConnected) ++dials_;
  ++refusals_;
  Wait(Kind::kWaitingAfterRefusal, now, NonNegative(settings_.refused_start), retry_after);
}

void BackoffPolicy::OnConnected(Clock::time_point now) noexcept {
  ++dials_;
  kind_ = Kind::kConnected;
  since_ = now;
  delay_ = Duration::zero();
  first_data_.reset();
}

void BackoffPolicy::OnData(Clock::time_point now) noexcept {
  if (kind_ != Kind::kConnected) return;
  if (!first_data_) {
    first_data_ = now;
    return;
  }
  // Measured from the first data, not from the connect: a caster that accepts and then sends
  // nothing for a minute has not shown that it serves us.
  if (now - *first_data_ >= NonNegative(settings_.reset_after)) step_ = Duration::zero();
}

void BackoffPolicy::Reset() noexcept {
  kind_ = Kind::kIdle;
  step_ = Duration::zero();
  delay_ = Duration::zero();
  first_data_.reset();
}

void BackoffPolicy::Wait(Kind kind, Clock::time_point now, Duration base,
                         std::optional<std::chrono::seconds> retry_after) noexcept {
  const Duration ceiling = NonNegative(settings_.ceiling);
  // Doubling the previous step, never below this event's own base: a refusal after a few quick dial
  // failures still waits refused_start.
  Duration step = base;
  if (step_ > Duration::zero()) step = step_ >= ceiling / 2 ? ceiling : std::max(base, 2 * step_);
  step_ = std::min(step, ceiling);

  Duration delay = Jittered(step_);
  if (retry_after && *retry_after > delay) delay = std::min<Duration>(*retry_after, kMaxRetryAfter);

  kind_ = kind;
  since_ = now;
  delay_ = delay;
  first_data_.reset();
}

Duration BackoffPolicy::Jittered(Duration nominal) noexcept {
  const double j = settings_.jitter;
  double u = uniform01_ ? uniform01_() : 0.5;
  if (!(u >= 0.0)) u = 0.0;  // also NaN
  u = std::min(u, 1.0);
  // With u and jitter clamped to [0, 1] and nominal <= ceiling, the result lies in
  // [0, ceiling * (1 + jitter)] without a further clamp.
  const double factor = 1.0 + j * (2.0 * u - 1.0);
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, Duration::period>(static_cast<double>(nominal.count()) * factor));
}

}  // namespace rtcmscope::net
