#include "endpoint/comm_tcp_svr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include "log/logger.h"
#include "log/printf_format.h"
#include "log/warn_limiter.h"
#include "support/fault_guard.h"
#include "support/object_dna.h"
#include "support/text_helpers.h"

namespace rtcmscope::endpoint {

namespace {

// Shared by all servers in the process, so handles of different servers do not collide. The
// counter is 32 bits wide and wraps, which is why Admit still checks for a handle already in use.
std::atomic<std::uint32_t> g_connection_handle{0};

constexpr std::chrono::milliseconds kAcceptRetryPause{100};
constexpr std::chrono::seconds kReopenPause{1};
constexpr std::chrono::milliseconds kMinKickCheckPause{100};
constexpr std::chrono::seconds kLinesPeriod{1};
constexpr int kAcceptBatch = 64;  // accepts per turn, so that backlogs and reaping keep their turn
constexpr int kSendQueueLimit = 1024;
constexpr const char* kHeldLinesFormat =
    "%s: %d more clients came and %d left (their lines held back: at most %d a second are written); online: %d";

std::string ErrnoText(int err) { return std::strerror(err); }

// The descriptor kept in reserve for turning a client away when the table is full.
int OpenReserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// "host:port" -> host (empty: every interface) and port; "[v6]:port" for IPv6 literals.
bool SplitListenAddress(std::string_view address, std::string& host, std::string& port) {
  // With "[v6]:80" the bracket closes at index 3, so the host is "v6" and the port "80". The colon
  // must follow the bracket directly.
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return true;
  }
  // Splitting at the last colon gives ":8080" an empty host and port "8080". The port text is not
  // checked here; the lookup in OpenListener rejects a bad one.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  return true;
}

// A listening socket on `address`, or the error text (in the words a bind or lookup gives).
support::Result<int> OpenListener(std::string_view address) {
  std::string host;
  std::string port;
  if (!SplitListenAddress(address, host, port)) {
    return support::Error{log::SafeSprintf("listen tcp %s: missing port in address", address)};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &found);
  if (rc != 0) return support::Error{log::SafeSprintf("listen tcp %s: %s", address, ::gai_strerror(rc))};
  std::string last_error = "no address";
  int fd = -1;
  // Without a host, prefer the IPv6 wildcard (which also takes IPv4) and fall back to IPv4.
  std::vector<addrinfo*> order;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) order.push_back(ai);
  if (host.empty()) {
    std::stable_partition(order.begin(), order.end(), [](const addrinfo* ai) { return ai->ai_family == AF_INET6; });
  }
  for (addrinfo* ai : order) {
    // Non-blocking: the service thread accepts what waits and goes back to its poll.
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_error = "socket: " + ErrnoText(errno);
      continue;
    }
    const int on = 1;
    // A restart on the same port must not wait for the old connections' TIME_WAIT.
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      const int off = 0;
      (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    last_error = "bind: " + ErrnoText(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return support::Error{log::SafeSprintf("listen tcp %s: %s", address, last_error)};
  return fd;
}

// Asks the socket itself, because with port 0 the number is known only after the bind. Gives 0
// when the query fails or the family is not IP.
std::uint16_t BoundPort(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  return 0;
}

std::string PeerText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    // An IPv4 client on the dual-stack wildcard socket shows up as a mapped IPv6 address. Its last
    // four bytes, from index 12, are the IPv4 address, so it is printed in the same form as on an
    // IPv4 socket.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return {};
}

// Cuts `text` at its first '/': the part before, and the rest after (empty when there is none).
std::pair<std::string_view, std::string_view> CutAtSlash(std::string_view text) {
  // Applied repeatedly to peel off fields: "a/10/30" gives "a" and "10/30", then "10" and "30". A
  // missing field comes out empty rather than as an error.
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return {text, {}};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace

// Reads an optionally signed decimal into -128..127. Empty text, a lone sign or any other
// character, as in "12x", gives 0, which the server takes as no limit or no idle kick.
int ParseInt8Clamped(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // Any run of digits is a number; beyond 8 bits it saturates (so 300 and 99999999999 give 127).
  int value = 0;
  // Stopping once the value passes 128 prevents overflow on long input: it is at most 128 before a
  // step, so at most 1289 after it. 128 itself must pass, since "-128" is in range.
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    if (value > 128) break;
  }
  if (negative) return std::max(-value, -128);
  return std::min(value, 127);
}

// ---------------------------------------------------------------------------------------------
// CommTcpSvrClientConnection

CommTcpSvrClientConnection::CommTcpSvrClientConnection(CommTcpSvr& server, int fd, std::string remote_addr)
    : handle(g_connection_handle.fetch_add(1) + 1), remoteAddr(std::move(remote_addr)), owner(server), conn(fd) {
  if (owner.UseQueueSend) {
    sendQueue = support::NewQueueTask<Queued>([this](Queued& queued) { SendQueued(queued); });
    sendQueue->ConfigMinWork(1);
    sendQueue->ConfigMaxWork(1);
    sendQueue->ConfigMaxQueueSize(kSendQueueLimit);
    sendQueue->SetId(remoteAddr);
  }
  connecttime = support::Time::Now();
}

CommTcpSvrClientConnection::~CommTcpSvrClientConnection() {
  Join();  // destroyed by its own receive thread: recv_thread_ detaches it as it goes
  if (sendQueue) sendQueue->Stop();
  ::close(conn);
}

bool CommTcpSvrClientConnection::Start() {
  if (sendQueue) {
    sendQueue->Start();
    if (sendQueue->WorkerNum() < 1) return false;
  }
  return recv_thread_.Start("tcpsvr-rx", [this](std::stop_token) { RecvLoop(); });
}

void CommTcpSvrClientConnection::Join() noexcept {
  recv_thread_.Stop();  // RecvLoop ends on the socket, not on the stop request
}

std::size_t CommTcpSvrClientConnection::QueuedCount() const {
  return sendQueue ? sendQueue->Remain() : backlog_count_.load();
}

support::Time CommTcpSvrClientConnection::ConnectTime() const {
  const std::lock_guard lock(time_mu_);
  return connecttime;
}

support::Time CommTcpSvrClientConnection::DisTime() const {
  const std::lock_guard lock(time_mu_);
  return distime;
}

// The newest of the connect, receive and send times, ignoring those not set yet. A client
// connected at second 10 that received data at 25 and never sent counts as active at 25; traffic
// in either direction keeps it from being kicked.
support::Time CommTcpSvrClientConnection::GetLastActivityT() const {
  const std::lock_guard lock(time_mu_);
  support::Time latest;
  for (const support::Time& t : {connecttime, lastrecvtime, lastsendtime}) {
    if (!t.IsZero() && (latest.IsZero() || t > latest)) latest = t;
  }
  return latest;
}

void CommTcpSvrClientConnection::RecvLoop() {
  // A listener may drop the last reference to the server from inside its callback: the server is
  // then destroyed on this thread (its Stop hands this thread's join on), so the connection keeps
  // itself alive, holds the server only for the length of each callback, and afterwards touches
  // nothing of the server once it is gone.
  const std::shared_ptr<CommTcpSvrClientConnection> self = shared_from_this();
  const std::weak_ptr<CommTcpSvr> owner_ref = owner.weak_from_this();
  const bool owner_shared = !owner_ref.expired();
  const auto finish_alone = [this] {
    if (sendQueue) sendQueue->Stop();
    recv_done_.store(true);
  };
  owner.NetInfo.DoConnect();
  // One buffer for the life of the thread: listeners see the bytes only during their call.
  std::vector<std::uint8_t> buffer(owner.BlockRecvSize);
  for (;;) {
    const ssize_t n = ::recv(conn, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const auto count = static_cast<std::size_t>(n);
    owner.NetInfo.DoRecvBytes(count);
    {
      const std::lock_guard lock(time_mu_);
      lastrecvtime = support::Time::Now();
    }
    recvbytes.fetch_add(count);
    // Each client's bytes are a stream of their own: listeners tell them apart by the handle.
    std::shared_ptr<CommTcpSvr> keep = owner_ref.lock();  // none for a server not shared-owned
    if (owner_shared && !keep) return finish_alone();
    owner.listeners.RaiseReceiveFrom(owner, handle, std::span<const std::uint8_t>(buffer.data(), count));
    keep.reset();
    if (owner_shared && owner_ref.expired()) return finish_alone();
  }
  RequestDisconnect();
  if (!owner.isTerminated.load()) owner.listeners.RaiseOriginClosed(owner, handle);
  owner.NetInfo.DoDisconnect();
  // The queue's worker cannot stop its own queue; this thread can, and the socket is shut down,
  // so a worker blocked in a write has already been woken. Buffers still queued are dropped.
  if (sendQueue) sendQueue->Stop();
  recv_done_.store(true);
  // The server is still there: whoever destroys it joins this thread first. Its service thread
  // joins this one and lets the connection and its socket go now, not at some later accept.
  owner.Wake();
}

void CommTcpSvrClientConnection::Send(std::span<const std::uint8_t> data, int len) {
  if (len >= 1 && static_cast<std::size_t>(len) < data.size()) data = data.first(static_cast<std::size_t>(len));
  if (!sendQueue) {
    Buffer shared;
    innerSend(data, shared);
    return;
  }
  SendShared(std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end()));
}

void CommTcpSvrClientConnection::SendShared(const Buffer& buffer) {
  if (!sendQueue) {
    Buffer shared = buffer;
    innerSend(*buffer, shared);
    return;
  }
  // The bytes count as waiting from the push until the worker has written them.
  const std::size_t size = buffer->size();
  const std::size_t waiting = backlog_bytes_.fetch_add(size) + size;
  if (waiting > CommTcpSvr::kMaxBacklogBytes) {
    backlog_bytes_.fetch_sub(size);
    DropSlowClient({}, waiting);
    return;
  }
  if (auto pushed = sendQueue->Push({buffer, Clock::now()}); !pushed.ok()) {
    backlog_bytes_.fetch_sub(size);
    log::LimitedWarnf("[%s]入队列出现异常:%s", remoteAddr, pushed.error());
  }
}

void CommTcpSvrClientConnection::innerSend(std::span<const std::uint8_t> data, Buffer& shared) noexcept {
  if (closeFlag.load() != 0 || data.empty()) return;
  bool failed = false;
  bool watch = false;
  std::size_t too_much = 0;
  {
    const std::lock_guard lock(write_mu_);
    std::size_t done = 0;
    // Bytes go straight to the socket only behind an empty backlog, or they would overtake it.
    if (backlog_.empty()) {
      while (done < data.size()) {
        const ssize_t n = ::send(conn, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        failed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      if (done > 0) Wrote(done);
      if (done == data.size()) return;
    }
    if (!failed) {
      const std::size_t rest = data.size() - done;
      const std::size_t waiting = backlog_bytes_.load() + rest;
      if (waiting > CommTcpSvr::kMaxBacklogBytes) {
        ClearBacklog();
        too_much = waiting;
      } else {
        if (!shared) shared = std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
        backlog_.push_back({shared, done, Clock::now()});
        backlog_bytes_.fetch_add(rest);
        backlog_count_.store(backlog_.size());
        if (!watched_) {
          watched_ = true;
          watch = true;
        }
      }
    }
  }
  if (failed) {
    RequestDisconnect();
  } else if (too_much > 0) {
    DropSlowClient({}, too_much);
  } else if (watch) {
    owner.WatchBacklog(shared_from_this());
  }
}

bool CommTcpSvrClientConnection::FlushBacklog() noexcept {
  constexpr std::size_t kMaxParts = 64;
  while (!backlog_.empty()) {
    iovec parts[kMaxParts];
    std::size_t count = 0;
    for (auto it = backlog_.begin(); it != backlog_.end() && count < kMaxParts; ++it) {
      parts[count++] = {const_cast<std::uint8_t*>(it->buffer->data()) + it->offset, it->buffer->size() - it->offset};
    }
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(conn, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      Pending& front = backlog_.front();
      const std::size_t rest = front.buffer->size() - front.offset;
      if (left < rest) {
        front.offset += left;
        break;
      }
      left -= rest;
      backlog_.pop_front();
    }
    backlog_bytes_.fetch_sub(static_cast<std::size_t>(n));
    backlog_count_.store(backlog_.size());
    Wrote(static_cast<std::size_t>(n));
  }
  return true;
}

void CommTcpSvrClientConnection::ClearBacklog() noexcept {
  backlog_.clear();
  backlog_bytes_.store(0);
  backlog_count_.store(0);
}

std::optional<CommTcpSvrClientConnection::Clock::time_point> CommTcpSvrClientConnection::ServiceBacklog(
    Clock::time_point now, bool writable) noexcept {
  bool failed = false;
  Clock::duration waited{};
  {
    const std::lock_guard lock(write_mu_);
    if (closeFlag.load() == 0 && !backlog_.empty()) {
      if (writable && !FlushBacklog()) {
        failed = true;
      } else if (!backlog_.empty()) {
        const Clock::time_point since = backlog_.front().since;
        const Clock::time_point deadline = since + owner.WriteTimeout();
        if (now < deadline) return deadline;
        waited = now - since;
      }
    }
    ClearBacklog();
    watched_ = false;
    if (!failed && waited == Clock::duration::zero()) return std::nullopt;
  }
  if (failed) {
    RequestDisconnect();
  } else {
    DropSlowClient(waited, 0);
  }
  return std::nullopt;
}

void CommTcpSvrClientConnection::SendQueued(const Queued& first) noexcept {
  // A client that keeps up gets each buffer as it comes; one that fell behind gets the buffers
  // waiting for it gathered into one write, which keeps the cost per byte low with many clients.
  constexpr std::size_t kMaxParts = 64;
  constexpr std::size_t kMaxBytes = 256 << 10;
  std::vector<Buffer> batch{first.buffer};
  std::size_t bytes = first.buffer->size();
  while (batch.size() < kMaxParts && bytes < kMaxBytes) {
    std::optional<Queued> next = sendQueue->TryPop();
    if (!next) break;
    bytes += next->buffer->size();
    batch.push_back(std::move(next->buffer));
  }
  if (closeFlag.load() == 0) {
    std::vector<iovec> parts;
    parts.reserve(batch.size());
    for (const Buffer& b : batch) parts.push_back({const_cast<std::uint8_t*>(b->data()), b->size()});
    const std::lock_guard lock(write_mu_);
    (void)WriteAll(parts, first.since, first.since + owner.WriteTimeout());
  }
  backlog_bytes_.fetch_sub(bytes);
}

bool CommTcpSvrClientConnection::WriteAll(std::vector<iovec>& parts, Clock::time_point since,
                                          Clock::time_point deadline) noexcept {
  std::size_t first = 0;
  for (;;) {
    while (first < parts.size() && parts[first].iov_len == 0) ++first;
    if (first == parts.size()) return true;
    msghdr msg{};
    msg.msg_iov = parts.data() + first;
    msg.msg_iovlen = parts.size() - first;
    const ssize_t n = ::sendmsg(conn, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits for room until the deadline; a disconnection (shutdown) ends the wait at once.
      const auto now = Clock::now();
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd p{conn, POLLOUT, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(std::min<decltype(left)>(left, 60000))) == 0) {
        if (Clock::now() < deadline) continue;
        DropSlowClient(Clock::now() - since, 0);
        return false;
      }
      continue;
    }
    if (n <= 0) {
      RequestDisconnect();
      return false;
    }
    Wrote(static_cast<std::size_t>(n));
    // Skips what was written: whole parts, then the front of a part written in part.
    auto left = static_cast<std::size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (left > 0) {
      parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

void CommTcpSvrClientConnection::Wrote(std::size_t n) noexcept {
  {
    const std::lock_guard time_lock(time_mu_);
    lastsendtime = support::Time::Now();
  }
  sendbytes.fetch_add(n);
  owner.NetInfo.DoSendBytes(n);
}

void CommTcpSvrClientConnection::RequestDisconnect() noexcept { (void)Disconnect(); }

bool CommTcpSvrClientConnection::Disconnect() noexcept {
  std::int32_t expected = 0;
  if (!closeFlag.compare_exchange_strong(expected, 1)) return false;
  owner.Remove(*this);
  {
    const std::lock_guard lock(time_mu_);
    distime = support::Time::Now();
  }
  // Shut down, not closed: the receive thread and a blocked writer wake with an error, and the
  // descriptor stays valid until nobody can be using it (the destructor).
  ::shutdown(conn, SHUT_RDWR);
  return true;
}

void CommTcpSvrClientConnection::DropSlowClient(Clock::duration waited, std::size_t waiting) noexcept {
  if (!Disconnect()) return;
  if (waiting > 0) {
    log::LimitedWarnf("%s: client %s has %d bytes waiting, more than the %d it may have; disconnected", owner.id,
                      remoteAddr, static_cast<unsigned long long>(waiting),
                      static_cast<unsigned long long>(CommTcpSvr::kMaxBacklogBytes));
  } else {
    log::LimitedWarnf("%s: client %s has not taken data that came %.1f s ago; disconnected", owner.id, remoteAddr,
                      std::chrono::duration<double>(waited).count());
  }
}

// ---------------------------------------------------------------------------------------------
// CommTcpSvr

CommTcpSvr::CommTcpSvr(std::string address, int limit, int kick_sec, bool queued)
    : id(address),
      objDNA(support::NewObjectDNA()),
      addr(std::move(address)),
      timeout_sec_kick(kick_sec),
      maxCount(limit),
      UseQueueSend(queued),
      kick_worker_(
          std::chrono::seconds(1), [this] { KickOut(); }, "tcpsvr-kick") {
  NetInfo.ID = id;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CommTcpSvr::~CommTcpSvr() {
  Stop();
  const std::lock_guard lock(stop_mu_);
  JoinOwnedThreads();
  CloseListenSockets();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::shared_ptr<CommTcpSvr> NewCommTcpSvrFromCmd(std::string_view cmdline) {
  constexpr std::string_view kScheme = "tcpsvr://";
  if (!cmdline.starts_with(kScheme)) return nullptr;
  const auto [address, rest1] = CutAtSlash(cmdline.substr(kScheme.size()));
  const auto [limit, rest2] = CutAtSlash(rest1);
  const auto [kick, queued] = CutAtSlash(rest2);
  return std::make_shared<CommTcpSvr>(std::string(address), ParseInt8Clamped(limit), ParseInt8Clamped(kick),
                                      support::TryStrToBool(queued));
}

std::shared_ptr<CommTcpSvr> NewCommASyncTcpSvrFromCmd(std::string_view cmdline) {
  constexpr std::string_view kScheme = "tcpsvr2://";
  if (!cmdline.starts_with(kScheme)) return nullptr;
  const auto [address, rest1] = CutAtSlash(cmdline.substr(kScheme.size()));
  // Here the kick time is everything after the second slash, so in "10/30/x" it is "30/x", which
  // is not a number and becomes 0: no idle kick.
  const auto [limit, kick] = CutAtSlash(rest1);
  return std::make_shared<CommTcpSvr>(std::string(address), ParseInt8Clamped(limit), ParseInt8Clamped(kick), true);
}

CommResult CreateTcpSvrCommFromCmdLineFunc(const std::vector<std::string>& args) {
  return MakeCreateCommLineFunc([](std::string_view cmdline) -> CommResult {
    return std::shared_ptr<I_Comm>(NewCommTcpSvrFromCmd(cmdline));
  })(args, {});
}

CommResult CreateASyncTcpSvrCommFromCmdLineFunc(const std::vector<std::string>& args) {
  return MakeCreateCommLineFunc([](std::string_view cmdline) -> CommResult {
    return std::shared_ptr<I_Comm>(NewCommASyncTcpSvrFromCmd(cmdline));
  })(args, {});
}

int CommTcpSvr::Send(std::span<const std::uint8_t> data, int len) {
  if (len >= 1 && static_cast<std::size_t>(len) < data.size()) data = data.first(static_cast<std::size_t>(len));
  int result = 0;
  support::PanicHandler([&] {
    std::vector<ConnectionPtr> online;
    onlineConnections.Range([&](const std::uint32_t&, const ConnectionPtr& c) {
      online.push_back(c);
      return true;
    });
    if (online.empty()) return;
    result = static_cast<int>(data.size());
    if (!UseQueueSend) {
      // The caller's bytes are copied only when a client's socket cannot take them at once, and
      // then once for every such client.
      Connection::Buffer shared;
      for (const ConnectionPtr& c : online) c->innerSend(data, shared);
      return;
    }
    // One copy for all clients: the caller's bytes are not kept.
    const auto shared = std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
    for (const ConnectionPtr& c : online) c->SendShared(shared);
  });
  return result;
}

void CommTcpSvr::DisconnectAll() noexcept {
  onlineConnections.Range([](const std::uint32_t&, const ConnectionPtr& c) {
    c->RequestDisconnect();
    return true;
  });
}

// Oldest first, with the lower handle first when connect times are equal. ApplyLimit relies on
// this order to drop the longest-connected clients.
std::vector<CommTcpSvr::ConnectionPtr> CommTcpSvr::OnlineConnections() const {
  return onlineConnections.ListSorted([](const ConnectionPtr& a, const ConnectionPtr& b) {
    const support::Time ta = a->ConnectTime();
    const support::Time tb = b->ConnectTime();
    return ta < tb || (ta == tb && a->handle < b->handle);
  });
}

std::chrono::milliseconds CommTcpSvr::WriteTimeout() const {
  return write_timeout_for_test.count() > 0 ? write_timeout_for_test
                                            : std::chrono::duration_cast<std::chrono::milliseconds>(kWriteTimeout);
}

void CommTcpSvr::Start() {
  const std::lock_guard lock(stop_mu_);
  std::int32_t expected = 0;
  if (!startFlag.compare_exchange_strong(expected, 1)) return;
  JoinOwnedThreads();  // threads a Stop on one of them left to join
  CloseListenSockets();
  isTerminated.store(false);
  if (timeout_sec_kick > 0) {
    std::chrono::milliseconds period = kick_check_period_for_test;
    if (period.count() <= 0) period = std::chrono::seconds(timeout_sec_kick / 2);
    kick_worker_.set_period(std::max(period, kMinKickCheckPause));
    (void)kick_worker_.Start();
  }
  // The socket is opened here, not on the accept thread, so that a port in use or an address
  // that cannot be bound is known when Start returns (StartFailure).
  const auto logger = log::ProcessLogger();
  logger->Infof("%s侦听地址:%s", id, addr);
  auto opened = OpenListener(addr);
  if (!opened) {
    logger->Errf("%s侦听地址:%s 出现异常:%v", id, addr, opened.error());
    const std::lock_guard listen_lock(listen_mu_);
    start_failure_ = "cannot listen on " + addr + ": " + opened.error();
    return;
  }
  {
    const std::lock_guard listen_lock(listen_mu_);
    start_failure_.clear();
    listen_fd_ = *opened;
    listen_port_.store(BoundPort(*opened));
    reserve_fd_ = OpenReserve();
  }
  // Port 0 asks the system for a free port: say which one clients must use.
  if (addr.ends_with(":0")) logger->Infof("%s listening on port %d (chosen by the system)", id, listen_port_.load());
  (void)listen_thread_.Start(
      "tcpsvr-accept", [this](std::stop_token stop) { ListenLoop(stop); }, [this] { Wake(); });
}

std::string CommTcpSvr::StartFailure() const {
  const std::lock_guard lock(listen_mu_);
  return start_failure_;
}

void CommTcpSvr::Stop() noexcept {
  std::int32_t expected = 1;
  if (!startFlag.compare_exchange_strong(expected, 0)) return;
  const std::lock_guard lock(stop_mu_);
  isTerminated.store(true);
  listen_thread_.RequestStop();  // wakes the service thread
  DisconnectAll();
  kick_worker_.Stop();
  listen_thread_.Stop();  // from the service thread itself: joined at the next Start or destruction
  CloseListenSockets();
  DisconnectAll();  // a client admitted while the flag was being set
  JoinOwnedThreads();
  {
    const std::lock_guard watch_lock(watch_mu_);
    new_backlogs_.clear();
  }
  FlushConnectionLines(true);
}

void CommTcpSvr::CloseListenSockets() noexcept {
  if (listen_thread_.joinable()) return;  // the service thread may still use them
  const std::lock_guard lock(listen_mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  listen_port_.store(0);
  if (reserve_fd_ >= 0) ::close(reserve_fd_);
  reserve_fd_ = -1;
}

void CommTcpSvr::Wake() noexcept {
  if (wake_fd_ < 0) return;  // the service thread looks every 100 ms
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void CommTcpSvr::WatchBacklog(ConnectionPtr c) {
  {
    const std::lock_guard lock(watch_mu_);
    new_backlogs_.push_back(std::move(c));
  }
  Wake();
}

// What the service thread keeps between its turns; only it touches this.
struct CommTcpSvr::ServiceState {
  int fd = -1;                        // the listening socket (listen_fd_), -1 while it is being reopened
  std::uint16_t port = 0;             // the port it was bound to, the one to open again
  Clock::time_point accept_resume{};  // no accept before this (a pause after a failure)
  Clock::time_point reopen_at{};      // the next attempt to listen again
  bool out_of_fds = false;            // told at Warn; the next client accepted ends it
  bool short_of_memory = false;       // told at Warn
  bool reopen_failed = false;         // told at Warn
  std::uint64_t turned_away = 0;      // clients turned away while out of descriptors
  // Clients with a backlog and the time by which each must take a byte.
  std::vector<std::pair<ConnectionPtr, Clock::time_point>> watched;
};

// One turn of the service thread:
//
//   poll(wake-up, listening socket unless paused, backlogged clients for POLLOUT; timeout: the
//        nearest write deadline, the end of a pause, the next reopen, the held-back line count)
//     -> reap the connections whose receive thread ended (their sockets close now)
//     -> accept what waits (at most kAcceptBatch), or handle the failure
//     -> write the backlogs that can be written; drop clients past their write deadline
//     -> write the count of connection lines held back once its second is over
void CommTcpSvr::ListenLoop(const std::stop_token& stop) {
  ServiceState st;
  {
    // The socket Start opened; Stop closes it once this thread has ended.
    const std::lock_guard lock(listen_mu_);
    if (isTerminated.load() || listen_fd_ < 0) return;
    st.fd = listen_fd_;
  }
  st.port = listen_port_.load();
  log::ProcessLogger()->Infof("%s等待连接", id);
  std::vector<pollfd> fds;
  for (;;) {
    if (isTerminated.load() || stop.stop_requested()) return;
    Clock::time_point now = Clock::now();
    {
      std::vector<ConnectionPtr> fresh;
      {
        const std::lock_guard lock(watch_mu_);
        fresh.swap(new_backlogs_);
      }
      for (ConnectionPtr& c : fresh) {
        if (const auto deadline = c->ServiceBacklog(now, false)) st.watched.emplace_back(std::move(c), *deadline);
      }
    }
    Clock::time_point due = Clock::time_point::max();
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});  // a negative descriptor is left out by poll
    const bool accepting = st.fd >= 0 && now >= st.accept_resume;
    fds.push_back({accepting ? st.fd : -1, POLLIN, 0});
    if (st.fd >= 0 && !accepting) due = std::min(due, st.accept_resume);
    if (st.fd < 0) due = std::min(due, st.reopen_at);
    for (const auto& [c, deadline] : st.watched) {
      fds.push_back({c->conn, POLLOUT, 0});
      due = std::min(due, deadline);
    }
    if (const auto lines_due = ConnectionLinesDue()) due = std::min(due, *lines_due);
    int timeout_ms = -1;
    if (due != Clock::time_point::max()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
      timeout_ms = static_cast<int>(std::clamp<decltype(wait)>(wait, 0, 60000));
    }
    if (wake_fd_ < 0) timeout_ms = timeout_ms < 0 ? 100 : std::min(timeout_ms, 100);
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      for (pollfd& p : fds) p.revents = 0;
      if (errno != EINTR) (void)::poll(nullptr, 0, 100);  // not a reason to spin
    }
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    if (isTerminated.load() || stop.stop_requested()) return;
    ReapFinished();
    if (accepting && fds[1].revents != 0 && !AcceptWaiting(st)) return;
    now = Clock::now();
    if (st.fd < 0 && now >= st.reopen_at) Reopen(st);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < st.watched.size(); ++i) {
      auto& [c, deadline] = st.watched[i];
      const bool writable = fds[2 + i].revents != 0;
      if (const auto next = c->ServiceBacklog(now, writable)) st.watched[kept++] = {std::move(c), *next};
    }
    st.watched.resize(kept);
    FlushConnectionLines(false);
  }
}

bool CommTcpSvr::AcceptWaiting(ServiceState& st) {
  const auto logger = log::ProcessLogger();
  for (int round = 0; round < kAcceptBatch; ++round) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int client = ::accept4(st.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (client >= 0) {
      if (st.out_of_fds) {
        logger->Infof("%s: accepting clients again (%d turned away while the descriptors were used up)", id,
                      static_cast<unsigned long long>(st.turned_away));
        st.out_of_fds = false;
        st.turned_away = 0;
      }
      st.short_of_memory = false;
      if (reserve_fd_ < 0) {
        const std::lock_guard lock(listen_mu_);
        reserve_fd_ = OpenReserve();
      }
      ApplyLimit();
      if (isTerminated.load()) {
        logger->Infof("%s，即将关闭，不处理新的接入", id);
        ::close(client);
        return false;  // Stop closes the listening socket once this thread has ended
      }
      Admit(client, PeerText(peer));
      continue;
    }
    const int err = errno;
    switch (err) {
      case EAGAIN: return true;  // nobody waits any more
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case ETIMEDOUT: continue;  // that client's own trouble: the next one may come
      case EMFILE:
      case ENFILE: {
        if (ReapFinished() > 0) continue;
        if (!st.out_of_fds) {
          rlimit limit{};
          (void)::getrlimit(RLIMIT_NOFILE, &limit);
          logger->Warnf(
              "%s: cannot accept clients: %s (open file limit %d); turning them away until descriptors are free", id,
              ErrnoText(err), static_cast<unsigned long long>(limit.rlim_cur));
          st.out_of_fds = true;
        }
        // The reserve descriptor makes room for one accept, so that the client waiting learns at
        // once (its connection closes) instead of waiting in the backlog for nobody.
        bool turned = false;
        {
          const std::lock_guard lock(listen_mu_);
          if (reserve_fd_ >= 0) {
            ::close(reserve_fd_);
            const int away = ::accept4(st.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (away >= 0) ::close(away);
            reserve_fd_ = OpenReserve();
            turned = away >= 0;
          }
        }
        if (turned) {
          ++st.turned_away;
          if (reserve_fd_ >= 0) continue;
        }
        st.accept_resume = Clock::now() + kAcceptRetryPause;
        return true;
      }
      case ENOBUFS:
      case ENOMEM:
        if (!st.short_of_memory) {
          logger->Warnf("%s: cannot accept clients: %s; trying again", id, ErrnoText(err));
          st.short_of_memory = true;
        }
        st.accept_resume = Clock::now() + kAcceptRetryPause;
        return true;
      default: {
        if (isTerminated.load()) return false;
        // Not about one client: the listening socket itself is broken. It is opened again on its
        // port, so the clients keep finding the server where they knew it.
        logger->Warnf("%s: the listening socket failed (accept: %s); listening again on port %d", id, ErrnoText(err),
                      st.port);
        const std::lock_guard lock(listen_mu_);
        ::close(listen_fd_);
        listen_fd_ = -1;
        listen_port_.store(0);
        st.fd = -1;
        st.reopen_at = Clock::now();
        return true;
      }
    }
  }
  return true;
}

void CommTcpSvr::Reopen(ServiceState& st) {
  std::string host;
  std::string port;
  (void)SplitListenAddress(addr, host, port);
  const std::string again =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(st.port);
  auto opened = OpenListener(again);
  if (!opened) {
    if (!st.reopen_failed) {
      log::ProcessLogger()->Warnf("%s: cannot listen again: %s; trying every second", id, opened.error());
      st.reopen_failed = true;
    }
    st.reopen_at = Clock::now() + kReopenPause;
    return;
  }
  {
    const std::lock_guard lock(listen_mu_);
    if (isTerminated.load()) {
      ::close(*opened);
      return;
    }
    listen_fd_ = *opened;
    listen_port_.store(BoundPort(*opened));
  }
  st.fd = *opened;
  st.reopen_failed = false;
  st.accept_resume = {};
  log::ProcessLogger()->Infof("%s: listening again on port %d", id, listen_port_.load());
}

// Makes room before a new client is admitted. With a limit of 3 and 3 online, one is dropped and
// the newcomer makes 3 again; with 5 online, three go. A limit of 0 means no limit.
void CommTcpSvr::ApplyLimit() {
  if (maxCount == 0 || onlineCount.load() < maxCount) return;
  const std::vector<ConnectionPtr> oldest_first = OnlineConnections();
  auto counter = static_cast<std::int64_t>(oldest_first.size());
  for (const ConnectionPtr& c : oldest_first) {
    c->RequestDisconnect();
    --counter;
    if (counter < maxCount) break;
  }
}

void CommTcpSvr::Admit(int fd, std::string remote) {
  auto c = std::make_shared<Connection>(*this, fd, std::move(remote));
  const auto [stored, existed] = onlineConnections.LoadOrStore(c->handle, c);
  if (existed) {
    log::ProcessLogger()->WarnTypef("BUG", "连接(%d:%s)进入, handle重复!, 当前在线数:%d", c->handle, c->remoteAddr,
                                    onlineCount.load());
    c->closeFlag.store(1);  // never started: the destructor closes the socket
    return;
  }
  const int count = onlineCount.fetch_add(1) + 1;
  if (AllowConnectionLine(true)) {
    log::ProcessLogger()->Debugf("连接(%d:%s)进入, 当前在线:%d", c->handle, c->remoteAddr, count);
  }
  {
    const std::lock_guard lock(started_mu_);
    started_.push_back(c);
  }
  if (!c->Start()) {
    log::LimitedWarnf("%s: no thread for client %s; disconnected", id, c->remoteAddr);
    c->RequestDisconnect();
    if (c->sendQueue) c->sendQueue->Stop();
    c->recv_done_.store(true);  // reaped on the next turn
  }
}

void CommTcpSvr::Remove(Connection& c) noexcept {
  const auto logger = log::ProcessLogger();
  if (onlineConnections.Contain(c.handle)) {
    onlineConnections.Remove(c.handle);
    if (AllowConnectionLine(false)) {
      logger->Debugf("连接(%d:%s)断开, 当前在线:%d", c.handle, c.remoteAddr, onlineCount.load());
    }
    onlineCount.fetch_sub(1);
  } else {
    logger->WarnTypef("BUG", "连接(%d:%s)断开, 当前在线:%d, Onlines不包含Handle", c.handle, c.remoteAddr,
                      onlineCount.load());
  }
}

bool CommTcpSvr::AllowConnectionLine(bool came) noexcept {
  const Clock::time_point now = Clock::now();
  std::uint64_t held_came = 0;
  std::uint64_t held_left = 0;
  bool allowed = false;
  {
    const std::lock_guard lock(lines_mu_);
    if (now - lines_second_ >= kLinesPeriod) {
      held_came = std::exchange(lines_held_came_, 0);
      held_left = std::exchange(lines_held_left_, 0);
      lines_second_ = now;
      lines_written_ = 0;
    }
    allowed = lines_written_ < kConnectionLinesPerSecond;
    if (allowed) {
      ++lines_written_;
    } else {
      ++(came ? lines_held_came_ : lines_held_left_);
    }
  }
  if (held_came + held_left > 0) {
    log::ProcessLogger()->Debugf(kHeldLinesFormat, id, held_came, held_left, kConnectionLinesPerSecond,
                                 onlineCount.load());
  }
  return allowed;
}

void CommTcpSvr::FlushConnectionLines(bool now_anyway) noexcept {
  const Clock::time_point now = Clock::now();
  std::uint64_t held_came = 0;
  std::uint64_t held_left = 0;
  {
    const std::lock_guard lock(lines_mu_);
    if (lines_held_came_ + lines_held_left_ == 0) return;
    if (!now_anyway && now - lines_second_ < kLinesPeriod) return;
    held_came = std::exchange(lines_held_came_, 0);
    held_left = std::exchange(lines_held_left_, 0);
    lines_second_ = now;
    lines_written_ = 0;
  }
  log::ProcessLogger()->Debugf(kHeldLinesFormat, id, held_came, held_left, kConnectionLinesPerSecond,
                               onlineCount.load());
}

std::optional<CommTcpSvr::Clock::time_point> CommTcpSvr::ConnectionLinesDue() const {
  const std::lock_guard lock(lines_mu_);
  if (lines_held_came_ + lines_held_left_ == 0) return std::nullopt;
  return lines_second_ + kLinesPeriod;
}

void CommTcpSvr::KickOut() noexcept {
  ReapFinished();
  if (isTerminated.load() || timeout_sec_kick <= 0) return;
  const support::Time now = support::Time::Now();
  onlineConnections.Range([&](const std::uint32_t&, const ConnectionPtr& c) {
    // Idle time is cut to whole seconds and must exceed the limit: with 30, a client idle for 30.9
    // seconds stays and one idle for 31 is dropped.
    const support::Time last = c->GetLastActivityT();
    if (last.IsZero()) {
      log::ProcessLogger()->WarnTypef("BUG", "%s 未进行任何数据交互,请求断开连接", c->remoteAddr);
      c->RequestDisconnect();
    } else if (std::chrono::duration_cast<std::chrono::seconds>(now.Sub(last)).count() > timeout_sec_kick) {
      c->RequestDisconnect();
    }
    return !isTerminated.load();
  });
}

std::size_t CommTcpSvr::ReapFinished() noexcept {
  std::vector<ConnectionPtr> finished;
  {
    const std::lock_guard lock(started_mu_);
    const auto split =
        std::stable_partition(started_.begin(), started_.end(), [](const ConnectionPtr& c) { return !c->Finished(); });
    finished.assign(std::make_move_iterator(split), std::make_move_iterator(started_.end()));
    started_.erase(split, started_.end());
  }
  for (const ConnectionPtr& c : finished) c->Join();
  return finished.size();  // each socket closes as the last reference goes (here, unless a backlog
                           // watch still holds it for a moment)
}

void CommTcpSvr::JoinOwnedThreads() noexcept {
  std::vector<ConnectionPtr> all;
  {
    const std::lock_guard lock(started_mu_);
    all.swap(started_);
  }
  std::vector<ConnectionPtr> left;  // a receive thread that is the caller itself
  for (const ConnectionPtr& c : all) {
    c->Join();
    if (!c->Finished()) left.push_back(c);
  }
  if (!left.empty()) {
    const std::lock_guard lock(started_mu_);
    started_.insert(started_.end(), left.begin(), left.end());
  }
  listen_thread_.Stop();
}

}  // namespace rtcmscope::endpoint
