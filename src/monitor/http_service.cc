// The HTTP service of a process's streams, on civetweb's worker threads.
//
//   civetweb listener ──► worker threads (8) ──► Impl::Handle ──► board (copies, no stream lock held)
//                                    │
//                                    └─► event streams (at most 4): EventRing::Wait in short slices,
//                                        until the client goes or Stop raises stopping_
//
// Every answer is written whole by Handle (status line, headers, body) and the connection is
// closed after it, so civetweb itself never answers a request: no directory listing, no files.
// Stop raises stopping_ first, so that an open event stream returns within one slice, then
// mg_stop joins the workers.

#include "monitor/http_service.h"

#include <civetweb.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "monitor/board_json.h"
#include "support/text_helpers.h"

namespace rtcmscope::monitor {
namespace {

// An open event stream occupies a civetweb worker for as long as it lasts. Four of the eight
// workers at most can be held this way, which leaves the others for short requests; keep this
// below num_threads in Start.
constexpr int kMaxEventClients = 4;
// Bounds both one answer of the events resource and one batch written to an event stream.
constexpr std::size_t kMaxEventsPerAnswer = 200;
constexpr std::size_t kDefaultLimit = 100;
constexpr std::size_t kMaxLimit = 1000;
constexpr std::size_t kMaxStaleListed = 50;
// The longest single wait of an idle event stream, and so about how long Stop waits for it to
// notice stopping_.
constexpr auto kEventSlice = std::chrono::milliseconds(200);
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
// Goes into the header block as it stands, so it has to end with its own line break.
constexpr std::string_view kPagePolicy =
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; style-src 'self'\r\n";

/// One user of the auth file.
struct User {
  std::string name;
  int iterations = 0;
  std::vector<unsigned char> salt;
  // Its length also sets how many bytes Authorized derives from a password and compares.
  std::vector<unsigned char> hash;
};

// Standard Base64, padding required as the file and the Basic scheme write it.
std::optional<std::vector<unsigned char>> Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Four characters carry at most three bytes: "TWE=" decodes into 3 bytes here, and its one
  // padding sign brings the result down to 2.
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t size = static_cast<std::size_t>(n);
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// Empty parts are kept and there is at least one part: "a::b" gives "a", "" and "b". The parts are
// views into `text`, which has to outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(sep, at);
    parts.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return parts;
    at = next + 1;
  }
}

// Reads the users that may log in. One malformed line refuses the whole file, so a typing error
// shows up at start and not later as a user who cannot log in.
support::Result<std::vector<User>> ReadAuthFile(const std::string& path) {
  const std::string where = "auth file " + path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return support::Error{where + ": " + std::strerror(errno)};
  // Any permission bit for group or others refuses the file: mode 0640 leaves 040 after the mask,
  // 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    return support::Error{
        fmt::format("{} may be read by others (mode {:03o}): it holds password hashes; "
                    "allow its owner only (chmod 600)",
                    where, st.st_mode & 0777)};
  }
  std::ifstream in(path);
  if (!in) return support::Error{where + ": cannot be read"};
  std::vector<User> users;
  std::string line;
  // The counter advances for blank and comment lines too, so the number in an error is the line an
  // editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    // A file with Windows line ends would otherwise carry a carriage return into the last field,
    // the hash.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto bad = [&](std::string_view why) {
      return support::Error{
          fmt::format("{}: line {}: {} (want USER:pbkdf2-sha256:ITERATIONS:SALT:HASH)", where, number, why)};
    };
    // The fields are views into `line`, which the next getline overwrites; everything kept in `u`
    // is therefore a copy. Base64 has no colon, so salt and hash cannot break the split.
    const std::vector<std::string_view> f = Split(line, ':');
    if (f.size() != 5) return bad("not five fields");
    if (f[0].empty()) return bad("no user name");
    if (f[1] != "pbkdf2-sha256") return bad("unknown scheme");
    User u;
    u.name = f[0];
    const auto [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), u.iterations);
    // The number has to fill the whole field: "1000x" stops early and is refused, as are 0,
    // negative values and anything beyond an int.
    if (ec != std::errc() || end != f[2].data() + f[2].size() || u.iterations < 1) return bad("bad iteration count");
    auto salt = Base64Decode(f[3]);
    auto hash = Base64Decode(f[4]);
    if (!salt || salt->empty()) return bad("bad salt");
    // Authorized compares only as many bytes as are stored here, so a very short hash would be
    // matched by many passwords.
    if (!hash || hash->size() < 16) return bad("bad hash");
    u.salt = std::move(*salt);
    u.hash = std::move(*hash);
    users.push_back(std::move(u));
  }
  // An empty user list makes Handle ask for no login at all. A file with nothing but comments must
  // therefore fail instead of opening the service to everyone.
  if (users.empty()) return support::Error{where + ": no users"};
  return users;
}

// Has the phrases for the codes this service sends; a new code needs a case here or goes out as
// "Error".
std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

// The value of a query parameter; none when absent (or too long to be one of ours).
std::optional<std::string> QueryVar(const mg_request_info* ri, const char* name) {
  if (ri->query_string == nullptr) return std::nullopt;
  std::array<char, 1024> buf{};
  // mg_get_var also undoes the URL encoding. A negative result means that the parameter is absent
  // or does not fit the buffer, and the caller then uses its default.
  const int n = mg_get_var(ri->query_string, std::strlen(ri->query_string), name, buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Accepts decimal digits only and the whole text: "", "+5", "-1", "12x" and values beyond 64 bits
// all give none. Ports, query parameters and Last-Event-ID go through here.
std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct Listen {
  std::string host;  // as in the URL: "127.0.0.1", "[::1]"
  std::string port;
  bool ipv6 = false;
};

support::Result<Listen> ParseListen(std::string_view listen) {
  const auto bad = [&](std::string_view why) {
    return support::Error{fmt::format("HTTP listen address '{}': {}", listen, why)};
  };
  Listen l;
  std::string_view rest;
  if (listen.starts_with('[')) {
    const std::size_t close = listen.find(']');
    // In "[::1]:8080" the bracket closes at index 4, a colon has to stand at 5, and the port
    // starts at 6. The size test comes before the character is read, for a text that ends at the
    // bracket.
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return bad("want [IPv6]:PORT");
    }
    l.host = std::string(listen.substr(0, close + 1));
    l.ipv6 = true;
    rest = listen.substr(close + 2);
  } else {
    const std::size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return bad("no port (want ADDRESS:PORT)");
    l.host = std::string(listen.substr(0, colon));
    // The split is at the last colon, so a bare "::1:80" leaves "::1" as its host. The colon left
    // in it shows an IPv6 address without brackets, which is refused as ambiguous.
    if (l.host.empty() || l.host.find(':') != std::string::npos) return bad("want ADDRESS:PORT or [IPv6]:PORT");
    rest = listen.substr(colon + 1);
  }
  const std::optional<std::uint64_t> port = Number(rest);
  // Port 0 passes: the system then picks a free port, and Start reads back which one.
  if (!port || *port > 65535) return bad("bad port");
  // Written anew from the number, so "0080" becomes "80".
  l.port = std::to_string(*port);
  return l;
}

// While Start runs civetweb's start-up on this thread: where its messages go, so that the error
// says why (a port in use) rather than only that it failed.
thread_local std::string* start_messages = nullptr;

// Why the HTTP server cannot serve TLS here, or nothing. Debian's civetweb loads OpenSSL at run
// time by function name and takes SSL_get_peer_certificate, which OpenSSL 3 has only as a macro:
// it finds no such function, and its worker calls a null pointer on the first TLS connection.
std::string TlsUnavailable() {
  if (mg_check_feature(MG_FEATURES_TLS) == 0) return "this build of the HTTP server (civetweb) has no TLS";
  void* ssl = ::dlopen("libssl.so", RTLD_LAZY | RTLD_LOCAL);
  if (ssl == nullptr) return "the HTTP server (civetweb) needs libssl.so, which cannot be loaded";
  // Only the presence of the function counts. Its address is not kept, so the library can be
  // closed right after.
  const bool usable = ::dlsym(ssl, "SSL_get_peer_certificate") != nullptr;
  ::dlclose(ssl);
  if (!usable) {
    return "this build of the HTTP server (civetweb) cannot use the system's OpenSSL (it lacks "
           "SSL_get_peer_certificate, gone in OpenSSL 3)";
  }
  return {};
}

}  // namespace

// Owns the civetweb context and the state its workers share. The workers hold a plain pointer to
// this object and a reference to the board, so the object must stay where it is until Stop has
// joined them, and the board has to outlive it.
class HttpService::Impl {
 public:
  Impl(const StreamBoard& board, HttpOptions options, std::vector<User> users)
      : board_(board), options_(std::move(options)), users_(std::move(users)) {}
  // Stop joins the workers before any member is destroyed, as they use the members up to their
  // last request.
  ~Impl() { Stop(); }

  // Brings up the listener and fills in the port, the URL and the wake-up address. After a failure
  // ctx_ stays null, so the destructor's Stop has nothing to end.
  support::Status Start(const Listen& listen) {
    tls_ = !options_.cert_file.empty();
    const std::string ports = listen.host + ":" + listen.port + (tls_ ? "s" : "");
    // Names and values alternate, and a null pointer ends the list. It holds bare pointers, so
    // `ports` and options_ have to stay unchanged until mg_start2 returns.
    std::vector<const char*> config = {"listening_ports",    ports.c_str(), "num_threads",       "8",
                                       "request_timeout_ms", "10000",       "enable_keep_alive", "no"};
    if (tls_) {
      config.push_back("ssl_certificate");
      config.push_back(options_.cert_file.c_str());
    }
    config.push_back(nullptr);
    mg_callbacks callbacks{};
    callbacks.begin_request = &Impl::OnRequest;
    callbacks.log_message = &Impl::OnLog;
    // `this` becomes the context's user data, which OnRequest fetches again to get from the C
    // callback to the object.
    mg_init_data init{&callbacks, this, config.data()};
    std::array<char, 256> text{};
    mg_error_data error{nullptr, text.data(), text.size()};
    std::string messages;
    // Points OnLog at a local string for the length of the mg_start2 call only. It is cleared
    // straight after, before the string can go out of scope.
    start_messages = &messages;
    ctx_ = mg_start2(&init, &error);
    start_messages = nullptr;
    if (ctx_ == nullptr) {
      // The messages gathered by OnLog come first, then the text civetweb put in its error buffer,
      // then a fixed phrase.
      if (messages.empty()) messages = text[0] != 0 ? text.data() : "cannot start";
      return support::Error{fmt::format("HTTP service on {}: {}", options_.listen, messages)};
    }
    // The port actually bound is asked for because the requested one may be 0.
    std::array<mg_server_port, 4> bound{};
    if (mg_get_server_ports(ctx_, static_cast<int>(bound.size()), bound.data()) > 0) {
      port_ = static_cast<std::uint16_t>(bound[0].port);
    }
    url_ = fmt::format("{}://{}:{}", tls_ ? "https" : "http", listen.host, port_);
    wake_host_ = listen.host == "0.0.0.0" ? "127.0.0.1" : listen.host;
    return {};
  }

  // civetweb's listener notices the stop only when its poll returns, up to two seconds later: a
  // connection of our own wakes it at once.
  void Stop() noexcept {
    // Raised before mg_stop, which waits for the workers: an event stream that never saw the flag
    // would keep its worker, and so mg_stop, waiting.
    stopping_ = true;
    // Makes a repeated call harmless, as well as the destructor's call after a failed Start.
    if (ctx_ == nullptr) return;
    // The waker thread uses this local by reference, so the thread has to be joined before the
    // function returns.
    std::atomic<bool> stopped{false};
    std::optional<std::thread> waker;
    try {
      waker.emplace([&] {
        // Connects again every 20 ms until mg_stop is through, as a single connection could arrive
        // before the listener has been told to stop and be wasted.
        while (!stopped) {
          std::array<char, 128> error{};
          if (mg_connection* c = mg_connect_client(wake_host_.c_str(), port_, 0, error.data(), error.size())) {
            mg_close_connection(c);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    } catch (const std::exception&) {
      // No thread for the wake-up: the stop takes its two seconds.
    }
    mg_stop(ctx_);
    ctx_ = nullptr;
    // Set only after mg_stop has returned, since the listener may need waking until then.
    stopped = true;
    if (waker) waker->join();
  }

  std::uint16_t port() const { return port_; }
  const std::string& url() const { return url_; }

 private:
  struct Request {
    mg_connection* conn;
    const mg_request_info* info;
    // A view into civetweb's request data, valid only while the request is being handled.
    std::string_view path;
    // For HEAD, Send gives the same headers, length included, but leaves the body out.
    bool head;
  };

  // civetweb is C code, so no exception may leave this callback. A result other than 0 tells
  // civetweb that the request has been dealt with; 0 would make it answer by itself.
  static int OnRequest(mg_connection* conn) {
    auto* self = static_cast<Impl*>(mg_get_user_data(mg_get_context(conn)));
    try {
      return self->Handle(conn);
    } catch (const std::exception&) {
      // A failed allocation while answering: the connection goes, the service goes on.
      return 500;
    }
  }

  // civetweb's own messages (a handshake that failed, a client that went): details for a debug
  // log only; they may carry a peer's bytes, so control bytes are escaped.
  static int OnLog(const mg_connection* /*conn*/, const char* message) {
    if (message == nullptr) return 1;
    const std::string text = support::EscapeControlBytes(message);
    // The pointer is thread-local, so only messages raised on the thread inside Start are
    // gathered. On the workers it is null and the text goes to the log alone.
    if (start_messages != nullptr) *start_messages += (start_messages->empty() ? "" : "; ") + text;
    log::ProcessLogger()->Debug("http: " + text);
    // A nonzero result keeps civetweb from also writing the message to its own log.
    return 1;
  }

  // Routes one request. The order carries meaning: the liveness check needs no login, the login
  // comes before everything else, then the method is checked, then the fixed paths, and the web
  // assets come last.
  int Handle(mg_connection* conn) {
    const mg_request_info* ri = mg_get_request_info(conn);
    const std::string_view method = ri->request_method != nullptr ? ri->request_method : "";
    Request req{conn, ri, ri->local_uri != nullptr ? ri->local_uri : "/", method == "HEAD"};
    // Answered ahead of the login so that a probe without credentials can still tell that the
    // process is alive.
    if (req.path == "/healthz" && (method == "GET" || method == "HEAD")) return Send(req, 200, kText, "ok\n");
    // No users means no login. The check precedes the method and path tests, so a caller without
    // credentials gets the same 401 for an existing path as for an unknown one.
    if (!users_.empty() && !Authorized(mg_get_header(conn, "Authorization"))) {
      return Send(req, 401, kText, "authentication required\n", "WWW-Authenticate: Basic realm=\"rtcmscope\"\r\n");
    }
    if (method != "GET" && method != "HEAD") {
      req.head = false;
      return Send(req, 405, kText, "only GET and HEAD\n", "Allow: GET, HEAD\r\n");
    }
    if (req.path == "/healthz") return Send(req, 200, kText, "ok\n");
    if (req.path == "/readyz") return Ready(req);
    if (req.path == "/metrics") {
      return Send(req, 200, kMetricsType, FormatMetrics(board_.Reports(), {options_.per_message_metrics}));
    }
    if (req.path == "/api/v1/streams") return Streams(req);
    if (req.path == "/api/v1/events") return Events(req);
    if (req.path == "/api/v1/events/stream") return EventStream(req);
    constexpr std::string_view kStream = "/api/v1/streams/";
    // The name must not be empty: "/api/v1/streams/" by itself is no stream and falls through to
    // the assets and then to 404.
    if (req.path.starts_with(kStream) && req.path.size() > kStream.size()) {
      return Stream(req, req.path.substr(kStream.size()));
    }
    // Asked only after the API paths, so an asset can never hide one of them. The lookup is
    // optional; without it unknown paths end in 404.
    if (options_.assets) {
      if (const std::optional<WebAsset> asset = options_.assets(req.path)) {
        // no-cache lets a browser keep the file but makes it ask again before each use, so a page
        // does not run with outdated scripts after an update.
        return Send(req, 200, asset->content_type, asset->body,
                    std::string("Cache-Control: no-cache\r\n") + kPagePolicy.data());
      }
    }
    return Send(req, 404, kText, "not found\n");
  }

  // Ready means that there is at least one stream and every one is fresh; a single stale stream
  // turns the answer into 503.
  int Ready(const Request& req) {
    const std::vector<StreamReport> reports = board_.Reports();
    if (reports.empty()) return Send(req, 503, kText, "not ready: no streams\n");
    std::vector<std::string_view> stale;
    for (const StreamReport& r : reports) {
      if (!r.fresh()) stale.push_back(r.name);
    }
    if (stale.empty()) return Send(req, 200, kText, fmt::format("ready: {} streams\n", reports.size()));
    // Sorted by name, so that repeated probes list the same stale streams in the same order.
    std::sort(stale.begin(), stale.end());
    std::string names;
    // Lists at most kMaxStaleListed names to bound the answer; the counts in the text still cover
    // all streams.
    for (std::size_t i = 0; i < stale.size() && i < kMaxStaleListed; ++i) {
      names += (i > 0 ? ", " : "") + support::EscapeControlBytes(stale[i]);
    }
    if (stale.size() > kMaxStaleListed) names += ", …";
    return Send(req, 503, kText,
                fmt::format("not ready: {} of {} streams stale: {}\n", stale.size(), reports.size(), names));
  }

  int Streams(const Request& req) {
    const std::string filter = QueryVar(req.info, "filter").value_or("");
    const std::optional<std::string> offset_text = QueryVar(req.info, "offset");
    const std::optional<std::string> limit_text = QueryVar(req.info, "limit");
    // An absent parameter takes its default, but one that is present has to be a number:
    // "?offset=abc" gives 400, not the first page.
    const std::optional<std::uint64_t> offset = offset_text ? Number(*offset_text) : std::uint64_t{0};
    const std::optional<std::uint64_t> limit = limit_text ? Number(*limit_text) : std::uint64_t{kDefaultLimit};
    if (!offset || !limit) return Send(req, 400, kJson, ErrorJson("offset and limit are whole numbers"));
    // A limit above kMaxLimit is lowered without an error: 5000 asks for 1000 rows.
    return Send(req, 200, kJson,
                StreamsPageJson(board_.Reports(), filter, static_cast<std::size_t>(*offset),
                                static_cast<std::size_t>(std::min<std::uint64_t>(*limit, kMaxLimit))));
  }

  int Stream(const Request& req, std::string_view name) {
    constexpr std::string_view kHistory = "/history";
    // "BASE/history" asks for the history of "BASE". The size test leaves "/history" alone as a
    // plain name, so the stripped name is never empty.
    const bool history = name.ends_with(kHistory) && name.size() > kHistory.size();
    if (history) name.remove_suffix(kHistory.size());
    // Looked up for a history too, so that an unknown stream gives 404 and not an empty list.
    const std::optional<StreamReport> report = board_.Report(name);
    if (!report) return Send(req, 404, kJson, ErrorJson("no stream " + std::string(name)));
    return Send(req, 200, kJson, history ? HistoryJson(board_.History(name)) : StreamJson(*report));
  }

  int Events(const Request& req) {
    const std::optional<std::string> after_text = QueryVar(req.info, "after");
    const std::optional<std::uint64_t> after = after_text ? Number(*after_text) : std::uint64_t{0};
    if (!after) return Send(req, 400, kJson, ErrorJson("after is a whole number"));
    const EventRing& ring = board_.Events();
    // Read before the events are fetched. An event added in between may then be listed with an id
    // above last_id, but last_id never names one that arrived after the list was taken.
    const std::uint64_t last = ring.last_id();
    return Send(req, 200, kJson, EventsJson(ring.After(*after, kMaxEventsPerAnswer), last));
  }

  // Server-sent events until the client goes or the service stops. A client that names the last
  // event it saw (Last-Event-ID, as browsers do on reconnecting) gets what it missed; a new client
  // gets the events from now on.
  int EventStream(const Request& req) {
    // fetch_add returns the count before this client, so the fifth one sees 4, takes its increment
    // back and is turned away. Counting first and testing after keeps two simultaneous clients
    // from both taking the last place.
    if (clients_.fetch_add(1) >= kMaxEventClients) {
      --clients_;
      return Send(req, 503, kText, "too many event streams\n");
    }
    // Gives the place back on every way out, an exception included; a missed decrement would use
    // up a place for the life of the service.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{clients_};
    const EventRing& ring = board_.Events();
    // The starting point for a new client. A Last-Event-ID that is not a number leaves it in
    // place.
    std::uint64_t after = ring.last_id();
    if (const char* last = mg_get_header(req.conn, "Last-Event-ID")) {
      if (const std::optional<std::uint64_t> id = Number(last)) after = *id;
    }
    const std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-cache\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
    // There is no Content-Length, as the end is not known; closing the connection ends the body. A
    // HEAD request stops here and does not hold a worker.
    if (!Write(req.conn, head) || req.head) return 200;
    auto quiet_since = std::chrono::steady_clock::now();
    while (!stopping_) {
      const std::vector<EventRecord> events = ring.After(after, kMaxEventsPerAnswer);
      if (events.empty()) {
        // True sends the loop back to fetch from the ring. Otherwise a slice has passed without
        // news, and the loop goes on to check the keep-alive time and then stopping_.
        if (ring.Wait(after, kEventSlice)) continue;
        if (std::chrono::steady_clock::now() - quiet_since < kKeepAlive) continue;
        // A line that starts with a colon is a comment in server-sent events and browsers ignore
        // it. While no events come, this write failing is also how a departed client is noticed.
        if (!Write(req.conn, ": keep-alive\n\n")) break;
        quiet_since = std::chrono::steady_clock::now();
        continue;
      }
      std::string out;
      // The blank line ends each event. The id line is what a browser sends back as Last-Event-ID
      // when it reconnects.
      for (const EventRecord& e : events) out += fmt::format("id: {}\ndata: {}\n\n", e.id, EventWithId(e));
      if (!Write(req.conn, out)) break;
      // Moves on only after the whole batch was written, and to the last id in it, so the next
      // fetch neither repeats nor skips events.
      after = events.back().id;
      quiet_since = std::chrono::steady_clock::now();
    }
    return 200;
  }

  // A partial write counts as a failure. Empty data succeeds without calling mg_write.
  static bool Write(mg_connection* conn, std::string_view data) {
    return data.empty() || mg_write(conn, data.data(), data.size()) == static_cast<int>(data.size());
  }

  // Writes a complete answer and returns its status for OnRequest to hand to civetweb, even when
  // the client has gone. Each extra header has to end with its own line break, because the blank
  // line that closes the head follows directly.
  int Send(const Request& req, int status, std::string_view type, std::string_view body,
           std::string_view extra_headers = {}) {
    const std::string head = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nX-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n{}\r\n",
        status, StatusText(status), type, body.size(), extra_headers);
    if (Write(req.conn, head) && !req.head) Write(req.conn, body);
    return status;
  }

  // "Basic BASE64(user:password)" against the users' PBKDF2 hashes. A header once found good is
  // remembered by its SHA-256 only, so a scraper that sends it every few seconds does not pay the
  // key derivation each time.
  bool Authorized(const char* header) {
    if (header == nullptr) return false;
    std::string_view value = header;
    constexpr std::string_view kBasic = "Basic ";
    // The scheme name is compared without regard to case, as HTTP defines it. The size test comes
    // first because std::equal reads six characters of `value`.
    if (value.size() <= kBasic.size() || !std::equal(kBasic.begin(), kBasic.end(), value.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return false;
    }
    value.remove_prefix(kBasic.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::array<unsigned char, 32> digest{};
    unsigned int digest_size = 0;
    if (EVP_Digest(value.data(), value.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1) return false;
    {
      // The lock covers only the lookup. The slow derivation below runs without it, so one login
      // does not hold up the other workers; two may derive for the same header, and the second
      // insert changes nothing.
      std::lock_guard lock(mu_);
      if (known_good_.contains(digest)) return true;
    }
    const std::optional<std::vector<unsigned char>> decoded = Base64Decode(value);
    if (!decoded) return false;
    const std::string_view pair(reinterpret_cast<const char*>(decoded->data()), decoded->size());
    // Split at the first colon, since a password may contain more: "ann:a:b" is user "ann" with
    // password "a:b".
    const std::size_t colon = pair.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view user = pair.substr(0, colon);
    const std::string_view password = pair.substr(colon + 1);
    // An unknown user costs the same derivation as a known one.
    const auto it = std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.name == user; });
    // front() needs at least one user, which holds because Handle calls this only when users_ is
    // not empty.
    const User& u = it != users_.end() ? *it : users_.front();
    std::vector<unsigned char> derived(u.hash.size());
    const bool derived_ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), u.salt.data(),
                                              static_cast<int>(u.salt.size()), u.iterations, EVP_sha256(),
                                              static_cast<int>(derived.size()), derived.data()) == 1;
    // Takes the same time wherever the first difference lies, so the timing does not tell how much
    // of the hash matched.
    const bool same = CRYPTO_memcmp(derived.data(), u.hash.data(), derived.size()) == 0;
    OPENSSL_cleanse(derived.data(), derived.size());
    // The user is tested here as well: for an unknown name the hash compared was the first user's,
    // and that user's password must not let another name in.
    if (!derived_ok || !same || it == users_.end()) return false;
    std::lock_guard lock(mu_);
    // Bounds the memory. Dropping everything costs each active client no more than one new
    // derivation.
    if (known_good_.size() >= 256) known_good_.clear();
    known_good_.insert(digest);
    return true;
  }

  const StreamBoard& board_;
  // Const like users_, so the workers read both without a lock.
  const HttpOptions options_;
  const std::vector<User> users_;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::string url_;
  std::string wake_host_;  // where Stop connects to wake the listener
  // Set once by Stop and never lowered, so a stopped object is not meant to be started again.
  std::atomic<bool> stopping_{false};
  // Event streams open now, including one that is just being turned away.
  std::atomic<int> clients_{0};
  std::mutex mu_;
  std::set<std::array<unsigned char, 32>> known_good_;  // guarded by mu_
  // Null before a successful Start and after Stop.
  mg_context* ctx_ = nullptr;
};

// Checks all that can be checked before a socket is opened: address, IPv6 and TLS support, then
// the auth file. Each failure, exceptions included, comes back as an error text, so a caller needs
// no try block.
support::Result<std::unique_ptr<HttpService>> HttpService::Start(const StreamBoard& board, HttpOptions options) {
  try {
    support::Result<Listen> listen = ParseListen(options.listen);
    if (!listen) return support::Error{listen.error()};
    // The library is set up once per process, however many services are started, and ahead of the
    // feature checks below.
    static std::once_flag init_once;
    std::call_once(init_once, [] { mg_init_library(MG_FEATURES_TLS); });
    if (listen->ipv6 && mg_check_feature(MG_FEATURES_IPV6) == 0) {
      return support::Error{"HTTP listen address '" + options.listen +
                            "': this build of the HTTP server (civetweb) has no IPv6; listen on an IPv4 address"};
    }
    if (!options.cert_file.empty()) {
      if (const std::string why = TlsUnavailable(); !why.empty()) {
        return support::Error{"HTTPS on " + options.listen + ": " + why +
                              "; serve plain HTTP behind a TLS front end (a reverse proxy) instead"};
      }
    }
    // Stays empty without an auth file, and the service then asks for no login.
    std::vector<User> users;
    if (!options.auth_file.empty()) {
      support::Result<std::vector<User>> read = ReadAuthFile(options.auth_file);
      if (!read) return support::Error{read.error()};
      users = std::move(read).value();
    }
    // `options` is moved away here. `listen` keeps its own strings, so it can still be used on the
    // next line.
    auto impl = std::make_unique<Impl>(board, std::move(options), std::move(users));
    if (support::Status started = impl->Start(*listen); !started) return support::Error{started.error()};
    return std::unique_ptr<HttpService>(new HttpService(std::move(impl)));
  } catch (const std::exception& e) {
    return support::Error{std::string("HTTP service: ") + e.what()};
  }
}

HttpService::HttpService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as destroying the unique_ptr requires. Destroying
// the service stops it and blocks until the workers are done.
HttpService::~HttpService() = default;
std::uint16_t HttpService::port() const { return impl_->port(); }
std::string HttpService::url() const { return impl_->url(); }

}  // namespace rtcmscope::monitor
