#include "endpoint/comm_ntrip_client.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "endpoint/cmdline_mask.h"
#include "endpoint/scheme_help.h"
#include "log/logger.h"
#include "log/printf_format.h"
#include "net/tcp_dial.h"

namespace rtcmscope::endpoint {

namespace {

struct ClientScheme {
  std::string_view prefix;
  NtripVersion version;
  bool tls;
  bool own_refusal_text;  // a line without its parts is refused in words, not with the registry's
};
constexpr std::array<ClientScheme, 4> kClientSchemes = {{
    {"ntripclt://", NtripVersion::k1, false, false},
    {"ntripcltex://", NtripVersion::k1, false, true},
    {"ntrip2clt://", NtripVersion::k2, false, true},
    {"ntrip2clts://", NtripVersion::k2, true, true},
}};

// A caster address that can never be dialled is refused at creation, so the program stops at once
// with the reason instead of redialling in silence. A line whose user information holds a raw '/'
// is refused first: read as written, pieces of the password would be the address and the mount
// point, and every refusal, dial error and log line would show them.
support::Status CheckCasterAddress(std::string_view cmdline, std::string_view address) {
  if (!RawSeparatorInUserInfo(cmdline).empty()) {
    return support::Error{log::SafeSprintf(
        "非法的命令行参数(%s): a '/' in a user name or password must be written as %%2F", MaskCmdLine(cmdline))};
  }
  const auto ok = net::CheckDialAddress(address);
  if (ok.ok()) return support::Status::Ok();
  return support::Error{log::SafeSprintf("非法的命令行参数(%s): %s", MaskCmdLine(cmdline), ok.error())};
}

}  // namespace

net::TlsOptions TlsOptionsOfConfig(std::string_view json_text) {
  net::TlsOptions out;
  if (json_text.size() < 2) return out;
  const auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (!json.is_object()) return out;  // the configuration's own reader reports it
  if (const auto it = json.find("cafile"); it != json.end() && it->is_string()) out.cafile = it->get<std::string>();
  if (const auto it = json.find("insecure"); it != json.end()) {
    out.insecure = (it->is_boolean() && it->get<bool>()) || (it->is_number() && it->get<double>() != 0) ||
                   (it->is_string() && (*it == "1" || *it == "true"));
  }
  return out;
}

CommNtripClient::CommNtripClient(NtripVersion version, std::optional<net::TlsOptions> tls)
    : client(std::make_unique<NtripClient>(version, std::move(tls))),
      taskTimer(
          first_interval, interval,
          [this] {
            if (flag != 0) IntervalAction();  // a run that meets Stop does nothing
          },
          "ntrip-gga") {
  config.label = [this] { return client->String(); };
  // The session is owned by this endpoint and closed before it goes away, so none of these
  // callbacks outlives it.
  client->SetOnConnected([this](NtripClient&) { listeners.RaiseConnect(*this); });
  client->SetOnRecvBuffer(
      [this](NtripClient&, std::span<const std::uint8_t> data) { listeners.RaiseReceive(*this, data); });
  client->SetOnDisconnected([this](NtripClient& c) {
    // The same refusal again is a retry's line: the session has told the state once already.
    if (c.EndRepeated()) {
      log::ProcessLogger()->Debugf("[%s]断开连接:%s", c.String(), c.TcpClient().GetLastDisMsg());
    } else {
      log::ProcessLogger()->Infof("[%s]断开连接:%s", c.String(), c.TcpClient().GetLastDisMsg());
    }
    listeners.RaiseDisconnect(*this);
  });
  client->SetOnLinkState([this](NtripClient&, LinkState state, std::string_view reason) {
    listeners.RaiseLinkState(*this, state, reason);
  });
  // Without a configured work period the gate always allows the dial.
  client->TcpClient().BeforeConnectCb = [this](net::ASyncTcpClientEx&) { return config.Gate(); };
}

CommNtripClient::~CommNtripClient() { Stop(); }

bool CommNtripClient::SetConnectString(std::string_view text) {
  if (Started()) return false;
  NtripConnectString connect = SplitNtripConnectString(text, true);
  (void)client->SetNtripClientUser(connect.credentials.user, connect.credentials.pass);
  client->SetRemoteAddress(connect.address);
  address_ = std::move(connect.address);
  return true;
}

bool CommNtripClient::SetNMEA(std::string_view text) {
  if (Started()) return false;
  return config.SetNMEA(text);
}

bool CommNtripClient::SetConfig(std::string_view json_text) {
  if (Started()) return false;
  config.SetConfig(json_text);
  const NtripClientSettings settings = config.settings();
  if (!settings.useragent.empty()) client->SetUserAgent(settings.useragent);
  net::BackoffLimits& backoff = client->TcpClient().Backoff;
  if (settings.retry_max_sec) backoff.ceiling = std::chrono::seconds(*settings.retry_max_sec);
  if (settings.retry_refused_sec) backoff.refused_start = std::chrono::seconds(*settings.retry_refused_sec);
  return true;
}

int CommNtripClient::Send(std::span<const std::uint8_t> data, int len) {
  if (len < 1) return 0;
  const std::size_t n = std::min(static_cast<std::size_t>(len), data.size());
  client->PostBuffer(std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)));
  return static_cast<int>(n);
}

void CommNtripClient::Start() {
  std::lock_guard run(run_mu_);
  client->Open();
  opened_ = true;
  flag = 1;
  taskTimer.set_first_delay(first_interval);
  taskTimer.set_period(interval);
  (void)taskTimer.Start();  // one interval worker per endpoint: a second Start leaves it running
}

void CommNtripClient::Stop() noexcept {
  std::lock_guard run(run_mu_);
  flag = 0;
  // The interval action posts to the session: the worker is joined before the session closes
  // (from the action itself, the join is handed on and the action ends after this Stop).
  taskTimer.Stop();
  if (opened_) client->Close();  // a second Stop has nothing left to close
  opened_ = false;
}

void CommNtripClient::IntervalAction() {
  net::ASyncTcpClientEx& tcp = client->TcpClient();
  if (config.CheckCanConnect()) {
    // Silence is measured on the stream the listeners get, not on the socket: a caster that keeps
    // sending chunk extensions or a broken body delivers nothing.
    if (client->CheckBreakConnectIfStreamTimeOut(RecvTimeOutSec)) {
      log::ProcessLogger()->Infof("[%s]超时无数据返回断开连接", client->String());
    }
    PeriodicSend();
  } else if (tcp.Connected()) {
    log::ProcessLogger()->Infof("[%s]断开连接, 超出工作时段!", client->String());
    tcp.RequestDisconnect("断开连接, 超出工作时段!");
  }
}

void CommNtripClient::PeriodicSend() {
  // GGA goes out only after the caster's reply since the connect.
  if (flag != 1 || client->GetState() != 1) return;
  const auto sentence = config.NextGGA();
  if (!sentence) return;
  client->PostBuffer(std::vector<std::uint8_t>(sentence->begin(), sentence->end()));
}

support::Result<std::shared_ptr<CommNtripClient>> NewCommNtripClientFromCmd(std::string_view cmdline,
                                                                            const CommCreateOptions& options) {
  const auto scheme = std::find_if(kClientSchemes.begin(), kClientSchemes.end(),
                                   [&](const ClientScheme& s) { return cmdline.starts_with(s.prefix); });
  const std::string refused = log::SafeSprintf("非法的命令行参数(%s)", MaskCmdLine(cmdline));
  if (scheme == kClientSchemes.end()) return support::Error{refused};
  const auto parts = SplitNtripClientCmd(cmdline.substr(scheme->prefix.size()));
  if (!parts) {
    // Only a connect string: what must follow it is missing.
    const std::string why = SchemeRefusal(scheme->prefix, cmdline.size() == scheme->prefix.size()
                                                              ? "the caster and the mount point are missing"
                                                              : "the mount point is missing");
    if (scheme->own_refusal_text) return support::Error{refused + ": " + why};
    return CreateFailedBecause(cmdline, why);
  }
  if (auto ok = CheckCasterAddress(cmdline, parts->address); !ok.ok()) return support::Error{ok.error()};

  std::optional<net::TlsOptions> tls;
  if (scheme->tls) tls = TlsOptionsOfConfig(parts->config);
  auto comm = std::make_shared<CommNtripClient>(scheme->version, std::move(tls));
  if (options.client_user_agent) comm->Client().SetUserAgent(*options.client_user_agent);
  comm->Client().TcpClient().Backoff = options.backoff;
  (void)comm->Client().SetNtripClientUser(parts->user, parts->pass);
  comm->Client().SetRemoteAddress(parts->address);
  comm->address_ = parts->address;
  (void)comm->SetNMEA(parts->gga);
  (void)comm->SetConfig(parts->config);
  comm->Client().SetRequestMountPoint(parts->mount_point);
  return comm;
}

CommResult NewCommNtripClientCommFromCmd(std::string_view cmdline, const CommCreateOptions& options) {
  auto comm = NewCommNtripClientFromCmd(cmdline, options);
  if (!comm) return support::Error{comm.error()};
  return std::shared_ptr<I_Comm>(std::move(*comm));
}

}  // namespace rtcmscope::endpoint
