#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/testing.h"

namespace rtcmscope::testing {

/// An NTRIP version 2 caster for tests on 127.0.0.1 (port chosen by the system). Each client's
/// request head is read and recorded, then answered:
///   GET /             200 with Content-Type gnss/sourcetable and the source table
///   GET /MOUNT        401 without the right Basic credentials (when a user is set), 404 for an
///                     unknown mount point, a fixed status when one is forced, else 200 and the
///                     mount point's data, chunked (random chunk sizes, some chunks with an
///                     extension) or plain
/// After the data the connection stays open (its upstream bytes, such as GGA lines, recorded)
/// until the client closes, unless the mount point ends its stream with the last chunk.
class Ntrip2Caster {
 public:
  struct Mount {
    std::vector<std::uint8_t> data;
    bool chunked = true;
    bool end_stream = false;  ///< send the last chunk and close after the data
  };

  Ntrip2Caster(std::string user = {}, std::string pass = {});
  ~Ntrip2Caster();
  Ntrip2Caster(const Ntrip2Caster&) = delete;
  Ntrip2Caster& operator=(const Ntrip2Caster&) = delete;

  void AddMount(const std::string& name, Mount mount);
  void SetSourceTable(std::string body);
  /// Answer every stream request with this status line instead ("HTTP/1.1 503 Service Unavailable").
  void ForceStatus(std::string status_line);
  /// Bytes of data per write and the pause after each write.
  void SetPacing(std::size_t chunk, std::chrono::milliseconds pause);

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  /// Request heads received so far; wait with WaitRequests first.
  std::vector<std::string> requests() const;
  bool WaitRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  /// Bytes clients sent after their request heads.
  std::string upstream() const;
  bool WaitUpstream(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool WriteAll(int fd, const void* data, std::size_t n);

  std::string user_;
  std::string pass_;
  std::map<std::string, Mount> mounts_;
  std::string source_table_;
  std::string forced_status_;
  std::size_t pace_chunk_ = 4096;
  std::chrono::milliseconds pace_pause_{0};
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::string upstream_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

/// A certificate authority and server certificates made by `openssl` in a temporary folder:
/// "server.pem" (certificate and key, for 127.0.0.1 and localhost) and "wronghost.pem" (for
/// another host only) and "expired.pem" (for 127.0.0.1, no longer valid), all signed by "ca.pem". ok() tells whether
/// openssl made them all.
class TestCertificates {
 public:
  TestCertificates();
  bool ok() const { return ok_; }
  std::filesystem::path ca() const { return dir_.path() / "ca.pem"; }
  std::filesystem::path server() const { return dir_.path() / "server.pem"; }
  std::filesystem::path wrong_host() const { return dir_.path() / "wronghost.pem"; }
  std::filesystem::path expired() const { return dir_.path() / "expired.pem"; }
  const std::string& log() const { return log_; }

 private:
  TempDir dir_;
  bool ok_ = false;
  std::string log_;
};

/// socat terminating TLS on a free port of 127.0.0.1 with certificate `cert` and relaying each
/// connection in plain TCP to 127.0.0.1:`target_port`. Stopped by process id.
class TlsFrontEnd {
 public:
  TlsFrontEnd(const std::filesystem::path& cert, std::uint16_t target_port);
  ~TlsFrontEnd();
  TlsFrontEnd(const TlsFrontEnd&) = delete;
  TlsFrontEnd& operator=(const TlsFrontEnd&) = delete;
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> socat_;
  bool ok_ = false;
};

}  // namespace rtcmscope::testing
