#include "net/tls_dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "log/logger.h"
#include "net/tcp_dial.h"
#include "support/owned_thread.h"
#include "support/text_helpers.h"

namespace rtcmscope::net {

namespace {

SSL_CTX* Ctx(void* p) { return static_cast<SSL_CTX*>(p); }

// Takes every entry off the calling thread's OpenSSL error queue, oldest first. Emptying it
// matters because SSL_get_error looks at that queue too, and an old entry could make a later
// result look like a failure.
std::string OpenSslErrors() {
  std::string out;
  while (const unsigned long e = ::ERR_get_error()) {
    char buf[256];
    ::ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// Expects the host without brackets, as SplitHostPort returns it. The buffer has the size of an
// IPv6 address and so has room for an IPv4 one.
bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

void SetNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Waits for `events` on `fd` or for the wake descriptor, at most `ms`; false when woken.
bool WaitFd(int fd, short events, int wake_fd, int ms) {
  // The wake descriptor is polled but not read, so it stays readable for the other waiters. A
  // time-out also returns true; the caller then repeats its step and checks its own deadline.
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  const int n = ::poll(fds, 2, ms);
  return !(n > 0 && (fds[1].revents & POLLIN));
}

}  // namespace

std::string TlsVerifyWords(long verify_result) {
  std::string detail = ::X509_verify_cert_error_string(verify_result);
  switch (verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return "the certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID: return "the certificate is not yet valid";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return "unknown certificate authority (" + detail + ")";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return "host name mismatch (" + detail + ")";
    default: return detail;
  }
}

// One relayed connection: the TLS session, its socket, the kept plaintext end and the thread.
struct TlsDialer::Relay {
  SSL* ssl = nullptr;
  int tls_fd = -1;
  int plain_fd = -1;
  std::atomic<bool> done{false};
  support::OwnedThread thread;  // last: joined before the rest goes

  ~Relay() {
    thread.Stop();  // the loop leaves on the dialer's wake descriptor or when either side closes
    if (ssl) ::SSL_free(ssl);
    if (tls_fd >= 0) ::close(tls_fd);
    if (plain_fd >= 0) ::close(plain_fd);
  }

  // Moves bytes both ways until either side closes or the dialer is cancelled. Both descriptors
  // are non-blocking; the loop makes every step it can, then polls for what the stuck steps need.
  void Run(int wake_fd) {
    std::vector<std::uint8_t> to_plain;
    std::vector<std::uint8_t> to_tls;
    std::uint8_t buf[16 * 1024];
    bool open = true;
    while (open) {
      short tls_events = 0;
      short plain_events = 0;
      bool progress = false;
      if (to_plain.empty()) {
        const int n = ::SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          to_plain.assign(buf, buf + n);
          progress = true;
        } else {
          const int err = ::SSL_get_error(ssl, n);
          if (err == SSL_ERROR_WANT_READ)
            tls_events |= POLLIN;
          else if (err == SSL_ERROR_WANT_WRITE)
            tls_events |= POLLOUT;
          else
            open = false;  // closed by the peer, or a TLS or socket error
        }
      }
      if (open && !to_plain.empty()) {
        const ssize_t n = ::send(plain_fd, to_plain.data(), to_plain.size(), MSG_NOSIGNAL);
        if (n > 0) {
          to_plain.erase(to_plain.begin(), to_plain.begin() + n);
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          plain_events |= POLLOUT;
        } else if (n < 0 && errno != EINTR) {
          open = false;  // the plaintext end is gone
        }
      }
      if (open && to_tls.empty()) {
        const ssize_t n = ::recv(plain_fd, buf, sizeof buf, 0);
        if (n > 0) {
          to_tls.assign(buf, buf + n);
          progress = true;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          plain_events |= POLLIN;
        } else if (n == 0 || errno != EINTR) {
          open = false;  // the owner closed (or shut down) its end, or it failed
        }
      }
      if (open && !to_tls.empty()) {
        const int n = ::SSL_write(ssl, to_tls.data(), static_cast<int>(to_tls.size()));
        if (n > 0) {
          to_tls.erase(to_tls.begin(), to_tls.begin() + n);
          progress = true;
        } else {
          const int err = ::SSL_get_error(ssl, n);
          if (err == SSL_ERROR_WANT_READ)
            tls_events |= POLLIN;
          else if (err == SSL_ERROR_WANT_WRITE)
            tls_events |= POLLOUT;
          else
            open = false;
        }
      }
      if (!open || progress) continue;
      pollfd fds[3] = {{tls_fd, tls_events, 0}, {plain_fd, plain_events, 0}, {wake_fd, POLLIN, 0}};
      const int n = ::poll(fds, 3, -1);
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && (fds[2].revents & POLLIN)) break;
      if (n > 0 && (fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN)) break;
    }
    (void)::SSL_shutdown(ssl);  // best effort close_notify; the socket is non-blocking
    ::shutdown(plain_fd, SHUT_RDWR);
    ::shutdown(tls_fd, SHUT_RDWR);
    ::ERR_clear_error();
    done = true;
  }
};

// A setup failure is kept in ctx_error_, and Dial returns it on each call.
TlsDialer::TlsDialer(TlsOptions options) : options_(std::move(options)) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  SSL_CTX* ctx = ::SSL_CTX_new(::TLS_client_method());
  if (ctx == nullptr) {
    ctx_error_ = "cannot set up TLS: " + OpenSslErrors();
    return;
  }
  // Stored before the CA step, so the destructor frees the context even if loading fails.
  ctx_ = ctx;
  (void)::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  ::SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  if (options_.insecure) {
    ::SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return;
  }
  ::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A given CA file takes the place of the system's store; the two are not combined.
  const int loaded = options_.cafile.empty() ? ::SSL_CTX_set_default_verify_paths(ctx)
                                             : ::SSL_CTX_load_verify_locations(ctx, options_.cafile.c_str(), nullptr);
  if (loaded != 1) {
    ctx_error_ = options_.cafile.empty() ? "cannot load the system's CA store: " + OpenSslErrors()
                                         : fmt::format("cannot load the CA file \"{}\": {}",
                                                       support::EscapeControlBytes(options_.cafile), OpenSslErrors());
  }
}

TlsDialer::~TlsDialer() {
  // The relays poll wake_fd_, so they must be joined before it is closed.
  Cancel();
  if (ctx_) ::SSL_CTX_free(Ctx(ctx_));
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void TlsDialer::Cancel() noexcept {
  cancelled_ = true;
  const std::uint64_t one = 1;
  // Must come before the pruning, which joins threads that may sit in a poll without a time limit;
  // this event ends that wait.
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  PruneRelays(true);
}

void TlsDialer::Resume() {
  std::uint64_t value = 0;
  // One read resets the counter however often Cancel ran: two calls make it 2, and the read brings
  // it to 0. The flag is cleared afterwards, so a new dial cannot pass the flag and then be woken
  // by the old event.
  if (wake_fd_ >= 0) (void)!::read(wake_fd_, &value, sizeof value);
  cancelled_ = false;
}

void TlsDialer::PruneRelays(bool all) {
  std::vector<std::unique_ptr<Relay>> ended;
  {
    std::lock_guard lock(relays_mu_);
    for (auto it = relays_.begin(); it != relays_.end();) {
      if (all || (*it)->done.load()) {
        ended.push_back(std::move(*it));
        it = relays_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A join lasts until the relay's loop has ended, and holding the lock meanwhile would block a
  // Dial that wants to add its relay.
  ended.clear();  // joins outside the lock
}

support::Result<int> TlsDialer::Dial(std::string_view address, std::chrono::milliseconds timeout) {
  PruneRelays(false);
  const std::string shown = support::MaskUserInfo(address);
  if (!ctx_error_.empty()) return support::Error{ctx_error_};
  if (cancelled_) return support::Error{"dial cancelled"};
  if (options_.insecure) {
    std::call_once(insecure_warned_, [&] {
      log::ProcessLogger()->Warnf(
          "TLS to %s: certificate verification is off (insecure), the peer is not authenticated", shown);
    });
  }
  auto hp = SplitHostPort(address);
  if (!hp) return support::Error{hp.error()};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto fd = DialTcp(address, timeout, [this] { return cancelled_.load(); });
  if (!fd) return fd;

  auto relay = std::make_unique<Relay>();
  relay->tls_fd = *fd;
  relay->ssl = ::SSL_new(Ctx(ctx_));
  SSL* ssl = relay->ssl;
  if (ssl == nullptr || ::SSL_set_fd(ssl, *fd) != 1) return support::Error{"cannot set up TLS: " + OpenSslErrors()};
  if (!options_.insecure) {
    X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
    if (IsIpLiteral(hp->host)) {
      (void)::X509_VERIFY_PARAM_set1_ip_asc(param, hp->host.c_str());
    } else {
      ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      (void)::SSL_set1_host(ssl, hp->host.c_str());
    }
  }
  if (!IsIpLiteral(hp->host)) (void)::SSL_set_tlsext_host_name(ssl, hp->host.c_str());

  SetNonBlocking(*fd, true);
  const std::string prefix = fmt::format("TLS handshake with {} failed: ", shown);
  ::ERR_clear_error();
  for (;;) {
    const int r = ::SSL_connect(ssl);
    if (r == 1) break;
    const int err = ::SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return support::Error{prefix + "time-out"};
      if (!WaitFd(*fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, wake_fd_, static_cast<int>(left.count())) ||
          cancelled_) {
        return support::Error{"dial cancelled"};
      }
      continue;
    }
    const long verify = ::SSL_get_verify_result(ssl);
    std::string errors = OpenSslErrors();
    if (verify != X509_V_OK) {
      return support::Error{prefix + "certificate verification failed: " + TlsVerifyWords(verify)};
    }
    if (errors.empty()) errors = "the peer closed the connection during the handshake";
    return support::Error{prefix + errors};
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return support::Error{fmt::format("socketpair: {}", std::strerror(errno))};
  }
  relay->plain_fd = pair[1];
  SetNonBlocking(pair[1], true);
  Relay* r = relay.get();
  const int wake = wake_fd_;
  if (!relay->thread.Start("tls-relay", [r, wake](std::stop_token) { r->Run(wake); })) {
    ::close(pair[0]);
    return support::Error{"no thread for the TLS relay"};
  }
  std::lock_guard lock(relays_mu_);
  relays_.push_back(std::move(relay));
  return pair[0];
}

}  // namespace rtcmscope::net
