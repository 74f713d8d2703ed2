#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rtcmscope::testing {

/// A program started by a test and stopped by process id (SIGTERM, then SIGKILL) when the object
/// goes away. Its output goes to `log_path` when given, else to /dev/null.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& log_path = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const;
  /// `signal` (SIGTERM unless given), then SIGKILL after 5 s; the exit status, or -1 when it had to
  /// be killed or was not running.
  int Stop(int signal = 15);

 private:
  pid_t pid_ = -1;
};

/// What a shell command printed (standard output and standard error together) and its exit status
/// (-1 when it did not exit normally).
struct CommandResult {
  int status = -1;
  std::string out;
};
/// Runs `command` through the shell and waits for it.
CommandResult RunCommand(const std::string& command);

/// A TCP port on 127.0.0.1 that was free a moment ago (for peers that must be told their port).
std::uint16_t FreeTcpPort();
/// Waits until something accepts connections on 127.0.0.1:port (at most 5 s).
bool WaitForListener(std::uint16_t port);
/// A blocking socket connected to 127.0.0.1:port, or -1. The caller closes it.
int ConnectTcp(std::uint16_t port);

}  // namespace rtcmscope::testing
