#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/testing.h"

namespace rtcmscope::testing {

/// Two connected pseudo-terminals made by socat, standing in for a serial line: bytes written to
/// one end come out of the other. socat is started by the constructor and stopped by process id
/// when the object goes away (or by Kill). Its device paths are read from its diagnostics
/// ("PTY is /dev/pts/N"); with a link name, end B is also reachable under that path, which only
/// exists while socat runs. End A is kept open by the fixture for WriteA and ReadA.
class SocatPty {
 public:
  explicit SocatPty(const std::string& link_b = {}) {
    const auto log = dir_.path() / "socat.log";
    const std::string end_b = "pty,raw,echo=0" + (link_b.empty() ? std::string() : ",link=" + link_b);
    socat_ = std::make_unique<ChildProcess>(std::vector<std::string>{"socat", "-d", "-d", "pty,raw,echo=0", end_b},
                                            log.string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> ptys;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = ReadText(log);
      // The transfer loop starts after both ends exist (and the link is made).
      if (text.find("starting data transfer loop") != std::string::npos) {
        ptys = PtysIn(text);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ptys.size() != 2) return;
    end_a_ = ptys[0];
    end_b_ = link_b.empty() ? ptys[1] : link_b;
    fd_a_ = ::open(end_a_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~SocatPty() { Kill(); }
  SocatPty(const SocatPty&) = delete;
  SocatPty& operator=(const SocatPty&) = delete;

  /// Whether socat runs and end A is open.
  bool ok() const { return fd_a_ >= 0 && socat_ && socat_->running(); }
  const std::string& end_a() const { return end_a_; }
  /// The device path of end B (the link name when one was given).
  const std::string& end_b() const { return end_b_; }

  /// Writes all of `bytes` into end A, waiting while the line is full; false on an error.
  bool WriteA(std::span<const std::uint8_t> bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_a_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool WriteA(const std::string& text) const {
    return WriteA({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  /// Reads from end A until `want` bytes have arrived or `limit` has passed; returns what came.
  std::string ReadA(std::size_t want, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < want) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_a_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_a_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR && errno != EAGAIN) break;
    }
    return got;
  }

  /// Stops socat now: both ends go away (a reader of end B sees the line hang up).
  void Kill() {
    if (fd_a_ >= 0) ::close(fd_a_);
    fd_a_ = -1;
    if (socat_) (void)socat_->Stop();
  }

 private:
  static std::vector<std::string> PtysIn(const std::string& text) {
    std::vector<std::string> out;
    constexpr std::string_view kMark = "PTY is ";
    for (std::size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at)) {
      at += kMark.size();
      out.push_back(text.substr(at, text.find_first_of("\r\n", at) - at));
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> socat_;
  std::string end_a_;
  std::string end_b_;
  int fd_a_ = -1;
};

}  // namespace rtcmscope::testing
