#include "endpoint/ntrip_source_table.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "endpoint/comm_ntrip_client.h"
#include "endpoint/ntrip_protocol.h"
#include "net/link_state_log.h"
#include "net/tcp_dial.h"
#include "net/tls_dialer.h"
#include "support/text_helpers.h"

namespace rtcmscope::endpoint {

namespace {

constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
constexpr std::string_view kEnd = "ENDSOURCETABLE";

// Closes the descriptor when the fetch ends, whichever way.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct Scheme {
  std::string_view prefix;
  NtripVersion version;
  bool tls;
};
constexpr std::array<Scheme, 4> kSchemes = {{
    {"ntrip2clt://", NtripVersion::k2, false},
    {"ntrip2clts://", NtripVersion::k2, true},
    {"ntripclt://", NtripVersion::k1, false},
    {"ntripcltex://", NtripVersion::k1, false},
}};

// Whether the body received so far is the whole table: its end line came, or as many bytes as an
// HTTP head announced. Otherwise the table ends when the caster closes.
bool BodyComplete(std::string_view body, const CasterReply& reply) {
  if (body.find(kEnd) != std::string_view::npos) return true;
  if (!reply.http || reply.http->Chunked()) return false;
  const std::string length = reply.http->Header("Content-Length");
  return !length.empty() && body.size() >= std::strtoull(length.c_str(), nullptr, 10);
}

// The table body in `reply` (everything the caster sent so far), why there is none, or nothing
// yet. `at_end`: the caster has closed the connection.
std::optional<support::Result<std::string>> TableOf(const std::string& reply, NtripVersion asked, bool at_end) {
  if (reply.empty()) {
    if (!at_end) return std::nullopt;
    return support::Error{"the caster closed the connection without a reply"};
  }
  const CasterReply head = ClassifyCasterReply(reply, asked, at_end);
  switch (head.kind) {
    case CasterReplyKind::kNeedMore: return std::nullopt;
    case CasterReplyKind::kMalformed: return support::Error{head.why};
    case CasterReplyKind::kRefused:
      if (head.form != CasterReplyForm::kHttp) {
        return support::Error{"the caster's reply is not a source table: " + head.status_line};
      }
      return support::Error{"the caster refused the request: " + head.status_line +
                            (head.status() == 401 ? " (bad user name or password)" : "")};
    case CasterReplyKind::kStream:
    case CasterReplyKind::kVersion1:
      if (head.form == CasterReplyForm::kIcy) {
        return support::Error{"the caster sent a stream instead of its source table"};
      }
      if (head.form != CasterReplyForm::kHttp) {
        return support::Error{"the caster's reply is not a source table: " +
                              support::EscapeControlBytes(reply.substr(0, reply.find_first_of("\r\n")))};
      }
      break;  // any HTTP 200 reply carries the table
    case CasterReplyKind::kSourceTable: break;
  }
  if (head.form == CasterReplyForm::kHttp && reply.find("\r\n\r\n") == std::string::npos) {
    if (!at_end) return std::nullopt;
    return support::Error{"the caster's reply ended inside its head"};
  }
  const std::string_view body = std::string_view(reply).substr(head.head_size);
  if (!at_end && !BodyComplete(body, head)) return std::nullopt;
  if (!head.http || !head.http->Chunked()) return std::string(body);
  ChunkedDecoder decoder;
  std::vector<std::uint8_t> decoded;
  if (!decoder.Feed(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), decoded)) {
    return support::Error{"the caster's chunked reply is malformed: " + decoder.error()};
  }
  return std::string(decoded.begin(), decoded.end());
}

}  // namespace

std::vector<std::string> SplitSourceTableLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"')
        quoted = false;
      else
        field += c;
    } else if (c == '"' && field.empty()) {
      quoted = true;
    } else if (c == ';') {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  fields.push_back(std::move(field));
  return fields;
}

SourceTable ParseSourceTable(std::string_view body) {
  SourceTable table;
  while (!body.empty()) {
    const auto nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (line.starts_with("STR;"))
      table.str.push_back(SplitSourceTableLine(line));
    else if (line.starts_with("CAS;"))
      table.cas.push_back(SplitSourceTableLine(line));
    else if (line.starts_with("NET;"))
      table.net.push_back(SplitSourceTableLine(line));
  }
  return table;
}

support::Result<std::string> FetchSourceTable(std::string_view endpoint_line, std::chrono::milliseconds timeout) {
  const Scheme* scheme = nullptr;
  for (const Scheme& s : kSchemes) {
    if (endpoint_line.starts_with(s.prefix)) scheme = &s;
  }
  if (scheme == nullptr) {
    return support::Error{"give the caster as ntrip2clt://, ntrip2clts:// or ntripclt://[user[:password]@]host:port"};
  }
  std::string rest(endpoint_line.substr(scheme->prefix.size()));
  if (rest.find('/') == std::string::npos) rest += '/';
  const auto parts = SplitNtripClientCmd(rest);
  if (!parts) return support::Error{"cannot read the caster address"};
  if (!parts->mount_point.empty()) return support::Error{"give the caster without a mount point"};
  if (auto ok = net::CheckDialAddress(parts->address); !ok.ok()) return support::Error{ok.error()};

  std::string agent = "rtcmscope/1.0";
  if (const auto json = nlohmann::json::parse(parts->config, nullptr, false); json.is_object()) {
    if (const auto it = json.find("useragent");
        it != json.end() && it->is_string() && !it->get<std::string>().empty()) {
      agent = it->get<std::string>();
    }
  }
  const std::string request =
      NtripSourceTableRequest(scheme->version, parts->address, agent, {parts->user, parts->pass});

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_ptr<net::TlsDialer> tls;  // owns the TLS relay while the descriptor is read
  support::Result<int> dialled = support::Error{""};
  if (scheme->tls) {
    tls = std::make_unique<net::TlsDialer>(TlsOptionsOfConfig(parts->config));
    dialled = tls->Dial(parts->address, timeout);
  } else {
    dialled = net::DialTcp(parts->address, timeout, [] { return false; });
  }
  if (!dialled) {
    const std::string words = net::LinkStateLog::DialErrorWords(dialled.error());
    return support::Error{words == dialled.error() ? words : words + " (" + dialled.error() + ")"};
  }
  const FdCloser closer{*dialled};
  const int fd = *dialled;

  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return support::Error{fmt::format("cannot send the request: {}", std::strerror(errno))};
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[16 * 1024];
  for (;;) {
    if (auto table = TableOf(reply, scheme->version, false)) return std::move(*table);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return support::Error{"time-out while reading the source table"};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return support::Error{fmt::format("poll: {}", std::strerror(errno))};
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return support::Error{fmt::format("read: {}", std::strerror(errno))};
    if (n == 0) break;  // the caster closed: what came is the whole reply
    reply.append(buf, static_cast<std::size_t>(n));
    if (reply.size() > kMaxBody) return support::Error{"the source table is larger than 16 MiB"};
  }
  return *TableOf(reply, scheme->version, true);
}

}  // namespace rtcmscope::endpoint
