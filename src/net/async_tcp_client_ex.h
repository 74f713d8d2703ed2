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

namespace rtcmscope::net {

/// Keeps one outgoing TCP connection to host:port up and posts its writes to the default worker
/// pool under its object number, so the writes of one client run one at a time, in posting order.
/// Every disconnection is requested with a reason, recorded with the local time in LastDisMsg;
/// the first request for a connection wins.
///
///   receive thread:  [obtain connection] --none--> wait until the back-off allows the next dial
///        ^             |                            (retryPause when a dial was vetoed)
///        |            conn                          |
///        |             v                            |
///        |           [read] --ok--> OnRecvBuffer ---+ (read again at once)
///        |             | error (peer close, RequestDisconnect's shutdown, ...)
///        |             v
///
///   RequestDisconnect (any thread): connectflag 1 -> 0, LastDisMsg = "[MMDD hh:mm:ss]reason",
///        shutdown() wakes the blocked read; only the receive thread closes the descriptor.
///   Pooled write (pool worker): started and same run? -> write under the write lock; a write
///        blocked on a full socket is woken by the same shutdown().
///
/// Redials are paced by a back-off (RedialPacer): `retryPause` after the first failed dial,
/// `reconnectInterval` after the first loss, each further failure doubling the wait up to the
/// ceiling of `Backoff`; a refusal told by the owner (Refuse) starts at its longer wait. A
/// connection that received data for a while starts afresh.
///
/// Create it with NewASyncTcpClientEx: posted writes hold only a weak reference, so a write still
/// queued in the pool after the client is gone does nothing. After Stop returns no callback runs
/// any more (writes queued earlier find the client stopped and are dropped silently); the
/// destructor stops. Callbacks are set before Start; they must not destroy the client.
class ASyncTcpClientEx : public std::enable_shared_from_this<ASyncTcpClientEx> {
  struct Key {};

 public:
  using EventTcpClientEx = std::function<void(ASyncTcpClientEx&)>;
  using EventBufferEx = std::function<void(ASyncTcpClientEx&, std::span<const std::uint8_t>)>;
  using EventTcpClientResultEx = std::function<bool(ASyncTcpClientEx&)>;
  /// Error text and kind: kErrRead, kErrWrite or kErrConnect.
  using EventErrEx = std::function<void(ASyncTcpClientEx&, const std::string& error, int kind)>;
  using DialFunc = std::function<support::Result<int>(const std::string& network, const std::string& address)>;
  using Clock = std::chrono::steady_clock;

  static constexpr int kErrRead = 1;
  static constexpr int kErrWrite = 2;
  static constexpr int kErrConnect = 3;

  explicit ASyncTcpClientEx(Key);
  ~ASyncTcpClientEx();
  ASyncTcpClientEx(const ASyncTcpClientEx&) = delete;
  ASyncTcpClientEx& operator=(const ASyncTcpClientEx&) = delete;

  /// Address to dial (host:port); set while stopped.
  void SetAddress(std::string address);
  std::string GetAddress() const;
  /// The address as log lines show it: a user:password@ written into it is masked.
  std::string ShownAddress() const;

  /// Starts the receive thread; the first dial is immediate. A started client only warns; refused
  /// (doing nothing) on the receive thread itself.
  void Start();
  /// Requests the disconnection, joins the receive thread and waits for writes that have begun.
  /// OnDisconnected of a live connection has run (on the receive thread) when Stop returns.
  void Stop() noexcept;
  /// Posts (pooled) or writes (direct) `bytes`. Pooled: the length at once, also while not
  /// connected (the write then reports "连接已经被关闭" to OnErrEvent); 0 when stopped or when the
  /// pool refuses the post. Direct: the bytes written.
  int PostSendBuffer(std::vector<std::uint8_t> bytes);
  int PostSendBuffer(std::span<const std::uint8_t> bytes) {
    return PostSendBuffer(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  /// Closes the current connection with `reason`, unless a disconnection was already requested
  /// for it (the first reason wins). Any thread.
  void RequestDisconnect(const std::string& reason);
  /// The peer answered but will not serve: requests the disconnection with `reason` and waits
  /// before the next dial as for a refusal (at least the peer's `retry_after`). Returns the status
  /// with the time of that dial. Any thread.
  DialStatus Refuse(const std::string& reason, std::optional<std::chrono::seconds> retry_after = std::nullopt);
  /// State, dials, refusals and next dial of the connection. Any thread.
  DialStatus GetDialStatus() const { return pacer_.Status(); }

  /// Connected and more than `seconds` whole seconds since the last block (or the connect).
  bool CheckRecvTimeOut(int seconds) const;
  /// CheckRecvTimeOut, and then the disconnection is requested with "接收数据超时...".
  bool CheckBreakConnectIfRecvTimeOut(int seconds);

  std::uint32_t GetObjectID() const { return object_id; }
  /// Whether a connection is up and no disconnection has been requested for it.
  bool Connected() const { return connectflag.load() == 1; }
  bool IsStarted() const { return startflag.load() == 1; }
  std::int64_t SendBytes() const { return sendBytes.load(); }
  std::string GetLastDisMsg() const;
  std::string GetLastConnectErr() const;

  // Settings, fixed before Start.
  bool UseQueueSend = true;
  std::uint16_t RecvBlockSize = 1024;
  /// Least wait after a loss before the next dial.
  std::chrono::nanoseconds reconnectInterval = std::chrono::seconds(5);
  /// Pause between passes without a connection (failed or vetoed dials).
  std::chrono::nanoseconds retryPause = std::chrono::seconds(1);
  /// Longest a single dial may take.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(10);
  /// Ceiling, refusal wait, reset and jitter of the redial back-off.
  BackoffLimits Backoff;
  /// What the redial waits are measured on; tests give a clock that jumps.
  std::shared_ptr<WaitClock> waitClock = SteadyWaitClock();

  EventTcpClientEx OnConnected;
  EventTcpClientEx OnDisconnected;
  EventTcpClientEx OnConnectFail;
  EventBufferEx OnRecvBuffer;
  EventErrEx OnErrEvent;
  /// Optional veto before each dial: false skips it silently.
  EventTcpClientResultEx BeforeConnectCb;
  /// Optional replacement for the plain dial; called with network "tcp".
  DialFunc DailCb;

 private:
  friend std::shared_ptr<ASyncTcpClientEx> NewASyncTcpClientEx();
  class WriteScope;

  void StopImpl(bool log_if_stopped) noexcept;
  void RecvLoop(std::stop_token stop);  // runs under the receive thread's guard
  int ObtainConnection(const std::stop_token& stop);
  void LoseConnection(const std::string& error);
  void PooledWrite(std::uint64_t run, const std::vector<std::uint8_t>& bytes);
  void WaitBeforeNextPass(const std::stop_token& stop);
  static std::int64_t Ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
  static Clock::time_point FromTicks(std::int64_t t) { return Clock::time_point(Clock::duration(t)); }

  std::atomic<std::int64_t> sendBytes{0};
  std::atomic<int> connectflag{0};
  std::atomic<int> startflag{0};
  const std::uint32_t object_id;
  std::atomic<std::int64_t> start_t{0};  // steady ticks, 0 = never
  std::atomic<std::int64_t> stop_t{0};
  std::atomic<bool> IsTerminated{false};

  // Conn: the current connection; closed only by the receive thread or after joining it.
  ClientSocket conn_;

  mutable std::mutex text_mu_;
  std::string RemoteAddress;
  std::string LastConnectErr;
  std::string LastDisMsg;

  std::atomic<std::int64_t> lastSendTime{0};  // steady ticks, 0 = unset
  std::atomic<std::int64_t> connectTime{0};
  std::atomic<std::int64_t> LastRecvTime{0};

  // Writes that have begun (closeWg's share for writes) and the run they belong to. startflag
  // changes under run_mu_ too, so a write either sees the client stopped or is waited for.
  std::mutex run_mu_;
  std::condition_variable run_cv_;
  int inflight_ = 0;
  std::uint64_t run_ = 0;

  RedialPacer pacer_;

  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;
  support::OwnedThread recv_thread_;  // "tcp-rx"; last: joined before the members it uses go away
};

/// A stopped client with a fresh object number, pooled sending and the default intervals.
std::shared_ptr<ASyncTcpClientEx> NewASyncTcpClientEx();

}  // namespace rtcmscope::net
