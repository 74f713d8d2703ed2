#include "endpoint/comm_ntrip_client.h"

#include <algorithm>

#include "endpoint/cmdline_mask.h"
#include "endpoint/url_escape.h"
#include "log/logger.h"
#include "log/printf_format.h"
#include "net/tcp_dial.h"

namespace rtcmscope::endpoint {

CommNtripClient::CommNtripClient()
    : client(NewNtripClient()), taskTimer(first_interval, interval, [this] {
        if (flag != 0) IntervalAction();  // a run that meets Stop does nothing
      }) {
  config.label = [this] { return client->String(); };
  // The session is owned by this endpoint and closed before it goes away, so none of these
  // callbacks outlives it.
  client->SetOnConnected([this](NtripClient&) { listeners.RaiseConnect(*this); });
  client->SetOnRecvBuffer(
      [this](NtripClient&, std::span<const std::uint8_t> data) { listeners.RaiseReceive(*this, data); });
  client->SetOnDisconnected([this](NtripClient& c) {
    log::ProcessLogger()->Infof("[%s]断开连接:%s", c.String(), c.TcpClient().GetLastDisMsg());
    listeners.RaiseDisconnect(*this);
  });
  // Without a configured work period the gate always allows the dial.
  client->TcpClient().BeforeConnectCb = [this](net::ASyncTcpClientEx&) { return config.Gate(); };
}

CommNtripClient::~CommNtripClient() { Stop(); }

// User names and passwords may be percent-encoded ("%2F" for '/', "%40" for '@', "%3A" for ':',
// "%25" for '%'), the only way to write those bytes in a command line. A text that is not a
// well-formed escape is taken as it is, so a password like "50%off" still works.
std::string DecodeCredential(std::string_view text) {
  auto decoded = UnescapeEx(text, kEscapeAtSlashColon);
  return decoded.ok() ? std::move(*decoded) : std::string(text);
}

bool CommNtripClient::SetConnectString(std::string_view text) {
  if (Started()) return false;
  std::string user;
  std::string pass;
  std::string_view address = text;
  const auto at = text.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view cred = text.substr(0, at);
    const auto colon = cred.find(':');
    user = DecodeCredential(cred.substr(0, colon));
    if (colon != std::string_view::npos) pass = DecodeCredential(cred.substr(colon + 1));
    address = text.substr(at + 1);
  }
  (void)client->SetNtripClientUser(user, pass);
  client->SetRemoteAddress(std::string(address));
  address_ = std::string(address);
  return true;
}

bool CommNtripClient::SetNMEA(std::string_view text) {
  if (Started()) return false;
  return config.SetNMEA(text);
}

bool CommNtripClient::SetConfig(std::string_view json_text) {
  if (Started()) return false;
  config.SetConfig(json_text);
  const std::string agent = config.settings().useragent;
  if (!agent.empty()) client->SetUserAgent(agent);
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
    if (tcp.CheckBreakConnectIfRecvTimeOut(RecvTimeOutSec)) {
      log::ProcessLogger()->Infof("[%s]超时无数据返回断开连接", client->String());
    }
    PeriodicSend();
  } else if (tcp.Connected()) {
    log::ProcessLogger()->Infof("[%s]断开连接, 超出工作时段!", client->String());
    tcp.RequestDisconnect("断开连接, 超出工作时段!");
  }
}

void CommNtripClient::PeriodicSend() {
  // GGA goes out only after the caster's first reply since the connect.
  if (flag != 1 || client->GetState() != 1) return;
  const auto sentence = config.NextGGA();
  if (!sentence) return;
  client->PostBuffer(std::vector<std::uint8_t>(sentence->begin(), sentence->end()));
}

std::shared_ptr<CommNtripClient> NewCommNtripClientFromCmd(std::string_view cmdline, bool trim_ntrip_shake) {
  const std::string_view scheme = trim_ntrip_shake ? "ntripcltex://" : "ntripclt://";
  if (!cmdline.starts_with(scheme)) return nullptr;
  std::string_view rest = cmdline.substr(scheme.size());
  // connect string / mount point / GGA / configuration (the last part keeps any further '/').
  std::vector<std::string_view> parts;
  while (parts.size() < 3) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(rest.substr(0, slash));
    rest = rest.substr(slash + 1);
  }
  parts.push_back(rest);
  if (parts.size() < 2) return nullptr;

  auto comm = std::make_shared<CommNtripClient>();
  (void)comm->SetConnectString(parts[0]);
  (void)comm->SetNMEA(parts.size() > 2 ? parts[2] : std::string_view());
  std::string conf;
  if (parts.size() > 3) {
    auto unescaped = QueryUnescape(parts[3]);
    if (unescaped.ok()) conf = std::move(*unescaped);  // an ill-formed escape counts as no configuration
  }
  (void)comm->SetConfig(conf);
  comm->Client().SetRequestMountPoint(std::string(parts[1]));
  if (trim_ntrip_shake) comm->Client().SetTrimNtripShake(1);
  return comm;
}

namespace {
// A caster address that can never be dialled is refused here, so the program stops at once with
// the reason instead of redialling in silence.
CommResult Checked(std::shared_ptr<CommNtripClient> comm, std::string_view cmdline) {
  if (!comm) return std::shared_ptr<I_Comm>();
  if (auto ok = net::CheckDialAddress(comm->address()); !ok.ok()) {
    // A raw '/' in the password moves the '@' out of the first field: the "address" is then a
    // piece of the password and must not be echoed.
    const std::string_view rest = cmdline.substr(cmdline.find("//") + 2);
    const auto at = rest.find('@');
    const auto slash = rest.find('/');
    if (at != std::string_view::npos && slash != std::string_view::npos && at > slash &&
        rest.substr(0, at).find('{') == std::string_view::npos) {
      return support::Error{log::SafeSprintf(
          "非法的命令行参数(%s): a '/' in a user name or password must be written as %%2F", MaskCmdLine(cmdline))};
    }
    return support::Error{log::SafeSprintf("非法的命令行参数(%s): %s", MaskCmdLine(cmdline), ok.error())};
  }
  return std::shared_ptr<I_Comm>(std::move(comm));
}
}  // namespace

CommResult NewCommNtripTcpClientFromCmd(std::string_view cmdline) {
  return Checked(NewCommNtripClientFromCmd(cmdline, false), cmdline);
}

CommResult NewCommNtripCltExFromCmd(std::string_view cmdline) {
  auto comm = NewCommNtripClientFromCmd(cmdline, true);
  if (!comm) return support::Error{log::SafeSprintf("非法的命令行参数(%s)", MaskCmdLine(cmdline))};
  return Checked(std::move(comm), cmdline);
}

CommResult CreateNtripCltCommFromCmdLineFunc(const std::vector<std::string>& args) {
  static const t_createfun create = MakeCreateCommLineFunc(NewCommNtripTcpClientFromCmd);
  return create(args);
}

}  // namespace rtcmscope::endpoint
