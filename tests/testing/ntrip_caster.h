#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rtcmscope::testing {

/// A small NTRIP caster on 127.0.0.1 with one mount point, for tests of NTRIP servers.
///
/// Sources log in with "SOURCE <password> /<mount>" (or without the '/': version 1, answered "ICY 200 OK\r\n") or with
/// "POST /<mount> HTTP/1.1" and Basic authorisation of user:pass (version 2, answered
/// "HTTP/1.1 200 OK\r\n..."); a wrong password or mount point is refused ("ERROR - Bad Password" or
/// "HTTP/1.1 401 Unauthorized") and closed. What an accepted source uploads after its request (as
/// it comes, without chunk framing) is kept and relayed to every client that asked for the mount
/// point with "GET /<mount>" (answered "ICY 200 OK\r\n"). The caster itself never sends anything
/// else, so a source that waits for data from it sees a silent connection.
///
/// Threads: one accepting, one per connection; Stop closes everything and joins them. Every
/// accessor may be called from any thread; the waits are bounded.
class NtripCaster {
 public:
  NtripCaster(std::string mount, std::string source_password, std::string user, std::string pass,
              std::uint16_t port = 0);
  ~NtripCaster();
  NtripCaster(const NtripCaster&) = delete;
  NtripCaster& operator=(const NtripCaster&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool listening() const { return listen_fd_ >= 0; }

  /// Closes the listener and every connection and joins all threads (as a killed caster would).
  void Stop();
  /// Listens again on the same port after Stop; false when the port cannot be had.
  bool Restart();

  /// The request heads received (up to and without the empty line), in order.
  std::vector<std::string> requests() const;
  int sources_accepted() const;
  int sources_refused() const;
  /// Everything accepted sources uploaded, in arrival order.
  std::string uploaded() const;
  /// Writes `text` to every accepted source (a caster's keep-alive, for example).
  void SendToSources(const std::string& text);
  /// Connections open now (sources, clients and ones still sending their request).
  int open_connections() const;

  /// Waits until `done` holds (checked under the caster's lock whenever something changed); false
  /// after `limit`.
  bool WaitFor(const std::function<bool(const NtripCaster&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  bool Listen();
  void AcceptLoop(int listen_fd);
  void Serve(int fd);
  void Relay(const char* data, std::size_t n);

  const std::string mount_;
  const std::string source_password_;
  const std::string basic_;  // Base64 of user:pass
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> requests_;
  int sources_accepted_ = 0;
  int sources_refused_ = 0;
  std::string uploaded_;
  std::vector<int> open_fds_;
  std::vector<int> client_fds_;  // GET clients that receive the relay
  std::vector<int> source_fds_;  // accepted sources
  std::thread accept_thread_;
  std::vector<std::thread> threads_;
};

/// Base64 (standard alphabet, padded) of `text`.
std::string Base64(const std::string& text);

/// Writes all of `text` to the socket `fd` (retrying interrupted sends, never raising SIGPIPE);
/// false when the peer is gone.
bool WriteText(int fd, std::string_view text);

}  // namespace rtcmscope::testing
