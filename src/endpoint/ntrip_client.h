#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "net/async_tcp_client_ex.h"
#include "net/link_state_log.h"
#include "support/time_value.h"

namespace rtcmscope::endpoint {

/// The client side of an NTRIP version 1 session over a reconnecting TCP connection: each time the
/// connection comes up it sends the request for one mount point, takes the first block back as the
/// caster's reply (optionally without its "ICY 200 OK" line) and hands everything else to its owner.
///
/// Handlers run on the connection's receive thread; PostBuffer goes through the default worker
/// pool, so the request and the owner's sentences are written in posting order. Settings are made
/// before Open and take effect at the next Open. After Close returns no owner callback runs; the
/// destructor closes. The password never appears in String() or in a log line.
class NtripClient {
 public:
  using EventNtripClientBuffer = std::function<void(NtripClient&, std::span<const std::uint8_t>)>;
  using EventNtripClient = std::function<void(NtripClient&)>;

  NtripClient();
  ~NtripClient();
  NtripClient(const NtripClient&) = delete;
  NtripClient& operator=(const NtripClient&) = delete;

  /// Sets the credentials; false when their Base64 form equals the one already set.
  /// An empty user and password still give a credential: the encoding of ":".
  bool SetNtripClientUser(const std::string& user, const std::string& pass);
  void SetRemoteAddress(std::string address);
  /// The mount point without its leading "/".
  void SetRequestMountPoint(std::string mount_point);
  /// Product text placed after "NTRIP " in the request.
  void SetUserAgent(std::string user_agent);
  /// 1: strip "ICY 200 OK" and the line ends after it from the first reply.
  void SetTrimNtripShake(std::uint8_t trim);

  void SetOnRecvBuffer(EventNtripClientBuffer cb);
  void SetOnConnected(EventNtripClient cb);
  void SetOnDisconnected(EventNtripClient cb);

  /// Builds the request from the current settings.
  void Reload();
  /// Reload, then start the connection to the remote address.
  void Open();
  /// Stops the connection (its OnDisconnected has run when Close returns) and drops the request.
  void Close();
  /// Writes `bytes` through the worker pool, after everything posted before.
  void PostBuffer(std::vector<std::uint8_t> bytes);

  /// 0 until the first block after a connect has arrived, then 1.
  int GetState() const { return state.load(); }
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

  net::ASyncTcpClientEx& TcpClient() { return *tcp_; }
  const net::ASyncTcpClientEx& TcpClient() const { return *tcp_; }

  /// Log type tag for the client's own Debug lines; empty: no such lines. Set before Open.
  std::string LogTypeStr;

  /// What the caster's first reply means for the operator: empty when it serves the stream (an
  /// "ICY 200 OK" or "HTTP/1.x 200" reply, or data without a status line), else the reason in words.
  static std::string RefusalOf(std::string_view reply, std::string_view mount_point);

 private:
  void HandleConnected();
  void HandleRecv(std::span<const std::uint8_t> bytes);
  void HandleDisconnected();
  std::string StringLocked() const;
  std::string MountPointOf() const;

  std::shared_ptr<net::ASyncTcpClientEx> tcp_;

  mutable std::mutex mu_;  // guards the texts, the request and the owner's callbacks
  std::string RemoteAddress;
  std::string MountPoint;
  std::string User;
  std::string Pass;
  std::string authstr;
  std::string userAgent;
  std::vector<std::uint8_t> postHeader;
  std::string LastFirstRecv;
  support::Time LastFirstRecvT;
  EventNtripClientBuffer eventRecvBuffer;
  EventNtripClient eventOnDisconnected;
  EventNtripClient eventOnConnected;

  // Failures and refusals in words, at Warn, once per change of state.
  net::LinkStateLog link_log_{"NTRIP caster"};
  std::atomic<bool> closing_{false};

  std::atomic<int> state{0};
  std::atomic<int> recvCnt{0};
  std::atomic<std::uint8_t> trimNtripShake{0};
};

/// A client with a user agent drawn from the default table and a connection that always dials.
std::unique_ptr<NtripClient> NewNtripClient();

/// Base64 (standard alphabet, with padding) of `text`.
std::string NtripBase64(std::string_view text);

}  // namespace rtcmscope::endpoint
