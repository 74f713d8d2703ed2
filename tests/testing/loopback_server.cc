/*
 * Runs a loopback TCP listener with one accept thread and, for a connection, a Serve thread that
 * sends the payload while a nested reader thread records incoming bytes. mu_ guards the accepted
 * count, the received text, the client descriptors and the thread list, and cv_ wakes the waiting
 * methods after a change. Client descriptors stay open until Stop has joined the threads that use
 * them.
 */
#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace rtcmscope::testing {

LoopbackServer::LoopbackServer(std::vector<std::uint8_t> payload, std::uint16_t port) : payload_(std::move(payload)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("loopback server cannot listen");
  }
  // With port 0 the kernel picks the port at bind, so the real number is read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    ++accepted_;
    clients_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
    cv_.notify_all();
  }
}

void LoopbackServer::Serve(int fd) {
  // Reader: records what the client sends until the connection ends.
  std::thread reader([this, fd] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  });
  std::size_t done = 0;
  while (done < payload_.size() && !stop_) {
    // A send may take fewer bytes than asked, so done advances by w. Taken whole, a 150000-byte
    // payload with the default chunk goes out as 65536, 65536 and 18928 bytes.
    const std::size_t n = std::min(chunk_.load(), payload_.size() - done);
    const ssize_t w = ::send(fd, payload_.data() + done, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
    if (const auto pause = pause_.load(); pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  // This also ends the reader's recv; otherwise the join below lasts until the client closes or
  // DropClients or Stop shuts the socket down.
  if (close_after_payload_) ::shutdown(fd, SHUT_RDWR);
  reader.join();
}

int LoopbackServer::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::string LoopbackServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool LoopbackServer::WaitAccepted(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return accepted_ >= n; });
}

bool LoopbackServer::WaitReceived(const std::function<bool(const std::string&)>& done,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held, so it must not call accepted() or received(), which lock it
  // again.
  return cv_.wait_for(lock, limit, [&] { return done(received_); });
}

void LoopbackServer::DropClients() {
  std::lock_guard lock(mu_);
  for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
}

void LoopbackServer::Stop() {
  if (stop_.exchange(true)) return;
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    // Taken out and joined without mu_, which the readers need to record their last bytes; joining
    // under the lock could deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu_);
  for (int fd : clients_) ::close(fd);
  clients_.clear();
}

}  // namespace rtcmscope::testing
