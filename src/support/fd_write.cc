#include "support/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace rtcmscope::support {

bool WriteAllFd(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace rtcmscope::support
