/*
 * Thins out repeated warnings, letting one per kind through in each period and counting the rest.
 * Allow decides and hands back the count held since the last one passed, together with the text
 * that Wrote stored for that kind. FlushHeldWarnings reports counts that no later warning has
 * picked up. The kinds and totals are shared under one mutex, while the choice of limiter is per
 * thread.
 */
#include "log/warn_limiter.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "support/text_append.h"

namespace rtcmscope::log {

WarnLimiter::WarnLimiter(std::chrono::nanoseconds period, Now now)
    : period_(period), now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

bool WarnLimiter::Allow(std::string_view kind, std::uint64_t& held, std::string& last) {
  const auto t = now_();
  std::lock_guard lock(mu_);
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), Kind{}).first;
  Kind& k = it->second;
  // The period runs from the last warning let through, not the last one held, so a steady stream
  // still gets out. With a period of one second, calls at 0.0, 0.4, 0.9 and 1.0 pass, hold, hold
  // and pass, the last with held = 2.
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
  // A kind that Reset has cleared meanwhile is ignored, not added again.
  if (auto it = kinds_.find(kind); it != kinds_.end()) it->second.last_text = std::move(text);
}

std::vector<std::pair<std::string, std::uint64_t>> WarnLimiter::TakeHeld() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto& [name, k] : kinds_) {
    if (k.held == 0) continue;
    out.emplace_back(k.last_text.empty() ? name : k.last_text, k.held);
    // Only the count is cleared: the entry keeps its time, so flushing does not open a new period,
    // and total_held_ stays.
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

// Scopes nest through previous_, so they must end in reverse order on the thread that made them.
ScopedWarnLimiter::ScopedWarnLimiter(WarnLimiter& limiter) noexcept : previous_(tl_limiter) { tl_limiter = &limiter; }

ScopedWarnLimiter::~ScopedWarnLimiter() { tl_limiter = previous_; }

std::string WarnFrameHex(std::span<const std::uint8_t> frame) {
  std::string out;
  out.reserve(3 * kWarnFrameHexBytes + 24);
  support::AppendHex(out, frame.first(std::min(frame.size(), kWarnFrameHexBytes)), " ");
  if (frame.size() > kWarnFrameHexBytes) out.append("… ");
  fmt::format_to(std::back_inserter(out), "({} byte{})", frame.size(), frame.size() == 1 ? "" : "s");
  return out;
}

namespace {
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::string ShortWarningText(std::string_view text, std::size_t max_chars) {
  const std::size_t line_end = text.find_first_of("\r\n");
  const std::string_view line = text.substr(0, line_end);
  // `cut`: where the character after the first `max_chars` starts.
  std::size_t chars = 0;
  std::size_t cut = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (IsContinuationByte(line[i])) continue;
    if (chars == max_chars) {
      cut = i;
      break;
    }
    ++chars;
  }
  // Trailing line breaks alone lose nothing: "abc\n" gives "abc", but "abc\ndef" gives "abc…".
  const bool one_line =
      line_end == std::string_view::npos || text.find_first_not_of("\r\n", line_end) == std::string_view::npos;
  if (cut == line.size() && one_line) return std::string(line);
  std::string_view head = line.substr(0, cut);
  if (cut < line.size()) {
    // A word boundary in the second half reads better than a word cut in two.
    const std::size_t blank = head.rfind(' ');
    std::size_t blank_chars = 0;
    for (std::size_t i = 0; blank != std::string_view::npos && i < blank; ++i) {
      blank_chars += IsContinuationByte(head[i]) ? 0 : 1;
    }
    // With max_chars 10, "abcdef ghijkl" becomes "abcdef…" (2 * 6 >= 10), while "abc defghijk"
    // becomes "abc defghi…" (2 * 3 < 10).
    if (blank != std::string_view::npos && 2 * blank_chars >= max_chars) head = head.substr(0, blank);
  }
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  std::string out(head);
  out.append("…");
  return out;
}

std::string HeldBackText(std::string_view last, std::uint64_t held) {
  return fmt::format("{} more warning{} like \"{}\" held back (at most one a second is written)", held,
                     held == 1 ? "" : "s", ShortWarningText(last));
}

void FlushHeldWarnings() { FlushHeldWarnings(StreamWarnLimiter()); }

void FlushHeldWarnings(WarnLimiter& limiter) {
  // TakeHeld returns copies, so the limiter's mutex is free again while the logger runs.
  for (const auto& [kind, held] : limiter.TakeHeld()) ProcessLogger()->Warn(HeldBackText(kind, held));
}

}  // namespace rtcmscope::log
