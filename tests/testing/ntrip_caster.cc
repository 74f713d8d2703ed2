/*
 * Runs a one-mount caster for tests: what accepted sources upload is stored and copied to the
 * clients connected at that moment. Listen binds the socket and starts AcceptLoop, which gives
 * each connection a thread running Serve; Serve collects the request head, picks the role from its
 * first line, answers, and hands source bytes to Relay. The descriptor lists, records and counters
 * are shared under mu_. Stop ends the accepting first and the connections after it; Restart can
 * then bind the same port, while records and counters carry on.
 */
#include "testing/ntrip_caster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace rtcmscope::testing {

// A send may take only part of the text, so `done` advances by what was accepted and the rest is
// tried again. Empty text returns true without a send.
bool WriteText(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Base64(const std::string& text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes form a 24-bit group, cut from the top into four 6-bit indexes. The casts to
  // unsigned char keep bytes of 0x80 and above from being sign-extended over their neighbours.
  for (; i + 2 < text.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One byte left gives two characters and two pads: "M" is 77, so the indexes are 19 and 16 and
  // the result is "TQ==". Two bytes left give three characters and one pad: "Ma" becomes "TWE=".
  if (i + 1 == text.size()) {
    const unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

NtripCaster::NtripCaster(std::string mount, std::string source_password, std::string user, std::string pass,
                         std::uint16_t port)
    : mount_(std::move(mount)),
      source_password_(std::move(source_password)),
      basic_(Base64(user + ":" + pass)),
      port_(port) {
  (void)Listen();
}

NtripCaster::~NtripCaster() { Stop(); }

bool NtripCaster::Listen() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets Restart bind the port while connections of the previous run still linger in TIME_WAIT.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // With port 0 the system has chosen one by now; storing it makes a later Restart bind that same
  // port.
  port_ = ntohs(sa.sin_port);
  listen_fd_ = fd;
  accept_thread_ = std::thread([this, fd] { AcceptLoop(fd); });
  return true;
}

bool NtripCaster::Restart() {
  if (listen_fd_ >= 0) return true;
  return Listen();
}

void NtripCaster::Stop() {
  // The shutdown wakes the blocked accept4. The accept thread is joined before the connections are
  // handled, so no new one can be added behind the loop below. A second call finds nothing left to
  // do.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are taken out under the lock but joined without it, because Serve needs mu_ for
    // its last steps and would otherwise wait forever. Serve also closes the descriptors; here
    // they are only shut down, to wake recv.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void NtripCaster::AcceptLoop(int listen_fd) {
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    // Held over both insertions, so Serve cannot reach its clean-up before the descriptor is
    // listed, and Stop sees the descriptor and its thread together.
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
    cv_.notify_all();
  }
}

void NtripCaster::Serve(int fd) {
  std::string head;
  char buf[16384];
  enum class Role { kNone, kSource, kClient } role = Role::kNone;
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (role == Role::kSource) {
      Relay(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (role == Role::kClient) continue;  // a client's GGA sentences are not used
    head.append(buf, static_cast<std::size_t>(n));
    // The whole head is searched each time, since the empty line may be split over two reads.
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head.size() > 65536) break;
      continue;
    }
    const std::string request = head.substr(0, end);
    const std::string rest = head.substr(end + 4);
    const std::string first_line = request.substr(0, request.find("\r\n"));
    bool accepted = false;
    std::string answer;
    if (first_line.starts_with("SOURCE ")) {
      role = Role::kSource;
      // Servers write the mount point with or without its leading '/'; casters take both.
      accepted = first_line == "SOURCE " + source_password_ + " /" + mount_ ||
                 first_line == "SOURCE " + source_password_ + " " + mount_;
      answer = accepted ? "ICY 200 OK\r\n" : "ERROR - Bad Password\r\n";
    } else if (first_line.starts_with("POST ")) {
      role = Role::kSource;
      accepted = first_line == "POST /" + mount_ + " HTTP/1.1" &&
                 request.find("\r\nAuthorization: Basic " + basic_ + "\r\n") != std::string::npos;
      answer = accepted ? "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nConnection: close\r\n\r\n"
                        : "HTTP/1.1 401 Unauthorized\r\n\r\n";
    } else if (first_line.starts_with("GET /" + mount_ + " ")) {
      // The space after the mount point in the test stops longer names from matching: with mount
      // "AB", "GET /ABC HTTP/1.1" gets the 400 answer instead.
      role = Role::kClient;
      accepted = true;
      answer = "ICY 200 OK\r\n";
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (role == Role::kSource && !accepted) ++sources_refused_;
      cv_.notify_all();
    }
    if (!accepted) {
      (void)WriteText(fd, answer.empty() ? "HTTP/1.1 400 Bad Request\r\n\r\n" : answer);
      break;
    }
    if (role == Role::kClient) {
      std::lock_guard lock(mu_);
      (void)WriteText(fd, answer);  // under the lock: no relayed byte can overtake the answer
      client_fds_.push_back(fd);
      continue;
    }
    {
      // The source is answered before it joins source_fds_, all under the lock, so text from
      // SendToSources cannot arrive ahead of the answer.
      std::lock_guard lock(mu_);
      (void)WriteText(fd, answer);
      source_fds_.push_back(fd);  // counted once it can be sent to
      ++sources_accepted_;
      cv_.notify_all();
    }
    // Upload bytes that came in the same read as the request head.
    if (!rest.empty()) Relay(rest.data(), rest.size());
  }
  std::lock_guard lock(mu_);
  // The descriptor leaves the lists before it is closed; the system may reuse its number at once,
  // and a stale entry would then point at another connection.
  client_fds_.erase(std::remove(client_fds_.begin(), client_fds_.end(), fd), client_fds_.end());
  source_fds_.erase(std::remove(source_fds_.begin(), source_fds_.end(), fd), source_fds_.end());
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
  cv_.notify_all();
}

void NtripCaster::Relay(const char* data, std::size_t n) {
  // One lock covers storing and sending, so each client gets bytes in the order of uploaded_. A
  // failed write is ignored here; the client's own Serve thread removes it.
  std::lock_guard lock(mu_);
  uploaded_.append(data, n);
  for (int client : client_fds_) (void)WriteText(client, std::string(data, n));
  cv_.notify_all();
}

std::vector<std::string> NtripCaster::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int NtripCaster::sources_accepted() const {
  std::lock_guard lock(mu_);
  return sources_accepted_;
}

int NtripCaster::sources_refused() const {
  std::lock_guard lock(mu_);
  return sources_refused_;
}

std::string NtripCaster::uploaded() const {
  std::lock_guard lock(mu_);
  return uploaded_;
}

void NtripCaster::SendToSources(const std::string& text) {
  std::lock_guard lock(mu_);
  for (int fd : source_fds_) (void)WriteText(fd, text);
}

int NtripCaster::open_connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_fds_.size());
}

bool NtripCaster::WaitFor(const std::function<bool(const NtripCaster&)>& done, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Called without mu_ held, because the accessors `done` uses lock it themselves. It is tried
    // at least once, even with a limit of zero.
    if (done(*this)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mu_);
    // Short slices: a change between the check above and this wait is seen at the next one.
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

}  // namespace rtcmscope::testing
