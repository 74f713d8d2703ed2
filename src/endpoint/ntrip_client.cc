/*
 * Builds an NTRIP request from stored settings, posts it whenever the TCP connection comes up, and
 * judges the first block that comes back before passing data on to the owner's callback. Setters
 * fill the fields, Open turns them into postHeader through Reload and starts the connection, and
 * the Handle methods then run from the connection's events. state links those handlers: connecting
 * sets it to 0, the first block sets it to 1, and a disconnect reads it to choose its log message.
 * mu_ covers the texts and callbacks, while the flags and counters are atomics.
 */
#include "endpoint/ntrip_client.h"

#include "endpoint/server_user_agent.h"

#include <openssl/evp.h>

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "log/logger.h"
#include "support/object_dna.h"
#include "support/text_helpers.h"

namespace rtcmscope::endpoint {

namespace {

// Identification texts of this project; one is drawn per client.
constexpr std::array<std::string_view, 5> kDefaultUserAgents = {
    "rtcmscope/1.0", "rtcmscope-client/1.0", "rtcmscope-rover/1.0", "rtcmscope-monitor/1.0", "rtcmscope-probe/1.0",
};

constexpr std::string_view kIcyOk = "ICY 200 OK";
// Shared by Reload, which writes the header, and MaskedRequest, which searches for it: masking
// depends on both using exactly the same text.
constexpr std::string_view kAuthPrefix = "Authorization: Basic ";

// The request with the credential after "Authorization: Basic " replaced by "***", for log lines.
std::string MaskedRequest(std::string_view request) {
  std::string out(request);
  const auto at = out.find(kAuthPrefix);
  if (at == std::string::npos) return out;
  const auto begin = at + kAuthPrefix.size();
  auto end = out.find("\r\n", begin);
  if (end == std::string::npos) end = out.size();
  out.replace(begin, end - begin, "***");
  return out;
}

}  // namespace

std::string NtripBase64(std::string_view text) {
  // Each started group of 3 bytes becomes 4 characters, and the extra byte takes the NUL that
  // EVP_EncodeBlock appends. "user:pass" has 9 bytes, so 13 are reserved and the resize below
  // keeps 12.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

NtripClient::NtripClient()
    : tcp_(net::NewASyncTcpClientEx()),
      userAgent(ClientUserAgent().value_or(std::string(kDefaultUserAgents[static_cast<std::size_t>(
          support::RandomIntn(static_cast<std::int64_t>(kDefaultUserAgents.size())))]))) {
  tcp_->OnConnected = [this](net::ASyncTcpClientEx&) { HandleConnected(); };
  tcp_->OnDisconnected = [this](net::ASyncTcpClientEx&) { HandleDisconnected(); };
  tcp_->OnRecvBuffer = [this](net::ASyncTcpClientEx&, std::span<const std::uint8_t> b) { HandleRecv(b); };
  // Permits each dial attempt; an owner can put its own check here through TcpClient().
  tcp_->BeforeConnectCb = [](net::ASyncTcpClientEx&) { return true; };
  // A failed attempt goes to the link log alone; no owner callback runs for it.
  tcp_->OnConnectFail = [this](net::ASyncTcpClientEx& c) { link_log_.Failed(c.GetLastConnectErr()); };
}

// The connection is stopped before the members its handlers use go away.
NtripClient::~NtripClient() {
  if (tcp_->IsStarted()) tcp_->Stop();
}

std::unique_ptr<NtripClient> NewNtripClient() { return std::make_unique<NtripClient>(); }

bool NtripClient::SetNtripClientUser(const std::string& user, const std::string& pass) {
  const std::string auth = NtripBase64(user + ":" + pass);
  std::lock_guard lock(mu_);
  User = user;
  Pass = pass;
  // Compared after User and Pass are stored, because different pairs can share one encoding: "a:b"
  // with "c" and "a" with "b:c" both encode "a:b:c". The result is then false although the fields
  // changed.
  if (auth == authstr) return false;
  authstr = auth;
  return true;
}

void NtripClient::SetRemoteAddress(std::string address) {
  std::lock_guard lock(mu_);
  RemoteAddress = std::move(address);
}

void NtripClient::SetRequestMountPoint(std::string mount_point) {
  std::lock_guard lock(mu_);
  MountPoint = std::move(mount_point);
}

void NtripClient::SetUserAgent(std::string user_agent) {
  std::lock_guard lock(mu_);
  userAgent = std::move(user_agent);
}

void NtripClient::SetTrimNtripShake(std::uint8_t trim) { trimNtripShake = trim; }

void NtripClient::SetOnRecvBuffer(EventNtripClientBuffer cb) {
  std::lock_guard lock(mu_);
  eventRecvBuffer = std::move(cb);
}

void NtripClient::SetOnConnected(EventNtripClient cb) {
  std::lock_guard lock(mu_);
  eventOnConnected = std::move(cb);
}

void NtripClient::SetOnDisconnected(EventNtripClient cb) {
  std::lock_guard lock(mu_);
  eventOnDisconnected = std::move(cb);
}

void NtripClient::Reload() {
  std::lock_guard lock(mu_);
  std::string request = "GET /" + MountPoint + " HTTP/1.0\r\n";
  request += fmt::sprintf("User-Agent:NTRIP %s\r\n", userAgent);
  // With an empty User, authstr keeps what SetNtripClientUser left there. If that was never called
  // it is empty, and the request carries no Authorization line.
  if (!User.empty()) authstr = NtripBase64(User + ":" + Pass);
  if (!authstr.empty()) request += std::string(kAuthPrefix) + authstr + "\r\n";
  // The blank line ends the request's header block.
  request += "\r\n";
  postHeader.assign(request.begin(), request.end());
}

void NtripClient::Open() {
  // Reload locks mu_ itself, and the mutex is not recursive, so it has to run before the block
  // below takes the lock.
  Reload();
  std::string address;
  {
    std::lock_guard lock(mu_);
    address = RemoteAddress;
    link_log_.SetLabel(fmt::format("NTRIP caster {} mount point \"{}\"", support::MaskUserInfo(RemoteAddress),
                                   support::EscapeControlBytes(MountPoint)));
  }
  // Cleared before Start, so that a disconnect early in the new session is reported rather than
  // taken for the owner's Close.
  closing_ = false;
  tcp_->SetAddress(std::move(address));
  tcp_->Start();
}

void NtripClient::Close() {
  // Set before Stop because HandleDisconnected runs during it and must see that the end was
  // intended. mu_ is taken only after Stop, since that handler locks it too and would otherwise
  // deadlock.
  closing_ = true;
  tcp_->Stop();
  link_log_.Stopped();
  std::lock_guard lock(mu_);
  postHeader.clear();
}

void NtripClient::PostBuffer(std::vector<std::uint8_t> bytes) { tcp_->PostSendBuffer(std::move(bytes)); }

std::string NtripClient::MountPointOf() const {
  std::lock_guard lock(mu_);
  return MountPoint;
}

std::string NtripClient::RefusalOf(std::string_view reply, std::string_view mount_point) {
  const std::string line = support::EscapeControlBytes(reply.substr(0, reply.find_first_of("\r\n")));
  if (reply.starts_with(kIcyOk)) return {};
  // A 200 status here is still a refusal: the caster sent its list of mount points instead of a
  // stream.
  if (reply.starts_with("SOURCETABLE 200")) {
    return fmt::format("mount point \"{}\" not found: the caster answered with its source table",
                       support::EscapeControlBytes(mount_point));
  }
  // In "HTTP/1.1 401 Unauthorized" the code fills positions 9 to 11, hence the minimum of 12
  // characters. A shorter status line falls through to the general HTTP/ case below.
  if (reply.starts_with("HTTP/1.") && reply.size() >= 12) {
    const std::string_view code = reply.substr(9, 3);
    if (code == "200") return {};
    if (code == "401") return fmt::format("the caster refused the request: {} (bad user name or password)", line);
    if (code == "404") return fmt::format("the caster refused the request: {} (mount point not found)", line);
    return fmt::format("the caster refused the request: {}", line);
  }
  if (reply.starts_with("ERROR") || reply.starts_with("HTTP/")) {
    return fmt::format("the caster refused the request: {}", line);
  }
  return {};  // data without a status line: some casters send the stream at once
}

// The caller must already hold mu_; String() is the variant that locks.
std::string NtripClient::StringLocked() const {
  return fmt::sprintf("[%d]%s:***@%s/%s", tcp_->GetObjectID(), User, RemoteAddress, MountPoint);
}

std::string NtripClient::String() const {
  std::lock_guard lock(mu_);
  return StringLocked();
}

std::vector<std::uint8_t> NtripClient::RequestBytes() const {
  std::lock_guard lock(mu_);
  return postHeader;
}

std::string NtripClient::GetUserAgent() const {
  std::lock_guard lock(mu_);
  return userAgent;
}

std::string NtripClient::GetLastFirstRecv() const {
  std::lock_guard lock(mu_);
  return LastFirstRecv;
}

support::Time NtripClient::GetLastFirstRecvT() const {
  std::lock_guard lock(mu_);
  return LastFirstRecvT;
}

void NtripClient::HandleConnected() {
  // Reset on each connect, so that after a reconnect the next block is again read as a reply and
  // not as stream data.
  state = 0;
  recvCnt = 0;
  std::vector<std::uint8_t> request;
  std::string name;
  EventNtripClient cb;
  {
    // The callback is copied under the lock and called after it is released, so the owner may use
    // the setters or String() from inside it.
    std::lock_guard lock(mu_);
    request = postHeader;
    name = StringLocked();
    cb = eventOnConnected;
  }
  if (!LogTypeStr.empty()) {
    const std::string text(request.begin(), request.end());
    log::ProcessLogger()->DebugTypef(LogTypeStr, "[%s]连接成功.\n%s", name, MaskedRequest(text));
  }
  // Posted ahead of the owner's callback, so anything the owner sends from there follows the
  // request. The log line above needs the bytes before they are moved away.
  PostBuffer(std::move(request));
  if (cb) cb(*this);
}

void NtripClient::HandleRecv(std::span<const std::uint8_t> bytes) {
  ++recvCnt;
  EventNtripClientBuffer cb;
  if (state.load() == 0) {
    // The first block after a connect is the caster's reply.
    const std::string text(bytes.begin(), bytes.end());
    std::string name;
    {
      std::lock_guard lock(mu_);
      LastFirstRecv = text;
      LastFirstRecvT = support::Time::Now();
      name = StringLocked();
    }
    if (!LogTypeStr.empty()) {
      // The reply is the peer's text: shown with its control bytes escaped (line ends kept).
      log::ProcessLogger()->DebugTypef(LogTypeStr, "[From NtripCaster](%s):%s", name,
                                       support::EscapeControlBytes(text, true));
    }
    state = 1;
    // A refusal is only logged: the connection stays up and the block still goes to the owner.
    // MountPointOf takes mu_, so this runs outside the locked block.
    if (const std::string refusal = RefusalOf(text, MountPointOf()); refusal.empty()) {
      link_log_.Up();
    } else {
      link_log_.Refused(refusal);
    }
    if (trimNtripShake.load() == 1 && std::string_view(text).starts_with(kIcyOk)) {
      // Only the status line and the line ends right after it go; a reply split across blocks
      // leaves its rest in the data.
      std::size_t skip = kIcyOk.size();
      while (skip < bytes.size() && (bytes[skip] == '\r' || bytes[skip] == '\n')) ++skip;
      // For "ICY 200 OK\r\n\r\nAB" skip grows from 10 to 14 and the owner receives "AB".
      // LastFirstRecv keeps the untrimmed reply.
      bytes = bytes.subspan(skip);
      // Nothing but the handshake arrived, so the owner is not called with an empty block, though
      // recvCnt has counted it.
      if (bytes.empty()) return;
    }
  }
  {
    std::lock_guard lock(mu_);
    cb = eventRecvBuffer;
  }
  if (cb) cb(*this, bytes);
}

void NtripClient::HandleDisconnected() {
  std::string name;
  EventNtripClient cb;
  {
    std::lock_guard lock(mu_);
    name = StringLocked();
    cb = eventOnDisconnected;
  }
  if (!LogTypeStr.empty()) log::ProcessLogger()->DebugTypef(LogTypeStr, "[%s]连接断开!", name);
  if (!closing_.load()) {
    // State 0 means that no block arrived on this connection, so the end counts as a refusal;
    // after a first block it counts as a lost link.
    if (state.load() == 0) {
      link_log_.Refused("the caster closed the connection without a reply");
    } else {
      link_log_.Lost(net::LinkStateLog::LossReason(tcp_->GetLastDisMsg()));
    }
  }
  if (cb) cb(*this);
}

}  // namespace rtcmscope::endpoint
