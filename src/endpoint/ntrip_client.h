#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "endpoint/i_comm.h"
#include "endpoint/ntrip_protocol.h"
#include "net/async_tcp_client_ex.h"
#include "net/link_state_log.h"
#include "net/tls_dialer.h"
#include "support/time_value.h"

namespace rtcmscope::endpoint {

/// The client side of an NTRIP session over a reconnecting TCP connection, plain or through TLS:
/// each time the connection comes up it sends the request for one mount point, judges the
/// caster's reply and hands the stream's bytes to its owner.
///
/// Both versions read the caster's reply head first, however the reads split it, and hand the
/// owner only the stream's bytes: the "ICY 200 OK" line with the header lines some casters add
/// after it (up to their empty line), or an HTTP head, never reach the owner, nor does a refusal.
/// A refused connection is ended; a reply head the caster ends by closing (a bare status line) is
/// judged as it stands. HTTP chunked bodies are decoded. Bytes that cannot begin a status line
/// (an RTCM frame's 0xD3) are the stream at once.
///
///   connect ─> request ─> [head] ──HTTP 200──────────> [body: plain or chunked] ─> owner
///                           │ ├──ICY 200 OK──> [field lines up to the empty line, if any] ─> [body] ─> owner
///                           │ └──no status line──> [body] ─> owner
///                           └──4xx/5xx, ERROR, source table, a bare refusal at close──> Warn (once),
///                                                                 disconnect, redial later
///
/// Version 2 calls an answer without an HTTP/1.x status line a version 1 answer (FellBackToVersion1).
///
/// The link counts as up (told once, at Warn when it comes back) only when the stream's first bytes
/// reach the owner, not at the caster's "200": a caster that accepts and then sends nothing usable
/// (a malformed chunked body, only chunk extensions, nothing at all) is one failing state, told
/// once for its reason however often it is redialled. The owner's watchdog measures the same
/// delivered bytes (CheckBreakConnectIfStreamTimeOut).
///
/// Handlers run on the connection's receive thread; PostBuffer goes through the default worker
/// pool, so the request and the owner's sentences are written in posting order. Settings are made
/// before Open and take effect at the next Open. After Close returns no owner callback runs; the
/// destructor closes. The password never appears in String() or in a log line.
class NtripClient {
 public:
  using EventNtripClientBuffer = std::function<void(NtripClient&, std::span<const std::uint8_t>)>;
  using EventNtripClient = std::function<void(NtripClient&)>;
  using EventNtripLinkState = std::function<void(NtripClient&, LinkState, std::string_view)>;

  /// `tls`: connect through TLS with these options; none: plain TCP. The user agent is drawn
  /// from this project's identification texts until SetUserAgent.
  explicit NtripClient(NtripVersion version = NtripVersion::k1, std::optional<net::TlsOptions> tls = std::nullopt);
  ~NtripClient();
  NtripClient(const NtripClient&) = delete;
  NtripClient& operator=(const NtripClient&) = delete;

  /// Sets the credentials; false when their Base64 form equals the one already set. Version 1
  /// sends them once set (an empty user and password give the encoding of ":"); version 2 sends
  /// them only with a user name.
  bool SetNtripClientUser(const std::string& user, const std::string& pass);
  /// host:port of the caster (also the Host header of version 2).
  void SetRemoteAddress(std::string address);
  /// The mount point without its leading "/".
  void SetRequestMountPoint(std::string mount_point);
  /// Product text placed after "NTRIP " in the request.
  void SetUserAgent(std::string user_agent);
  void SetOnRecvBuffer(EventNtripClientBuffer cb);
  void SetOnConnected(EventNtripClient cb);
  void SetOnDisconnected(EventNtripClient cb);
  /// Changes of the link's state, once each (the reason as in the Warn lines): connecting at Open,
  /// connected when the stream's first bytes reach the owner, refused (the caster's answer),
  /// failed (dial error, loss, a caster that accepted but delivered no stream).
  void SetOnLinkState(EventNtripLinkState cb);

  /// Builds the request from the current settings.
  void Reload();
  /// Reload, then start the connection to the remote address.
  void Open();
  /// Stops the connection (its OnDisconnected has run when Close returns) and drops the request.
  void Close();
  /// Writes `bytes` through the worker pool, after everything posted before.
  void PostBuffer(std::vector<std::uint8_t> bytes);

  /// 0 until the caster's reply has been accepted after a connect (at its status line), then 1.
  int GetState() const { return state_.load(); }
  /// Version 2: whether the current connection's caster answered in version 1 (no HTTP status line).
  bool FellBackToVersion1() const { return fell_back_.load(); }
  /// "[id]user:***@address/mountpoint".
  std::string String() const;
  /// The request as it is sent (credentials included); empty before Reload and after Close.
  std::vector<std::uint8_t> RequestBytes() const;
  std::string GetUserAgent() const;
  /// The first block received after the last connect, and when it came.
  std::string GetLastFirstRecv() const;
  support::Time GetLastFirstRecvT() const;
  /// Blocks received since the last connect.
  int RecvCount() const { return recvCnt.load(); }
  /// Connected and more than `seconds` whole seconds since stream bytes last reached the owner (or
  /// since the connect): what the caster sends besides the stream (reply head, chunk sizes and
  /// extensions, a malformed body) does not count. Any thread.
  bool CheckStreamTimeOut(int seconds) const;
  /// CheckStreamTimeOut, and then the disconnection is requested with "接收数据超时...". Any thread.
  bool CheckBreakConnectIfStreamTimeOut(int seconds);
  /// Whether the connection that ended last ended as the one before it, in the same state for the
  /// same reason (a refusal told once already): the owner's own line about it is then a retry's.
  bool EndRepeated() const { return end_repeated_.load(); }
  NtripVersion version() const { return version_; }
  bool UsesTls() const { return tls_ != nullptr; }

  net::ASyncTcpClientEx& TcpClient() { return *tcp_; }
  const net::ASyncTcpClientEx& TcpClient() const { return *tcp_; }

  /// Log type tag for the client's own Debug lines; empty: no such lines. Set before Open.
  std::string LogTypeStr;

 private:
  enum class Phase { kHead, kIcyHead, kBody };
  void HandleConnected();
  void HandleRecv(std::span<const std::uint8_t> bytes);
  void NoteFirstBlock(std::span<const std::uint8_t> bytes);
  void JudgeHead(std::span<const std::uint8_t> bytes);
  void SkipIcyHeaderLines();
  void HandleBody(std::span<const std::uint8_t> bytes);
  void HandleDisconnected();
  void Deliver(std::span<const std::uint8_t> bytes);
  void Refuse(const std::string& reason, std::optional<std::chrono::seconds> retry_after = std::nullopt);
  /// Raises the link state unless it is the one told last; false when it was.
  bool Tell(LinkState state, const std::string& reason);
  /// The connection ended without the stream: told as the caster's failure to serve.
  void NoStream(const std::string& why);
  std::string StringLocked() const;
  std::string MountPointOf() const;

  const NtripVersion version_;
  std::unique_ptr<net::TlsDialer> tls_;  // before the connection: its dial callback uses it
  std::shared_ptr<net::ASyncTcpClientEx> tcp_;

  mutable std::mutex mu_;  // guards the texts, the request and the owner's callbacks
  std::string RemoteAddress;
  std::string MountPoint;
  std::string User;
  std::string Pass;
  std::string authstr;  // Base64 of the credentials set; empty: none set
  std::string userAgent;
  std::vector<std::uint8_t> postHeader;
  std::string LastFirstRecv;
  support::Time LastFirstRecvT;
  EventNtripClientBuffer eventRecvBuffer;
  EventNtripClient eventOnDisconnected;
  EventNtripClient eventOnConnected;
  EventNtripLinkState eventLinkState;
  std::optional<std::pair<LinkState, std::string>> told_;  // the state last told; guarded by mu_

  // Per connection, touched only on the receive thread.
  Phase phase_ = Phase::kHead;
  std::string head_;  // the reply head so far (after an ICY line: the bytes that follow it)
  bool chunked_ = false;
  ChunkedDecoder decoder_;
  std::vector<std::uint8_t> decoded_;

  // Failures and refusals in words, at Warn, once per change of state.
  net::LinkStateLog link_log_{"NTRIP caster"};
  // Per connection, read by the owner's watchdog: steady ticks of the last bytes delivered (or of
  // the connect), whether any were, and the limit of a watchdog that ended it (0: none did).
  std::atomic<std::int64_t> stream_ticks_{0};
  std::atomic<bool> delivered_{false};
  std::atomic<int> starved_s_{0};
  std::atomic<bool> end_repeated_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> refused_{false};
  std::atomic<bool> fell_back_{false};
  std::atomic<int> state_{0};
  std::atomic<int> recvCnt{0};
};

/// A version 1 client with a user agent drawn from the default table and a connection that always dials.
std::unique_ptr<NtripClient> NewNtripClient();

}  // namespace rtcmscope::endpoint
