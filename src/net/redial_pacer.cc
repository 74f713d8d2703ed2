#include "net/redial_pacer.h"

#include <ctime>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace rtcmscope::net {

namespace {

class SteadyClock final : public WaitClock {
 public:
  Clock::time_point Now() const noexcept override { return Clock::now(); }
  bool JumpTo(Clock::time_point) noexcept override { return false; }
};

// Each pacer draws its own jitter, so that many instances started together spread their dials.
std::uint64_t FreshSeed() {
  static std::mutex mu;
  static std::random_device device;
  std::lock_guard lock(mu);
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace

std::shared_ptr<WaitClock> SteadyWaitClock() {
  static const std::shared_ptr<WaitClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

std::string_view DialStateName(DialStatus::State state) noexcept {
  switch (state) {
    case DialStatus::State::kConnecting: return "connecting";
    case DialStatus::State::kConnected: return "connected";
    case DialStatus::State::kWaiting: return "waiting";
    case DialStatus::State::kRefused: return "refused";
  }
  return "connecting";
}

std::string NextAttemptWords(const DialStatus& status) {
  if (!status.next_in || !status.next_attempt) return {};
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(*status.next_in + std::chrono::milliseconds(500));
  const std::time_t when = std::chrono::system_clock::to_time_t(*status.next_attempt);
  const std::time_t today = std::time(nullptr);
  std::tm at{};
  std::tm now{};
  (void)localtime_r(&when, &at);
  (void)localtime_r(&today, &now);
  const bool same_day = at.tm_year == now.tm_year && at.tm_yday == now.tm_yday;
  const std::string clock = fmt::format("{:02}:{:02}:{:02}", at.tm_hour, at.tm_min, at.tm_sec);
  if (same_day) return fmt::format("in {} s, at {}", seconds.count(), clock);
  return fmt::format("in {} s, at {:04}-{:02}-{:02} {}", seconds.count(), at.tm_year + 1900, at.tm_mon + 1, at.tm_mday,
                     clock);
}

RedialPacer::RedialPacer() : clock_(SteadyWaitClock()), policy_(BackoffSettings{}, FreshSeed()) {}

void RedialPacer::Restart(const BackoffSettings& settings, std::shared_ptr<WaitClock> clock) {
  BackoffPolicy fresh(settings, FreshSeed());
  std::lock_guard lock(mu_);
  clock_ = clock ? std::move(clock) : SteadyWaitClock();
  policy_ = std::move(fresh);
  refusal_ended_ = false;
}

std::shared_ptr<WaitClock> RedialPacer::clock() const noexcept {
  std::lock_guard lock(mu_);
  return clock_;
}

RedialPacer::Clock::time_point RedialPacer::Now() const noexcept { return clock()->Now(); }

RedialPacer::Clock::time_point RedialPacer::NextAttempt() const noexcept {
  std::lock_guard lock(mu_);
  return policy_.NextAttempt();
}

bool RedialPacer::DialDue() const noexcept {
  std::lock_guard lock(mu_);
  return clock_->Now() >= policy_.NextAttempt();
}

void RedialPacer::DialFailed() noexcept {
  std::lock_guard lock(mu_);
  policy_.OnDialFailed(clock_->Now());
}

void RedialPacer::Connected() noexcept {
  std::lock_guard lock(mu_);
  refusal_ended_ = false;
  policy_.OnConnected(clock_->Now());
}

void RedialPacer::Data() noexcept {
  std::lock_guard lock(mu_);
  policy_.OnData(clock_->Now());
}

void RedialPacer::Lost() noexcept {
  std::lock_guard lock(mu_);
  if (refusal_ended_ || policy_.kind() != BackoffPolicy::Kind::kConnected) return;
  policy_.OnLost(clock_->Now());
}

DialStatus RedialPacer::Refused(std::optional<std::chrono::seconds> retry_after) noexcept {
  std::lock_guard lock(mu_);
  // A second refusal of the same connection (its reply judged again at close) is no new step.
  if (!refusal_ended_) policy_.OnRefused(clock_->Now(), retry_after);
  refusal_ended_ = true;
  return StatusLocked();
}

DialStatus RedialPacer::Status() const noexcept {
  std::lock_guard lock(mu_);
  return StatusLocked();
}

DialStatus RedialPacer::StatusLocked() const noexcept {
  DialStatus s;
  s.dials = policy_.dials();
  s.refusals = policy_.refusals();
  switch (policy_.kind()) {
    case BackoffPolicy::Kind::kIdle: s.state = DialStatus::State::kConnecting; break;
    case BackoffPolicy::Kind::kConnected: s.state = DialStatus::State::kConnected; break;
    case BackoffPolicy::Kind::kWaitingAfterFailure: s.state = DialStatus::State::kWaiting; break;
    case BackoffPolicy::Kind::kWaitingAfterRefusal: s.state = DialStatus::State::kRefused; break;
  }
  if (s.state == DialStatus::State::kWaiting || s.state == DialStatus::State::kRefused) {
    const auto left = std::max(policy_.NextAttempt() - clock_->Now(), Clock::duration::zero());
    s.next_in = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    s.next_attempt =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
  }
  return s;
}

}  // namespace rtcmscope::net
