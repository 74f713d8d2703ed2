#include "endpoint/comm_ntrip_svr.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>

#include "endpoint/cmdline_mask.h"
#include "endpoint/ntrip_protocol.h"
#include "endpoint/scheme_help.h"
#include "log/logger.h"
#include "log/printf_format.h"
#include "net/tcp_dial.h"
#include "support/text_helpers.h"
#include "support/time_wheel.h"

namespace rtcmscope::endpoint {
namespace {

std::span<const std::uint8_t> FirstLen(std::span<const std::uint8_t> data, int len) {
  // The sign is tested before the cast, so a negative len cannot turn into a huge size. With 5
  // bytes of data, len 3 gives 3 bytes, while 0, -1, 5 and 9 give all 5.
  if (len >= 1 && static_cast<std::size_t>(len) < data.size()) return data.first(static_cast<std::size_t>(len));
  return data;
}

// A decimal integer, or 0 when the text is not one.
int DecimalOrZero(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "30s" parses as 30 but stops before the end, so it gives 0, and an
  // overflowing number is caught by ec. "-5" does come back as -5, which RegisterRecvCheck treats
  // as no time-out.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Why an upload's constructor refused its command line: the part that is missing.
std::string UploadRefusal(std::string_view cmdline) {
  for (const std::string_view scheme : {std::string_view("ntripsvr://"), std::string_view("ntrip2svr://")}) {
    if (!cmdline.starts_with(scheme)) continue;
    const std::string_view rest = cmdline.substr(scheme.size());
    const auto at = rest.find('@');
    // Version 1 needs the password before an '@'; both need the caster and a '/' before the mount.
    if (scheme == "ntripsvr://" && !rest.empty() && at == std::string_view::npos) {
      return SchemeRefusal(scheme, "the password is missing");
    }
    const std::string_view address = at == std::string_view::npos ? rest : rest.substr(rest.rfind('@') + 1);
    if (address.empty()) return SchemeRefusal(scheme, "the caster and the mount point are missing");
    return SchemeRefusal(scheme, "the mount point is missing");
  }
  return "not an NTRIP upload command line";
}

// The creation function of a scheme whose endpoint keeps a reconnecting client: a refused command
// line is "创建(%s)I_COMM失败" with the missing part; an address that can never be dialled is refused with the reason
// instead of being redialled for ever.
template <class Ctor>
CommResult CreateDialling(const std::vector<std::string>& args, const CommCreateOptions& options, Ctor ctor) {
  static const t_createfun create = MakeCreateCommLineFunc(
      TCreateCommFromCmdLineOptionsFunc([ctor](std::string_view cmdline, const CommCreateOptions& opts) -> CommResult {
        // A raw '@' in the password would make pieces of it the address: refused before it is read.
        if (const std::string why = RawSeparatorInUserInfo(cmdline); !why.empty()) {
          return support::Error{log::SafeSprintf("创建(%s)I_COMM失败: %s", MaskCmdLine(cmdline), why)};
        }
        auto comm = ctor(cmdline, opts);
        if (!comm) return CreateFailedBecause(cmdline, UploadRefusal(cmdline));
        comm->transport().Backoff = opts.backoff;
        if (auto ok = net::CheckDialAddress(comm->address()); !ok.ok()) {
          return support::Error{log::SafeSprintf("创建(%s)I_COMM失败: %s", MaskCmdLine(cmdline), ok.error())};
        }
        return std::shared_ptr<I_Comm>(std::move(comm));
      }));
  return create(args, options);
}

}  // namespace

CommNtripSvr::CommNtripSvr(NtripVersion version, std::string address, std::string mount, NtripCredentials credentials,
                           std::string user_agent)
    : version_(version),
      credentials_(std::move(credentials)),
      authstr_(NtripBase64(credentials_.user + ":" + credentials_.pass)),
      mountpoint_(std::move(mount)),
      user_agent_(std::move(user_agent)),
      client(std::make_unique<net::ASyncTcpClient>()) {
  client->SetAddress(std::move(address));
  link_log_.SetLabel(log::SafeSprintf("NTRIP %s upload to %s mount point \"%s\"",
                                      version_ == NtripVersion::k1 ? "1" : "2", client->ShownAddress(),
                                      support::EscapeControlBytes(mountpoint_)));
  client->UseQueueSend = false;
  // The client is owned by this endpoint and stopped before it goes away, so these callbacks
  // never outlive it.
  client->OnConnected = [this](net::ASyncTcpClient& c) { OnConnected(c); };
  client->OnDisconnected = [this](net::ASyncTcpClient& c) { OnDisconnected(c); };
  client->OnConnectFail = [this](net::ASyncTcpClient& c) { OnConnectFail(c); };
  client->OnRecvBuffer = [this](net::ASyncTcpClient& c, std::span<const std::uint8_t> data) { OnRecv(c, data); };
}

CommNtripSvr::~CommNtripSvr() { client->Stop(); }

std::shared_ptr<CommNtripSvr> NewCommNtripSvr(std::string address, std::string mount, std::string password,
                                              std::string user_agent) {
  return std::make_shared<CommNtripSvr>(NtripVersion::k1, std::move(address), std::move(mount),
                                        NtripCredentials{"", std::move(password)}, std::move(user_agent));
}

std::shared_ptr<CommNtripSvr> NewCommNtripSvrV2(std::string address, std::string mount, std::string user,
                                                std::string pass, std::string user_agent) {
  return std::make_shared<CommNtripSvr>(NtripVersion::k2, std::move(address), std::move(mount),
                                        NtripCredentials{std::move(user), std::move(pass)}, std::move(user_agent));
}

std::shared_ptr<CommNtripSvr> NewCommNtripSvrFromCmd(std::string_view cmdline, const CommCreateOptions& options) {
  constexpr std::string_view kScheme = "ntripsvr://";
  if (cmdline.size() <= 10 || !cmdline.starts_with(kScheme)) return nullptr;
  const std::string_view rest = cmdline.substr(kScheme.size());
  const auto at = rest.find('@');
  if (at == std::string_view::npos) return nullptr;
  const std::string password = DecodeCredential(rest.substr(0, at));
  // At most three parts: address, mount point, and the rest as the receive time-out.
  std::vector<std::string_view> parts;
  std::string_view tail = rest.substr(at + 1);
  while (parts.size() < 2) {
    const auto slash = tail.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(tail.substr(0, slash));
    tail.remove_prefix(slash + 1);
  }
  parts.push_back(tail);
  if (parts.size() < 2) return nullptr;
  auto svr = NewCommNtripSvr(std::string(parts[0]), std::string(parts[1]), password, options.server_user_agent);
  if (parts.size() == 3) {
    svr->recvTimeOutSec = DecimalOrZero(parts[2]);
    svr->RegisterRecvCheck();
  }
  return svr;
}

std::shared_ptr<CommNtripSvr> NewCommNtripSvrV2FromCmd(std::string_view cmdline, const CommCreateOptions& options) {
  constexpr std::string_view kScheme = "ntrip2svr://";
  if (cmdline.size() <= 11 || !cmdline.starts_with(kScheme)) return nullptr;
  NtripConnectString connect = SplitNtripConnectString(cmdline.substr(kScheme.size()), true);
  const std::string_view rest = connect.address;
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return nullptr;
  return NewCommNtripSvrV2(std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)),
                           std::move(connect.credentials.user), std::move(connect.credentials.pass),
                           options.server_user_agent);
}

CommResult CreateNtripSvrCommFromCmdLineFunc(const std::vector<std::string>& args, const CommCreateOptions& options) {
  return CreateDialling(args, options, [](std::string_view cmdline, const CommCreateOptions& opts) {
    return NewCommNtripSvrFromCmd(cmdline, opts);
  });
}

CommResult CreateNtrip2SvrCommFromCmdLineFunc(const std::vector<std::string>& args, const CommCreateOptions& options) {
  return CreateDialling(args, options, [](std::string_view cmdline, const CommCreateOptions& opts) {
    return NewCommNtripSvrV2FromCmd(cmdline, opts);
  });
}

std::vector<std::uint8_t> CommNtripSvr::PostHeader() const {
  const std::lock_guard lock(send_mu_);
  return postHeader;
}

int CommNtripSvr::Send(std::span<const std::uint8_t> data, int len) {
  data = FirstLen(data, len);
  status_send_size.fetch_add(static_cast<std::int64_t>(data.size()), std::memory_order_relaxed);
  if (data.empty()) return 0;
  const std::lock_guard lock(send_mu_);
  switch (session_.load()) {
    case Session::kRaw: return client->PostSendBuffer(data);
    case Session::kChunked: {
      const std::vector<std::uint8_t> chunk = NtripUploadChunk(data);
      const int written = client->PostSendBuffer(chunk);
      if (written == static_cast<int>(chunk.size())) return static_cast<int>(data.size());
      // Cut short: the connection breaks; only the block's bytes that went out count.
      const int size_line = static_cast<int>(chunk.size() - data.size() - 2);
      return std::clamp(written - size_line, 0, static_cast<int>(data.size()));
    }
    default: return 0;  // no connection, or the caster has not taken the upload (yet)
  }
}

void CommNtripSvr::Start() {
  {
    const std::string header =
        NtripServerRequest(version_, client->GetAddress(), mountpoint_, user_agent_, credentials_);
    const std::lock_guard lock(send_mu_);
    postHeader.assign(header.begin(), header.end());
  }
  stopping_ = false;
  {
    const std::lock_guard lock(link_mu_);
    told_state_.reset();
  }
  TellLinkState(LinkState::kConnecting, {});
  client->Start();
  flag = 1;
  RegisterRecvCheck();
}

void CommNtripSvr::Stop() noexcept {
  stopping_ = true;
  {
    // An orderly end of a chunked body; a writer blocked for this long has a caster that reads no
    // more, and the connection simply closes.
    std::unique_lock lock(send_mu_, std::try_to_lock);
    for (int i = 0; i < 200 && !lock.owns_lock(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (void)lock.try_lock();
    }
    if (lock.owns_lock() && session_ == Session::kChunked) {
      (void)client->PostSendBuffer(
          std::span(reinterpret_cast<const std::uint8_t*>(kNtripUploadLastChunk.data()), kNtripUploadLastChunk.size()));
      session_ = Session::kDown;
    }
  }
  client->Stop();
  link_log_.Stopped();
  flag = 0;
}

std::string CommNtripSvr::String() const {
  if (version_ == NtripVersion::k1) {
    return log::SafeSprintf("[%d]%s:%s/%s", client->GetObjectID(), "***", client->GetAddress(), mountpoint_);
  }
  const std::string who =
      credentials_.user.empty() && credentials_.pass.empty() ? std::string() : credentials_.user + ":***@";
  return log::SafeSprintf("[%d]%s%s/%s", client->GetObjectID(), who, client->GetAddress(), mountpoint_);
}

void CommNtripSvr::RegisterRecvCheck() {
  if (recvTimeOutSec.load() < 1) return;
  std::uint32_t expected = 0;
  // Only the caller that moves the flag from 0 to 1 registers the task. Stop leaves the flag set,
  // so a stopped and restarted endpoint keeps its one task.
  if (!taskflag.compare_exchange_strong(expected, 1)) return;
  // The wheel keeps the task for the life of the process; it holds the endpoint weakly, so a
  // destroyed endpoint ends it instead of being called.
  std::weak_ptr<CommNtripSvr> self = weak_from_this();
  if (self.expired()) {
    taskflag = 0;  // not owned by a shared pointer: nothing could keep the task safe
    return;
  }
  support::AddTaskAfterInterval("ntrip-svr-check", std::chrono::seconds(1), std::chrono::seconds(1), [self] {
    // The strong pointer keeps the endpoint alive during the check. If the other owners let go
    // meanwhile, the destructor, and with it client->Stop, runs here on the task's thread.
    const std::shared_ptr<CommNtripSvr> svr = self.lock();
    if (!svr) return false;
    // Read anew on each tick, so a changed limit applies within about a second; 0 pauses the check
    // without ending the task.
    if (const int limit = svr->recvTimeOutSec.load(); limit > 0)
      (void)svr->client->CheckBreakConnectIfRecvTimeOut(limit);
    return true;
  });
}

void CommNtripSvr::TellLinkState(LinkState state, const std::string& reason) {
  {
    const std::lock_guard lock(link_mu_);
    if (told_state_ == state && told_reason_ == reason) return;
    told_state_ = state;
    told_reason_ = reason;
  }
  listeners.RaiseLinkState(*this, state, reason);
}

void CommNtripSvr::OnConnected(net::ASyncTcpClient& c) {
  {
    const std::lock_guard lock(send_mu_);
    answer_.clear();
    session_ = Session::kAwaiting;
    (void)c.PostSendBuffer(postHeader);
  }
  if (onConnectedEvent) onConnectedEvent(c);
  status_connect_cnt.fetch_add(1, std::memory_order_relaxed);
  listeners.RaiseConnect(*this);
}

void CommNtripSvr::OnConnectFail(net::ASyncTcpClient& c) {
  const std::string error = c.GetLastConnectErr();
  link_log_.Failed(error, net::NextAttemptWords(c.GetDialStatus()));
  TellLinkState(LinkState::kFailed, net::LinkStateLog::DialErrorWords(error));
}

void CommNtripSvr::OnDisconnected(net::ASyncTcpClient& c) {
  Session before = Session::kDown;
  {
    const std::lock_guard lock(send_mu_);
    before = session_.load();
    session_ = Session::kDown;
  }
  if (!stopping_) {
    if (before == Session::kRaw || before == Session::kChunked) {
      link_log_.Lost(net::LinkStateLog::LossReason(c.GetLastDisMsg()));
      TellLinkState(LinkState::kConnecting, {});
    } else if (before == Session::kAwaiting) {
      // Closed before a whole answer: what came is judged as it is, nothing at all is a refusal.
      if (!JudgeAnswer({}, true)) {
        // Some casters turn a bad password away by closing: paced as the refusal it likely is.
        const std::string words = "the caster closed the connection without an answer";
        link_log_.Refused(words, net::NextAttemptWords(c.Refuse(words)));
        TellLinkState(LinkState::kRefused, words);
      }
    }
  }
  if (onDisEvent) onDisEvent(c);
  listeners.RaiseDisconnect(*this);
}

bool CommNtripSvr::JudgeAnswer(std::span<const std::uint8_t> data, bool at_end) {
  UploadReply reply;
  {
    const std::lock_guard lock(send_mu_);
    if (!at_end && session_ != Session::kAwaiting) return false;
    answer_.append(data.begin(), data.end());
    if (answer_.empty()) return false;
    reply = ClassifyUploadReply(answer_, version_, at_end);
    if (reply.kind == UploadReplyKind::kNeedMore) return false;
    log::ProcessLogger()->Debugf("[NTRIPSVR]%s, %s", String(),
                                 support::EscapeControlBytes(std::string_view(answer_).substr(
                                     0, std::min<std::size_t>(answer_.size(), kMaxCasterStatusLine * 4))));
    answer_.clear();
    if (at_end) {
      // The connection has gone already: only a refusal is worth telling; an answer that took the
      // upload and then closed is a loss like any other.
      if (reply.kind != UploadReplyKind::kRefused) {
        link_log_.Lost("the caster closed the connection after its answer");
        return true;
      }
    } else if (reply.kind == UploadReplyKind::kRefused) {
      session_ = Session::kRefused;
    } else {
      const bool chunked = version_ == NtripVersion::k2 && reply.kind == UploadReplyKind::kAccepted;
      session_ = chunked ? Session::kChunked : Session::kRaw;
    }
  }
  if (reply.kind == UploadReplyKind::kRefused) {
    // The connection ends and the next dial waits as the back-off says for refusals.
    const net::DialStatus next = client->Refuse(reply.words, reply.retry_after);
    link_log_.Refused("the caster refused the upload: " + reply.words, net::NextAttemptWords(next));
    TellLinkState(LinkState::kRefused, reply.words);
    return true;
  }
  if (reply.kind == UploadReplyKind::kVersion1) {
    log::ProcessLogger()->Debugf("[NTRIPSVR]%s: a version 1 caster, uploading raw bytes", String());
  }
  link_log_.Up();
  TellLinkState(LinkState::kConnected, {});
  return true;
}

void CommNtripSvr::OnRecv(net::ASyncTcpClient& c, std::span<const std::uint8_t> data) {
  if (onRecvEvent) onRecvEvent(c, data);
  if (session_ == Session::kAwaiting) (void)JudgeAnswer(data, false);
  // Version 1 casters keep a quiet upload alive with "PING"s; version 2 casters answer in HTTP and
  // send none. Everything else goes to the listeners, the answer included.
  if (session_ == Session::kRaw && data.size() == 4 &&
      std::string_view(reinterpret_cast<const char*>(data.data()), 4) == "PING") {
    return;
  }
  listeners.RaiseReceive(*this, data);
}

}  // namespace rtcmscope::endpoint
