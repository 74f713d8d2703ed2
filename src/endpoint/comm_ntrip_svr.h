#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/comm_listeners.h"
#include "endpoint/comm_registry.h"
#include "endpoint/i_comm.h"
#include "endpoint/ntrip_protocol.h"
#include "net/async_tcp_client.h"

namespace rtcmscope::endpoint {

/// The NTRIP server endpoint: uploads what its owner sends to a caster mount point.
///
///   ntripsvr://password@host:port/mountpoint[/receive time-out in seconds]    version 1
///   ntrip2svr://[user[:password]@]host:port/mountpoint                        version 2
///
/// Keeps the connection up through a reconnecting TCP client with direct sending. On every connect
/// it writes the request (version 1: "SOURCE password /mountpoint", the user-agent line, an empty
/// line; version 2: an HTTP/1.1 POST with Basic authorisation) before anything of the owner's:
/// Send gives 0 until the request is out; then the owner's bytes go out as they are. What the
/// caster answers goes to the listeners (version 1: except its "PING" keep-alives, and its first
/// answer after each connect is logged at Debug level). With a receive time-out, a check on the
/// default time wheel drops a connection on which nothing arrived for longer than that (the client
/// then redials after 5 s).
class CommNtripSvr final : public I_Comm, public std::enable_shared_from_this<CommNtripSvr> {
 public:
  using EventOnRecv = std::function<void(net::ASyncTcpClient&, std::span<const std::uint8_t>)>;
  using NotifyEvent = std::function<void(net::ASyncTcpClient&)>;

  /// Version 1 sends only the password of `credentials`; `user_agent` is the text after "NTRIP ".
  CommNtripSvr(NtripVersion version, std::string address, std::string mount, NtripCredentials credentials,
               std::string user_agent);
  ~CommNtripSvr() override;
  CommNtripSvr(const CommNtripSvr&) = delete;
  CommNtripSvr& operator=(const CommNtripSvr&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  /// Writes the first `len` bytes (all of them when len < 1 or beyond the data); the bytes written,
  /// 0 while no connection with its request sent is up. Counts them in status_send_size either way.
  int Send(std::span<const std::uint8_t> data, int len) override;
  void Start() override;
  void Stop() noexcept override;

  /// Version 1: "[object number]***:address/mountpoint"; version 2:
  /// "[object number]user:***@address/mountpoint" (the user part only when one was given).
  std::string String() const;
  /// Registers the receive check on the default time wheel, once per endpoint, when the receive
  /// time-out is 1 s or more. The check holds the endpoint weakly and ends once it is gone.
  void RegisterRecvCheck();

  NtripVersion version() const { return version_; }
  const std::string& mountpoint() const { return mountpoint_; }
  const std::string& user() const { return credentials_.user; }
  /// Base64 of user ":" password.
  const std::string& authstr() const { return authstr_; }
  const std::string& address() const { return client->GetAddress(); }
  net::ASyncTcpClient& transport() { return *client; }
  /// The request of the last Start.
  std::vector<std::uint8_t> PostHeader() const;

  int TimeOutSec = 30;  ///< not consulted: the receive check uses recvTimeOutSec
  std::atomic<int> recvTimeOutSec{0};
  std::atomic<int> status_connect_cnt{0};
  std::atomic<std::int64_t> status_send_size{0};
  /// Owner hooks, set before Start (this system sets none).
  EventOnRecv onRecvEvent;
  NotifyEvent onDisEvent;
  NotifyEvent onConnectedEvent;

 private:
  void OnConnected(net::ASyncTcpClient& c);
  void OnDisconnected(net::ASyncTcpClient& c);
  void OnRecv(net::ASyncTcpClient& c, std::span<const std::uint8_t> data);

  const NtripVersion version_;
  std::atomic<std::uint8_t> flag{0};
  std::atomic<std::uint32_t> taskflag{0};
  const NtripCredentials credentials_;
  const std::string authstr_;
  const std::string mountpoint_;
  const std::string user_agent_;
  mutable std::mutex send_mu_;  // the request goes out before any of the owner's bytes
  std::vector<std::uint8_t> postHeader;
  bool request_sent_ = false;
  std::string firstRecv;  // receive thread only
  CommListeners listeners;
  std::unique_ptr<net::ASyncTcpClient> client;  // last: stopped in the destructor before the rest goes
};

/// A version 1 server.
std::shared_ptr<CommNtripSvr> NewCommNtripSvr(std::string address, std::string mount, std::string password,
                                              std::string user_agent = CommCreateOptions().server_user_agent);
/// The endpoint of a "ntripsvr://" command line (sending options.server_user_agent), or null when
/// the line is refused.
std::shared_ptr<CommNtripSvr> NewCommNtripSvrFromCmd(std::string_view cmdline, const CommCreateOptions& options = {});
/// A version 2 server (its user agent is always "Larkcaster/2.0").
std::shared_ptr<CommNtripSvr> NewCommNtripSvrV2(std::string address, std::string mount, std::string user,
                                                std::string pass);
/// The endpoint of a "ntrip2svr://" command line, or null when the line is refused.
std::shared_ptr<CommNtripSvr> NewCommNtripSvrV2FromCmd(std::string_view cmdline);
/// The registry's creation functions of "ntripsvr://" and "ntrip2svr://".
CommResult CreateNtripSvrCommFromCmdLineFunc(const std::vector<std::string>& args, const CommCreateOptions& options);
CommResult CreateNtrip2SvrCommFromCmdLineFunc(const std::vector<std::string>& args, const CommCreateOptions& options);

}  // namespace rtcmscope::endpoint
