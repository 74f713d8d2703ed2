#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/loopback_server.h"
#include "testing/testing.h"

namespace rtcmscope::testing {

/// An NTRIP caster for tests: str2str serving the mount point `mount` to `user`:`pass` on a free
/// port of 127.0.0.1, fed `data` by a paced loopback server (about 200 kB/s, written with
/// back-pressure so the caster loses nothing it is given). Stopped by process id on destruction.
/// ok() tells whether it is up and fed; log() is the caster's own output.
class Str2strCaster {
 public:
  Str2strCaster(std::vector<std::uint8_t> data, const std::string& user, const std::string& pass,
                const std::string& mount)
      : feeder_(std::make_unique<LoopbackServer>(std::move(data))), port_(FreeTcpPort()) {
    feeder_->SetPacing(2048, std::chrono::milliseconds(10));
    caster_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"str2str", "-in", "tcpcli://127.0.0.1:" + std::to_string(feeder_->port()), "-out",
                                 "ntripc://" + user + ":" + pass + "@:" + std::to_string(port_) + "/" + mount},
        (dir_.path() / "str2str.log").string());
    ok_ = caster_->running() && WaitForListener(port_) && feeder_->WaitAccepted(1);
  }
  ~Str2strCaster() {
    if (caster_) caster_->Stop();
  }
  Str2strCaster(const Str2strCaster&) = delete;
  Str2strCaster& operator=(const Str2strCaster&) = delete;

  bool ok() const { return ok_; }
  /// Stops the caster (its port then refuses connections).
  void Stop() {
    if (caster_) caster_->Stop();
  }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return ReadText(dir_.path() / "str2str.log"); }

 private:
  TempDir dir_;
  std::unique_ptr<LoopbackServer> feeder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> caster_;
  bool ok_ = false;
};

}  // namespace rtcmscope::testing
