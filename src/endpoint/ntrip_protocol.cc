#include "endpoint/ntrip_protocol.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "endpoint/url_escape.h"
#include "support/text_helpers.h"

namespace rtcmscope::endpoint {

namespace {

constexpr std::string_view kHttp1 = "HTTP/1.";
constexpr std::string_view kIcyOk = "ICY 200 OK";
constexpr std::string_view kSourceTableOk = "SOURCETABLE 200";
constexpr std::string_view kAuthPrefix = "Authorization: Basic ";

int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string AuthorizationLine(const NtripCredentials& credentials) {
  return std::string(kAuthPrefix) + NtripBase64(credentials.user + ":" + credentials.pass) + "\r\n";
}

}  // namespace

std::string NtripBase64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Requests

std::string NtripClientRequest(NtripVersion version, std::string_view host, std::string_view mount_point,
                               std::string_view user_agent, const std::optional<NtripCredentials>& credentials) {
  const std::string auth = credentials ? AuthorizationLine(*credentials) : std::string();
  if (version == NtripVersion::k1) {
    return fmt::format("GET /{} HTTP/1.0\r\nUser-Agent:NTRIP {}\r\n{}\r\n", mount_point, user_agent, auth);
  }
  return fmt::format(
      "GET /{} HTTP/1.1\r\nHost: {}\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP {}\r\n{}Connection: close\r\n\r\n",
      mount_point, host, user_agent, auth);
}

std::string NtripSourceTableRequest(NtripVersion version, std::string_view host, std::string_view user_agent,
                                    const NtripCredentials& credentials) {
  return NtripClientRequest(version, host, "", user_agent,
                            credentials.user.empty() ? std::nullopt : std::optional(credentials));
}

std::string NtripServerRequest(NtripVersion version, std::string_view host, std::string_view mount_point,
                               std::string_view user_agent, const NtripCredentials& credentials) {
  if (version == NtripVersion::k1) {
    return fmt::format("SOURCE {} /{}\r\nUser-Agent:NTRIP {}\r\n\r\n", credentials.pass, mount_point, user_agent);
  }
  const bool with_auth = !credentials.user.empty() || !credentials.pass.empty();
  return fmt::format(
      "POST /{} HTTP/1.1\r\nHost: {}\r\nNtrip-Version: Ntrip/2.0\r\n{}User-Agent: NTRIP {}\r\nConnection: "
      "close\r\nTransfer-Encoding: chunked\r\n\r\n",
      mount_point, host, with_auth ? AuthorizationLine(credentials) : std::string(), user_agent);
}

std::vector<std::uint8_t> NtripUploadChunk(std::span<const std::uint8_t> block) {
  std::vector<std::uint8_t> out;
  if (block.empty()) return out;
  const std::string size_line = fmt::format("{:X}\r\n", block.size());
  out.reserve(size_line.size() + block.size() + 2);
  out.insert(out.end(), size_line.begin(), size_line.end());
  out.insert(out.end(), block.begin(), block.end());
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

namespace {

// Where an HTTP reply head ends in what has arrived. A piece of "HTTP/1." may become an HTTP head;
// at the end only a whole one is, and what came is all of it.
struct HttpHeadSplit {
  enum class State { kNotHttp, kNeedMore, kTooLong, kWhole } state = State::kNotHttp;
  std::string_view head;  ///< without its empty line
  std::size_t size = 0;   ///< bytes the head takes, its empty line included
};

HttpHeadSplit SplitHttpHead(std::string_view received, bool at_end) {
  HttpHeadSplit out;
  if (!received.starts_with(kHttp1) && (at_end || !kHttp1.starts_with(received))) return out;
  const auto end = received.find("\r\n\r\n");
  // The bound holds however the head arrives: whole in one read or in pieces.
  if ((end == std::string_view::npos ? received.size() : end + 4) > kMaxCasterReplyHead) {
    out.state = HttpHeadSplit::State::kTooLong;
  } else if (end != std::string_view::npos) {
    out = {HttpHeadSplit::State::kWhole, received.substr(0, end), end + 4};
  } else if (at_end) {
    out = {HttpHeadSplit::State::kWhole, received, received.size()};
  } else {
    out.state = HttpHeadSplit::State::kNeedMore;
  }
  return out;
}

}  // namespace

// A caster that takes an upload says so before it takes any byte: HTTP 200 (version 2, and some
// version 1 casters), "ICY 200 OK" (version 1) or a bare "OK" (version 1 casters answering a
// version 2 request). Everything else is the caster's refusal in its own words.
UploadReply ClassifyUploadReply(std::string_view received, NtripVersion asked, bool at_end) {
  UploadReply out;
  if (received.empty()) return out;
  const auto refuse = [&out](std::string words) {
    out.kind = UploadReplyKind::kRefused;
    out.words = std::move(words);
    return out;
  };
  if (const HttpHeadSplit split = SplitHttpHead(received, at_end); split.state != HttpHeadSplit::State::kNotHttp) {
    if (split.state == HttpHeadSplit::State::kNeedMore) return out;
    if (split.state == HttpHeadSplit::State::kTooLong) {
      out.head_size = received.size();
      return refuse(support::EscapeControlBytes(received.substr(0, received.find("\r\n"))));
    }
    const std::string_view head = split.head;
    out.head_size = split.size;
    const auto http = ParseHttpReplyHead(head);
    if (!http) return refuse(support::EscapeControlBytes(head.substr(0, head.find("\r\n"))));
    out.words = http->StatusLine();
    out.kind = http->status == 200 ? UploadReplyKind::kAccepted : UploadReplyKind::kRefused;
    if (out.kind == UploadReplyKind::kRefused) out.retry_after = http->RetryAfter(std::chrono::system_clock::now());
    return out;
  }

  const auto eol = received.find('\n');
  if (!at_end && eol == std::string_view::npos && received.size() < kMaxCasterStatusLine) return out;
  std::string_view line = received.substr(0, std::min(received.find_first_of("\r\n"), kMaxCasterStatusLine));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  out.head_size = eol == std::string_view::npos ? received.size() : eol + 1;
  out.words = support::EscapeControlBytes(line);
  if (line == kIcyOk || line == "OK") {
    out.kind = asked == NtripVersion::k2 ? UploadReplyKind::kVersion1 : UploadReplyKind::kAccepted;
    return out;
  }
  if (out.words.empty()) out.words = "an empty line";
  return refuse(std::move(out.words));
}

std::string MaskRequestCredential(std::string_view request) {
  std::string out(request);
  const auto at = out.find(kAuthPrefix);
  if (at == std::string::npos) return out;
  const auto begin = at + kAuthPrefix.size();
  auto end = out.find("\r\n", begin);
  if (end == std::string::npos) end = out.size();
  out.replace(begin, end - begin, "***");
  return out;
}

// ---------------------------------------------------------------------------------------------
// Replies

bool ChunkedDecoder::Fail(std::string why) {
  state_ = State::kError;
  error_ = std::move(why);
  return false;
}

bool ChunkedDecoder::Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  // A size line ends here; the line ends of size, data and trailer lines accept a bare LF too.
  const auto end_of_size_line = [this] {
    if (digits_ == 0) return Fail("chunk size line without a size");
    state_ = size_ == 0 ? State::kTrailer : State::kData;
    size_line_ = 0;
    trailer_line_ = 0;
    return true;
  };
  // A size line grows by its digits and extensions only; the bound is checked per byte, so a
  // caster trickling an extension is cut off however its bytes arrive.
  const auto grow_size_line = [this] {
    return ++size_line_ <= kMaxChunkSizeLine ||
           Fail(fmt::format("chunk size line longer than {} bytes", kMaxChunkSizeLine));
  };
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
      case State::kDone: return true;
      case State::kError: return false;
      case State::kSize:
        if (c != '\r' && c != '\n' && !grow_size_line()) return false;
        if (const int v = HexValue(c); v >= 0) {
          size_ = size_ * 16 + static_cast<std::uint64_t>(v);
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
      case State::kExtension: {
        // The extension is skipped, up to the line's bound; a bare LF ends the line as CRLF does.
        bool ok = true;
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          ok = end_of_size_line();
        } else {
          ok = grow_size_line();
        }
        if (!ok) return false;
        ++i;
        break;
      }
      case State::kSizeLf:
        if (c != '\n') return Fail("chunk size line not ended by CRLF");
        if (!end_of_size_line()) return false;
        ++i;
        break;
      case State::kData: {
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
        digits_ = 0;
        ++i;
        break;
      case State::kTrailer:
        if (++trailer_ > kMaxCasterReplyHead) {
          return Fail(fmt::format("chunked trailer longer than {} bytes", kMaxCasterReplyHead));
        }
        if (c == '\r')
          state_ = State::kTrailerLf;
        else if (c == '\n')
          end_of_trailer_line();
        else
          ++trailer_line_;
        ++i;
        break;
      case State::kTrailerLf:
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

bool HttpReplyHead::Chunked() const {
  std::string te = Header("Transfer-Encoding");
  std::transform(te.begin(), te.end(), te.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return te.find("chunked") != std::string::npos;
}

std::string HttpReplyHead::StatusLine() const {
  return support::EscapeControlBytes(reason.empty() ? fmt::format("{} {}", version, status)
                                                    : fmt::format("{} {} {}", version, status, reason));
}

std::optional<std::chrono::seconds> HttpReplyHead::RetryAfter(std::chrono::system_clock::time_point now) const {
  const std::string value = Header("Retry-After");
  if (value.empty()) return std::nullopt;
  return ParseRetryAfter(value, now);
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Longer than any wait anyone honours: the caller caps it.
    if (value.size() > 9) return std::chrono::seconds{999'999'999};
    std::int64_t seconds = 0;
    for (const char c : value) seconds = seconds * 10 + (c - '0');
    return std::chrono::seconds{seconds};
  }
  // The IMF-fixdate form; the obsolete date forms are not worth guessing at.
  std::tm tm{};
  const std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const std::time_t when = timegm(&tm);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  // In whole seconds: a caster's date may lie centuries away, beyond what the clock's nanosecond
  // time points hold. The date minus now's whole seconds is the wait rounded up.
  const std::int64_t now_s = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t wait_s = static_cast<std::int64_t>(when) - now_s;
  return std::chrono::seconds{std::max<std::int64_t>(wait_s, 0)};
}

std::optional<HttpReplyHead> ParseHttpReplyHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    lines.push_back(Trim(head.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty() || !lines[0].starts_with(kHttp1)) return std::nullopt;
  const std::string_view status_line = lines[0];
  const auto sp = status_line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  const std::string_view rest = Trim(status_line.substr(sp + 1));
  if (rest.size() < 3 || !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
      (rest.size() > 3 && rest[3] != ' ')) {
    return std::nullopt;
  }
  HttpReplyHead out;
  out.version = std::string(status_line.substr(0, sp));
  out.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  out.reason = std::string(Trim(rest.substr(3)));
  for (std::size_t k = 1; k < lines.size(); ++k) {
    const auto colon = lines[k].find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.emplace_back(std::string(Trim(lines[k].substr(0, colon))),
                             std::string(Trim(lines[k].substr(colon + 1))));
  }
  return out;
}

std::string CasterReply::Refusal(std::string_view mount_point) const {
  switch (kind) {
    case CasterReplyKind::kSourceTable:
      return fmt::format("mount point \"{}\" not found: the caster answered with its source table",
                         support::EscapeControlBytes(mount_point));
    case CasterReplyKind::kRefused:
    case CasterReplyKind::kMalformed: return why;
    default: return {};
  }
}

CasterReply ClassifyCasterReply(std::string_view received, NtripVersion asked, bool at_end) {
  CasterReply out;
  if (received.empty()) return out;
  if (const HttpHeadSplit split = SplitHttpHead(received, at_end); split.state != HttpHeadSplit::State::kNotHttp) {
    out.form = CasterReplyForm::kHttp;
    if (split.state == HttpHeadSplit::State::kTooLong) {
      out.kind = CasterReplyKind::kMalformed;
      out.why = "the caster's reply head is too long";
    }
    if (split.state != HttpHeadSplit::State::kWhole) return out;
    out.head_size = split.size;
    out.http = ParseHttpReplyHead(split.head);
    if (!out.http) {
      out.kind = CasterReplyKind::kMalformed;
      out.why = fmt::format("the caster sent a malformed reply: {}",
                            support::EscapeControlBytes(received.substr(0, received.find("\r\n"))));
      return out;
    }
    out.status_line = out.http->StatusLine();
    if (out.http->status != 200) {
      out.kind = CasterReplyKind::kRefused;
      out.why = "the caster refused the request: " + out.status_line;
      if (out.http->status == 401) out.why += " (bad user name or password)";
      if (out.http->status == 404) out.why += " (mount point not found)";
    } else if (out.http->Header("Content-Type").find("sourcetable") != std::string::npos) {
      out.kind = CasterReplyKind::kSourceTable;
    } else {
      out.kind = CasterReplyKind::kStream;
    }
    return out;
  }

  // A version 1 status line may arrive in pieces: it is judged once its line is whole (or so long
  // that it is no status line), so that no piece of it passes as data. Bytes that cannot begin
  // one of the status lines known (an RTCM frame's 0xD3) are the stream at once.
  const auto may_become = [received](std::string_view word) {
    return received.starts_with(word) || word.starts_with(received);
  };
  const bool status_like =
      may_become(kIcyOk) || may_become(kSourceTableOk) || may_become("ERROR") || may_become("HTTP/");
  if (!at_end && status_like && received.find('\n') == std::string_view::npos &&
      received.size() < kMaxCasterStatusLine) {
    return out;
  }
  const CasterReplyKind stream = asked == NtripVersion::k2 ? CasterReplyKind::kVersion1 : CasterReplyKind::kStream;
  const std::string line = support::EscapeControlBytes(received.substr(0, received.find_first_of("\r\n")));
  if (received.starts_with(kIcyOk)) {
    out.form = CasterReplyForm::kIcy;
    out.kind = stream;
    out.status_line = line;
    // The status line and the line ends right after it; a reply split across reads leaves the
    // rest of its line ends in the data.
    std::size_t skip = kIcyOk.size();
    while (skip < received.size() && (received[skip] == '\r' || received[skip] == '\n')) ++skip;
    out.head_size = skip;
  } else if (received.starts_with(kSourceTableOk)) {
    out.form = CasterReplyForm::kSourceTable;
    out.kind = CasterReplyKind::kSourceTable;
    out.status_line = line;
    const auto end = received.find("\r\n\r\n");
    out.head_size = end == std::string_view::npos ? received.size() : end + 4;
  } else if (received.starts_with("ERROR") || received.starts_with("HTTP/")) {
    out.form = CasterReplyForm::kError;
    out.kind = CasterReplyKind::kRefused;
    out.status_line = line;
    out.why = "the caster refused the request: " + line;
  } else {
    out.kind = stream;  // data without a status line: some casters send the stream at once
  }
  return out;
}

IcyHeaderLines MeasureIcyHeaderLines(std::string_view rest) {
  // A field name is an HTTP token: letters, digits and a few marks, never a control or 8-bit byte.
  const auto token = [](unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  std::size_t pos = 0;
  while (pos < rest.size()) {
    if (rest[pos] == '\n') return {pos + 1, true};
    if (rest[pos] == '\r') {
      if (pos + 1 == rest.size()) return {pos, false};
      return {pos + (rest[pos + 1] == '\n' ? 2 : 1), true};
    }
    std::size_t name = pos;
    while (name < rest.size() && token(static_cast<unsigned char>(rest[name]))) ++name;
    if (name == rest.size()) return {pos, false};              // a name in pieces
    if (name == pos || rest[name] != ':') return {pos, true};  // no field line: the stream
    const auto nl = rest.find('\n', name);
    if (nl == std::string_view::npos) return {pos, false};
    pos = nl + 1;
  }
  return {pos, false};
}

// ---------------------------------------------------------------------------------------------
// Command lines

std::optional<std::string> TakeStreamAfterIcyHeaderLines(std::string& pending) {
  const IcyHeaderLines lines = MeasureIcyHeaderLines(pending);
  // A block that never ends is no header block: its bytes are the stream's.
  if (!lines.complete && pending.size() <= kMaxCasterReplyHead) return std::nullopt;
  return TakeStreamAfterHead(pending, lines.complete ? lines.size : 0);
}

std::string TakeStreamAfterHead(std::string& received, std::size_t head_size) {
  std::string body = received.substr(std::min(head_size, received.size()));
  received.clear();
  received.shrink_to_fit();
  return body;
}

// Percent-encoding is the only way to write '/', '@' and ':' in a user name or password of a
// command line. A text that is not a well-formed escape is taken as it is, so a password like
// "50%off" still works.
std::string DecodeCredential(std::string_view text) {
  auto decoded = UnescapeEx(text, kEscapeAtSlashColon);
  return decoded.ok() ? std::move(*decoded) : std::string(text);
}

NtripConnectString SplitNtripConnectString(std::string_view text, bool decode) {
  NtripConnectString out;
  std::string_view address = text;
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    const std::string_view cred = text.substr(0, at);
    const auto colon = cred.find(':');
    const std::string_view user = cred.substr(0, colon);
    const std::string_view pass = colon == std::string_view::npos ? std::string_view() : cred.substr(colon + 1);
    out.credentials.user = decode ? DecodeCredential(user) : std::string(user);
    out.credentials.pass = decode ? DecodeCredential(pass) : std::string(pass);
    address = text.substr(at + 1);
  }
  out.address = std::string(address);
  return out;
}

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
  if (parts.size() < 2) return std::nullopt;
  NtripConnectString connect = SplitNtripConnectString(parts[0], true);
  NtripClientCmdParts out;
  out.user = std::move(connect.credentials.user);
  out.pass = std::move(connect.credentials.pass);
  out.address = std::move(connect.address);
  out.mount_point = std::string(parts[1]);
  if (parts.size() > 2) out.gga = std::string(parts[2]);
  if (parts.size() > 3) {
    auto unescaped = QueryUnescape(parts[3]);
    if (unescaped.ok()) out.config = std::move(*unescaped);  // an ill-formed escape counts as no configuration
  }
  return out;
}

}  // namespace rtcmscope::endpoint
