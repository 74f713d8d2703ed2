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
#include "endpoint/ntrip2_client.h"
#include "endpoint/ntrip_client_config.h"
#include "net/tls_dialer.h"
#include "support/interval_worker.h"
#include "support/result.h"

namespace rtcmscope::endpoint {

/// The parts of an NTRIP client command line after the scheme:
///   [user[:password]@]host:port/mountpoint[/GGA sentence or lng,lat[/escaped JSON]]
struct NtripClientCmdParts {
  std::string user;  ///< percent-escapes decoded
  std::string pass;
  std::string address;  ///< host:port
  std::string mount_point;
  std::string gga;
  std::string config;  ///< unescaped JSON; empty when absent or ill-escaped
};
/// Splits `rest` (the command line without its scheme); none with fewer than two '/'-parts.
std::optional<NtripClientCmdParts> SplitNtripClientCmd(std::string_view rest);

/// The TLS settings of a JSON configuration: "cafile" (PEM file) and "insecure" (true, 1 or "1").
net::TlsOptions TlsOptionsOfConfig(std::string_view json_text);

/// The "ntrip2clt://" (plain TCP) and "ntrip2clts://" (TLS) endpoint: an NTRIP version 2 caster
/// mount point as a data source, with the command line and the JSON settings of "ntripclt://"
/// (GGA upstream, work periods, tracks, user agent) plus "cafile" and "insecure" for TLS.
///
///   Start ──> session Open ──> receive thread: gate ─> dial (TLS) ─> request ─> head ─> data ─> relays
///         └─> interval worker: every 10 s: gate? watchdog + GGA line : drop when connected
///   Stop  ──> stop (join) the interval worker ──> session Close (waits for the receive thread)
///
/// GGA sentences go upstream as plain lines on the same connection once the caster's reply has
/// been accepted. Configure before Start. After Stop returns no listener is called again.
class CommNtrip2Client final : public I_Comm {
 public:
  explicit CommNtrip2Client(std::optional<net::TlsOptions> tls);
  ~CommNtrip2Client() override;
  CommNtrip2Client(const CommNtrip2Client&) = delete;
  CommNtrip2Client& operator=(const CommNtrip2Client&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  /// Posts the first `len` bytes (cut to the data) to the caster and returns that count.
  int Send(std::span<const std::uint8_t> data, int len) override;
  void Start() override;
  void Stop() noexcept override;

  /// The JSON configuration (see NtripClientConfig::SetConfig). False once started.
  bool SetConfig(std::string_view json_text);
  bool SetNMEA(std::string_view text);

  Ntrip2Client& Client() { return *client; }
  const std::string& address() const { return address_; }
  NtripClientConfig& Config() { return config; }
  bool Started() const { return flag.load() == 1; }

  /// Delay of the first interval run after Start (5 s) and pause between runs (10 s). Set before Start.
  std::chrono::nanoseconds first_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds interval = std::chrono::seconds(10);
  /// Silence limit of the watchdog in seconds.
  int RecvTimeOutSec = 30;

 private:
  friend support::Result<std::shared_ptr<CommNtrip2Client>> NewCommNtrip2ClientFromCmd(std::string_view cmdline);
  void IntervalAction();

  std::atomic<std::uint8_t> flag{0};
  NtripClientConfig config;  // before the session: the session's gate refers to it
  CommListeners listeners;
  std::unique_ptr<Ntrip2Client> client;
  std::string address_;
  std::mutex run_mu_;
  bool opened_ = false;               // guarded by run_mu_
  support::IntervalWorker taskTimer;  // last: stopped first
};

/// The endpoint of an "ntrip2clt://" or "ntrip2clts://" command line, or why it cannot be made
/// (texts masked).
support::Result<std::shared_ptr<CommNtrip2Client>> NewCommNtrip2ClientFromCmd(std::string_view cmdline);
/// Constructor of both schemes for the registry.
CommResult NewCommNtrip2ClientCommFromCmd(std::string_view cmdline);

}  // namespace rtcmscope::endpoint
