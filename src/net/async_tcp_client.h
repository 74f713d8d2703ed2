#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "net/client_socket.h"
#include "net/redial_pacer.h"
#include "support/owned_thread.h"
#include "support/result.h"
#include "support/sync_queue.h"

namespace rtcmscope::net {

/// Keeps one outgoing TCP connection to host:port up: a receive thread dials, reads and redials
/// after a loss and hands each block read to OnRecvBuffer. The first dial after Start is at once;
/// redials are paced by a back-off (RedialPacer): `retryPause` after a failed dial,
/// `reconnectInterval` after a loss, each further failure doubling the wait up to the ceiling of
/// `Backoff`, a refusal told by the owner (Refuse) starting at its longer wait; a connection that
/// carried data for a while in either direction starts afresh. Sending is direct (the
/// caller's thread writes; one write lock per connection keeps buffers whole) or queued (a send
/// thread drains a bounded queue).
///
///   Start --> receive thread: [dial] --ok--> [read loop] --error/peer close/Refuse--> announce loss
///                 ^   |fail: wait (back-off)                                        |
///                 +---+------------------- wait (back-off) -------------------------+
///   Stop: terminate flag, shutdown(socket) wakes a blocked read or write, announce the loss on
///         the caller's thread, join the threads, close the socket.
///
/// After Stop returns no callback runs any more. Callbacks are set before Start. A Stop called
/// from the receive thread (a callback) does not wait for that thread: it ends after the
/// callback returns, and the next Start from another thread or the destructor joins it.
class ASyncTcpClient {
 public:
  using EventTcpClient = std::function<void(ASyncTcpClient&)>;
  using EventBuffer = std::function<void(ASyncTcpClient&, std::span<const std::uint8_t>)>;
  using EventTcpClientResult = std::function<bool(ASyncTcpClient&)>;
  using DialFunc = std::function<support::Result<int>(const std::string& network, const std::string& address)>;
  using Clock = std::chrono::steady_clock;

  ASyncTcpClient();
  ~ASyncTcpClient();
  ASyncTcpClient(const ASyncTcpClient&) = delete;
  ASyncTcpClient& operator=(const ASyncTcpClient&) = delete;

  void SetAddress(std::string address);
  const std::string& GetAddress() const { return RemoteAddress; }
  /// The address as log lines show it: a user:password@ written into it is masked.
  const std::string& ShownAddress() const { return shown_address_; }

  /// Starts the receive thread (and the send thread in queued mode); a started client only warns.
  /// Refused (doing nothing) on one of the client's own threads.
  void Start();
  /// Stops and joins the threads; announces the loss of a live connection on this thread.
  void Stop() noexcept;
  /// Sends (direct) or queues (queued) `data`; the bytes written or accepted, 0 when not connected.
  int PostSendBuffer(std::span<const std::uint8_t> data);
  /// Closes the current connection; the receive thread announces the loss and redials.
  void BreakConnect() noexcept;
  /// The peer answered but will not serve: closes the connection with `reason` and waits before
  /// the next dial as for a refusal (at least the peer's `retry_after`). Returns the status with
  /// the time of that dial. Any thread.
  DialStatus Refuse(const std::string& reason, std::optional<std::chrono::seconds> retry_after = std::nullopt);
  /// State, dials, refusals and next dial of the connection. Any thread.
  DialStatus GetDialStatus() const { return pacer_.Status(); }

  /// Connected, received something (or connected) and more than `seconds` whole seconds ago.
  bool CheckRecvTimeOut(int seconds) const;
  /// The same on the last direct send; false when nothing was ever sent directly.
  bool CheckSendTimeOut(int seconds) const;
  bool CheckBreakConnectIfRecvTimeOut(int seconds);
  /// Breaks the connection only when both directions are idle.
  bool CheckBreakConnectIfTimeOut(int seconds);

  std::uint32_t GetObjectID() const { return object_id; }
  bool IsConnected() const { return Connected.load(); }
  bool IsStarted() const { return startflag.load() == 1; }
  std::int64_t SendBytes() const { return sendBytes.load(); }
  std::string GetLastConnectErr() const;
  std::string GetLastDisMsg() const;

  // Settings, fixed before Start.
  bool UseQueueSend = true;
  std::uint16_t RecvBlockSize = 1024;
  int sendQueueSize = 1024;
  std::chrono::nanoseconds reconnectInterval = std::chrono::seconds(5);
  /// Pause between failed dial attempts.
  std::chrono::nanoseconds retryPause = std::chrono::seconds(1);
  /// Longest a single dial may take.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(10);
  /// Ceiling, refusal wait, reset and jitter of the redial back-off.
  BackoffLimits Backoff;
  /// What the redial waits are measured on; tests give a clock that jumps.
  std::shared_ptr<WaitClock> waitClock = SteadyWaitClock();

  EventTcpClient OnConnected;
  EventTcpClient OnDisconnected;
  EventTcpClient OnConnectFail;
  EventBuffer OnRecvBuffer;
  EventTcpClientResult BeforeConnectCb;
  DialFunc DailCb;

 private:
  void RecvLoop(std::stop_token stop) noexcept;
  void SendLoop(std::stop_token stop) noexcept;
  bool ConnectAttempt(const std::stop_token& stop);
  void Announce() noexcept;  // announce a lost connection once
  int WriteAll(std::span<const std::uint8_t> data, std::string& error);
  bool SleepFor(const std::stop_token& stop, std::chrono::nanoseconds d);
  void SleepUntil(const std::stop_token& stop, Clock::time_point deadline);
  void SetLastDisMsgIfEmpty(const std::string& msg);
  static std::int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

  std::atomic<std::int64_t> sendBytes{0};
  const std::uint32_t object_id;
  std::atomic<int> startflag{0};
  std::atomic<int> workingflag{0};
  std::atomic<bool> IsTerminated{false};
  std::atomic<bool> Connected{false};
  std::string RemoteAddress;
  std::string shown_address_;

  // The current connection; closed only by the receive thread or after joining it.
  ClientSocket conn_;

  mutable std::mutex text_mu_;
  std::string LastConnectErr;
  std::string LastDisMsg;

  std::atomic<std::int64_t> lastSendTime{0};  // steady ticks, 0 = never
  std::atomic<std::int64_t> LastRecvTime{0};

  RedialPacer pacer_;

  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;
  std::unique_ptr<support::SyncQueue<std::vector<std::uint8_t>>> sendQueue;
  support::OwnedThread send_thread_;  // "tcp-tx"
  support::OwnedThread recv_thread_;  // "tcp-rx"; last: joined first on destruction
};

}  // namespace rtcmscope::net
