#include "net/tcp_dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "support/text_helpers.h"

namespace rtcmscope::net {

// Only the cut is made here: the port may be any non-empty text, and the host may be empty.
// "[::1]:2101" gives host "::1" and port "2101", without the brackets, which is the form
// getaddrinfo takes.
support::Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return support::Error{fmt::format("address {}: missing port in address", address)};
    }
    hp.host = std::string(address.substr(1, close - 1));
    hp.port = std::string(address.substr(close + 2));
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return support::Error{fmt::format("address {}: missing port in address", address)};
    hp.host = std::string(address.substr(0, colon));
    hp.port = std::string(address.substr(colon + 1));
    // The last colon was taken as the separator, so a bare "::1" splits into host ":" and port
    // "1". A colon left in the host shows such an unbracketed IPv6 literal.
    if (hp.host.find(':') != std::string::npos) {
      return support::Error{fmt::format("address {}: too many colons in address", address)};
    }
  }
  if (hp.port.empty()) return support::Error{fmt::format("address {}: missing port in address", address)};
  return hp;
}

support::Status CheckDialAddress(std::string_view address) {
  // The reasons quote no user information: nothing before an '@', and nothing after the first ':'
  // that is not a port number. An address cut out of a command line whose password held a raw
  // separator would otherwise show the password's pieces as a host or a port.
  if (const auto at = address.rfind('@'); at != std::string_view::npos) {
    return support::Error{fmt::format("address ***{}: user or password in an address that takes none",
                                      support::EscapeControlBytes(address.substr(at)))};
  }
  const std::string shown = support::EscapeControlBytes(address);
  // "host" or "host:" ("[v6]" or "[v6]:"): the host alone, with nothing after it to hide.
  const auto host_end = address.starts_with('[') ? address.find(']') : address.find(':');
  if (host_end == std::string_view::npos ||
      address.substr(host_end + (address.starts_with('[') ? 1 : 0)).find_first_not_of(':') == std::string_view::npos) {
    return support::Error{fmt::format("address {}: no port", shown)};
  }
  auto hp = SplitHostPort(address);
  if (!hp) return support::Error{"the address is not host:port (an IPv6 address is written [address]:port)"};
  const bool digits = std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    const std::string host = support::EscapeControlBytes(address.substr(0, address.size() - hp->port.size() - 1));
    return support::Error{fmt::format("address {}: the port is not a number from 1 to 65535", host)};
  }
  const long port = hp->port.size() <= 5 ? std::stol(hp->port) : 0;
  if (port < 1 || port > 65535) {
    return support::Error{fmt::format("address {}: port \"{}\" is not a number from 1 to 65535", shown, hp->port)};
  }
  return {};
}

namespace {

// One non-blocking connect, waited for in slices so a stop request is seen within 100 ms.
support::Result<int> ConnectOne(const addrinfo* ai, std::chrono::steady_clock::time_point deadline,
                                const std::function<bool()>& cancelled) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return support::Error{fmt::format("socket: {}", std::strerror(errno))};
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return support::Error{std::strerror(err)};
  }
  // When connect succeeded at once, rc is 0 and the loop is skipped. Otherwise each turn checks
  // the stop request and the deadline before it waits: with 250 ms left the waits are 100, 100 and
  // about 50 ms.
  while (rc != 0) {
    if (cancelled && cancelled()) {
      ::close(fd);
      return support::Error{"dial cancelled"};
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::close(fd);
      return support::Error{"i/o timeout"};
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (n < 0 && errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return support::Error{fmt::format("poll: {}", std::strerror(err))};
    }
    if (n > 0) {
      // Poll reports only that the attempt has ended; SO_ERROR tells whether it succeeded.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        ::close(fd);
        return support::Error{std::strerror(soerr)};
      }
      rc = 0;
    }
  }
  // Back to blocking mode: the receive thread blocks in recv and is woken by shutdown().
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

support::Result<int> DialTcp(std::string_view address, std::chrono::milliseconds timeout,
                             const std::function<bool()>& cancelled) {
  // Error texts end up in log lines: a user:password@ written into the address is masked there.
  const std::string shown = support::MaskUserInfo(address);
  auto hp = SplitHostPort(address);
  if (!hp) return support::Error{"dial tcp " + support::MaskUserInfo(hp.error())};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which getaddrinfo resolves to the loopback address because
  // AI_PASSIVE is not set.
  const int gai = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (gai != 0) {
    return support::Error{
        fmt::format("dial tcp {}: lookup {}: {}", shown, support::MaskUserInfo(hp->host), ::gai_strerror(gai))};
  }
  // One deadline covers the whole address list, so time spent on one address is gone for those
  // after it. If none connects, the error carries the reason of the last one tried.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last_error = "no address";
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto fd = ConnectOne(ai, deadline, cancelled);
    if (fd) {
      ::freeaddrinfo(res);
      return fd;
    }
    last_error = fd.error();
  }
  ::freeaddrinfo(res);
  return support::Error{fmt::format("dial tcp {}: connect: {}", shown, last_error)};
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The storage type is large enough for either family. An IPv6 peer is put in brackets below, so
  // the text can be split again by SplitHostPort.
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return {};
}

}  // namespace rtcmscope::net
