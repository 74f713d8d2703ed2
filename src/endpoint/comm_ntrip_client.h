#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/comm_listeners.h"
#include "endpoint/comm_registry.h"
#include "endpoint/i_comm.h"
#include "endpoint/ntrip_client.h"
#include "endpoint/ntrip_client_config.h"
#include "support/interval_worker.h"

namespace rtcmscope::endpoint {

/// A user name or password as written in a command line: percent-escapes decoded; a text that is
/// not a well-formed escape is taken as it is.
std::string DecodeCredential(std::string_view text);

/// The "ntripclt://" and "ntripcltex://" endpoint: an NTRIP caster mount point as a data source.
///
///   ntripclt://[user[:password]@]host:port/mountpoint[/GGA sentence or lng,lat[/escaped JSON]]
///
/// Relays the session's data and connection events to the listeners and adds, on an interval
/// worker of its own (first run 5 s after Start, then 10 s after the end of each run):
///   - the watchdog: a connection that delivered nothing for 30 s is dropped (and redialled);
///   - the work periods: outside them a connection is dropped, and the connect gate keeps it down;
///   - the periodic GGA sentence, once the caster's first reply has arrived.
/// "ntripcltex://" also strips the caster's "ICY 200 OK" line from the first reply.
///
///   Start ──> session Open ──> receive thread: gate ─> dial ─> request ─> reply ─> data ─> relays
///         └─> interval worker: every 10 s: gate? watchdog + GGA : drop when connected
///   Stop  ──> stop (join) the interval worker ──> session Close (waits for the receive thread)
///
/// Configure before Start: the setters refuse afterwards. After Stop returns no listener is
/// called again. Log lines name the connection by the session's String(), password masked.
class CommNtripClient final : public I_Comm {
 public:
  CommNtripClient();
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

  /// "[user[:password]@]host:port": credentials (split at the last '@', then the first ':') and
  /// the caster address. False, changing nothing, once started.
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

/// The endpoint of an "ntripclt://" (trim false) or "ntripcltex://" (trim true) command line, or
/// null when the line does not start with that scheme or has fewer than two "/"-separated parts.
std::shared_ptr<CommNtripClient> NewCommNtripClientFromCmd(std::string_view cmdline, bool trim_ntrip_shake);

/// Constructor of "ntripclt://": a refused command line gives no endpoint (the registry reports
/// "创建(%s)I_COMM失败").
CommResult NewCommNtripTcpClientFromCmd(std::string_view cmdline);
/// Constructor of "ntripcltex://": a refused command line gives "非法的命令行参数(%s)" with the
/// masked command line.
CommResult NewCommNtripCltExFromCmd(std::string_view cmdline);
/// The registry's creation function of "ntripclt://" (the common factory shape).
CommResult CreateNtripCltCommFromCmdLineFunc(const std::vector<std::string>& args);

}  // namespace rtcmscope::endpoint
