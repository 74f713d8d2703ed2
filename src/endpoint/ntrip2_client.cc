/*
 * Speaks the client side of an NTRIP session over a TCP client driven by callbacks. Open builds
 * the request from the settings, and HandleConnected posts that stored copy after a connect, so a
 * redial needs no new setup. HandleRecv then moves from the reply head to a plain, chunked or
 * version 1 body and passes data to the owner through Deliver; Refuse ends a connection whose
 * reply is unusable. The mutex mu_ covers settings, request and callbacks, and callbacks are
 * copied under it but called after it is released. The parsing state has no lock and relies on
 * staying on the receive thread.
 */
#include "endpoint/ntrip2_client.h"

#include "endpoint/server_user_agent.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "endpoint/ntrip_client.h"
#include "support/object_dna.h"
#include "support/text_helpers.h"

namespace rtcmscope::endpoint {

namespace {

constexpr std::string_view kIcyOk = "ICY 200 OK";
// Bytes of a version 1 reply without a line end after which they are taken as the stream itself.
constexpr std::size_t kVersion1LineMax = 256;
// Stops before the minor version so that HTTP/1.0 and HTTP/1.1 replies both match.
constexpr std::string_view kHttp1 = "HTTP/1.";

// Identification texts of this project; one is drawn per client.
constexpr std::array<std::string_view, 3> kDefaultUserAgents = {"rtcmscope/1.0", "rtcmscope-client/1.0",
                                                                "rtcmscope-rover/1.0"};

// Returns 0 to 15, or -1 for a byte that is no hex digit; 'b' gives 1 + 10 = 11.
int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The sizes are compared first, which keeps the walk over b within its bounds. The casts matter
// because tolower is undefined for negative char values.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's text, so that text must outlive the result. A carriage return
// is cut only at the back, where splitting on line feeds leaves it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Enters the error state, which only Reset leaves. It returns false so that callers can fail and
// return in one statement.
bool ChunkedDecoder::Fail(std::string why) {
  state_ = State::kError;
  error_ = std::move(why);
  return false;
}

// Runs a state machine over the input. All progress lives in members, so a call may stop after any
// byte and the next resumes there. For "3\r\nabc\r\n0\r\n\r\n" it appends "abc" and ends in kDone.
// Data found before a malformed byte stays in out even though the call returns false.
bool ChunkedDecoder::Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  // A size line ends here; the line ends of size, data and trailer lines accept a bare LF too.
  const auto end_of_size_line = [this] {
    if (digits_ == 0) return Fail("chunk size line without a size");
    // Size zero marks the last chunk, so trailer lines follow it and not data. This also
    // guarantees that kData is entered with at least one byte to read.
    state_ = size_ == 0 ? State::kTrailer : State::kData;
    trailer_line_ = 0;
    return true;
  };
  // An empty line ends the body. After "0\r\n", the bytes "\r\n" finish at once, while "A: 1\r\n"
  // counts four bytes and waits for another line.
  const auto end_of_trailer_line = [this] {
    if (trailer_line_ == 0)
      state_ = State::kDone;
    else {
      trailer_line_ = 0;
      state_ = State::kTrailer;
    }
  };
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t c = in[i];
    switch (state_) {
      // Returns without consuming the rest, so bytes after the end of the body do not reach out.
      case State::kDone: return true;
      case State::kError: return false;
      case State::kSize:
        if (const int v = HexValue(c); v >= 0) {
          // Each digit shifts the earlier ones up by four bits: "1A" gives 1, then 1 * 16 + 10 =
          // 26.
          size_ = size_ * 16 + static_cast<std::uint64_t>(v);
          // Ten digits hold at most 2^40 - 1, so size_ cannot overflow its 64 bits. Leading zeros
          // count as digits too.
          if (++digits_ > 10) return Fail("chunk size too large");
        } else if (c == ';' || c == ' ' || c == '\t') {
          if (digits_ == 0) return Fail("chunk size line without a size");
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          if (!end_of_size_line()) return false;
        } else {
          return Fail(fmt::format("bad byte 0x{:02X} in a chunk size", c));
        }
        ++i;
        break;
      // Extension text is skipped up to the line end; the size read before it stays in force.
      case State::kExtension:
        if (c == '\r')
          state_ = State::kSizeLf;
        else if (c == '\n' && !end_of_size_line())
          return false;
        ++i;
        break;
      case State::kSizeLf:
        if (c != '\n') return Fail("chunk size line not ended by CRLF");
        if (!end_of_size_line()) return false;
        ++i;
        break;
      case State::kData: {
        // Takes what this block holds of the chunk. With size_ at 26 and 10 bytes left, n is 10
        // and the remaining 16 are awaited from later calls.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, in.size() - i));
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                   in.begin() + static_cast<std::ptrdiff_t>(i + n));
        i += n;
        size_ -= n;
        if (size_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
        if (c == '\r')
          state_ = State::kDataLf;
        else if (c == '\n')
          state_ = State::kSize, digits_ = 0;
        else
          return Fail("chunk data not followed by CRLF");
        ++i;
        break;
      case State::kDataLf:
        if (c != '\n') return Fail("chunk data not followed by CRLF");
        state_ = State::kSize;
        // Only the digit count needs clearing, because size_ was counted down to 0 while the data
        // was read.
        digits_ = 0;
        ++i;
        break;
      case State::kTrailer:
        if (c == '\r')
          state_ = State::kTrailerLf;
        else if (c == '\n')
          end_of_trailer_line();
        else
          ++trailer_line_;
        ++i;
        break;
      case State::kTrailerLf:
        // A carriage return is taken as the start of the line end, so one in the middle of a
        // trailer line is an error.
        if (c != '\n') return Fail("trailer line not ended by CRLF");
        end_of_trailer_line();
        ++i;
        break;
    }
  }
  return state_ != State::kError;
}

std::string HttpReplyHead::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return {};
}

// Searches a lower-case copy, so "Chunked" matches as well, and so does a list such as "gzip,
// chunked".
bool HttpReplyHead::Chunked() const {
  std::string te = Header("Transfer-Encoding");
  std::transform(te.begin(), te.end(), te.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return te.find("chunked") != std::string::npos;
}

// The text comes from the caster and ends up in refusal messages, hence the escaping. An empty
// reason gets its own format to avoid a trailing space.
std::string HttpReplyHead::StatusLine() const {
  return support::EscapeControlBytes(reason.empty() ? fmt::format("{} {}", version, status)
                                                    : fmt::format("{} {} {}", version, status, reason));
}

// Splits at line feeds and trims each line, which also removes the carriage returns. The first
// line must be a valid status line, or there is no result; the others become headers in the order
// received.
std::optional<HttpReplyHead> ParseHttpReplyHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    lines.push_back(Trim(head.substr(0, nl)));
    // The last line may lack a line feed. Without this exit nl + 1 would wrap to 0, nothing would
    // be removed and the loop would not end.
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty() || !lines[0].starts_with(kHttp1)) return std::nullopt;
  const std::string_view status_line = lines[0];
  const auto sp = status_line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  const std::string_view rest = Trim(status_line.substr(sp + 1));
  // The length test comes first because the digit check reads three characters. A fourth character
  // must be a space, so "2000" is rejected while a bare "200" passes.
  if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
      (rest.size() > 3 && rest[3] != ' ')) {
    return std::nullopt;
  }
  HttpReplyHead out;
  out.version = std::string(status_line.substr(0, sp));
  // For "404 Not Found" this is 4 * 100 + 0 * 10 + 4 = 404, and the reason becomes "Not Found".
  out.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  out.reason = std::string(Trim(rest.substr(3)));
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const auto colon = lines[k].find(':');
    // A line without a colon is skipped and does not fail the reply. Only the first colon splits,
    // so a value such as "host:2101" stays whole.
    if (colon == std::string_view::npos) continue;
    out.headers.emplace_back(std::string(Trim(lines[k].substr(0, colon))),
                             std::string(Trim(lines[k].substr(colon + 1))));
  }
  return out;
}

// Puts the texts into the request as given, without escaping them. The empty line at the end
// completes the head; the request has no body.
std::string Ntrip2Client::BuildRequest(std::string_view host, std::string_view mount_point, std::string_view user_agent,
                                       std::string_view user, std::string_view pass) {
  std::string request = fmt::format("GET /{} HTTP/1.1\r\n", mount_point);
  request += fmt::format("Host: {}\r\n", host);
  request += "Ntrip-Version: Ntrip/2.0\r\n";
  request += fmt::format("User-Agent: NTRIP {}\r\n", user_agent);
  if (!user.empty())
    request += "Authorization: Basic " + NtripBase64(std::string(user) + ":" + std::string(pass)) + "\r\n";
  request += "Connection: close\r\n\r\n";
  return request;
}

// A user agent from ClientUserAgent takes precedence over the drawn default. The handlers capture
// this as a raw pointer, so the connection must be stopped before the object goes away.
Ntrip2Client::Ntrip2Client(std::optional<net::TlsOptions> tls)
    : tls_(tls ? std::make_unique<net::TlsDialer>(std::move(*tls)) : nullptr),
      tcp_(net::NewASyncTcpClientEx()),
      userAgent(ClientUserAgent().value_or(std::string(kDefaultUserAgents[static_cast<std::size_t>(
          support::RandomIntn(static_cast<std::int64_t>(kDefaultUserAgents.size())))]))) {
  tcp_->OnConnected = [this](net::ASyncTcpClientEx&) { HandleConnected(); };
  tcp_->OnDisconnected = [this](net::ASyncTcpClientEx&) { HandleDisconnected(); };
  tcp_->OnRecvBuffer = [this](net::ASyncTcpClientEx&, std::span<const std::uint8_t> b) { HandleRecv(b); };
  tcp_->BeforeConnectCb = [](net::ASyncTcpClientEx&) { return true; };
  tcp_->OnConnectFail = [this](net::ASyncTcpClientEx& c) { link_log_.Failed(c.GetLastConnectErr()); };
  if (tls_) {
    // The timeout is read at each dial, so a change to ConnectTimeout applies to the next attempt.
    tcp_->DailCb = [this](const std::string&, const std::string& address) {
      return tls_->Dial(address, tcp_->ConnectTimeout);
    };
  }
}

// The connection is stopped before the members its handlers use go away.
Ntrip2Client::~Ntrip2Client() {
  // Cancelling first ends a handshake in progress that Stop would otherwise wait for.
  if (tls_) tls_->Cancel();
  if (tcp_->IsStarted()) tcp_->Stop();
}

void Ntrip2Client::SetNtripClientUser(const std::string& user, const std::string& pass) {
  std::lock_guard lock(mu_);
  User = user;
  Pass = pass;
}

void Ntrip2Client::SetRemoteAddress(std::string address) {
  std::lock_guard lock(mu_);
  RemoteAddress = std::move(address);
}

void Ntrip2Client::SetRequestMountPoint(std::string mount_point) {
  std::lock_guard lock(mu_);
  MountPoint = std::move(mount_point);
}

void Ntrip2Client::SetUserAgent(std::string user_agent) {
  std::lock_guard lock(mu_);
  userAgent = std::move(user_agent);
}

void Ntrip2Client::SetOnRecvBuffer(EventBuffer cb) {
  std::lock_guard lock(mu_);
  eventRecvBuffer = std::move(cb);
}

void Ntrip2Client::SetOnConnected(Event cb) {
  std::lock_guard lock(mu_);
  eventOnConnected = std::move(cb);
}

void Ntrip2Client::SetOnDisconnected(Event cb) {
  std::lock_guard lock(mu_);
  eventOnDisconnected = std::move(cb);
}

// Stores the request for later connects. Settings changed afterwards do not reach it until the
// next call.
void Ntrip2Client::Reload() {
  std::lock_guard lock(mu_);
  const std::string request = BuildRequest(RemoteAddress, MountPoint, userAgent, User, Pass);
  postHeader.assign(request.begin(), request.end());
}

void Ntrip2Client::Open() {
  // Must run before the lock below is taken, since Reload locks the same non-recursive mutex.
  Reload();
  std::string address;
  {
    std::lock_guard lock(mu_);
    address = RemoteAddress;
    link_log_.SetLabel(fmt::format("NTRIP caster {}{} mount point \"{}\"", tls_ ? "(TLS) " : "",
                                   support::MaskUserInfo(RemoteAddress), support::EscapeControlBytes(MountPoint)));
  }
  // Cleared before the start so that losses on the new connection are reported again; Resume
  // likewise lifts the cancellation made by an earlier Close.
  closing_ = false;
  if (tls_) tls_->Resume();
  tcp_->SetAddress(std::move(address));
  tcp_->Start();
}

void Ntrip2Client::Close() {
  // Set before the stop so that HandleDisconnected does not report a deliberate close as a lost
  // link.
  closing_ = true;
  if (tls_) tls_->Cancel();  // ends a handshake in progress, so the stop below does not wait for it
  // Called without mu_, because the disconnect handler takes that mutex while the stop is under
  // way.
  tcp_->Stop();
  link_log_.Stopped();
  std::lock_guard lock(mu_);
  postHeader.clear();
}

void Ntrip2Client::PostBuffer(std::vector<std::uint8_t> bytes) { tcp_->PostSendBuffer(std::move(bytes)); }

// The caller must hold mu_. The password is replaced by fixed asterisks.
std::string Ntrip2Client::StringLocked() const {
  return fmt::sprintf("[%d]%s:***@%s/%s", tcp_->GetObjectID(), User, RemoteAddress, MountPoint);
}

std::string Ntrip2Client::String() const {
  std::lock_guard lock(mu_);
  return StringLocked();
}

std::vector<std::uint8_t> Ntrip2Client::RequestBytes() const {
  std::lock_guard lock(mu_);
  return postHeader;
}

std::string Ntrip2Client::GetUserAgent() const {
  std::lock_guard lock(mu_);
  return userAgent;
}

// Clears what the previous connection left behind, such as a half-read head or chunk, before the
// new request goes out.
void Ntrip2Client::HandleConnected() {
  state_ = 0;
  refused_ = false;
  fell_back_ = false;
  phase_ = Phase::kHead;
  head_.clear();
  chunked_ = false;
  decoder_.Reset();
  std::vector<std::uint8_t> request;
  Event cb;
  {
    std::lock_guard lock(mu_);
    request = postHeader;
    cb = eventOnConnected;
  }
  // Posted before the owner's callback runs, so anything the owner posts from there follows the
  // request.
  PostBuffer(std::move(request));
  if (cb) cb(*this);
}

void Ntrip2Client::Refuse(const std::string& reason) {
  // Set before disconnecting: HandleRecv then drops further bytes, and HandleDisconnected does not
  // log a second reason for the same event.
  refused_ = true;
  link_log_.Refused(reason);
  // The caster will not serve this request: the connection ends now and the usual pacing
  // decides when the request is tried again.
  tcp_->RequestDisconnect(reason);
}

void Ntrip2Client::Deliver(std::span<const std::uint8_t> bytes) {
  // Blocks that held only chunk framing or the end of a head yield no data, and the owner is not
  // called for them.
  if (bytes.empty()) return;
  EventBuffer cb;
  {
    std::lock_guard lock(mu_);
    cb = eventRecvBuffer;
  }
  if (cb) cb(*this, bytes);
}

// In the head phase bytes are gathered in head_ until the kind of reply is clear; after that,
// blocks go straight to the owner or through the chunk decoder.
void Ntrip2Client::HandleRecv(std::span<const std::uint8_t> bytes) {
  if (refused_.load()) return;
  if (phase_ == Phase::kHead) {
    head_.append(bytes.begin(), bytes.end());
    bytes = {};
    // A reply that is not HTTP/1.x is a version 1 caster's: taken as that client takes it.
    const std::size_t probe = std::min(head_.size(), kHttp1.size());
    // Compares only as many bytes as have arrived. "HT" still fits and waits for more, while "ICY"
    // differs at its first byte and selects version 1.
    if (head_.compare(0, probe, kHttp1, 0, probe) != 0) {
      // A version 1 status line may arrive in pieces: it is judged once its line is whole (or so
      // long that it is no status line), so that no piece of it passes as data.
      if (head_.find('\n') == std::string::npos && head_.size() < kVersion1LineMax) return;
      fell_back_ = true;
      phase_ = Phase::kVersion1;
      state_ = 1;
      std::string reply = std::move(head_);
      head_.clear();
      // An empty refusal text means the reply is accepted. The lambda holds mu_ just long enough
      // to copy the mount point, so the lock is free again when Refuse runs.
      if (const std::string refusal = NtripClient::RefusalOf(reply,
                                                             [&] {
                                                               std::lock_guard lock(mu_);
                                                               return MountPoint;
                                                             }());
          !refusal.empty()) {
        Refuse(refusal);
        return;
      }
      link_log_.Up();
      std::string_view data = reply;
      // What follows the status line in the same block is already stream data. A reply without
      // this line is delivered whole.
      if (data.starts_with(kIcyOk)) {
        data.remove_prefix(kIcyOk.size());
        while (!data.empty() && (data.front() == '\r' || data.front() == '\n')) data.remove_prefix(1);
      }
      Deliver(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
      return;
    }
    const auto end = head_.find("\r\n\r\n");
    if (end == std::string::npos) {
      // The limit applies while the empty line is still missing; once it is found, head_ may also
      // hold body bytes.
      if (head_.size() > kMaxHead) Refuse("the caster's reply head is too long");
      return;
    }
    const auto reply = ParseHttpReplyHead(std::string_view(head_).substr(0, end));
    if (!reply) {
      Refuse(fmt::format("the caster sent a malformed reply: {}",
                         support::EscapeControlBytes(std::string_view(head_).substr(0, head_.find("\r\n")))));
      return;
    }
    if (reply->status != 200) {
      std::string why = fmt::format("the caster refused the request: {}", reply->StatusLine());
      if (reply->status == 401) why += " (bad user name or password)";
      if (reply->status == 404) why += " (mount point not found)";
      Refuse(why);
      return;
    }
    // A caster can answer an unknown mount point with status 200 and its source table, so the
    // status alone does not prove that a stream follows.
    if (reply->Header("Content-Type").find("sourcetable") != std::string::npos) {
      std::string mount_point;
      {
        std::lock_guard lock(mu_);
        mount_point = support::EscapeControlBytes(MountPoint);
      }
      Refuse(fmt::format("mount point \"{}\" not found: the caster answered with its source table", mount_point));
      return;
    }
    chunked_ = reply->Chunked();
    phase_ = Phase::kBody;
    state_ = 1;
    link_log_.Up();
    // Bytes behind the four-byte separator belong to the body. They are copied because head_ is
    // cleared before they are used.
    const std::string body = head_.substr(end + 4);
    head_.clear();
    head_.shrink_to_fit();
    // The phase is now kBody, so this call goes one level deep and takes the path of later blocks.
    HandleRecv(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return;
  }
  if (phase_ == Phase::kBody && chunked_) {
    decoded_.clear();
    const bool ok = decoder_.Feed(bytes, decoded_);
    // Delivered before the result is checked, so data decoded ahead of an error or the final chunk
    // still reaches the owner.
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

void Ntrip2Client::HandleDisconnected() {
  Event cb;
  {
    std::lock_guard lock(mu_);
    cb = eventOnDisconnected;
  }
  // A deliberate close and a refusal have been logged already. Otherwise state_ tells a connection
  // that ended before its reply was accepted from a running stream that broke off.
  if (!closing_.load() && !refused_.load()) {
    if (state_.load() == 0) {
      link_log_.Refused("the caster closed the connection without a reply");
    } else {
      link_log_.Lost(net::LinkStateLog::LossReason(tcp_->GetLastDisMsg()));
    }
  }
  if (cb) cb(*this);
}

}  // namespace rtcmscope::endpoint
