#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

namespace rtcmscope::net {

/// Tells the operator, in words and at Warn level, why a connection is not up: once per change of
/// state, not once per redial (redials stay at Debug). The states and what is logged on entering:
///
///   (start) --fail--> [failing]  "LABEL: cannot connect: WORDS (DETAIL); retrying[ NEXT]"
///   [up] --lost--> [down]        "LABEL: connection lost (DETAIL); reconnecting"
///   [up] --refused--> [refused]  "LABEL: REASON[; next attempt NEXT]"   (a peer that answered but
///                                will not serve)
/// NEXT is the caller's words for the next dial ("in 60 s, at 12:01:00"), left out when empty.
///   [failing|down|refused] --up--> [up]   "LABEL: connected again after N s without a connection",
///                                or "LABEL: connected after N s of failed attempts" for the first
///                                connection since the start
///
/// A failure with a new reason while failing is logged again; the same reason is not. A loss right
/// after a refusal is the peer closing on us and is not logged a second time. Stopped() marks an
/// intended end: nothing more is logged until the next Up or failure. Thread-safe.
class LinkStateLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LinkStateLog(std::string label) : label_(std::move(label)) {}

  void SetLabel(std::string label);
  void Failed(std::string_view error, std::string_view next = {});
  void Lost(std::string_view detail);
  void Refused(std::string_view reason, std::string_view next = {});
  void Up();
  void Stopped();

  /// The words for a dial error: "connection refused", "host not found", "time-out", or the error.
  static std::string DialErrorWords(std::string_view error);
  /// The reason in a transport's disconnect record ("[MMDD hh:mm:ss]TEXT: REASON", the time
  /// optional), "EOF" told in words.
  static std::string LossReason(std::string_view record);

 private:
  enum class State { kIdle, kUp, kFailing, kDown, kRefused };
  std::mutex mu_;
  std::string label_;
  State state_ = State::kIdle;
  bool was_up_ = false;  // a connection was up since the start (or Stopped)
  std::string last_reason_;
  Clock::time_point down_since_{};
};

}  // namespace rtcmscope::net
