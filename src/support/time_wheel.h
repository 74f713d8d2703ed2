#pragma once
// TEMPORARY STUB - replaced by the time-wheel branch
#include <chrono>
#include <functional>
#include <string>
namespace rtcmscope::support {
inline bool AddTaskAfterInterval(const std::string&, std::chrono::nanoseconds, std::chrono::nanoseconds,
                                 std::function<bool()>) {
  return true;
}
}  // namespace rtcmscope::support
