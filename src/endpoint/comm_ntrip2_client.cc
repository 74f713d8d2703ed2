/*
 * Builds a data source for an NTRIP version 2 mount point from a command line and runs it. The
 * factory splits the text, checks the address and takes the TLS settings out of the JSON part,
 * then configures an endpoint that has not been started. Once started, session callbacks relay
 * connection events and data to the listeners, while an interval worker drops silent or off-hours
 * connections and posts GGA lines. Both sides consult the same configuration object, and the run
 * flag tells the setters and the worker whether the endpoint is active.
 */
#include "endpoint/comm_ntrip2_client.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "endpoint/cmdline_mask.h"
#include "endpoint/comm_ntrip_client.h"
#include "endpoint/url_escape.h"
#include "log/logger.h"
#include "log/printf_format.h"
#include "net/tcp_dial.h"

namespace rtcmscope::endpoint {

namespace {

// Neither scheme is a prefix of the other (':' against 's' after "clt"), so the order in which
// they are tested does not matter.
constexpr std::string_view kPlainScheme = "ntrip2clt://";
constexpr std::string_view kTlsScheme = "ntrip2clts://";

}  // namespace

std::optional<NtripClientCmdParts> SplitNtripClientCmd(std::string_view rest) {
  // connect string / mount point / GGA / configuration (the last part keeps any further '/').
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(rest.substr(0, slash));
    rest = rest.substr(slash + 1);
  }
  parts.push_back(rest);
  // "h:2101" has no '/' and is refused, while "h:2101/" gives two parts and passes with an empty
  // mount point.
  if (parts.size() < 2) return std::nullopt;
  NtripClientCmdParts out;
  std::string_view connect = parts[0];
  // The last '@' ends the credentials and the first ':' inside them ends the user name:
  // "a@b:c:d@h:2101" gives user "a@b", password "c:d" and address "h:2101".
  if (const auto at = connect.rfind('@'); at != std::string_view::npos) {
    const std::string_view cred = connect.substr(0, at);
    const auto colon = cred.find(':');
    out.user = DecodeCredential(cred.substr(0, colon));
    if (colon != std::string_view::npos) out.pass = DecodeCredential(cred.substr(colon + 1));
    connect = connect.substr(at + 1);
  }
  out.address = std::string(connect);
  out.mount_point = std::string(parts[1]);
  if (parts.size() > 2) out.gga = std::string(parts[2]);
  if (parts.size() > 3) {
    auto unescaped = QueryUnescape(parts[3]);
    if (unescaped.ok()) out.config = std::move(*unescaped);
  }
  return out;
}

net::TlsOptions TlsOptionsOfConfig(std::string_view json_text) {
  net::TlsOptions out;
  if (json_text.size() < 2) return out;
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so leaves the defaults.
  const auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (!json.is_object()) return out;  // the configuration's own reader reports it
  if (const auto it = json.find("cafile"); it != json.end() && it->is_string()) out.cafile = it->get<std::string>();
  if (const auto it = json.find("insecure"); it != json.end()) {
    // Any non-zero number counts as true, but of the strings only "1" and "true" do; "yes" leaves
    // verification settings as they were.
    out.insecure = (it->is_boolean() && it->get<bool>()) || (it->is_number() && it->get<double>() != 0) ||
                   (it->is_string() && (*it == "1" || *it == "true"));
  }
  return out;
}

CommNtrip2Client::CommNtrip2Client(std::optional<net::TlsOptions> tls)
    : client(std::make_unique<Ntrip2Client>(std::move(tls))), taskTimer(first_interval, interval, [this] {
        if (flag != 0) IntervalAction();  // a run that meets Stop does nothing
      }) {
  config.label = [this] { return client->String(); };
  client->SetOnConnected([this](Ntrip2Client&) { listeners.RaiseConnect(*this); });
  client->SetOnRecvBuffer(
      [this](Ntrip2Client&, std::span<const std::uint8_t> data) { listeners.RaiseReceive(*this, data); });
  client->SetOnDisconnected([this](Ntrip2Client& c) {
    log::ProcessLogger()->Infof("[%s]断开连接:%s", c.String(), c.TcpClient().GetLastDisMsg());
    listeners.RaiseDisconnect(*this);
  });
  client->TcpClient().BeforeConnectCb = [this](net::ASyncTcpClientEx&) { return config.Gate(); };
}

// Stop runs while all members still exist, because the callbacks and the worker hold a plain
// `this`.
CommNtrip2Client::~CommNtrip2Client() { Stop(); }

bool CommNtrip2Client::SetNMEA(std::string_view text) {
  if (Started()) return false;
  return config.SetNMEA(text);
}

bool CommNtrip2Client::SetConfig(std::string_view json_text) {
  if (Started()) return false;
  config.SetConfig(json_text);
  // An empty agent keeps the one the session already has. The result is true even if the JSON was
  // unusable, as it only reports that the endpoint was not running.
  const std::string agent = config.settings().useragent;
  if (!agent.empty()) client->SetUserAgent(agent);
  return true;
}

int CommNtrip2Client::Send(std::span<const std::uint8_t> data, int len) {
  if (len < 1) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(len), data.size());
  // The bytes are copied, so the caller's buffer need not outlive the call. With len 10 and 4
  // bytes of data, 4 are posted and 4 is returned.
  client->PostBuffer(std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)));
  return static_cast<int>(n);
}

void CommNtrip2Client::Start() {
  std::lock_guard run(run_mu_);
  client->Open();
  opened_ = true;
  flag = 1;
  // The worker was built with the default delays, so values changed since construction take effect
  // here.
  taskTimer.set_first_delay(first_interval);
  taskTimer.set_period(interval);
  (void)taskTimer.Start();
}

void CommNtrip2Client::Stop() noexcept {
  std::lock_guard run(run_mu_);
  // Cleared before the join, so a run that is just beginning returns early and one in progress
  // skips its GGA line.
  flag = 0;
  // The interval action posts to the session: the worker is joined before the session closes.
  taskTimer.Stop();
  // The destructor calls Stop again after an explicit one; this keeps the session from being
  // closed twice.
  if (opened_) client->Close();
  opened_ = false;
}

void CommNtrip2Client::IntervalAction() {
  net::ASyncTcpClientEx& tcp = client->TcpClient();
  if (config.CheckCanConnect()) {
    // Silence is only noticed when a run comes round, so with the defaults a drop may come up to
    // about 10 s after the 30 s limit.
    if (tcp.CheckBreakConnectIfRecvTimeOut(RecvTimeOutSec)) {
      log::ProcessLogger()->Infof("[%s]超时无数据返回断开连接", client->String());
    }
    // GGA lines go out only after the caster's reply has been accepted since the connect.
    if (flag != 1 || client->GetState() != 1) return;
    if (const auto sentence = config.NextGGA()) {
      client->PostBuffer(std::vector<std::uint8_t>(sentence->begin(), sentence->end()));
    }
  } else if (tcp.Connected()) {
    log::ProcessLogger()->Infof("[%s]断开连接, 超出工作时段!", client->String());
    tcp.RequestDisconnect("断开连接, 超出工作时段!");
  }
}

support::Result<std::shared_ptr<CommNtrip2Client>> NewCommNtrip2ClientFromCmd(std::string_view cmdline) {
  const bool tls = cmdline.starts_with(kTlsScheme);
  if (!tls && !cmdline.starts_with(kPlainScheme)) {
    return support::Error{log::SafeSprintf("非法的命令行参数(%s)", MaskCmdLine(cmdline))};
  }
  const auto parts = SplitNtripClientCmd(cmdline.substr(tls ? kTlsScheme.size() : kPlainScheme.size()));
  if (!parts) return support::Error{log::SafeSprintf("非法的命令行参数(%s)", MaskCmdLine(cmdline))};
  if (auto ok = net::CheckDialAddress(parts->address); !ok.ok()) {
    return support::Error{log::SafeSprintf("非法的命令行参数(%s): %s", MaskCmdLine(cmdline), ok.error())};
  }
  std::optional<net::TlsOptions> tls_options;
  // Read before construction because the session takes its TLS options in the constructor; a plain
  // endpoint passes none.
  if (tls) tls_options = TlsOptionsOfConfig(parts->config);
  auto comm = std::make_shared<CommNtrip2Client>(std::move(tls_options));
  comm->client->SetNtripClientUser(parts->user, parts->pass);
  comm->client->SetRemoteAddress(parts->address);
  comm->address_ = parts->address;
  (void)comm->SetNMEA(parts->gga);
  (void)comm->SetConfig(parts->config);
  comm->client->SetRequestMountPoint(parts->mount_point);
  return comm;
}

CommResult NewCommNtrip2ClientCommFromCmd(std::string_view cmdline) {
  auto comm = NewCommNtrip2ClientFromCmd(cmdline);
  if (!comm) return support::Error{comm.error()};
  return std::shared_ptr<I_Comm>(std::move(*comm));
}

}  // namespace rtcmscope::endpoint
