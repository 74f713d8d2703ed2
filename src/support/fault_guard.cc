#include "support/fault_guard.h"

#include <execinfo.h>

#include <cstdio>

namespace rtcmscope::support {

StackTrace StackTrace::Capture(int skip) {
  StackTrace t;
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  for (int i = skip + 1; i < n; ++i) t.frames_.push_back(frames[i]);
  return t;
}

std::string StackTrace::ToString() const { return {}; }

namespace detail {
void ReportPanic(GuardKind, std::exception_ptr, std::string_view, std::span<const std::uint8_t>) noexcept {
  std::fputs("has error\n", stderr);
}
}  // namespace detail

}  // namespace rtcmscope::support
