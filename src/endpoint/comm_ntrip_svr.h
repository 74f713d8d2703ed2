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
#include <vector>

#include "endpoint/comm_listeners.h"
#include "endpoint/comm_registry.h"
#include "endpoint/i_comm.h"
#include "endpoint/ntrip_protocol.h"
#include "net/async_tcp_client.h"
#include "net/link_state_log.h"

namespace rtcmscope::endpoint {

/// The NTRIP server endpoint: uploads what its owner sends to a caster mount point.
///
///   ntripsvr://password@host:port/mountpoint[/receive time-out in seconds]    version 1
///   ntrip2svr://[user[:password]@]host:port/mountpoint                        version 2
///
/// User name and password are percent-decoded ("%40" for '@'). Keeps the connection up through a
/// reconnecting TCP client with direct sending. On every connect it writes the request (version 1:
/// "SOURCE password /mountpoint", the user-agent line, an empty line; version 2: an HTTP/1.1 POST
/// with Host, Basic authorisation and a chunked body) and waits for the caster's answer; nothing of
/// the owner's goes out before it. Per connection:
///
///   connect --request--> [answer?] --200 / ICY 200 OK / OK--> [uploading] --lost--> (redial)
///                            |  (version 2 asked, version 1 answer: raw bytes instead of chunks)
///                            +--any other answer, or closed--> [refused] --close--> (redial)
///
/// Send gives 0 unless uploading; then version 2 sends each block as one chunk, version 1 (and a
/// version 2 request a version 1 caster took) the bytes as they are. An orderly Stop ends a chunked
/// body with the last chunk. Link states: kConnecting at Start and after a loss, kConnected on the
/// caster's acceptance, kRefused with the caster's words, kFailed when the caster cannot be reached;
/// each told once per change, refusals, losses and failures also at Warn once per change. What the
/// caster sends goes to the listeners (uploading raw: except its exact "PING" keep-alives); its
/// answer after each connect is logged at Debug level. With a receive time-out, a check on the
/// default time wheel drops a connection on which nothing arrived for longer than that (the client
/// then redials after 5 s).
class CommNtripSvr final : public I_Comm, public std::enable_shared_from_this<CommNtripSvr> {
 public:
  using EventOnRecv = std::function<void(net::ASyncTcpClient&, std::span<const std::uint8_t>)>;
  using NotifyEvent = std::function<void(net::ASyncTcpClient&)>;

  /// Version 1 sends only the password of `credentials`; `user_agent` is the text after "NTRIP ".
  /// `address` is host:port, also the Host of a version 2 request.
  CommNtripSvr(NtripVersion version, std::string address, std::string mount, NtripCredentials credentials,
               std::string user_agent);
  ~CommNtripSvr() override;
  CommNtripSvr(const CommNtripSvr&) = delete;
  CommNtripSvr& operator=(const CommNtripSvr&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  /// Writes the first `len` bytes (all of them when len < 1 or beyond the data); the bytes of the
  /// block written, 0 unless the caster has taken the upload. Counts them in status_send_size
  /// either way.
  int Send(std::span<const std::uint8_t> data, int len) override;
  void Start() override;
  void Stop() noexcept override;
  std::optional<net::DialStatus> DialState() const override { return client->GetDialStatus(); }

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
  // Where a connection is: no connection, request sent and answer awaited, uploading raw bytes or
  // chunks, refused (closing).
  enum class Session : std::uint8_t { kDown, kAwaiting, kRaw, kChunked, kRefused };

  void OnConnected(net::ASyncTcpClient& c);
  void OnConnectFail(net::ASyncTcpClient& c);
  void OnDisconnected(net::ASyncTcpClient& c);
  void OnRecv(net::ASyncTcpClient& c, std::span<const std::uint8_t> data);
  // Judges the caster's answer so far; true when the connection is to be closed (refused).
  bool JudgeAnswer(std::span<const std::uint8_t> data, bool at_end);
  // Tells the listeners a new link state, once per change of state or reason.
  void TellLinkState(LinkState state, const std::string& reason);

  const NtripVersion version_;
  std::atomic<std::uint8_t> flag{0};
  std::atomic<std::uint32_t> taskflag{0};
  const NtripCredentials credentials_;
  const std::string authstr_;
  const std::string mountpoint_;
  const std::string user_agent_;
  // Guards the session and the writes: the request goes out before any of the owner's bytes, and
  // no block goes out before the caster's answer. Stop waits for it only briefly: a writer blocked
  // that long has a caster that reads no more.
  mutable std::mutex send_mu_;
  std::vector<std::uint8_t> postHeader;
  std::atomic<Session> session_{Session::kDown};  // changed under send_mu_
  std::string answer_;                            // the caster's answer so far; under send_mu_
  std::atomic<bool> stopping_{false};
  std::mutex link_mu_;
  std::optional<LinkState> told_state_;  // under link_mu_
  std::string told_reason_;
  net::LinkStateLog link_log_{"NTRIP upload"};
  CommListeners listeners;
  std::unique_ptr<net::ASyncTcpClient> client;  // last: stopped in the destructor before the rest goes
};

/// A version 1 server.
std::shared_ptr<CommNtripSvr> NewCommNtripSvr(std::string address, std::string mount, std::string password,
                                              std::string user_agent = CommCreateOptions().server_user_agent);
/// The endpoint of a "ntripsvr://" command line (sending options.server_user_agent), or null when
/// the line is refused.
std::shared_ptr<CommNtripSvr> NewCommNtripSvrFromCmd(std::string_view cmdline, const CommCreateOptions& options = {});
/// A version 2 server.
std::shared_ptr<CommNtripSvr> NewCommNtripSvrV2(std::string address, std::string mount, std::string user,
                                                std::string pass,
                                                std::string user_agent = CommCreateOptions().server_user_agent);
/// The endpoint of a "ntrip2svr://" command line (sending options.server_user_agent), or null when
/// the line is refused.
std::shared_ptr<CommNtripSvr> NewCommNtripSvrV2FromCmd(std::string_view cmdline, const CommCreateOptions& options = {});
/// The registry's creation functions of "ntripsvr://" and "ntrip2svr://".
CommResult CreateNtripSvrCommFromCmdLineFunc(const std::vector<std::string>& args, const CommCreateOptions& options);
CommResult CreateNtrip2SvrCommFromCmdLineFunc(const std::vector<std::string>& args, const CommCreateOptions& options);

}  // namespace rtcmscope::endpoint
