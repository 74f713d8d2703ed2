#pragma once

#include <string_view>

namespace rtcmscope::support {

/// Writes all of `text` to descriptor `fd`, retrying after interruptions and short writes; stops
/// silently at the first real error. Async-signal-safe, so the fatal handlers may use it.
void WriteAllFd(int fd, std::string_view text) noexcept;

}  // namespace rtcmscope::support
