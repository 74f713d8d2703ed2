#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "endpoint/i_comm.h"

namespace rtcmscope::app {

/// The exit status of a run ended by -giveup: the source delivered no valid frame in time.
inline constexpr int kGiveUpExitStatus = 3;

/// The latest link state a source told, and its reason. Listen to the source with it before the
/// source starts, so that its first state is not missed. Thread-safe: the source's threads tell,
/// any thread reads.
class LinkWatch final : public endpoint::I_CommListener {
 public:
  struct Seen {
    endpoint::LinkState state = endpoint::LinkState::kConnecting;
    std::string reason;
  };

  void OnConnect(endpoint::I_Comm&) noexcept override {}
  void OnDisconnect(endpoint::I_Comm&) noexcept override {}
  void OnReceive(endpoint::I_Comm&, std::span<const std::uint8_t>) noexcept override {}
  void OnLinkState(endpoint::I_Comm& sender, endpoint::LinkState state, std::string_view reason) noexcept override;

  /// The latest state told; nothing when the source has told none (endpoints that do not dial).
  std::optional<Seen> Latest() const;

 private:
  mutable std::mutex mu_;
  std::optional<Seen> latest_;
};

/// What is known of a source that has delivered no valid frame.
struct SourceProgress {
  std::optional<LinkWatch::Seen> link;  ///< its latest link state, if it tells them
  std::optional<net::DialStatus> dial;  ///< its dials, if it dials
  std::uint64_t bytes = 0;              ///< bytes it delivered
};

/// The line that ends a run given up after `seconds`: "-giveup 30: no valid frame from SOURCE within
/// 30 s (refused: REASON; 3 dials, 3 refusals; no bytes received)". `source` is shown as given
/// (mask it first).
std::string GiveUpText(std::int64_t seconds, std::string_view source, const SourceProgress& progress);

}  // namespace rtcmscope::app
