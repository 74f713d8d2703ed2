#include "log/warn_limiter.h"

#include <fmt/format.h>

namespace rtcmscope::log {

WarnLimiter::WarnLimiter(std::chrono::nanoseconds period, Now now)
    : period_(period), now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

bool WarnLimiter::Allow(std::string_view kind, std::uint64_t& held, std::string& last) {
  const auto t = now_();
  std::lock_guard lock(mu_);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{}).first;
  Kind& k = it->second;
  if (k.seen && t - k.last < period_) {
    ++k.held;
    ++total_held_;
    held = 0;
    return false;
  }
  k.seen = true;
  k.last = t;
  held = k.held;
  last = k.last_text;
  k.held = 0;
  return true;
}

void WarnLimiter::Wrote(std::string_view kind, std::string text) {
  std::lock_guard lock(mu_);
  if (auto it = kinds_.find(kind); it != kinds_.end()) it->second.last_text = std::move(text);
}

std::vector<std::pair<std::string, std::uint64_t>> WarnLimiter::TakeHeld() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& [name, k] : kinds_) {
    if (k.held == 0) continue;
    out.emplace_back(k.last_text.empty() ? name : k.last_text, k.held);
    k.held = 0;
  }
  return out;
}

std::uint64_t WarnLimiter::TotalHeld() const {
  std::lock_guard lock(mu_);
  return total_held_;
}

void WarnLimiter::Reset() {
  std::lock_guard lock(mu_);
  kinds_.clear();
  total_held_ = 0;
}

namespace {
thread_local WarnLimiter* tl_limiter = nullptr;  // the innermost ScopedWarnLimiter's
}  // namespace

WarnLimiter& StreamWarnLimiter() {
  if (tl_limiter != nullptr) return *tl_limiter;
  static WarnLimiter limiter;
  return limiter;
}

ScopedWarnLimiter::ScopedWarnLimiter(WarnLimiter& limiter) noexcept : previous_(tl_limiter) { tl_limiter = &limiter; }

ScopedWarnLimiter::~ScopedWarnLimiter() { tl_limiter = previous_; }

std::string HeldBackText(std::string_view last, std::uint64_t held) {
  return fmt::format("{} more warning{} like \"{}\" held back (at most one a second is written)", held,
                     held == 1 ? "" : "s", last);
}

void FlushHeldWarnings() { FlushHeldWarnings(StreamWarnLimiter()); }

void FlushHeldWarnings(WarnLimiter& limiter) {
  for (const auto& [kind, held] : limiter.TakeHeld()) ProcessLogger()->Warn(HeldBackText(kind, held));
}

}  // namespace rtcmscope::log
