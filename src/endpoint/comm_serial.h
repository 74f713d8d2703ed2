#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "endpoint/comm_listeners.h"
#include "endpoint/comm_registry.h"
#include "endpoint/i_comm.h"
#include "support/interval_worker.h"
#include "support/owned_thread.h"
#include "support/result.h"
#include "support/time_value.h"

namespace rtcmscope::endpoint {

/// What a serial port is opened with: the device path, passed through unchanged, and the line
/// speed. The rest is fixed: raw mode, 8 data bits, no parity, 1 stop bit, no flow control and a
/// 3-second read time-out.
struct SerialConf {
  std::string name;
  int baud = 0;
};

/// Opens `conf` as a serial port and returns its descriptor (non-blocking, close-on-exec, not
/// the controlling terminal). Standard speeds use their own speed codes, any other positive speed
/// the kernel's arbitrary-rate interface. The error text names the device and the reason.
support::Result<int> OpenSerialPort(const SerialConf& conf);

/// The "com://PORT:SPEED[/...]" endpoint: a serial port, typically a GNSS receiver's output.
/// It opens the port (retrying every 2 s while that fails), reads it on a thread of its own and
/// hands every block read to its listeners; Send writes to the port. A watchdog re-opens a port
/// on which nothing arrived for more than RecvTimeOutSec (20) whole seconds. OnConnect is raised
/// when the port has been opened and OnDisconnect when it is closed, both on the receive thread.
///
/// Threads: the receive thread owns the descriptor (it alone opens and closes it; Send borrows it
/// under `lock`), the watchdog thread only asks for a close. Stop joins both, so after Stop
/// returns no listener is called again and the port is closed. Stop may be called from a
/// listener callback (it then does not wait for the receive thread, which leaves as soon as the
/// callback returns), but the endpoint must not be destroyed from one.
class CommSerial final : public I_Comm {
 public:
  CommSerial(std::string port, int baudrate);
  ~CommSerial() override;
  CommSerial(const CommSerial&) = delete;
  CommSerial& operator=(const CommSerial&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  /// Writes the first `len` bytes (cut to the data; nothing when len < 1) and returns the count
  /// written: 0 while no port is open, short when the port takes nothing for 3 s or fails.
  int Send(std::span<const std::uint8_t> data, int len) override;
  void Start() override;
  void Stop() noexcept override;

  const std::string& port() const { return id; }
  int speed() const { return baudrate; }
  /// Bytes received since Start.
  std::int64_t received() const { return rcvcnt.load(); }
  /// Whether a port is open at this moment.
  bool IsOpen() const;

  /// Silence, in whole seconds, after which the watchdog re-opens the port (20; tests shorten it).
  int RecvTimeOutSec = 20;
  /// Period of the watchdog (20 s; tests shorten it). Set before Start.
  std::chrono::nanoseconds checkInterval = std::chrono::seconds(20);

 private:
  enum class ReadKind { kData, kTimeOut, kWoken, kError };
  struct ReadOutcome {
    ReadKind kind = ReadKind::kTimeOut;
    std::size_t n = 0;
    std::string error;
  };

  void innerStartRecv();  // runs under the receive thread's guard
  bool checkSerialHandle();
  ReadOutcome ReadPort(std::span<std::uint8_t> buf);
  void ClosePort();
  void WaitWake(std::chrono::milliseconds limit);
  void Wake() noexcept;
  void DrainWake() noexcept;
  void checkTimeOut();

  const std::string id;
  const std::string devid;
  const int baudrate;
  SerialConf serialconf;  // set by Start before the receive thread starts, then read-only

  mutable std::shared_mutex lock;  // serialises Send, and Send against the close of the port
  int devHandle = -1;              // written by the receive thread under `lock`

  std::mutex time_mu_;
  support::Time lastrecv;  // guarded by time_mu_
  std::atomic<std::int64_t> rcvcnt{0};
  std::atomic<bool> isTerminated{true};
  std::atomic<bool> closeRequested{false};  // the watchdog asks the receive thread to close
  std::atomic<bool> running_{false};
  int wake_fd_ = -1;  // eventfd that wakes the receive thread out of poll()

  CommListeners listeners;

  std::mutex start_mu_;                // Start and Stop against each other
  support::IntervalWorker checkTimer;  // the watchdog, "serial-watch"
  support::OwnedThread recvTask;       // "serial-rx"; last: the receive thread
};

/// The endpoint of a "com://" command line, or a null endpoint (a refusal) when the line is not
/// longer than 5 bytes or does not start with "com://". A speed that is not a decimal 32-bit
/// number logs "str to int erro:%v" and gives 115200.
CommResult NewCommSerialFromCmd(std::string_view cmdline);
std::shared_ptr<CommSerial> NewCommSerial(std::string port, int baudrate);

}  // namespace rtcmscope::endpoint
