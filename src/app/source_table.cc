/*
 * Asks an NTRIP caster for its source table over TCP or TLS and prints the stream records as an
 * aligned text table. RunSourceTable drives it: FetchSourceTable picks the protocol from the
 * command line's scheme, sends one request and reads until Complete is satisfied, the caster
 * closes or the deadline passes. BodyOf then strips the head and the chunking, or turns the reply
 * into an error in words. ParseSourceTable sorts the lines by record type and FormatSourceTable
 * lays them out. No state outlives a call, and failures travel back as support::Result values.
 */
#include "app/source_table.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "endpoint/cmdline_mask.h"
#include "endpoint/comm_ntrip2_client.h"
#include "endpoint/ntrip2_client.h"
#include "endpoint/ntrip_client.h"
#include "net/link_state_log.h"
#include "net/tcp_dial.h"
#include "net/tls_dialer.h"
#include "support/text_helpers.h"

namespace rtcmscope::app {

namespace {

// Checked after each read against head and body together, so a caster that never stops sending
// cannot grow the reply without bound.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
// Counted after escaping and including the three dots: a 50-byte text is shown as its first 37
// bytes plus "...".
constexpr std::size_t kMaxCell = 40;
constexpr std::string_view kEnd = "ENDSOURCETABLE";

// STR field numbers of the columns shown (0 is the record type "STR").
struct Column {
  const char* title;
  std::size_t field;
};
// The order here is the order on the screen. Field numbers may skip, as from 11 to 15: fields not
// listed are parsed but not shown.
constexpr std::array<Column, 13> kColumns = {{
    {"MOUNTPOINT", 1},
    {"IDENTIFIER", 2},
    {"FORMAT", 3},
    {"FORMAT-DETAILS", 4},
    {"CARRIER", 5},
    {"NAV-SYSTEM", 6},
    {"NETWORK", 7},
    {"COUNTRY", 8},
    {"LATITUDE", 9},
    {"LONGITUDE", 10},
    {"NMEA", 11},
    {"AUTH", 15},
    {"BITRATE", 17},
}};

// Records may be shorter than the table expects, so a field past the end gives an empty cell.
// Escaping comes before the cut, because an escaped byte takes more room than the byte it
// replaces.
std::string Cell(const std::vector<std::string>& record, std::size_t field) {
  if (field >= record.size()) return {};
  std::string text = support::EscapeControlBytes(record[field]);
  if (text.size() > kMaxCell) text = text.substr(0, kMaxCell - 3) + "...";
  return text;
}

// Closes the descriptor when the fetch ends, whichever way.
struct FdCloser {
  // The struct owns this descriptor; a copy would close it a second time. A negative value means
  // there is nothing to close.
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct Scheme {
  std::string_view prefix;
  bool version2;
  bool tls;
};
constexpr std::array<Scheme, 4> kSchemes = {{
    {"ntrip2clt://", true, false},
    {"ntrip2clts://", true, true},
    {"ntripclt://", false, false},
    {"ntripcltex://", false, false},
}};

// Whether `reply` (head and body as received so far) holds the whole source table.
bool Complete(std::string_view reply) {
  const auto end = reply.find("\r\n\r\n");
  // Without the blank line that ends the head, nothing can be said about the body yet.
  if (end == std::string_view::npos) return false;
  const std::string_view body = reply.substr(end + 4);
  if (body.find(kEnd) != std::string_view::npos) return true;
  if (const auto head = endpoint::ParseHttpReplyHead(reply.substr(0, end))) {
    // A refusal is complete with its head: BodyOf reports the status alone, so waiting for an
    // error page would only cost time.
    if (head->status != 200) return true;
    const std::string length = head->Header("Content-Length");
    // Counts only the bytes after the blank line: with a Content-Length of 500 the reply is whole
    // once 500 of them are there. A chunked body also holds chunk sizes, so its byte count proves
    // nothing.
    if (!length.empty() && !head->Chunked()) return body.size() >= std::strtoull(length.c_str(), nullptr, 10);
  }
  // Neither end marker nor length reached: the caller reads on until the caster closes or the time
  // is up.
  return false;
}

// The body of a complete reply, or why the caster did not send its table.
support::Result<std::string> BodyOf(const std::string& reply) {
  const auto line_end = reply.find_first_of("\r\n");
  // This line ends up in error messages, so the caster's control bytes are escaped first.
  const std::string first = support::EscapeControlBytes(reply.substr(0, line_end));
  const auto end = reply.find("\r\n\r\n");
  if (reply.starts_with("SOURCETABLE 200")) {
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
  }
  if (reply.starts_with("HTTP/1.")) {
    // If the connection ended inside the head, `end` is npos and the whole reply is parsed, so a
    // refusal that was cut short is still reported by its status.
    const auto head = endpoint::ParseHttpReplyHead(std::string_view(reply).substr(0, end));
    if (!head) return support::Error{"the caster sent a malformed reply: " + first};
    if (head->status != 200) {
      std::string why = "the caster refused the request: " + head->StatusLine();
      if (head->status == 401) why += " (bad user name or password)";
      return support::Error{why};
    }
    // Has to come before the substr below, which would otherwise compute its start from npos.
    if (end == std::string::npos) return support::Error{"the caster's reply ended inside its head"};
    std::string body = reply.substr(end + 4);
    if (!head->Chunked()) return body;
    endpoint::ChunkedDecoder decoder;
    std::vector<std::uint8_t> decoded;
    if (!decoder.Feed(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), decoded)) {
      return support::Error{"the caster's chunked reply is malformed: " + decoder.error()};
    }
    return std::string(decoded.begin(), decoded.end());
  }
  if (reply.empty()) return support::Error{"the caster closed the connection without a reply"};
  if (reply.starts_with("ICY 200")) return support::Error{"the caster sent a stream instead of its source table"};
  return support::Error{"the caster's reply is not a source table: " + first};
}

}  // namespace

std::vector<std::string> SplitSourceTableLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::vector<std::string> fields;
  std::string field;
  // Inside quotes a ';' belongs to the text: STR;"a;b";c gives STR, a;b and c. A quote that is
  // never closed runs to the end of the line.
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
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // collected.
      field.clear();
    } else {
      field += c;
    }
  }
  // The last field has no ';' after it. An empty line therefore yields one empty field, and "a;"
  // yields "a" and an empty one.
  fields.push_back(std::move(field));
  return fields;
}

SourceTable ParseSourceTable(std::string_view body) {
  SourceTable table;
  while (!body.empty()) {
    const auto nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    // The last line may lack a newline; emptying `body` then ends the loop.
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

std::string FormatSourceTable(const SourceTable& table) {
  // Each column is as wide as its widest cell or its title, measured in bytes. Both passes must
  // use Cell: a cell longer than its width would make the unsigned subtraction in `row` wrap
  // around.
  std::array<std::size_t, kColumns.size()> width{};
  for (std::size_t c = 0; c < kColumns.size(); ++c) width[c] = std::strlen(kColumns[c].title);
  for (const auto& record : table.str) {
    for (std::size_t c = 0; c < kColumns.size(); ++c)
      width[c] = std::max(width[c], Cell(record, kColumns[c].field).size());
  }
  const auto row = [&](const auto& cell_of) {
    std::string line;
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
      const std::string cell = cell_of(c);
      line += cell;
      // Pads to the column width plus two spaces: "ABC" in a column of width 10 is followed by 9.
      // The last column gets no padding.
      if (c + 1 < kColumns.size()) line += std::string(width[c] - cell.size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line + "\n";
  };
  std::string out = row([](std::size_t c) { return std::string(kColumns[c].title); });
  for (const auto& record : table.str) out += row([&](std::size_t c) { return Cell(record, kColumns[c].field); });
  out += fmt::format("STR: {}  CAS: {}  NET: {}\n", table.str.size(), table.cas.size(), table.net.size());
  return out;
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
  // A line that is only host:port gets the slash that separates the address from an empty mount
  // point.
  if (rest.find('/') == std::string::npos) rest += '/';
  const auto parts = endpoint::SplitNtripClientCmd(rest);
  if (!parts) return support::Error{"cannot read the caster address"};
  if (!parts->mount_point.empty()) return support::Error{"give the caster without a mount point"};
  if (auto ok = net::CheckDialAddress(parts->address); !ok.ok()) return support::Error{ok.error()};

  std::string agent = "rtcmscope/1.0";
  // Parsing without exceptions: text that is not JSON gives a discarded value, which is not an
  // object, so the default agent stays.
  if (const auto json = nlohmann::json::parse(parts->config, nullptr, false); json.is_object()) {
    if (const auto it = json.find("useragent");
        it != json.end() && it->is_string() && !it->get<std::string>().empty()) {
      agent = it->get<std::string>();
    }
  }
  std::string request;
  if (scheme->version2) {
    request = endpoint::Ntrip2Client::BuildRequest(parts->address, "", agent, parts->user, parts->pass);
  } else {
    request = "GET / HTTP/1.0\r\nUser-Agent:NTRIP " + agent + "\r\n";
    if (!parts->user.empty()) {
      request += "Authorization: Basic " + endpoint::NtripBase64(parts->user + ":" + parts->pass) + "\r\n";
    }
    request += "\r\n";
  }

  // Set before dialling, so the time spent on the connection is taken off the time left for
  // reading.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_ptr<net::TlsDialer> tls;  // owns the TLS relay while the descriptor is read
  support::Result<int> dialled = support::Error{""};
  if (scheme->tls) {
    tls = std::make_unique<net::TlsDialer>(endpoint::TlsOptionsOfConfig(parts->config));
    dialled = tls->Dial(parts->address, timeout);
  } else {
    dialled = net::DialTcp(parts->address, timeout, [] { return false; });
  }
  if (!dialled) {
    const std::string words = net::LinkStateLog::DialErrorWords(dialled.error());
    // The raw error is added in brackets only where the worded one differs from it.
    return support::Error{words == dialled.error() ? words : words + " (" + dialled.error() + ")"};
  }
  // Declared after `tls` and so destroyed before it: the descriptor is closed while the relay's
  // owner still exists.
  const FdCloser closer{*dialled};
  const int fd = *dialled;

  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, hence the loop. With MSG_NOSIGNAL a connection
    // closed by the peer gives an error here instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return support::Error{fmt::format("cannot send the request: {}", std::strerror(errno))};
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[16 * 1024];
  while (!Complete(reply)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return support::Error{"time-out while reading the source table"};
    pollfd p{fd, POLLIN, 0};
    // Waits no longer than what is left of the deadline. A time-out or a signal goes back to the
    // top of the loop, where the remaining time is worked out anew.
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
  return BodyOf(reply);
}

int RunSourceTable(std::string_view endpoint_line, std::ostream& out, std::ostream& err) {
  const auto body = FetchSourceTable(endpoint_line, std::chrono::seconds(15));
  if (!body) {
    // The command line may hold a password, so only its masked form is printed.
    err << "cannot read the source table of " << endpoint::MaskCmdLine(endpoint_line) << ": " << body.error() << "\n";
    return 1;
  }
  out << FormatSourceTable(ParseSourceTable(*body));
  out.flush();
  return 0;
}

}  // namespace rtcmscope::app
