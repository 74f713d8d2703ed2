#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "endpoint/i_comm.h"
#include "endpoint/safe_list.h"

namespace rtcmscope::endpoint {

/// The listener list of one endpoint and the fan-out of its events. Endpoints hold one as a
/// member and forward AddListener/RemoveListener to it.
/// Thread-safe. Events are delivered over a snapshot with no lock held, so a listener may add or
/// remove listeners (itself included) from inside a callback; changes count from the next event.
class CommListeners {
 public:
  /// Adds `listener`; one already present is refused with the Warn line
  /// "I_CommListener已经存在请勿重复侦听" and the list stays as it was. A null listener is ignored.
  void AddListener(std::shared_ptr<I_CommListener> listener);
  /// Removes `listener`; nothing happens when it is absent.
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener);

  /// OnConnect(self) to every listener, in the order they were added.
  void RaiseConnect(I_Comm& self) const;
  /// OnDisconnect(self) to every listener.
  void RaiseDisconnect(I_Comm& self) const;
  /// OnReceive(self, data) to every listener; `data` must stay valid until this returns.
  void RaiseReceive(I_Comm& self, std::span<const std::uint8_t> data) const;
  /// OnReceiveFrom(self, origin, data) to every listener.
  void RaiseReceiveFrom(I_Comm& self, std::uint32_t origin, std::span<const std::uint8_t> data) const;
  /// OnOriginClosed(self, origin) to every listener.
  void RaiseOriginClosed(I_Comm& self, std::uint32_t origin) const;
  /// OnLinkState(self, state, reason) to every listener.
  void RaiseLinkState(I_Comm& self, LinkState state, std::string_view reason = {}) const;

  std::size_t Count() const { return list_.Count(); }
  const SafeList<I_CommListener>& list() const { return list_; }

 private:
  SafeList<I_CommListener> list_;
};

}  // namespace rtcmscope::endpoint
