#include "endpoint/comm_tcp_svr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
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
#include "support/fault_guard.h"
#include "support/object_dna.h"
#include "support/text_helpers.h"

namespace rtcmscope::endpoint {

namespace {

std::atomic<std::uint32_t> g_connection_handle{0};

constexpr std::chrono::milliseconds kAcceptRetryPause{100};
constexpr std::chrono::milliseconds kMinKickCheckPause{100};
constexpr int kSendQueueLimit = 1024;

std::string ErrnoText(int err) { return std::strerror(err); }

// "host:port" -> host (empty: every interface) and port; "[v6]:port" for IPv6 literals.
bool SplitListenAddress(std::string_view address, std::string& host, std::string& port) {
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return true;
  }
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
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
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
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return {text, {}};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace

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
    sendQueue = support::NewQueueTask<Buffer>([this](Buffer& buffer) { SendQueued(buffer); });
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

void CommTcpSvrClientConnection::Start() {
  if (sendQueue) sendQueue->Start();
  (void)recv_thread_.Start("tcpsvr-rx", [this](std::stop_token) { RecvLoop(); });
}

void CommTcpSvrClientConnection::Join() noexcept {
  recv_thread_.Stop();  // RecvLoop ends on the socket, not on the stop request
}

support::Time CommTcpSvrClientConnection::ConnectTime() const {
  const std::lock_guard lock(time_mu_);
  return connecttime;
}

support::Time CommTcpSvrClientConnection::DisTime() const {
  const std::lock_guard lock(time_mu_);
  return distime;
}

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
}

void CommTcpSvrClientConnection::Send(std::span<const std::uint8_t> data, int len) {
  if (len >= 1 && static_cast<std::size_t>(len) < data.size()) data = data.first(static_cast<std::size_t>(len));
  if (!sendQueue) {
    innerSend(data);
    return;
  }
  SendShared(std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end()));
}

void CommTcpSvrClientConnection::SendShared(const Buffer& buffer) {
  if (!sendQueue) {
    innerSend(*buffer);
    return;
  }
  if (auto pushed = sendQueue->Push(buffer); !pushed.ok()) {
    log::ProcessLogger()->Warnf("[%s]入队列出现异常:%s", remoteAddr, pushed.error());
  }
}

void CommTcpSvrClientConnection::innerSend(std::span<const std::uint8_t> data) noexcept {
  if (closeFlag.load() != 0) return;
  const std::lock_guard lock(write_mu_);
  std::vector<iovec> parts{{const_cast<std::uint8_t*>(data.data()), data.size()}};
  if (!WriteAll(parts)) return;
  {
    const std::lock_guard time_lock(time_mu_);
    lastsendtime = support::Time::Now();
  }
  sendbytes.fetch_add(data.size());
  owner.NetInfo.DoSendBytes(data.size());
}

void CommTcpSvrClientConnection::SendQueued(const Buffer& first) noexcept {
  // A client that keeps up gets each buffer as it comes; one that fell behind gets the buffers
  // waiting for it gathered into one write, which keeps the cost per byte low with many clients.
  constexpr std::size_t kMaxParts = 64;
  constexpr std::size_t kMaxBytes = 256 << 10;
  if (closeFlag.load() != 0) return;
  std::vector<Buffer> batch{first};
  std::size_t bytes = first->size();
  while (batch.size() < kMaxParts && bytes < kMaxBytes) {
    std::optional<Buffer> next = sendQueue->TryPop();
    if (!next) break;
    bytes += (*next)->size();
    batch.push_back(std::move(*next));
  }
  std::vector<iovec> parts;
  parts.reserve(batch.size());
  for (const Buffer& b : batch) parts.push_back({const_cast<std::uint8_t*>(b->data()), b->size()});
  const std::lock_guard lock(write_mu_);
  if (!WriteAll(parts)) return;
  {
    const std::lock_guard time_lock(time_mu_);
    lastsendtime = support::Time::Now();
  }
  sendbytes.fetch_add(bytes);
  owner.NetInfo.DoSendBytes(bytes);
}

bool CommTcpSvrClientConnection::WriteAll(std::vector<iovec>& parts) noexcept {
  std::size_t first = 0;
  for (;;) {
    while (first < parts.size() && parts[first].iov_len == 0) ++first;
    if (first == parts.size()) return true;
    msghdr msg{};
    msg.msg_iov = parts.data() + first;
    msg.msg_iovlen = parts.size() - first;
    const ssize_t n = ::sendmsg(conn, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      RequestDisconnect();
      return false;
    }
    // Skips what was written: whole parts, then the front of a part written in part.
    auto left = static_cast<std::size_t>(n);
    while (first < parts.size() && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (left > 0) {
      parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
}

void CommTcpSvrClientConnection::RequestDisconnect() noexcept {
  std::int32_t expected = 0;
  if (!closeFlag.compare_exchange_strong(expected, 1)) return;
  owner.Remove(*this);
  {
    const std::lock_guard lock(time_mu_);
    distime = support::Time::Now();
  }
  // Shut down, not closed: the receive thread and a blocked writer wake with an error, and the
  // descriptor stays valid until nobody can be using it (the destructor).
  ::shutdown(conn, SHUT_RDWR);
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
}

CommTcpSvr::~CommTcpSvr() {
  Stop();
  const std::lock_guard lock(stop_mu_);
  JoinOwnedThreads();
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
      for (const ConnectionPtr& c : online) c->Send(data, static_cast<int>(data.size()));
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

std::vector<CommTcpSvr::ConnectionPtr> CommTcpSvr::OnlineConnections() const {
  return onlineConnections.ListSorted([](const ConnectionPtr& a, const ConnectionPtr& b) {
    const support::Time ta = a->ConnectTime();
    const support::Time tb = b->ConnectTime();
    return ta < tb || (ta == tb && a->handle < b->handle);
  });
}

void CommTcpSvr::Start() {
  const std::lock_guard lock(stop_mu_);
  std::int32_t expected = 0;
  if (!startFlag.compare_exchange_strong(expected, 1)) return;
  JoinOwnedThreads();  // threads a Stop on one of them left to join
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
  }
  // Port 0 asks the system for a free port: say which one clients must use.
  if (addr.ends_with(":0")) logger->Infof("%s listening on port %d (chosen by the system)", id, listen_port_.load());
  (void)listen_thread_.Start("tcpsvr-accept", [this](std::stop_token stop) { ListenLoop(stop); });
}

std::string CommTcpSvr::StartFailure() const {
  const std::lock_guard lock(listen_mu_);
  return start_failure_;
}

void CommTcpSvr::Stop() noexcept {
  std::int32_t expected = 1;
  if (!startFlag.compare_exchange_strong(expected, 0)) return;
  const std::lock_guard lock(stop_mu_);
  {
    const std::lock_guard listen_lock(listen_mu_);
    isTerminated.store(true);
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);  // accept returns
  }
  listen_thread_.RequestStop();
  {
    const std::lock_guard pause_lock(pause_mu_);
    pause_cv_.notify_all();
  }
  DisconnectAll();
  kick_worker_.Stop();
  listen_thread_.Stop();  // from the listen thread itself: joined at the next Start or destruction
  {
    const std::lock_guard listen_lock(listen_mu_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    listen_port_.store(0);
  }
  DisconnectAll();  // a client admitted while the flag was being set
  JoinOwnedThreads();
}

void CommTcpSvr::ListenLoop(const std::stop_token& stop) {
  const auto logger = log::ProcessLogger();
  int fd = -1;
  {
    // The socket Start opened; Stop closes it once this thread has ended.
    const std::lock_guard lock(listen_mu_);
    if (isTerminated.load() || listen_fd_ < 0) return;
    fd = listen_fd_;
  }
  logger->Infof("%s等待连接", id);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (client >= 0) {
      ApplyLimit();
      if (isTerminated.load()) {
        logger->Infof("%s，即将关闭，不处理新的接入", id);
        ::close(client);
        return;  // Stop closes the listening socket once this thread has ended
      }
      Admit(client, PeerText(peer));
      ReapFinished();
      continue;
    }
    if (isTerminated.load()) return;
    // Out of descriptors or a similar passing failure: pause instead of spinning.
    std::unique_lock lock(pause_mu_);
    pause_cv_.wait_for(lock, stop, kAcceptRetryPause, [this] { return isTerminated.load(); });
    if (isTerminated.load()) return;
  }
}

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
  log::ProcessLogger()->Debugf("连接(%d:%s)进入, 当前在线:%d", c->handle, c->remoteAddr, count);
  {
    const std::lock_guard lock(started_mu_);
    started_.push_back(c);
  }
  c->Start();
}

void CommTcpSvr::Remove(Connection& c) noexcept {
  const auto logger = log::ProcessLogger();
  if (onlineConnections.Contain(c.handle)) {
    onlineConnections.Remove(c.handle);
    logger->Debugf("连接(%d:%s)断开, 当前在线:%d", c.handle, c.remoteAddr, onlineCount.load());
    onlineCount.fetch_sub(1);
  } else {
    logger->WarnTypef("BUG", "连接(%d:%s)断开, 当前在线:%d, Onlines不包含Handle", c.handle, c.remoteAddr,
                      onlineCount.load());
  }
}

void CommTcpSvr::KickOut() noexcept {
  ReapFinished();
  if (isTerminated.load() || timeout_sec_kick <= 0) return;
  const support::Time now = support::Time::Now();
  onlineConnections.Range([&](const std::uint32_t&, const ConnectionPtr& c) {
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

void CommTcpSvr::ReapFinished() noexcept {
  std::vector<ConnectionPtr> finished;
  {
    const std::lock_guard lock(started_mu_);
    const auto split =
        std::stable_partition(started_.begin(), started_.end(), [](const ConnectionPtr& c) { return !c->Finished(); });
    finished.assign(std::make_move_iterator(split), std::make_move_iterator(started_.end()));
    started_.erase(split, started_.end());
  }
  for (const ConnectionPtr& c : finished) c->Join();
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
