#pragma once

#include <string_view>

namespace rtcmscope::support {

/// Writes all of `text` to descriptor `fd`, retrying after interruptions and short writes; stops
/// at the first real error and returns false (errno tells which). Async-signal-safe, so the fatal
/// handlers may use it.
bool WriteAllFd(int fd, std::string_view text) noexcept;

}  // namespace rtcmscope::support
