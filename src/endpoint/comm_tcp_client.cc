#include "endpoint/comm_tcp_client.h"

#include "endpoint/cmdline_mask.h"
#include "endpoint/scheme_help.h"
#include "log/logger.h"
#include "log/printf_format.h"
#include "net/tcp_dial.h"

namespace rtcmscope::endpoint {

CommTcpClient::CommTcpClient(std::string address, std::string_view gga)
    : client(std::make_unique<net::ASyncTcpClient>()),
      taskTimer(
          interval,
          [this] {
            if (flag != 0) IntervalAction();  // a run that meets Stop does nothing
          },
          "nmea-timer") {
  client->SetAddress(std::move(address));
  client->UseQueueSend = false;
  if (!gga.empty()) {
    nmea = gis::NewNMEA();
    (void)nmea->ParseText(gga);  // a sentence that does not parse is still sent, empty but the time
  }
  // The transport is owned by this endpoint and stopped before it goes away, so these callbacks
  // never outlive it.
  client->OnRecvBuffer = [this](net::ASyncTcpClient&, std::span<const std::uint8_t> data) {
    listeners.RaiseReceive(*this, data);
  };
  client->OnConnected = [this](net::ASyncTcpClient&) {
    link_log_.Up();
    listeners.RaiseLinkState(*this, LinkState::kConnected);
    listeners.RaiseConnect(*this);
  };
  client->OnDisconnected = [this](net::ASyncTcpClient& c) {
    if (flag != 0) {
      const std::string reason = net::LinkStateLog::LossReason(c.GetLastDisMsg());
      link_log_.Lost(reason);
      listeners.RaiseLinkState(*this, LinkState::kFailed, "connection lost (" + reason + ")");
    }
    listeners.RaiseDisconnect(*this);
  };
  client->OnConnectFail = [this](net::ASyncTcpClient& c) {
    link_log_.Failed(c.GetLastConnectErr(), net::NextAttemptWords(c.GetDialStatus()));
    listeners.RaiseLinkState(*this, LinkState::kFailed,
                             "cannot connect: " + net::LinkStateLog::DialErrorWords(c.GetLastConnectErr()));
  };
  link_log_.SetLabel("tcp://" + client->ShownAddress());
}

CommTcpClient::~CommTcpClient() { Stop(); }

std::shared_ptr<CommTcpClient> NewCommTcpClient(std::string address, std::string_view gga) {
  return std::make_shared<CommTcpClient>(std::move(address), gga);
}

std::shared_ptr<CommTcpClient> NewCommTcpClientFromCmd(std::string_view cmdline) {
  constexpr std::string_view kScheme = "tcp://";
  if (cmdline.size() < 9 || !cmdline.starts_with(kScheme)) return nullptr;
  const std::string_view rest = cmdline.substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string_view address = rest.substr(0, slash);
  const std::string_view gga = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  return NewCommTcpClient(std::string(address), gga);
}

namespace {

// Why NewCommTcpClientFromCmd refused a command line, for the refusal text.
std::string TcpRefusal(std::string_view cmdline) {
  constexpr std::string_view kScheme = "tcp://";
  if (!cmdline.starts_with(kScheme)) return "not a tcp:// command line";
  const std::string_view rest = cmdline.substr(kScheme.size());
  if (rest.empty()) return SchemeRefusal(kScheme, "the address is missing");
  // Too short to hold host:port: the dial check names what is wrong with it.
  const auto ok = net::CheckDialAddress(rest.substr(0, rest.find('/')));
  return ok.ok() ? SchemeRefusal(kScheme, "the address is too short") : ok.error();
}

}  // namespace

CommResult CreateTcpClientCommFromCmdLineFunc(const std::vector<std::string>& args) {
  return CreateTcpClientCommFromCmdLineFunc(args, CommCreateOptions{});
}

CommResult CreateTcpClientCommFromCmdLineFunc(const std::vector<std::string>& args, const CommCreateOptions& options) {
  if (args.empty() || args[0].empty()) return support::Error{"创建TcpClient失败: 命令参数为空"};
  // A user:password@ written with a raw '/' would be split into an "address" and a "GGA part"
  // made of the password's pieces, which the reasons below would quote.
  if (const std::string why = RawSeparatorInUserInfo(args[0]); !why.empty()) {
    return support::Error{log::SafeSprintf("创建TcpClient失败: 命令参数(%s)非法: %s", MaskCmdLine(args[0]), why)};
  }
  auto comm = NewCommTcpClientFromCmd(args[0]);
  if (!comm) {
    return support::Error{log::SafeSprintf("创建TcpClient失败: 命令参数(%s)非法", MaskCmdLine(args[0])) + ": " +
                          TcpRefusal(args[0])};
  }
  // An address that can never be dialled stops the program at once, with the reason.
  if (auto ok = net::CheckDialAddress(comm->address()); !ok.ok()) {
    return support::Error{
        log::SafeSprintf("创建TcpClient失败: 命令参数(%s)非法: %s", MaskCmdLine(args[0]), ok.error())};
  }
  comm->transport().Backoff = options.backoff;
  return std::shared_ptr<I_Comm>(std::move(comm));
}

int CommTcpClient::Send(std::span<const std::uint8_t> data, int len) {
  if (len >= 1 && static_cast<std::size_t>(len) < data.size()) data = data.first(static_cast<std::size_t>(len));
  return client->PostSendBuffer(data);
}

void CommTcpClient::Start() {
  client->Start();
  flag = 1;
  taskTimer.set_period(interval);
  (void)taskTimer.Start();  // one interval worker per endpoint: a second Start leaves it running
}

void CommTcpClient::Stop() noexcept {
  flag = 0;
  link_log_.Stopped();
  taskTimer.Stop();
  client->Stop();
}

void CommTcpClient::IntervalAction() {
  if (TimeOutSec > 0 && client->CheckBreakConnectIfTimeOut(TimeOutSec)) {
    log::ProcessLogger()->Infof("[%s]超时无数据交互断开连接", client->ShownAddress());
  }
  if (flag == 1 && client->IsConnected() && nmea) {
    nmea->UpdateUTCTime();
    const std::string sentence = nmea->Encode() + "\r\n";
    client->PostSendBuffer({reinterpret_cast<const std::uint8_t*>(sentence.data()), sentence.size()});
  }
}

}  // namespace rtcmscope::endpoint
