#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/comm_listeners.h"
#include "endpoint/comm_registry.h"
#include "endpoint/i_comm.h"
#include "support/owned_thread.h"

namespace rtcmscope::endpoint {

/// The "file://PATH" source: replays a captured stream from the start of the file, in blocks of
/// the receive size, on a thread of its own, as fast as the listeners take the blocks. OnConnect
/// is raised when reading starts and OnDisconnect when the end of the file (or a read error) is
/// reached. Send accepts nothing. After Stop returns no listener is called again.
class CommFileSource final : public I_Comm {
 public:
  /// Takes ownership of the open descriptor `fd` of `path`.
  CommFileSource(std::string path, int fd);
  ~CommFileSource() override;
  CommFileSource(const CommFileSource&) = delete;
  CommFileSource& operator=(const CommFileSource&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners_.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners_.RemoveListener(listener); }
  int Send(std::span<const std::uint8_t> data, int len) override;
  void Start() override;
  void Stop() noexcept override;

  const std::string& path() const { return path_; }
  /// Whether the whole file has been delivered.
  bool finished() const { return finished_.load(); }
  std::optional<Replay> ReplayState() const override { return Replay{path_, finished()}; }

 private:
  void ReadLoop(std::stop_token stop) noexcept;

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  CommListeners listeners_;
  support::OwnedThread reader_;  // "file-src"; last: stopped first
};

/// The endpoint of a "file://PATH" command line; a missing or unreadable file is an error naming
/// the path.
CommResult NewCommFileSourceFromCmd(std::string_view cmdline);

}  // namespace rtcmscope::endpoint
