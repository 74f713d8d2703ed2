#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "endpoint/comm_listeners.h"
#include "endpoint/comm_registry.h"
#include "endpoint/i_comm.h"
#include "net/dnet_info.h"
#include "support/interval_worker.h"
#include "support/owned_thread.h"
#include "support/queue_task.h"
#include "support/sync_map_group.h"
#include "support/time_value.h"

namespace rtcmscope::endpoint {

class CommTcpSvr;

/// One accepted client of a CommTcpSvr: a receive thread that hands every block read to the
/// server's listeners and, with queued sending, a send queue of its own so that a slow client
/// holds up nobody else.
///
/// The socket is shut down (never closed) by RequestDisconnect, which wakes the receive thread and
/// any blocked write; it is closed when the connection object goes away, after the receive thread
/// has been joined. The receive thread stops the send queue on its way out (it is never the queue's
/// own worker, which cannot stop itself), so once it has ended no thread of the connection runs.
class CommTcpSvrClientConnection final : public std::enable_shared_from_this<CommTcpSvrClientConnection> {
 public:
  /// A buffer shared by every client it is queued for; never changed once made.
  using Buffer = std::shared_ptr<const std::vector<std::uint8_t>>;

  CommTcpSvrClientConnection(CommTcpSvr& owner, int fd, std::string remote_addr);
  ~CommTcpSvrClientConnection();
  CommTcpSvrClientConnection(const CommTcpSvrClientConnection&) = delete;
  CommTcpSvrClientConnection& operator=(const CommTcpSvrClientConnection&) = delete;

  /// Starts the receive thread and, with queued sending, the send queue.
  void Start();
  /// Sends the first `len` bytes (all of them when len < 1): written at once without queued
  /// sending, else copied into the send queue.
  void Send(std::span<const std::uint8_t> data, int len);
  /// As Send with a buffer that may be shared with other clients (queued without a copy).
  void SendShared(const Buffer& buffer);
  /// The first caller shuts the socket down and takes the connection off the online map; later
  /// calls do nothing.
  void RequestDisconnect() noexcept;
  /// The latest of connecttime, lastrecvtime and lastsendtime (unset ones ignored).
  support::Time GetLastActivityT() const;

  /// Waits for the receive thread (unless called from it) and releases the socket.
  void Join() noexcept;
  /// Whether the receive thread has ended (Join then returns at once).
  bool Finished() const { return recv_done_.load(); }

  const std::uint32_t handle;
  const std::string remoteAddr;
  std::uint32_t Handle() const { return handle; }
  bool Closed() const { return closeFlag.load() != 0; }
  std::uint64_t RecvBytes() const { return recvbytes.load(); }
  std::uint64_t SendBytes() const { return sendbytes.load(); }
  support::Time ConnectTime() const;
  support::Time DisTime() const;
  /// Buffers waiting in the send queue (0 without queued sending).
  std::size_t QueuedCount() const { return sendQueue ? sendQueue->Remain() : 0; }

 private:
  friend class CommTcpSvr;

  void RecvLoop();  // runs under the receive thread's guard
  void innerSend(std::span<const std::uint8_t> data) noexcept;
  // The send queue's callback: writes `first` and the buffers queued behind it with as few
  // system calls as possible.
  void SendQueued(const Buffer& first) noexcept;
  // Writes every byte of `parts` in order; false (after RequestDisconnect) when the socket fails.
  bool WriteAll(std::vector<iovec>& parts) noexcept;

  CommTcpSvr& owner;
  const int conn;
  std::unique_ptr<support::QueueTask<Buffer>> sendQueue;  // only with queued sending
  std::atomic<std::int32_t> closeFlag{0};
  std::atomic<std::uint64_t> recvbytes{0};
  std::atomic<std::uint64_t> sendbytes{0};
  mutable std::mutex time_mu_;  // the four times below
  support::Time connecttime;
  support::Time distime;
  support::Time lastsendtime;
  support::Time lastrecvtime;
  std::mutex write_mu_;  // one buffer is written whole before the next write begins
  std::atomic<bool> recv_done_{false};
  support::OwnedThread recv_thread_;  // "tcpsvr-rx"; last: it uses everything above
};

/// The "tcpsvr://address[/limit[/kick[/queued]]]" and "tcpsvr2://address[/limit[/kick]]" endpoint:
/// a TCP server that delivers every block any client sends to its listeners (OnReceive only, with
/// this endpoint as the source) and sends whatever it is given to every connected client.
///
/// Threads and their owner (all joined by Stop, which hands a join on to the next Start or the
/// destructor when it runs on the thread concerned):
///
///   listen thread ── accept ──> connection ── receive thread ──> listeners
///        │ (limit: drops the oldest)     └── send worker (queued) <── Send
///   kick-out worker ── idle too long ──> RequestDisconnect
///
/// Stop shuts the listening socket down (accept returns), requests every client's disconnection
/// (each receive thread's read returns and the thread stops its send worker) and joins everything;
/// after it returns no listener is called.
class CommTcpSvr final : public I_Comm, public std::enable_shared_from_this<CommTcpSvr> {
 public:
  using Connection = CommTcpSvrClientConnection;
  using ConnectionPtr = std::shared_ptr<Connection>;

  CommTcpSvr(std::string address, int limit, int kick_sec, bool queued);
  ~CommTcpSvr() override;
  CommTcpSvr(const CommTcpSvr&) = delete;
  CommTcpSvr& operator=(const CommTcpSvr&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  /// Passes the first `len` bytes (all when len < 1) to every online client; `len` when at least
  /// one client was online (whatever became of the writes), else 0.
  int Send(std::span<const std::uint8_t> data, int len) override;
  void Start() override;
  void Stop() noexcept override;
  /// Why the last Start could not listen (a port in use, an address that cannot be bound).
  std::string StartFailure() const override;
  /// Requests the disconnection of every online client.
  void DisconnectAll() noexcept;

  /// Port the listening socket is bound to; 0 while not listening.
  std::uint16_t ListenPort() const { return listen_port_.load(); }
  /// Whether the listening socket is open (the accept loop runs).
  bool IsListening() const { return ListenPort() != 0; }
  int OnlineCount() const { return onlineCount.load(); }
  /// Online connections, oldest first.
  std::vector<ConnectionPtr> OnlineConnections() const;

  const std::string id;
  const std::uint32_t objDNA;
  net::DNetInfo NetInfo;
  const std::string addr;
  const std::uint16_t BlockRecvSize = 1024;
  const int timeout_sec_kick;
  const std::int32_t maxCount;
  const bool UseQueueSend;

  /// Test-only: pause between two kick-out checks instead of floor(kick / 2) s (at least 100 ms).
  /// Set before Start.
  std::chrono::milliseconds kick_check_period_for_test{0};

 private:
  friend class CommTcpSvrClientConnection;

  void ListenLoop(const std::stop_token& stop);  // runs under the listening thread's guard
  void Admit(int fd, std::string remote);
  void ApplyLimit();
  void KickOut() noexcept;
  void Remove(Connection& c) noexcept;
  void ReapFinished() noexcept;
  void JoinOwnedThreads() noexcept;

  std::atomic<bool> isTerminated{false};
  std::atomic<std::int32_t> startFlag{0};
  CommListeners listeners;
  support::GSyncMapGroup<std::uint32_t, ConnectionPtr> onlineConnections;
  std::atomic<std::int32_t> onlineCount{0};

  mutable std::mutex listen_mu_;  // listen_fd_ and start_failure_ against Stop
  int listen_fd_ = -1;
  std::string start_failure_;  // why the last Start could not listen
  std::atomic<std::uint16_t> listen_port_{0};
  std::mutex pause_mu_;
  std::condition_variable_any pause_cv_;  // the pause after a failed accept
  std::mutex started_mu_;
  std::vector<ConnectionPtr> started_;   // every connection whose receive thread is not joined yet
  std::mutex stop_mu_;                   // serialises Start and Stop
  support::IntervalWorker kick_worker_;  // "tcpsvr-kick"
  support::OwnedThread listen_thread_;   // "tcpsvr-accept"; last: it uses everything above
};

/// The endpoint of a "tcpsvr://" command line, or null when it does not start with the scheme.
std::shared_ptr<CommTcpSvr> NewCommTcpSvrFromCmd(std::string_view cmdline);
/// The endpoint of a "tcpsvr2://" command line (always queued), or null.
std::shared_ptr<CommTcpSvr> NewCommASyncTcpSvrFromCmd(std::string_view cmdline);
/// A limit or kick-out field: a signed decimal integer clamped to -128..127; 0 when not a number.
int ParseInt8Clamped(std::string_view text);

/// The registry's creation functions of "tcpsvr://" and "tcpsvr2://".
CommResult CreateTcpSvrCommFromCmdLineFunc(const std::vector<std::string>& args);
CommResult CreateASyncTcpSvrCommFromCmdLineFunc(const std::vector<std::string>& args);

}  // namespace rtcmscope::endpoint
