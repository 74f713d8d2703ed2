#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "endpoint/i_comm.h"

namespace rtcmscope::endpoint {

/// Forwards an inner endpoint's events to a wrapper held weakly, so that the inner endpoint's
/// listener list (which holds its listeners) does not keep the wrapper that owns it alive.
/// The wrapper provides OnInnerConnect(sender), OnInnerDisconnect(sender) and
/// OnInnerReceive(sender, data) (they may be private, with this class a friend).
template <class Wrapper>
class WrapperForwarder final : public I_CommListener {
 public:
  explicit WrapperForwarder(std::weak_ptr<Wrapper> wrapper) : wrapper_(std::move(wrapper)) {}
  void OnConnect(I_Comm& sender) noexcept override {
    if (auto w = wrapper_.lock()) w->OnInnerConnect(sender);
  }
  void OnDisconnect(I_Comm& sender) noexcept override {
    if (auto w = wrapper_.lock()) w->OnInnerDisconnect(sender);
  }
  void OnReceive(I_Comm& sender, std::span<const std::uint8_t> data) noexcept override {
    if (auto w = wrapper_.lock()) w->OnInnerReceive(sender, data);
  }

 private:
  std::weak_ptr<Wrapper> wrapper_;
};

}  // namespace rtcmscope::endpoint
