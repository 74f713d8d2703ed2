#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
/// No client can hold up the sender or the other clients. Without queued sending each write is
/// non-blocking: what the socket cannot take at once waits in the client's backlog, which the
/// server's service thread writes as the socket drains. With queued sending the queue's worker
/// writes, waiting for the socket at most until the write time-out of what it writes. Either way
/// a client that has not taken bytes within the write time-out of their coming (the oldest
/// waiting bytes count; a client that takes a trickle falls behind just the same), or whose
/// waiting bytes pass CommTcpSvr::kMaxBacklogBytes, is disconnected with one (rate-limited) Warn
/// line naming it.
///
/// The socket is shut down (never closed) by RequestDisconnect, which wakes the receive thread and
/// any blocked write; it is closed when the connection object goes away, after the receive thread
/// has been joined. The receive thread stops the send queue on its way out (it is never the queue's
/// own worker, which cannot stop itself) and then tells the server, whose service thread joins it
/// and lets the connection go at once.
class CommTcpSvrClientConnection final : public std::enable_shared_from_this<CommTcpSvrClientConnection> {
 public:
  /// A buffer shared by every client it is queued for; never changed once made.
  using Buffer = std::shared_ptr<const std::vector<std::uint8_t>>;

  CommTcpSvrClientConnection(CommTcpSvr& owner, int fd, std::string remote_addr);
  ~CommTcpSvrClientConnection();
  CommTcpSvrClientConnection(const CommTcpSvrClientConnection&) = delete;
  CommTcpSvrClientConnection& operator=(const CommTcpSvrClientConnection&) = delete;

  /// Starts the receive thread and, with queued sending, the send queue; false when the system
  /// gave no thread (the connection is then to be disconnected).
  bool Start();
  /// Sends the first `len` bytes (all of them when len < 1): written at once, as far as the
  /// socket takes them, without queued sending (the rest waits in the backlog), else copied into
  /// the send queue. Never blocks on the peer.
  void Send(std::span<const std::uint8_t> data, int len);
  /// As Send with a buffer that may be shared with other clients (queued or kept without a copy).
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
  /// Buffers waiting to be written: in the send queue, or in the backlog of a client without
  /// queued sending whose socket was full.
  std::size_t QueuedCount() const;
  /// Bytes waiting to be written (queue or backlog).
  std::size_t BacklogBytes() const { return backlog_bytes_.load(); }

 private:
  friend class CommTcpSvr;
  using Clock = std::chrono::steady_clock;

  // Bytes of a buffer not yet written to this client, and since when they wait.
  struct Pending {
    Buffer buffer;
    std::size_t offset = 0;
    Clock::time_point since{};
  };
  // A buffer in the send queue, and since when it waits.
  struct Queued {
    Buffer buffer;
    Clock::time_point since{};
  };

  void RecvLoop();  // runs under the receive thread's guard
  // Direct sending: writes what the socket takes without waiting and keeps the rest in the
  // backlog. `shared` holds the bytes as a buffer once one client needed it (made here on first
  // need), so that the other clients' backlogs share it.
  void innerSend(std::span<const std::uint8_t> data, Buffer& shared) noexcept;
  // The send queue's callback: writes `first` and the buffers queued behind it with as few
  // system calls as possible.
  void SendQueued(const Queued& first) noexcept;
  // Writes every byte of `parts` in order, waiting for the socket until `deadline` at the most;
  // false (after a disconnection) when the socket fails or the deadline passes. `since`: when the
  // oldest of the bytes came.
  bool WriteAll(std::vector<iovec>& parts, Clock::time_point since, Clock::time_point deadline) noexcept;
  // With write_mu_ held: writes what the socket takes of the backlog without waiting; false when
  // the socket failed.
  bool FlushBacklog() noexcept;
  // With write_mu_ held: forgets the backlog.
  void ClearBacklog() noexcept;
  // The service thread's turn: writes the backlog when the socket is `writable` and drops a
  // client whose oldest waiting bytes are past their write time-out. The time by which the
  // client must have taken those, or none when nothing waits any more (the client then leaves
  // the service thread's watch).
  std::optional<Clock::time_point> ServiceBacklog(Clock::time_point now, bool writable) noexcept;
  // Counts `n` bytes written now.
  void Wrote(std::size_t n) noexcept;
  // The disconnection of RequestDisconnect; true for the one call that did it.
  bool Disconnect() noexcept;
  // Disconnects a client whose oldest bytes have waited `waited`, or that has `waiting` bytes
  // waiting (one is 0), with a Warn line that names it.
  void DropSlowClient(Clock::duration waited, std::size_t waiting) noexcept;

  CommTcpSvr& owner;
  const int conn;
  std::unique_ptr<support::QueueTask<Queued>> sendQueue;  // only with queued sending
  std::atomic<std::int32_t> closeFlag{0};
  std::atomic<std::uint64_t> recvbytes{0};
  std::atomic<std::uint64_t> sendbytes{0};
  mutable std::mutex time_mu_;  // the four times below
  support::Time connecttime;
  support::Time distime;
  support::Time lastsendtime;
  support::Time lastrecvtime;
  // One buffer is written whole before the next write begins; also guards the two below.
  std::mutex write_mu_;
  std::deque<Pending> backlog_;                // direct sending: what the socket has not taken yet
  bool watched_ = false;                       // on the service thread's watch for its backlog
  std::atomic<std::size_t> backlog_bytes_{0};  // the backlog, or the queued buffers, in bytes
  std::atomic<std::size_t> backlog_count_{0};  // direct sending: backlog_.size()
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
///   service thread ("tcpsvr-accept"), polls the listening socket, its wake-up and the sockets
///   of clients with a backlog:
///     accept ──> connection ── receive thread ──> listeners
///       │ (limit: drops the oldest)    │   └── send worker (queued) <── Send
///       │                              └── ended: wakes the service thread, which joins it and
///       │                                  lets the connection (and its socket) go at once
///     backlog ── writable: written; oldest bytes past the write time-out: disconnected
///   kick-out worker ── idle too long ──> RequestDisconnect
///
/// What the service thread keeps up while it runs:
/// - Out of descriptors (EMFILE, ENFILE): it says so once at Warn with the limit, turns waiting
///   clients away at once with a reserve descriptor (so they learn, instead of waiting) and
///   serves again once descriptors are free, saying so at Info. Without a reserve it retries
///   after a short pause.
/// - A listening socket that fails (an accept error that is not about one client): it says so
///   once at Warn and opens it again on the same port, retrying every second.
/// - The Debug lines of clients coming and going: at most kConnectionLinesPerSecond a second;
///   those held back are counted in one line once the second is over.
/// Warn lines about single clients go through the log's warning limiter (one a second of each
/// kind, with the count held back).
///
/// Stop wakes the service thread, requests every client's disconnection (each receive thread's
/// read returns and the thread stops its send worker) and joins everything; after it returns no
/// listener is called.
class CommTcpSvr final : public I_Comm, public std::enable_shared_from_this<CommTcpSvr> {
 public:
  using Connection = CommTcpSvrClientConnection;
  using ConnectionPtr = std::shared_ptr<Connection>;

  /// How long bytes may wait for a client before it is disconnected.
  static constexpr std::chrono::seconds kWriteTimeout{10};
  /// Bytes that may wait for one client (its backlog or queue) before it is disconnected.
  static constexpr std::size_t kMaxBacklogBytes = 8u << 20;
  /// Debug lines of clients coming and going written per second; the rest are counted.
  static constexpr int kConnectionLinesPerSecond = 20;

  CommTcpSvr(std::string address, int limit, int kick_sec, bool queued);
  ~CommTcpSvr() override;
  CommTcpSvr(const CommTcpSvr&) = delete;
  CommTcpSvr& operator=(const CommTcpSvr&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  /// Passes the first `len` bytes (all when len < 1) to every online client; `len` when at least
  /// one client was online (whatever became of the writes), else 0. Never waits for a client.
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
  /// Test-only: the write time-out instead of kWriteTimeout. Set before Start.
  std::chrono::milliseconds write_timeout_for_test{0};

 private:
  friend class CommTcpSvrClientConnection;
  using Clock = std::chrono::steady_clock;

  // What the service thread keeps between its turns.
  struct ServiceState;

  void ListenLoop(const std::stop_token& stop);  // runs under the service thread's guard
  // Accepts what waits on the listening socket; false when the server is stopping.
  bool AcceptWaiting(ServiceState& st);
  // Opens the listening socket again after it failed.
  void Reopen(ServiceState& st);
  void Admit(int fd, std::string remote);
  void ApplyLimit();
  void KickOut() noexcept;
  void Remove(Connection& c) noexcept;
  std::size_t ReapFinished() noexcept;
  void JoinOwnedThreads() noexcept;
  // Closes the listening and reserve descriptors once the service thread is gone.
  void CloseListenSockets() noexcept;
  // Ends the service thread's wait (a client ended, a backlog began, Stop).
  void Wake() noexcept;
  // Puts `c`, whose backlog has just begun, on the service thread's watch.
  void WatchBacklog(ConnectionPtr c);
  std::chrono::milliseconds WriteTimeout() const;
  // Whether a Debug line of a client coming (or leaving) may be written now; the count of
  // those held back in the last second is written first when that second is over.
  bool AllowConnectionLine(bool came) noexcept;
  // Writes the count of connection lines held back, once their second is over (or at once).
  void FlushConnectionLines(bool now) noexcept;
  // When the count of held-back connection lines is due, if any are held back.
  std::optional<Clock::time_point> ConnectionLinesDue() const;

  std::atomic<bool> isTerminated{false};
  std::atomic<std::int32_t> startFlag{0};
  CommListeners listeners;
  support::GSyncMapGroup<std::uint32_t, ConnectionPtr> onlineConnections;
  std::atomic<std::int32_t> onlineCount{0};

  mutable std::mutex listen_mu_;  // listen_fd_, reserve_fd_ and start_failure_ against Stop
  int listen_fd_ = -1;
  int reserve_fd_ = -1;        // spent to turn a client away while descriptors are out
  std::string start_failure_;  // why the last Start could not listen
  std::atomic<std::uint16_t> listen_port_{0};
  int wake_fd_ = -1;  // eventfd of the service thread's wait (-1: it polls every 100 ms)
  std::mutex watch_mu_;
  std::vector<ConnectionPtr> new_backlogs_;  // backlogs begun since the service thread's last turn
  mutable std::mutex lines_mu_;              // the connection lines' count below
  Clock::time_point lines_second_{};
  int lines_written_ = 0;
  std::uint64_t lines_held_came_ = 0;
  std::uint64_t lines_held_left_ = 0;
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
