/*
 * Plays an NTRIP 2 caster on loopback, and adds helpers that make certificates with openssl and
 * put a TLS relay in front of a plain port. An accept thread starts a Serve thread for a
 * connection, which reads the request head, copies the settings it needs under mu_, then answers
 * and streams without holding the lock. Settings changed later therefore affect later requests,
 * not a reply under way. Request heads and upstream bytes are collected under mu_, and cv_ wakes
 * the waiting methods. Stop joins the threads before it closes their descriptors.
 */
#include "testing/ntrip2_caster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

namespace rtcmscope::testing {

namespace {

// Packs three bytes into 24 bits and emits four 6-bit symbols, highest first; a shorter tail is
// zero-filled and padded. For "ab", v is 0x616200, which gives the indices 24, 22 and 8 and so
// "YWI="; "a" alone gives "YQ==".
std::string Base64(const std::string& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

Ntrip2Caster::Ntrip2Caster(std::string user, std::string pass) : user_(std::move(user)), pass_(std::move(pass)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test caster cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

Ntrip2Caster::~Ntrip2Caster() { Stop(); }

void Ntrip2Caster::AddMount(const std::string& name, Mount mount) {
  std::lock_guard lock(mu_);
  // Replaces a mount point of the same name. A stream already running keeps its own copy of the
  // old data.
  mounts_[name] = std::move(mount);
}

void Ntrip2Caster::SetSourceTable(std::string body) {
  std::lock_guard lock(mu_);
  source_table_ = std::move(body);
}

void Ntrip2Caster::ForceStatus(std::string status_line) {
  std::lock_guard lock(mu_);
  forced_status_ = std::move(status_line);
}

void Ntrip2Caster::SetPacing(std::size_t chunk, std::chrono::milliseconds pause) {
  std::lock_guard lock(mu_);
  pace_chunk_ = chunk;
  pace_pause_ = pause;
}

void Ntrip2Caster::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    clients_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Repeats send until all n bytes are taken, since one call may accept fewer. MSG_NOSIGNAL turns a
// vanished client into a false result instead of a SIGPIPE that would end the test process.
bool Ntrip2Caster::WriteAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void Ntrip2Caster::Serve(int fd) {
  // The request head, up to the empty line; anything after it is upstream data.
  std::string head;
  char buf[4096];
  // The empty line may arrive split over two reads, so the whole head is searched again after each
  // one.
  while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const auto end = head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  std::string rest = head.substr(end + 4);
  head.resize(end + 4);

  Mount mount;
  bool found = false;
  std::string table;
  std::string forced;
  std::size_t pace_chunk = 0;
  std::chrono::milliseconds pace_pause{0};
  // Takes the text between the first two spaces: "GET /MOUNT HTTP/1.1" gives "/MOUNT", which is
  // looked up below without its slash.
  const auto path_begin = head.find(' ') + 1;
  const std::string path = head.substr(path_begin, head.find(' ', path_begin) - path_begin);
  {
    // One locked section records the request and copies the settings, so the reply is built from a
    // consistent set and slow socket writes do not hold up other threads.
    std::lock_guard lock(mu_);
    requests_.push_back(head);
    upstream_ += rest;
    cv_.notify_all();
    if (const auto it = mounts_.find(path.substr(1)); it != mounts_.end()) {
      mount = it->second;
      found = true;
    }
    table = source_table_;
    forced = forced_status_;
    pace_chunk = pace_chunk_;
    pace_pause = pace_pause_;
  }
  const auto reply_and_close = [&](const std::string& text) {
    (void)WriteAll(fd, text.data(), text.size());
    ::shutdown(fd, SHUT_WR);
    // After the half-close the client still sees the full reply; its remaining bytes are read and
    // dropped until it closes or Stop shuts the socket down. The descriptor itself is left for
    // Stop to close.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  };
  // The source table comes before the credential check, so it needs no login and ignores a forced
  // status.
  if (path == "/") {
    reply_and_close(
        "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/sourcetable\r\nContent-Length: " +
        std::to_string(table.size()) + "\r\nConnection: close\r\n\r\n" + table);
    return;
  }
  // Credentials are checked before the forced status and the mount lookup, so a wrong login gets
  // 401 even for an unknown mount point. The header is compared as exact text, including its
  // letter case and single space.
  if (!user_.empty() &&
      head.find("Authorization: Basic " + Base64(user_ + ":" + pass_) + "\r\n") == std::string::npos) {
    reply_and_close("HTTP/1.1 401 Unauthorized\r\nNtrip-Version: Ntrip/2.0\r\nWWW-Authenticate: Basic realm=\"" + path +
                    "\"\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!forced.empty()) {
    reply_and_close(forced + "\r\nNtrip-Version: Ntrip/2.0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!found) {
    reply_and_close("HTTP/1.1 404 Not Found\r\nNtrip-Version: Ntrip/2.0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string reply =
      "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nCache-Control: no-store, no-cache, max-age=0\r\n"
      "Pragma: no-cache\r\nConnection: close\r\nContent-Type: gnss/data\r\n";
  reply += mount.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "\r\n";
  if (!WriteAll(fd, reply.data(), reply.size())) return;

  // Between writes the client's upstream bytes are collected; the pause doubles as that wait.
  const auto collect = [&](int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    // False means that the client is gone and streaming should end; a time-out counts as success.
    // Incoming bytes end the wait early, so a pause can be shorter than the one set.
    if (::poll(&p, 1, wait_ms) <= 0) return true;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    std::lock_guard lock(mu_);
    upstream_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
    return true;
  };
  // Seeded with the port and created per connection, so the same data and pacing on the same port
  // are cut into the same chunks.
  std::mt19937 rng(static_cast<unsigned>(port_));
  std::size_t done = 0;
  while (done < mount.data.size() && !stop_) {
    std::size_t n = std::min(pace_chunk, mount.data.size() - done);
    std::string piece;
    if (mount.chunked) {
      // Chunks hold 1 to 700 bytes, less when the pacing limit or the remaining data is smaller.
      n = std::min<std::size_t>(n, 1 + rng() % 700);
      char size[32];
      // About one chunk in four gets upper-case hex and an extension: 255 bytes at offset 1000
      // give "FF;seq=1000", the others plain "ff". The shorter format ignores the extra argument.
      std::snprintf(size, sizeof size, rng() % 4 == 0 ? "%zX;seq=%zu\r\n" : "%zx\r\n", n, done);
      piece = size;
    }
    piece.append(reinterpret_cast<const char*>(mount.data.data() + done), n);
    if (mount.chunked) piece += "\r\n";
    if (!WriteAll(fd, piece.data(), piece.size())) return;
    done += n;
    if (!collect(static_cast<int>(pace_pause.count()))) return;
  }
  if (mount.end_stream) {
    // The zero-length chunk ends a chunked body; a plain body has no length header, so there the
    // half-close alone marks the end.
    if (mount.chunked) (void)WriteAll(fd, "0\r\n\r\n", 5);
    ::shutdown(fd, SHUT_WR);
  }
  while (!stop_ && collect(50)) {
  }
}

std::vector<std::string> Ntrip2Caster::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool Ntrip2Caster::WaitRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::string Ntrip2Caster::upstream() const {
  std::lock_guard lock(mu_);
  return upstream_;
}

bool Ntrip2Caster::WaitUpstream(const std::function<bool(const std::string&)>& done,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return done(upstream_); });
}

void Ntrip2Caster::Stop() {
  if (stop_.exchange(true)) return;
  // With the accept thread gone, clients_ and threads_ can no longer grow.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (const int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without mu_, which Serve may still need, and before the closes below, so no thread is
  // left using a descriptor number that could be reused.
  for (auto& t : threads) t.join();
  for (const int fd : clients_) ::close(fd);
  clients_.clear();
  ::close(listen_fd_);
}

TestCertificates::TestCertificates() {
  const std::string d = dir_.path().string();
  const auto write = [&](const std::string& name, const std::string& text) { std::ofstream(d + "/" + name) << text; };
  write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  write("wronghost.ext", "subjectAltName=DNS:caster.invalid\nbasicConstraints=CA:FALSE\n");
  // The -nodes option leaves the keys unencrypted, so no passphrase is asked for.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The steps are chained with &&, so the first failure skips the rest and sets the status. The
  // authority is made first because the loop signs with its key.
  std::string script = "(cd '" + d + "' && openssl req -x509 " + key +
                       " -keyout ca.key -out ca.pem -days 2 -subj '/CN=rtcmscope test CA'";
  write("expired.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  // A negative validity makes a certificate whose end lies before its start: expired at once.
  for (const auto& [name, days] : {std::pair<std::string, int>{"server", 2}, {"wronghost", 2}, {"expired", -1}}) {
    // For one name: make a key and a signing request, sign it with the authority, then join
    // certificate and key into one .pem. The names a client checks come from the .ext file passed
    // at signing, not from the request.
    script += " && openssl req " + key + " -keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + name +
              "' && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days " +
              std::to_string(days) + " -out " + name + ".crt -extfile " + name + ".ext && cat " + name + ".crt " +
              name + ".key > " + name + ".pem";
  }
  const CommandResult r = RunCommand(script + ") 2>&1");
  log_ = r.out;
  ok_ = r.status == 0 && std::filesystem::exists(server()) && std::filesystem::exists(wrong_host()) &&
        std::filesystem::exists(expired());
}

// The port is picked before socat starts, since its command line needs it. With fork, a child
// process handles a connection while the parent goes on listening; verify=0 asks clients for no
// certificate.
TlsFrontEnd::TlsFrontEnd(const std::filesystem::path& cert, std::uint16_t target_port) : port_(FreeTcpPort()) {
  socat_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "socat",
      "OPENSSL-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + cert.string(),
      "TCP:127.0.0.1:" + std::to_string(target_port)});
  // Waits for the listener so that a test does not connect before socat is ready; the wait is
  // skipped if the process is not running.
  ok_ = socat_->running() && WaitForListener(port_);
}

TlsFrontEnd::~TlsFrontEnd() {
  if (socat_) socat_->Stop();
}

}  // namespace rtcmscope::testing
