#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/redial_pacer.h"

namespace rtcmscope::endpoint {

class I_Comm;

/// The state of an endpoint's link to its peer, as the endpoints that dial, log on or open
/// something tell it: on the way, up, turned away by the peer (a caster's refusal), or failed
/// (unreachable, lost, an error of the system).
enum class LinkState { kConnecting, kConnected, kRefused, kFailed };
/// "connecting", "connected", "refused", "failed".
constexpr std::string_view LinkStateName(LinkState state) {
  switch (state) {
    case LinkState::kConnecting: return "connecting";
    case LinkState::kConnected: return "connected";
    case LinkState::kRefused: return "refused";
    case LinkState::kFailed: return "failed";
  }
  return "unknown";
}

/// Receives the events of one or more endpoints. Every event names the endpoint that raised it.
/// Callbacks run on the endpoint's own threads, must not throw and must not block for long.
class I_CommListener {
 public:
  virtual ~I_CommListener() = default;
  /// The endpoint's connection has been established.
  virtual void OnConnect(I_Comm& sender) noexcept = 0;
  /// The endpoint's connection was lost or closed.
  virtual void OnDisconnect(I_Comm& sender) noexcept = 0;
  /// Data arrived; the view is valid only during the call (copy what you keep).
  virtual void OnReceive(I_Comm& sender, std::span<const std::uint8_t> data) noexcept = 0;
  /// Data from one of several peers of the endpoint (a server's clients), told apart by `origin`:
  /// a listener that reassembles a stream keeps one per origin, since the peers' blocks interleave.
  /// Listeners that do not care get OnReceive.
  virtual void OnReceiveFrom(I_Comm& sender, std::uint32_t origin, std::span<const std::uint8_t> data) noexcept {
    (void)origin;
    OnReceive(sender, data);
  }
  /// The peer `origin` has gone: nothing more comes from it.
  virtual void OnOriginClosed(I_Comm& sender, std::uint32_t origin) noexcept {
    (void)sender;
    (void)origin;
  }
  /// The endpoint's link changed state. `reason` (valid during the call) says why in words for
  /// kRefused and kFailed (for a refusal, the peer's own answer, control bytes escaped); it is
  /// empty otherwise. Endpoints tell each change once, whether or not they also raise
  /// OnConnect/OnDisconnect.
  virtual void OnLinkState(I_Comm& sender, LinkState state, std::string_view reason) noexcept {
    (void)sender;
    (void)state;
    (void)reason;
  }
};

/// An endpoint: a data source or sink created from an endpoint command line.
/// It owns its transport, never its listeners: the listener list holds them for the length of an
/// event only, so a listener removed during an event finishes that call safely.
class I_Comm {
 public:
  virtual ~I_Comm() = default;
  /// Adds a listener; adding the same listener twice is refused with a warning.
  virtual void AddListener(std::shared_ptr<I_CommListener> listener) = 0;
  /// Removes a listener; nothing happens when it is absent.
  virtual void RemoveListener(const std::shared_ptr<I_CommListener>& listener) = 0;
  /// Sends the first `len` bytes of `data` (all of it for most endpoints when len < 1; a len
  /// beyond the data is cut to it); returns the count accepted. What a len below 1 means is up to
  /// each endpoint.
  virtual int Send(std::span<const std::uint8_t> data, int len) = 0;
  /// Opens the endpoint (connect, open the port, start its threads).
  virtual void Start() = 0;
  /// Closes the endpoint and stops its threads; after Stop returns no listener is called again.
  virtual void Stop() noexcept = 0;

  /// A source that replays a recording rather than a live stream says so here: its file, and
  /// whether it has been delivered whole. Live endpoints have none.
  struct Replay {
    std::string path;
    bool finished = false;
  };
  virtual std::optional<Replay> ReplayState() const { return std::nullopt; }

  /// Why the last Start could not open the endpoint at all (a port in use, a file or directory
  /// that cannot be made, a device that does not exist), in words; empty when it started, and for
  /// endpoints that connect later by themselves (their link states tell how that goes).
  virtual std::string StartFailure() const { return {}; }

  /// An endpoint that dials its peer (and redials it) tells how that stands: connected, waiting
  /// or refused, its dials and refusals, and when it dials next. Others have none.
  virtual std::optional<net::DialStatus> DialState() const { return std::nullopt; }
};

}  // namespace rtcmscope::endpoint
