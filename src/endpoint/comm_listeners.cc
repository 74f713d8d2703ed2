#include "endpoint/comm_listeners.h"

#include <utility>

#include "log/logger.h"

namespace rtcmscope::endpoint {

void CommListeners::AddListener(std::shared_ptr<I_CommListener> listener) {
  if (!listener) return;
  // Check and append are one step: two threads adding the same listener add it once.
  if (!list_.AddIfAbsent(std::move(listener))) {
    log::ProcessLogger()->Warnf("I_CommListener已经存在请勿重复侦听");
  }
}

void CommListeners::RemoveListener(const std::shared_ptr<I_CommListener>& listener) { (void)list_.Remove(listener); }

void CommListeners::RaiseConnect(I_Comm& self) const {
  list_.ForEach([&self](const std::shared_ptr<I_CommListener>& l) { l->OnConnect(self); });
}

void CommListeners::RaiseDisconnect(I_Comm& self) const {
  list_.ForEach([&self](const std::shared_ptr<I_CommListener>& l) { l->OnDisconnect(self); });
}

void CommListeners::RaiseReceive(I_Comm& self, std::span<const std::uint8_t> data) const {
  list_.ForEach([&self, data](const std::shared_ptr<I_CommListener>& l) { l->OnReceive(self, data); });
}

void CommListeners::RaiseReceiveFrom(I_Comm& self, std::uint32_t origin, std::span<const std::uint8_t> data) const {
  list_.ForEach(
      [&self, origin, data](const std::shared_ptr<I_CommListener>& l) { l->OnReceiveFrom(self, origin, data); });
}

void CommListeners::RaiseOriginClosed(I_Comm& self, std::uint32_t origin) const {
  list_.ForEach([&self, origin](const std::shared_ptr<I_CommListener>& l) { l->OnOriginClosed(self, origin); });
}

void CommListeners::RaiseLinkState(I_Comm& self, LinkState state, std::string_view reason) const {
  list_.ForEach([&](const std::shared_ptr<I_CommListener>& l) { l->OnLinkState(self, state, reason); });
}

}  // namespace rtcmscope::endpoint
