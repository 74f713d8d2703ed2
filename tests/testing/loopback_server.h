#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtcmscope::testing {

/// A TCP server on 127.0.0.1 for tests: every accepted client is sent `payload` with blocking
/// writes (so a slow reader holds it back instead of losing bytes), and everything clients send is
/// recorded. The port is chosen by the system unless given (to restart on the same port).
class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<std::uint8_t> payload = {}, std::uint16_t port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  /// Bytes sent per write and the pause after each (to pace a stream).
  void SetPacing(std::size_t chunk, std::chrono::milliseconds pause) {
    chunk_ = chunk;
    pause_ = pause;
  }
  /// Close each client after its payload has been written.
  void SetCloseAfterPayload(bool close) { close_after_payload_ = close; }

  /// Connections accepted so far. A client counts itself connected once the handshake is done,
  /// which may be before the accept here has run: wait with WaitAccepted before reading this.
  int accepted() const;
  /// Everything received from clients so far, in arrival order. Bytes a client has sent may still
  /// be on their way: wait with WaitReceived before reading this.
  std::string received() const;
  /// Waits (at most 5 s unless given) until the condition holds; false on time-out.
  bool WaitAccepted(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool WaitReceived(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  /// Closes every client connection (the listener stays).
  void DropClients();
  /// Closes the listener and every client and joins all threads.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);

  std::vector<std::uint8_t> payload_;
  // Set by the test's thread, read by the serving threads: atomic, so a setting may follow the start.
  std::atomic<std::size_t> chunk_{64 * 1024};
  std::atomic<std::chrono::milliseconds> pause_{std::chrono::milliseconds(0)};
  std::atomic<bool> close_after_payload_{false};
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int accepted_ = 0;
  std::string received_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace rtcmscope::testing
