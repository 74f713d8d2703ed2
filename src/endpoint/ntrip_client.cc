/*
 * Runs the client side of an NTRIP session over a reconnecting TCP connection, plain or through
 * TLS. Open builds the request and starts the connection; each time it comes up, HandleConnected
 * resets the per-connection state and posts that request. Received blocks go through HandleRecv,
 * which judges the caster's reply, skips version 1 header lines and passes the body on to Deliver
 * and the owner's callback. A refusal, a starved stream or a loss ends in HandleDisconnected,
 * which decides how the end is reported. mu_ guards the settings, the request and the callbacks;
 * phase_, head_, chunked_ and decoder_ are used without it, by the connection's handlers only.
 */
#include "endpoint/ntrip_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "log/logger.h"
#include "support/object_dna.h"
#include "support/text_helpers.h"

namespace rtcmscope::endpoint {

namespace {

// Identification texts of this project; one is drawn per client (version 2 clients draw from the
// first three).
constexpr std::array<std::string_view, 5> kDefaultUserAgents = {
    "rtcmscope/1.0", "rtcmscope-client/1.0", "rtcmscope-rover/1.0", "rtcmscope-monitor/1.0", "rtcmscope-probe/1.0",
};

std::string DrawUserAgent(NtripVersion version) {
  const std::int64_t n = version == NtripVersion::k1 ? 5 : 3;
  return std::string(kDefaultUserAgents[static_cast<std::size_t>(support::RandomIntn(n))]);
}

// The span borrows the text's bytes, so the string must outlive its use. A temporary passed inside
// a HandleBody call qualifies, because it lives until that call returns.
std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using Clock = std::chrono::steady_clock;
// Counts in Clock's own units, which lets CheckStreamTimeOut rebuild the time point from the
// stored integer. A stored 0 is reserved for "no connection to time".
std::int64_t NowTicks() { return Clock::now().time_since_epoch().count(); }

}  // namespace

NtripClient::NtripClient(NtripVersion version, std::optional<net::TlsOptions> tls)
    : version_(version),
      tls_(tls ? std::make_unique<net::TlsDialer>(std::move(*tls)) : nullptr),
      tcp_(net::NewASyncTcpClientEx()),
      userAgent(DrawUserAgent(version)) {
  // The handlers capture `this`, so the connection has to be stopped before the client is
  // destroyed or its members go away.
  tcp_->OnConnected = [this](net::ASyncTcpClientEx&) { HandleConnected(); };
  tcp_->OnDisconnected = [this](net::ASyncTcpClientEx&) { HandleDisconnected(); };
  tcp_->OnRecvBuffer = [this](net::ASyncTcpClientEx&, std::span<const std::uint8_t> b) { HandleRecv(b); };
  tcp_->BeforeConnectCb = [](net::ASyncTcpClientEx&) { return true; };
  tcp_->OnConnectFail = [this](net::ASyncTcpClientEx& c) {
    const std::string error = c.GetLastConnectErr();
    link_log_.Failed(error, net::NextAttemptWords(c.GetDialStatus()));
    Tell(LinkState::kFailed, "cannot connect: " + net::LinkStateLog::DialErrorWords(error));
  };
  if (tls_) {
    // Set for TLS clients only. ConnectTimeout is read at each dial, so a value changed later
    // applies from the next dial on.
    tcp_->DailCb = [this](const std::string&, const std::string& address) {
      return tls_->Dial(address, tcp_->ConnectTimeout);
    };
  }
}

// The connection is stopped before the members its handlers use go away.
NtripClient::~NtripClient() {
  if (tls_) tls_->Cancel();
  if (tcp_->IsStarted()) tcp_->Stop();
}

std::unique_ptr<NtripClient> NewNtripClient() { return std::make_unique<NtripClient>(); }

// Returns whether the encoded credentials changed. User and Pass are stored either way, but the
// request keeps the old ones until the next Reload.
bool NtripClient::SetNtripClientUser(const std::string& user, const std::string& pass) {
  const std::string auth = NtripBase64(user + ":" + pass);
  std::lock_guard lock(mu_);
  User = user;
  Pass = pass;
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

void NtripClient::SetOnLinkState(EventNtripLinkState cb) {
  std::lock_guard lock(mu_);
  eventLinkState = std::move(cb);
}

// Tells the owner a state unless it equals the last one told in both state and reason; returns
// false for such a repeat. A caster refusing every redial with the same words is thus told once,
// while a new reason gets through. The callback is copied and called after mu_ is released, so it
// may use methods that lock mu_.
bool NtripClient::Tell(LinkState state, const std::string& reason) {
  EventNtripLinkState cb;
  {
    std::lock_guard lock(mu_);
    if (told_ && told_->first == state && told_->second == reason) return false;
    told_.emplace(state, reason);
    cb = eventLinkState;
  }
  if (cb) cb(*this, state, reason);
  return true;
}

void NtripClient::Reload() {
  std::lock_guard lock(mu_);
  // Version 1 sends credentials once SetNtripClientUser has been called, even with an empty user,
  // since the encoding of ":" is not empty. Version 2 needs a user name.
  const bool send_credentials = version_ == NtripVersion::k1 ? !authstr.empty() : !User.empty();
  const std::string request =
      NtripClientRequest(version_, RemoteAddress, MountPoint, userAgent,
                         send_credentials ? std::optional(NtripCredentials{User, Pass}) : std::nullopt);
  postHeader.assign(request.begin(), request.end());
}

void NtripClient::Open() {
  Reload();
  std::string address;
  {
    std::lock_guard lock(mu_);
    address = RemoteAddress;
    link_log_.SetLabel(fmt::format("NTRIP caster {}{} mount point \"{}\"", tls_ ? "(TLS) " : "",
                                   support::MaskUserInfo(RemoteAddress), support::EscapeControlBytes(MountPoint)));
    // Forgetting the last state told makes the kConnecting below reach the owner even when the
    // previous session ended in that same state.
    told_.reset();
  }
  closing_ = false;
  Tell(LinkState::kConnecting, {});
  if (tls_) tls_->Resume();
  tcp_->SetAddress(std::move(address));
  tcp_->Start();
}

void NtripClient::Close() {
  // Set before the stop so that HandleDisconnected does not report the requested end as a loss or
  // a refusal.
  closing_ = true;
  if (tls_) tls_->Cancel();  // ends a handshake in progress, so the stop below does not wait for it
  tcp_->Stop();
  link_log_.Stopped();
  std::lock_guard lock(mu_);
  // Cleared only after the stop, because a connection that comes up until then still copies the
  // request from here. Open builds it anew.
  postHeader.clear();
}

void NtripClient::PostBuffer(std::vector<std::uint8_t> bytes) { tcp_->PostSendBuffer(std::move(bytes)); }

std::string NtripClient::MountPointOf() const {
  std::lock_guard lock(mu_);
  return MountPoint;
}

// The caller must hold mu_, as the user, address and mount point are read here. The password is
// replaced by "***".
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

// Everything left from the previous connection is reset before the request goes out, so the reply
// is judged from an empty head. The idle time starts here, not at the first data, so a caster that
// never answers also runs into the stream timeout.
void NtripClient::HandleConnected() {
  stream_ticks_ = NowTicks();
  delivered_ = false;
  starved_s_ = 0;
  end_repeated_ = false;
  state_ = 0;
  recvCnt = 0;
  refused_ = false;
  fell_back_ = false;
  phase_ = Phase::kHead;
  head_.clear();
  chunked_ = false;
  decoder_.Reset();
  std::vector<std::uint8_t> request;
  std::string name;
  EventNtripClient cb;
  {
    std::lock_guard lock(mu_);
    request = postHeader;
    name = StringLocked();
    cb = eventOnConnected;
  }
  if (!LogTypeStr.empty()) {
    const std::string text(request.begin(), request.end());
    log::ProcessLogger()->DebugTypef(LogTypeStr, "[%s]连接成功.\n%s", name, MaskRequestCredential(text));
  }
  // Posted before the owner's callback runs, so whatever that callback posts is handed over after
  // the request.
  PostBuffer(std::move(request));
  if (cb) cb(*this);
}

// refused_ is set first: HandleRecv then drops blocks still arriving, and HandleDisconnected does
// not judge the same end again. end_repeated_ becomes true when this very refusal was the last
// thing told.
void NtripClient::Refuse(const std::string& reason, std::optional<std::chrono::seconds> retry_after) {
  refused_ = true;
  // The caster will not serve this request: the connection ends now and the next dial waits as
  // the back-off says for refusals (at least as long as the caster asked).
  const net::DialStatus next = tcp_->Refuse(reason, retry_after);
  link_log_.Refused(reason, net::NextAttemptWords(next));
  end_repeated_ = !Tell(LinkState::kRefused, reason);
}

// Unlike Refuse, leaves the connection's back-off alone and reports kFailed, for a request that
// was accepted but brought no data.
void NtripClient::NoStream(const std::string& why) {
  link_log_.Refused(why);
  end_repeated_ = !Tell(LinkState::kFailed, why);
}

// The idle time is cut to whole seconds and must exceed the limit: with 10, a silence of 10.9 s
// counts as 10 and passes, while 11 s times out.
bool NtripClient::CheckStreamTimeOut(int seconds) const {
  const std::int64_t since = stream_ticks_.load();
  if (since == 0 || !tcp_->Connected()) return false;  // 0: between a loss and the next connect
  const auto idle =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - Clock::time_point(Clock::duration(since)));
  return idle.count() > seconds;
}

bool NtripClient::CheckBreakConnectIfStreamTimeOut(int seconds) {
  if (!CheckStreamTimeOut(seconds)) return false;
  // Stored before the disconnect is requested, because HandleDisconnected reads it to name the
  // cause. The minimum of 1 keeps a limit of 0 distinguishable from "not starved".
  starved_s_ = std::max(seconds, 1);
  tcp_->RequestDisconnect("接收数据超时...");
  return true;
}

void NtripClient::Deliver(std::span<const std::uint8_t> bytes) {
  // An empty block neither restarts the idle time nor marks the link as up. This happens when a
  // read holds only the reply head or just a chunk's size line.
  if (bytes.empty()) return;
  stream_ticks_ = NowTicks();
  if (!delivered_.exchange(true)) {
    // The stream flows: only now is the link up (a "200" followed by nothing usable is not).
    link_log_.Up();
    Tell(LinkState::kConnected, {});
  }
  EventNtripClientBuffer cb;
  {
    std::lock_guard lock(mu_);
    cb = eventRecvBuffer;
  }
  if (cb) cb(*this, bytes);
}

void NtripClient::NoteFirstBlock(std::span<const std::uint8_t> bytes) {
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
}

void NtripClient::HandleRecv(std::span<const std::uint8_t> bytes) {
  // fetch_add returns the count before adding, so only the first block of each connection is
  // noted, even if it turns out to be a refusal.
  if (recvCnt.fetch_add(1) == 0) NoteFirstBlock(bytes);
  if (refused_.load()) return;
  switch (phase_) {
    case Phase::kHead: JudgeHead(bytes); break;
    case Phase::kIcyHead:
      head_.append(bytes.begin(), bytes.end());
      SkipIcyHeaderLines();
      break;
    case Phase::kBody: HandleBody(bytes); break;
  }
}

// Collects the reply until it can be classified, since it may arrive split over several blocks.
// After a refusal nothing is delivered; otherwise state_ becomes 1 and bytes that came along with
// the head are passed on as stream.
void NtripClient::JudgeHead(std::span<const std::uint8_t> bytes) {
  head_.append(bytes.begin(), bytes.end());
  const CasterReply reply = ClassifyCasterReply(head_, version_);
  if (reply.kind == CasterReplyKind::kNeedMore) return;
  if (const std::string refusal = reply.Refusal(MountPointOf()); !refusal.empty()) {
    Refuse(refusal, reply.http ? reply.http->RetryAfter(std::chrono::system_clock::now()) : std::nullopt);
    return;
  }
  // No HTTP/1.x status line: a version 1 caster's answer.
  fell_back_ = version_ == NtripVersion::k2 && reply.form != CasterReplyForm::kHttp;
  chunked_ = reply.form == CasterReplyForm::kHttp && reply.http->Chunked();
  state_ = 1;
  if (reply.form == CasterReplyForm::kIcy) {
    // The status line is accepted at once (a caster may wait for the first GGA sentence before it
    // sends anything more); header lines after it are looked for in the bytes that follow its line end.
    const auto nl = head_.find('\n');
    // For "ICY 200 OK\r\n\r\nabc" the line end is at index 11, so 12 bytes go and "\r\nabc" stays
    // for the header line search. Without a line end, just the recognised head is removed.
    head_.erase(0, nl == std::string::npos ? reply.head_size : nl + 1);
    phase_ = Phase::kIcyHead;
    SkipIcyHeaderLines();
    return;
  }
  phase_ = Phase::kBody;
  HandleBody(BytesOf(TakeStreamAfterHead(head_, reply.head_size)));
}

// Runs again with each new block while head_ does not yet settle where the stream starts; phase_
// stays kIcyHead until then.
void NtripClient::SkipIcyHeaderLines() {
  const std::optional<std::string> body = TakeStreamAfterIcyHeaderLines(head_);
  if (!body) return;
  phase_ = Phase::kBody;
  HandleBody(BytesOf(*body));
}

void NtripClient::HandleBody(std::span<const std::uint8_t> bytes) {
  if (phase_ == Phase::kBody && chunked_) {
    decoded_.clear();
    const bool ok = decoder_.Feed(bytes, decoded_);
    // Delivered before the result is checked, so data decoded ahead of a malformed part still
    // reaches the owner.
    Deliver(decoded_);
    if (!ok) {
      Refuse("the caster's chunked stream is malformed: " + decoder_.error());
    } else if (decoder_.done()) {
      tcp_->RequestDisconnect("the caster ended the stream");
    }
    return;
  }
  Deliver(bytes);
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
  const int starved_s = starved_s_.load();
  // Stops CheckStreamTimeOut from timing a connection that is gone.
  stream_ticks_ = 0;
  if (closing_.load() && !refused_.load()) end_repeated_ = false;  // a refusal ended it before the stop
  // Told apart in order: a refusal found in the unfinished head, no accepted reply, accepted
  // without data, and a stream that was flowing. An end already handled by Refuse, or asked for by
  // Close, skips all four.
  if (!closing_.load() && !refused_.load()) {
    // A head the caster ended by closing (a bare "HTTP/1.0 401 Unauthorized" line) is judged as it
    // stands; a caster that closes without any reply (overloaded, or turning us away) is paced as
    // a refusal too.
    const CasterReply at_end = phase_ == Phase::kHead && !head_.empty()
                                   ? ClassifyCasterReply(head_, version_, /*at_end=*/true)
                                   : CasterReply{};
    const std::string refusal = at_end.Refusal(MountPointOf());
    if (!refusal.empty()) {
      Refuse(refusal, at_end.http ? at_end.http->RetryAfter(std::chrono::system_clock::now()) : std::nullopt);
    } else if (state_.load() == 0) {
      const std::string why = "the caster closed the connection without a reply";
      const net::DialStatus next = tcp_->Refuse(why);
      link_log_.Refused(why, net::NextAttemptWords(next));
      end_repeated_ = !Tell(LinkState::kFailed, why);
    } else if (!delivered_.load()) {
      // Accepted, but no stream came: the next dial follows the back-off of a loss.
      std::string why = "the caster accepted the request but closed the connection before any stream data";
      // The starvation limit takes precedence as the cause. Otherwise a finished decoder means the
      // body ended properly but empty, as with a lone "0\r\n\r\n".
      if (starved_s > 0) {
        why = fmt::format("the caster accepted the request but sent no stream data for {} s", starved_s);
      } else if (decoder_.done()) {
        why = "the caster accepted the request but ended the stream before any stream data";
      }
      NoStream(why);
    } else {
      const std::string loss = starved_s > 0 ? fmt::format("no stream data for {} s", starved_s)
                                             : net::LinkStateLog::LossReason(tcp_->GetLastDisMsg());
      link_log_.Lost(loss);
      Tell(LinkState::kFailed, "connection lost (" + loss + ")");
      end_repeated_ = false;
    }
  }
  // Called last, after the link state was told, and also for refusals and requested stops.
  if (cb) cb(*this);
}

}  // namespace rtcmscope::endpoint
