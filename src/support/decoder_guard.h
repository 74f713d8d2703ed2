#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/bit_fields.h"
#include "support/fault_guard.h"

namespace rtcmscope::support {

/// What the dump of a decoder fault carries besides the fault: the guarded routine's name and the
/// bytes it was decoding.
struct DecodeDump {
  std::string_view label;
  std::span<const std::uint8_t> bytes;
};

/// Writes the dump of a decoder fault: the numbered dump file and the notices of
/// PanicHandlerWithDebugBuf, with `dump`'s label and bytes, within the bounds of DumpLimits (a
/// fault beyond them is only counted). Never throws.
void DumpDecodeFault(const DecodeDump& dump, std::exception_ptr fault) noexcept;

namespace decode_guard_detail {

struct NoHandler {
  void operator()(const std::string&) const {}
};

template <class Body, class OnFault>
bool Run(const DecodeDump* dump, Body&& body, OnFault&& on_fault) {
  constexpr bool kHandler = !std::is_same_v<std::remove_cvref_t<OnFault>, NoHandler>;
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const BitRangeError&) {
    // A message that ends before one of its fields: the expected fault of a short message.
    if constexpr (kHandler) {
      on_fault(FaultText(std::current_exception()));
    } else {
      DumpDecodeFault(*dump, std::current_exception());
    }
  } catch (...) {
    if (kHandler && dump == nullptr) {
      on_fault(FaultText(std::current_exception()));
    } else {
      DumpDecodeFault(*dump, std::current_exception());
    }
  }
  return false;
}

}  // namespace decode_guard_detail

/// The guard every decoder runs under. Runs `body` (which leaves what it decoded in variables of
/// the caller) and returns true when it finished without a fault. After a fault the fields set
/// before it keep their values, so the caller returns the record filled so far.
///
/// Where a fault goes depends on what the guard is given:
///   GuardDecode(body, on_fault)        every fault: on_fault(text), the decoder's own report
///   GuardDecode(dump, body)            every fault: a dump (DumpDecodeFault)
///   GuardDecode(dump, body, on_fault)  a range fault (BitRangeError: the message ended early):
///                                      on_fault(text); any other fault: a dump
/// `text` is the fault's FaultText.
template <class Body, class OnFault>
bool GuardDecode(Body&& body, OnFault&& on_fault) {
  return decode_guard_detail::Run(nullptr, std::forward<Body>(body), std::forward<OnFault>(on_fault));
}

template <class Body>
bool GuardDecode(const DecodeDump& dump, Body&& body) {
  return decode_guard_detail::Run(&dump, std::forward<Body>(body), decode_guard_detail::NoHandler{});
}

template <class Body, class OnFault>
bool GuardDecode(const DecodeDump& dump, Body&& body, OnFault&& on_range_fault) {
  return decode_guard_detail::Run(&dump, std::forward<Body>(body), std::forward<OnFault>(on_range_fault));
}

}  // namespace rtcmscope::support
