#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "endpoint/ntrip_client.h"
#include "endpoint/ntrip_client_config.h"
#include "net/tls_dialer.h"
#include "support/interval_worker.h"
#include "support/result.h"

namespace rtcmscope::endpoint {

/// The TLS settings of a JSON configuration: "cafile" (PEM file) and "insecure" (true, 1 or "1").
net::TlsOptions TlsOptionsOfConfig(std::string_view json_text);

/// The NTRIP client endpoint: a caster mount point as a data source.
///
///   ntripclt://[user[:password]@]host:port/mountpoint[/GGA sentence or lng,lat[/escaped JSON]]
///   ntripcltex://   the same (the caster's reply head never reaches the listeners with either)
///   ntrip2clt://    the same in NTRIP version 2 (HTTP/1.1, chunked bodies)
///   ntrip2clts://   version 2 through TLS; "cafile" and "insecure" in the JSON settings
///
/// Relays the session's stream bytes, connection events and link states to the listeners and adds, on an interval
/// worker of its own (first run 5 s after Start, then 10 s after the end of each run):
///   - the watchdog: a connection that delivered nothing for 30 s is dropped (and redialled);
///   - the work periods: outside them a connection is dropped, and the connect gate keeps it down;
///   - the periodic GGA sentence, as a plain line on the same connection, once the caster's reply
///     has arrived (version 2: been accepted).
///
///   Start ──> session Open ──> receive thread: gate ─> dial (TLS) ─> request ─> reply ─> data ─> relays
///         └─> interval worker: every 10 s: gate? watchdog + GGA : drop when connected
///   Stop  ──> stop (join) the interval worker ──> session Close (waits for the receive thread)
///
/// Configure before Start: the setters refuse afterwards. After Stop returns no listener is
/// called again. Log lines name the connection by the session's String(), password masked.
class CommNtripClient final : public I_Comm {
 public:
  /// `tls`: the session connects through TLS with these options.
  explicit CommNtripClient(NtripVersion version = NtripVersion::k1, std::optional<net::TlsOptions> tls = std::nullopt);
  ~CommNtripClient() override;
  CommNtripClient(const CommNtripClient&) = delete;
  CommNtripClient& operator=(const CommNtripClient&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  /// Posts the first `len` bytes (cut to the data) to the caster and returns that count, whether
  /// or not a connection is up; len < 1 sends nothing and gives 0.
  int Send(std::span<const std::uint8_t> data, int len) override;
  void Start() override;
  void Stop() noexcept override;
  std::optional<net::DialStatus> DialState() const override { return client->TcpClient().GetDialStatus(); }

  /// "[user[:password]@]host:port": credentials (split at the last '@', then the first ':',
  /// percent-escapes decoded) and the caster address. False, changing nothing, once started.
  bool SetConnectString(std::string_view text);
  /// The GGA part (see NtripClientConfig::SetNMEA). False, changing nothing, once started.
  bool SetNMEA(std::string_view text);
  /// The JSON configuration (see NtripClientConfig::SetConfig); a "useragent" in it replaces the
  /// session's. False, changing nothing, once started.
  bool SetConfig(std::string_view json_text);
  bool CheckCanConnect() { return config.CheckCanConnect(); }
  bool CheckOnlineOfflineInterval() { return config.CheckOnlineOfflineInterval(); }

  NtripClient& Client() { return *client; }
  /// The caster's host:port as the connect string gave it.
  const std::string& address() const { return address_; }
  NtripClientConfig& Config() { return config; }
  bool Started() const { return flag.load() == 1; }

  /// Delay of the first interval run after Start (5 s; tests shorten it). Set before Start.
  std::chrono::nanoseconds first_interval = std::chrono::seconds(5);
  /// Pause between interval runs (10 s; tests shorten it). Set before Start.
  std::chrono::nanoseconds interval = std::chrono::seconds(10);
  /// Silence limit of the watchdog in seconds (30; tests shorten it).
  int RecvTimeOutSec = 30;

 private:
  friend support::Result<std::shared_ptr<CommNtripClient>> NewCommNtripClientFromCmd(std::string_view cmdline,
                                                                                     const CommCreateOptions& options);
  void IntervalAction();
  void PeriodicSend();

  std::atomic<std::uint8_t> flag{0};
  NtripClientConfig config;  // before the session: the session's gate refers to it
  CommListeners listeners;
  std::unique_ptr<NtripClient> client;
  std::string address_;               // host:port of the connect string
  std::mutex run_mu_;                 // serialises Start and Stop
  bool opened_ = false;               // the session was opened since the last Stop; guarded by run_mu_
  support::IntervalWorker taskTimer;  // last: stopped first
};

/// The endpoint of an "ntripclt://", "ntripcltex://", "ntrip2clt://" or "ntrip2clts://" command
/// line, its session named by options.client_user_agent unless the JSON settings name one; or why
/// it cannot be made (texts masked). A line that has fewer than two "/"-separated parts is refused
/// with "非法的命令行参数(%s)", for "ntripclt://" with an empty text; an address that can never
/// be dialled with "非法的命令行参数(%s): " and the reason.
support::Result<std::shared_ptr<CommNtripClient>> NewCommNtripClientFromCmd(std::string_view cmdline,
                                                                            const CommCreateOptions& options = {});
/// The registry's constructor of the four schemes (see MakeCreateCommLineFunc).
CommResult NewCommNtripClientCommFromCmd(std::string_view cmdline, const CommCreateOptions& options);

}  // namespace rtcmscope::endpoint
