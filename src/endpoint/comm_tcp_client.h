#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/comm_listeners.h"
#include "endpoint/comm_registry.h"
#include "endpoint/i_comm.h"
#include "gis/nmea.h"
#include "net/async_tcp_client.h"
#include "net/link_state_log.h"
#include "support/interval_worker.h"

namespace rtcmscope::endpoint {

/// The "tcp://host:port[/GGA sentence]" endpoint: a reconnecting TCP source or sink. Every block
/// received goes to the listeners; Send writes directly to the socket. Every 10 s an interval
/// action drops a connection idle in both directions for TimeOutSec seconds and, when the command
/// line carried a GGA sentence, sends it with the current UTC time and a fresh checksum.
///
/// The interval action runs on an IntervalWorker of the endpoint's own that Stop joins, so it never
/// runs on a stopped or destroyed endpoint; Stop called from the action itself hands the join on
/// to the destructor or the next Start. After Stop returns no listener is called again.
class CommTcpClient final : public I_Comm {
 public:
  CommTcpClient(std::string address, std::string_view gga);
  ~CommTcpClient() override;
  CommTcpClient(const CommTcpClient&) = delete;
  CommTcpClient& operator=(const CommTcpClient&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  /// Writes the first `len` bytes (all of them when len < 1); 0 while disconnected.
  int Send(std::span<const std::uint8_t> data, int len) override;
  void Start() override;
  void Stop() noexcept override;
  std::optional<net::DialStatus> DialState() const override { return client->GetDialStatus(); }

  const std::string& address() const { return client->GetAddress(); }
  bool HasGGA() const { return nmea != nullptr; }
  net::ASyncTcpClient& transport() { return *client; }

  /// Idle limit of the interval action in seconds; 0 or less never drops a connection.
  int TimeOutSec = 30;
  /// Period of the interval action (10 s; tests shorten it). Set before Start.
  std::chrono::nanoseconds interval = std::chrono::seconds(10);

 private:
  void IntervalAction();

  std::atomic<std::uint8_t> flag{0};
  net::LinkStateLog link_log_{"tcp://"};  // before the transport, whose callbacks use it
  std::unique_ptr<net::ASyncTcpClient> client;
  CommListeners listeners;
  std::unique_ptr<gis::NMEA> nmea;    // used only by the interval action once started
  support::IntervalWorker taskTimer;  // last: stopped first
};

/// The endpoint of a "tcp://" command line, or null when the line is shorter than 9 bytes or does
/// not start with "tcp://".
std::shared_ptr<CommTcpClient> NewCommTcpClientFromCmd(std::string_view cmdline);
std::shared_ptr<CommTcpClient> NewCommTcpClient(std::string address, std::string_view gga);
/// The registry's creation function of "tcp://", with its own error texts.
CommResult CreateTcpClientCommFromCmdLineFunc(const std::vector<std::string>& args);
/// As above, the connection's redial back-off limited by `options`.
CommResult CreateTcpClientCommFromCmdLineFunc(const std::vector<std::string>& args, const CommCreateOptions& options);

}  // namespace rtcmscope::endpoint
