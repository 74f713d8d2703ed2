#pragma once

#include <atomic>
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

#include "net/async_tcp_client_ex.h"
#include "net/link_state_log.h"
#include "net/tls_dialer.h"

namespace rtcmscope::endpoint {

/// Decodes an HTTP/1.1 "Transfer-Encoding: chunked" body incrementally: bytes may be split across
/// Feed calls at any point (inside a size line, an extension, the data or a line end).
///
///   [size hex] --';'--> [extension] --CR?LF--> [data n bytes] --CRLF--> [size hex] ...
///        \ size 0 --CR?LF--> [trailer lines] --empty line--> done
///
/// A malformed body (no hex digit, a size beyond 2^40, data not followed by CRLF) stops decoding:
/// error() says why and Feed returns false from then on.
class ChunkedDecoder {
 public:
  /// Appends the data bytes found in `in` to `out`; false once the body is malformed.
  bool Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  /// The last (zero-size) chunk and its trailer have been read; later bytes are ignored.
  bool done() const { return state_ == State::kDone; }
  const std::string& error() const { return error_; }
  void Reset() { *this = ChunkedDecoder(); }

 private:
  enum class State { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kTrailerLf, kDone, kError };
  bool Fail(std::string why);

  State state_ = State::kSize;
  std::uint64_t size_ = 0;
  int digits_ = 0;
  std::size_t trailer_line_ = 0;  // bytes in the current trailer line
  std::string error_;
};

/// The status line and header fields of an HTTP/1.x reply.
struct HttpReplyHead {
  std::string version;  ///< "HTTP/1.1"
  int status = 0;
  std::string reason;  ///< text after the status code, may be empty
  std::vector<std::pair<std::string, std::string>> headers;

  /// The value of the first header named `name` (case-insensitive), trimmed; empty when absent.
  std::string Header(std::string_view name) const;
  /// "Transfer-Encoding" lists "chunked".
  bool Chunked() const;
  /// The status line as received ("HTTP/1.1 401 Unauthorized"), control bytes escaped.
  std::string StatusLine() const;
};

/// Parses the head of a reply (everything before the empty line); none when it does not begin
/// with "HTTP/1." and a three-digit status code.
std::optional<HttpReplyHead> ParseHttpReplyHead(std::string_view head);

/// The client side of an NTRIP version 2 session over a reconnecting TCP connection, plain or
/// through TLS: each time the connection comes up it sends an HTTP/1.1 request for one mount
/// point, reads the caster's reply head and then hands the stream's bytes (chunked bodies
/// decoded) to its owner. A caster that answers without an HTTP/1.x status line is served as in
/// version 1: an "ICY 200 OK" line and the line ends after it are dropped and the rest is data.
///
///   connect ─> request ─> [head] ──HTTP 200──> [body: plain or chunked] ─> owner
///                           │  └───4xx/5xx, source table──> Warn (once), disconnect, redial later
///                           └──no HTTP/1.x──> [version 1: ICY line dropped] ─> owner
///
/// Handlers run on the connection's receive thread; PostBuffer goes through the default worker
/// pool, so the request and the owner's GGA lines are written in posting order. Settings are made
/// before Open and take effect at the next Open. After Close returns no owner callback runs; the
/// destructor closes. The password never appears in String() or a log line.
class Ntrip2Client {
 public:
  using EventBuffer = std::function<void(Ntrip2Client&, std::span<const std::uint8_t>)>;
  using Event = std::function<void(Ntrip2Client&)>;

  /// `tls`: connect through TLS with these options; none: plain TCP.
  explicit Ntrip2Client(std::optional<net::TlsOptions> tls = std::nullopt);
  ~Ntrip2Client();
  Ntrip2Client(const Ntrip2Client&) = delete;
  Ntrip2Client& operator=(const Ntrip2Client&) = delete;

  /// Sets the credentials; an empty user sends no Authorization line.
  void SetNtripClientUser(const std::string& user, const std::string& pass);
  /// host:port of the caster (also the Host header).
  void SetRemoteAddress(std::string address);
  /// The mount point without its leading "/".
  void SetRequestMountPoint(std::string mount_point);
  /// Product text placed after "NTRIP " in the User-Agent header.
  void SetUserAgent(std::string user_agent);

  void SetOnRecvBuffer(EventBuffer cb);
  void SetOnConnected(Event cb);
  void SetOnDisconnected(Event cb);

  /// Builds the request from the current settings.
  void Reload();
  /// Reload, then start the connection to the remote address.
  void Open();
  /// Stops the connection (its OnDisconnected has run when Close returns) and drops the request.
  void Close();
  /// Writes `bytes` through the worker pool, after everything posted before.
  void PostBuffer(std::vector<std::uint8_t> bytes);

  /// 0 until the caster's reply has been accepted after a connect, then 1.
  int GetState() const { return state_.load(); }
  /// Whether the current connection's caster answered in version 1 (no HTTP status line).
  bool FellBackToVersion1() const { return fell_back_.load(); }
  /// "[id]user:***@address/mountpoint".
  std::string String() const;
  /// The request as it is sent (credentials included); empty before Reload and after Close.
  std::vector<std::uint8_t> RequestBytes() const;
  std::string GetUserAgent() const;
  bool UsesTls() const { return tls_ != nullptr; }

  net::ASyncTcpClientEx& TcpClient() { return *tcp_; }
  const net::ASyncTcpClientEx& TcpClient() const { return *tcp_; }

  /// The request of a version 2 client (also used for the source table with mount point "").
  static std::string BuildRequest(std::string_view host, std::string_view mount_point, std::string_view user_agent,
                                  std::string_view user, std::string_view pass);
  /// Longest reply head accepted (bytes up to the empty line).
  static constexpr std::size_t kMaxHead = 16 * 1024;

 private:
  enum class Phase { kHead, kBody, kVersion1 };
  void HandleConnected();
  void HandleRecv(std::span<const std::uint8_t> bytes);
  void HandleDisconnected();
  void Deliver(std::span<const std::uint8_t> bytes);
  void Refuse(const std::string& reason);
  std::string StringLocked() const;

  std::unique_ptr<net::TlsDialer> tls_;  // before the connection: its dial callback uses it
  std::shared_ptr<net::ASyncTcpClientEx> tcp_;

  mutable std::mutex mu_;  // guards the texts, the request and the owner's callbacks
  std::string RemoteAddress;
  std::string MountPoint;
  std::string User;
  std::string Pass;
  std::string userAgent;
  std::vector<std::uint8_t> postHeader;
  EventBuffer eventRecvBuffer;
  Event eventOnDisconnected;
  Event eventOnConnected;

  // Per connection, touched only on the receive thread.
  Phase phase_ = Phase::kHead;
  std::string head_;
  bool chunked_ = false;
  ChunkedDecoder decoder_;
  std::vector<std::uint8_t> decoded_;

  net::LinkStateLog link_log_{"NTRIP caster"};
  std::atomic<bool> closing_{false};
  std::atomic<bool> refused_{false};
  std::atomic<bool> fell_back_{false};
  std::atomic<int> state_{0};
};

}  // namespace rtcmscope::endpoint
