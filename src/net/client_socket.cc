/*
 * Guards one socket descriptor with two locks so that a blocked send can be woken from another
 * thread. Attach and Close take the write lock first, then the descriptor lock; WriteAll holds the
 * write lock throughout.
 */
#include "net/client_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rtcmscope::net {

void ClientSocket::Attach(int fd) {
  std::lock_guard write_lock(write_mu_);
  std::lock_guard lock(fd_mu_);
  fd_ = fd;
}

int ClientSocket::Get() const {
  std::lock_guard lock(fd_mu_);
  return fd_;
}

void ClientSocket::ShutdownLocked() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void ClientSocket::Shutdown() noexcept {
  std::lock_guard lock(fd_mu_);
  ShutdownLocked();
}

void ClientSocket::Close() noexcept {
  Shutdown();  // a writer blocked on this socket returns before we take its lock
  std::lock_guard write_lock(write_mu_);
  std::lock_guard lock(fd_mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ClientSocket::WriteOutcome ClientSocket::WriteAll(std::span<const std::uint8_t> data) {
  WriteOutcome out;
  std::lock_guard write_lock(write_mu_);
  // Get drops fd_mu_ before send can block, which lets Shutdown in, while the write lock keeps
  // Close from closing fd.
  const int fd = Get();
  if (fd < 0) return out;
  out.had_socket = true;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.error = n == 0 ? "short write" : std::strerror(errno);
      break;
    }
    // A send may be partial: with 600 of 1000 bytes taken, the next pass offers 400.
    done += static_cast<std::size_t>(n);
  }
  out.written = static_cast<int>(done);
  return out;
}

}  // namespace rtcmscope::net
