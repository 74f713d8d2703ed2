#include "net/link_state_log.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "log/logger.h"

namespace rtcmscope::net {

namespace {
bool ContainsNoCase(std::string_view text, std::string_view needle) {
  // The casts matter because tolower is undefined for negative char values, which bytes of
  // non-ASCII text can be.
  const auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}
}  // namespace

// The first match wins, so a text with both "lookup " and "timeout" gives "host not found".
// Unmatched text comes back unchanged, which Failed uses to avoid printing it twice.
std::string LinkStateLog::DialErrorWords(std::string_view error) {
  if (ContainsNoCase(error, "connection refused")) return "connection refused";
  if (ContainsNoCase(error, "lookup ")) return "host not found";
  if (ContainsNoCase(error, "timeout") || ContainsNoCase(error, "timed out")) return "time-out";
  if (ContainsNoCase(error, "unreachable")) return "network unreachable";
  return std::string(error);
}

std::string LinkStateLog::LossReason(std::string_view record) {
  // A transport's record begins with its time, "[MMDD hh:mm:ss]": the reason is what follows. Left
  // in, the time's last ':' would cut the reason and give every loss a reason of its own.
  if (record.starts_with('[')) {
    if (const auto close = record.find(']'); close != std::string_view::npos) record.remove_prefix(close + 1);
  }
  const auto colon = record.rfind(':');
  std::string_view reason = colon == std::string_view::npos ? record : record.substr(colon + 1);
  while (!reason.empty() && reason.front() == ' ') reason.remove_prefix(1);
  if (reason == "EOF") return "the peer closed the connection";
  return reason.empty() ? std::string("no reason given") : std::string(reason);
}

void LinkStateLog::SetLabel(std::string label) {
  std::lock_guard lock(mu_);
  label_ = std::move(label);
}

void LinkStateLog::Failed(std::string_view error, std::string_view next) {
  std::lock_guard lock(mu_);
  if (state_ == State::kFailing && last_reason_ == error) return;
  if (state_ == State::kUp || state_ == State::kIdle) down_since_ = Clock::now();
  state_ = State::kFailing;
  last_reason_ = std::string(error);
  const std::string words = DialErrorWords(error);
  const std::string when = next.empty() ? std::string() : " " + std::string(next);
  if (words == error) {
    log::ProcessLogger()->Warnf("%s: cannot connect: %s; retrying%s", label_, std::string(error), when);
  } else {
    log::ProcessLogger()->Warnf("%s: cannot connect: %s (%s); retrying%s", label_, words, std::string(error), when);
  }
}

void LinkStateLog::Lost(std::string_view detail) {
  std::lock_guard lock(mu_);
  if (state_ != State::kUp) return;  // a refusal was logged already, or the end was intended
  state_ = State::kDown;
  last_reason_.clear();
  down_since_ = Clock::now();
  log::ProcessLogger()->Warnf("%s: connection lost (%s); reconnecting", label_, std::string(detail));
}

void LinkStateLog::Refused(std::string_view reason, std::string_view next) {
  std::lock_guard lock(mu_);
  if (state_ == State::kRefused && last_reason_ == reason) return;
  if (state_ == State::kUp || state_ == State::kIdle) down_since_ = Clock::now();
  state_ = State::kRefused;
  last_reason_ = std::string(reason);
  if (next.empty()) {
    log::ProcessLogger()->Warnf("%s: %s", label_, std::string(reason));
  } else {
    log::ProcessLogger()->Warnf("%s: %s; next attempt %s", label_, std::string(reason), std::string(next));
  }
}

void LinkStateLog::Up() {
  std::lock_guard lock(mu_);
  const State before = state_;
  const bool again = was_up_;
  state_ = State::kUp;
  was_up_ = true;
  last_reason_.clear();
  if (before == State::kFailing || before == State::kDown || before == State::kRefused) {
    const double down_s = std::chrono::duration<double>(Clock::now() - down_since_).count();
    if (again) {
      log::ProcessLogger()->Warnf("%s: connected again after %.1f s without a connection", label_, down_s);
    } else {
      // The first connection, after failed attempts: nothing was lost.
      log::ProcessLogger()->Warnf("%s: connected after %.1f s of failed attempts", label_, down_s);
    }
  }
}

void LinkStateLog::Stopped() {
  std::lock_guard lock(mu_);
  state_ = State::kIdle;
  was_up_ = false;
  last_reason_.clear();
}

}  // namespace rtcmscope::net
