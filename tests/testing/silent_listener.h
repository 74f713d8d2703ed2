#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/wait_until.h"

namespace rtcmscope::testing {

/// A listener on 127.0.0.1 (ephemeral port) that never accepts: connections complete the
/// handshake but nobody reads, so writes to them block once the socket buffers are full. After
/// FillQueue the accept queue is full, further SYNs are dropped and a dial hangs.
class SilentListener {
 public:
  explicit SilentListener(int backlog) : backlog_(backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  /// Opens `connections` connections that nobody accepts and waits (at most 5 s) until the accept
  /// queue is full: Linux queues backlog + 1 connections, whose handshakes complete; the SYNs of
  /// the others are dropped and they stay unconnected.
  void FillQueue(int connections) {
    sockaddr_in addr = Loopback(port_);
    for (int i = 0; i < connections; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
    const std::size_t queued = std::min(fillers_.size(), static_cast<std::size_t>(backlog_ + 1));
    WaitUntil([&] {
      std::vector<pollfd> polls;
      for (int c : fillers_) polls.push_back({c, POLLOUT, 0});
      ::poll(polls.data(), polls.size(), 0);
      // Writable without an error: the handshake is done and the connection sits in the queue.
      return static_cast<std::size_t>(std::count_if(polls.begin(), polls.end(), [](const pollfd& p) {
               return (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
             })) >= queued;
    });
  }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }

  int backlog_ = 0;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace rtcmscope::testing
