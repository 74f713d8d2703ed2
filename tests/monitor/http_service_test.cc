/*
 * Runs the HTTP service over real loopback sockets, with libcurl for ordinary requests and a raw
 * socket for the event stream. A test fills the fixture's FakeBoard by hand, starts the service on
 * a port the system picks, and compares the answers with what the board holds. The service reads
 * the board as it answers, so a board changed after the start shows in the next answer. The
 * service is a local of the test body and the board a fixture member, so the service is gone
 * before the board it reads. Tests that need python3 or openssl skip when these do not work.
 */
#include "monitor/http_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "monitor/fake_board.h"
#include "testing/child_process.h"
#include "testing/ntrip2_caster.h"
#include "testing/testing.h"

namespace rtcmscope::monitor {
namespace {

using nlohmann::json;
using testing::FakeBoard;

struct Answer {
  // Stays 0 when no HTTP response came at all, so comparing the status also catches a failed
  // connection.
  long status = 0;
  // The raw header lines as received, status line included; the tests search them as text, so the
  // spelling and case of a header name count.
  std::string headers;
  std::string body;
  bool ok = false;  // curl reached the server and read an answer
};

// Filled by position, as in {"GET", "alice:wrong"}, so the order of the fields matters to the
// callers.
struct Call {
  std::string method = "GET";
  std::string user_password = {};  // "user:password" for Basic authentication
  std::string ca_file = {};
};

// Serves both the body and the headers. libcurl may call it many times for one answer, hence the
// append, and it aborts the transfer if the return value is not the number of bytes it handed
// over.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Every call has a handle of its own, so no connection, credentials or options carry over from one
// request to the next.
Answer Fetch(const std::string& url, const Call& call = {}) {
  Answer a;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // HEAD needs NOBODY: if only the method word were replaced, curl would wait for the body that
  // Content-Length announces until the timeout.
  if (call.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET") {
    // Replaces only the method word; the request is otherwise a GET and carries no body.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  // With Basic as the one method allowed, curl sends the credentials with the first request
  // instead of waiting for a 401. It splits at the first colon, so a password may contain colons
  // itself.
  if (!call.user_password.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, call.user_password.c_str());
  }
  // Makes curl verify the server against this CA, which a certificate made for the test needs.
  if (!call.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, call.ca_file.c_str());
  // An answer with a 4xx or 5xx status is still CURLE_OK here; ok is about the transfer only.
  a.ok = curl_easy_perform(curl) == CURLE_OK;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(curl);
  return a;
}

// A stream that is not fresh has no last frame age at all, and the service counts it as stale; a
// fresh one is 0.5 s old against a silence limit of 30 s.
StreamReport Report(const std::string& name, const std::string& caster, bool fresh) {
  StreamReport r;
  r.name = name;
  r.caster = caster;
  r.silence_s = 30;
  r.stats.elapsed_s = 100;
  if (fresh) r.last_frame_age_s = 0.5;
  return r;
}

// Knows two paths; nullopt for another path ends in the service's 404, as the /nothing case shows.
std::optional<WebAsset> Assets(std::string_view path) {
  if (path == "/") return WebAsset{"text/html; charset=utf-8", "<!doctype html><title>streams</title>"};
  if (path == "/app.js") return WebAsset{"text/javascript; charset=utf-8", "console.log(1);"};
  return std::nullopt;
}

class HttpServiceTest : public ::testing::Test {
 protected:
  // Bravo is the one stale stream, which is why /readyz answers 503 with "1 of 3 streams stale"
  // unless a test sets other reports.
  void SetUp() override {
    board_.Set({Report("ALPHA", "caster-one:2101", true), Report("Bravo", "caster-two:2101", false),
                Report("charlie", "caster-one:2101", true)});
  }
  // Replaces any listen address with port 0, so that the system picks a free port. A failed start
  // is recorded here but cannot end the test from a helper that returns a value: it returns null,
  // and the caller must ASSERT on that.
  std::unique_ptr<HttpService> Serve(HttpOptions options = {}) {
    options.listen = "127.0.0.1:0";
    if (!options.assets) options.assets = &Assets;
    auto started = HttpService::Start(board_, std::move(options));
    EXPECT_TRUE(started.ok()) << started.error();
    return started.ok() ? std::move(started).value() : nullptr;
  }
  // Its mutex makes it impossible to copy, so the service works on this very object and sees what
  // a test sets later.
  FakeBoard board_;
};

TEST_F(HttpServiceTest, RoutesAnswerWithTheirStatusTypeAndHeaders) {
  auto http = Serve();
  ASSERT_TRUE(http);
  // The port really bound, not the 0 that was asked for.
  EXPECT_NE(http->port(), 0);
  EXPECT_EQ(http->url(), "http://127.0.0.1:" + std::to_string(http->port()));
  struct Case {
    std::string method, path;
    long status;
    // Both are looked for as parts: "text/html" also matches "text/html; charset=utf-8", and an
    // empty body_part matches any body.
    std::string type, body_part;
  };
  // The name in a%22b is percent-decoded to a"b for the lookup, then escaped again for the JSON
  // error. A negative limit is refused with 400, while a limit that is too large is cut down, as
  // the paging test shows.
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, "text/plain", "ok\n"},
      {"GET", "/readyz", 503, "text/plain", "not ready: 1 of 3 streams stale: Bravo\n"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "rtcm_monitor_streams 3"},
      {"GET", "/api/v1/streams", 200, "application/json; charset=utf-8", "\"total\":3"},
      {"GET", "/api/v1/streams/Bravo", 200, "application/json", "\"stream\":\"Bravo\""},
      {"GET", "/api/v1/streams/Bravo/history", 200, "application/json", "{\"step_s\":30,\"points\":[]}"},
      {"GET", "/api/v1/streams/nope", 404, "application/json", "{\"error\":\"no stream nope\"}"},
      {"GET", "/api/v1/streams/a%22b", 404, "application/json", R"({"error":"no stream a\"b"})"},
      {"GET", "/api/v1/events", 200, "application/json", "{\"last_id\":0,\"events\":[]}"},
      {"GET", "/api/v1/events?after=x", 400, "application/json", "error"},
      {"GET", "/api/v1/streams?limit=-1", 400, "application/json", "error"},
      {"GET", "/", 200, "text/html", "<title>streams</title>"},
      {"GET", "/app.js", 200, "text/javascript", "console.log"},
      {"GET", "/nothing", 404, "text/plain", "not found"},
      {"POST", "/metrics", 405, "text/plain", ""},
      {"DELETE", "/api/v1/streams/ALPHA", 405, "text/plain", ""},
      {"HEAD", "/metrics", 200, "text/plain; version=0.0.4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Answer a = Fetch(http->url() + c.path, {c.method});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.status, c.status);
    EXPECT_NE(a.headers.find("Content-Type: " + c.type), std::string::npos) << a.headers;
    EXPECT_NE(a.body.find(c.body_part), std::string::npos) << a.body;
    EXPECT_NE(a.headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
    const bool page = c.path == "/" || c.path == "/app.js";
    // Compares presence with page, so the policy must be on the two pages and must be absent from
    // every other answer.
    EXPECT_EQ(a.headers.find("Content-Security-Policy: default-src 'self'; img-src 'self' data:; style-src 'self'") !=
                  std::string::npos,
              page);
    if (page) {
      EXPECT_NE(a.headers.find("Cache-Control: no-cache"), std::string::npos);
    }
    if (c.status == 405) {
      EXPECT_NE(a.headers.find("Allow: GET, HEAD"), std::string::npos);
    }
    // HEAD must announce the length that GET delivers. The board does not change between the two
    // requests, so the sizes can be compared.
    if (c.method == "HEAD") {
      EXPECT_TRUE(a.body.empty());
      const std::string full = Fetch(http->url() + c.path).body;
      EXPECT_NE(a.headers.find("Content-Length: " + std::to_string(full.size())), std::string::npos) << a.headers;
    }
  }
}

TEST_F(HttpServiceTest, ReadyzNamesStaleStreamsSortedAndAtMostFifty) {
  auto http = Serve();
  ASSERT_TRUE(http);
  // A service without streams is not ready, although none is stale.
  board_.Set({});
  EXPECT_EQ(Fetch(http->url() + "/readyz").body, "not ready: no streams\n");
  board_.Set({Report("b", "", true), Report("a", "", true)});
  const Answer ready = Fetch(http->url() + "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready: 2 streams\n");
  std::vector<StreamReport> many = {Report("fresh", "", true)};
  // Added from S60 down to S01; the two-digit numbers make the order by name the same as the order
  // by number, so S02 comes before S10.
  for (int i = 60; i > 0; --i) many.push_back(Report(fmt::format("S{:02}", i), "", false));
  board_.Set(many);
  std::string names;
  // The expected list ends at S50; S51 to S60 are behind the "…", yet the count in the message is
  // still 60. The total of 61 includes the fresh stream.
  for (int i = 1; i <= 50; ++i) names += fmt::format("{}S{:02}", i > 1 ? ", " : "", i);
  const Answer stale = Fetch(http->url() + "/readyz");
  EXPECT_EQ(stale.status, 503);
  EXPECT_EQ(stale.body, "not ready: 60 of 61 streams stale: " + names + ", …\n");
}

TEST_F(HttpServiceTest, StreamsFilterIgnoresCaseAndPagesWithOffsetAndLimit) {
  std::vector<StreamReport> many;
  // Odd numbers get the caster "odd:2101" and even ones "even:2101", 600 streams each, so a filter
  // on the caster has a known result.
  for (int i = 0; i < 1200; ++i)
    many.push_back(Report(fmt::format("M{:04}", i), i % 2 ? "odd:2101" : "even:2101", true));
  board_.Set(many);
  auto http = Serve();
  ASSERT_TRUE(http);
  const auto names = [](const json& page) {
    std::vector<std::string> out;
    for (const json& row : page["streams"]) out.push_back(row["name"]);
    return out;
  };
  // Without a limit a page has 100 rows, while total still counts all matches.
  json page = json::parse(Fetch(http->url() + "/api/v1/streams").body);
  EXPECT_EQ(page["total"], 1200);
  EXPECT_EQ(page["offset"], 0);
  EXPECT_EQ(page["streams"].size(), 100u);
  // A limit above 1000 is lowered to 1000 and is not an error.
  page = json::parse(Fetch(http->url() + "/api/v1/streams?limit=5000").body);
  EXPECT_EQ(page["streams"].size(), 1000u);
  // The filter matches the caster too and runs before the paging: of M0001, M0003, M0005, M0007,
  // M0009, ... the offset skips the first two. The total of 600 counts the matches, not the rows
  // returned.
  page = json::parse(Fetch(http->url() + "/api/v1/streams?filter=ODD&offset=2&limit=3").body);
  EXPECT_EQ(page["total"], 600);
  EXPECT_EQ(page["offset"], 2);
  EXPECT_EQ(names(page), (std::vector<std::string>{"M0005", "M0007", "M0009"}));
  // Matches M1190 to M1199; M0119 is not among them, because the filter includes the letter.
  page = json::parse(Fetch(http->url() + "/api/v1/streams?filter=m119").body);
  EXPECT_EQ(names(page).size(), 10u);
  // Only one row is left after the offset, so the page is shorter than its limit.
  page = json::parse(Fetch(http->url() + "/api/v1/streams?offset=1199&limit=10").body);
  EXPECT_EQ(names(page), std::vector<std::string>{"M1199"});
}

TEST_F(HttpServiceTest, StreamRowAndDetailCarryTheReport) {
  // Seed 1 gives the numbers expected below: 25000 + 1 frames, 9000000 + 7 bytes and 1 % 3 = 1 CRC
  // failure.
  StreamReport r = testing::RealisticReport("ROVER", "caster:2101", 1);
  // This is GLONASS. Its satellites and signals stay in the report, but the row must show 0 for a
  // silent system.
  r.stats.systems[1].silent = true;
  r.stats.latency = {3, 0.25, 0.8, 0.3};
  // An age that is not set must come out as null, not as 0.
  r.last_epoch_age_s.reset();
  r.last_event = health::HealthEvent{health::HealthEvent::Kind::kResumed, 0, 12, 0, "stream ROVER resumed"};
  r.last_event_time = support::Time::FromCivilUtc(2027, 1, 2, 3, 4, 5);
  r.cn0 = {{1, "G05", "1C", 45.5}, {4, "E11", "1X", 38}};
  StreamReport idle = Report("IDLE", "caster:2101", false);
  // Set sorts by name, so IDLE becomes row 0 and ROVER row 1.
  board_.Set({r, idle});
  auto http = Serve();
  ASSERT_TRUE(http);
  const json page = json::parse(Fetch(http->url() + "/api/v1/streams").body);
  // System n has 8 + n satellites in the report: 9 for GPS, 11 for BeiDou, 12 for GALILEO. The
  // signal mask 0b1011 has three bits set, hence 3 signals.
  const json expected_row = {
      {"name", "ROVER"},
      {"caster", "caster:2101"},
      {"state", "connected"},
      {"fresh", true},
      {"last_frame_age_s", 0.2},
      {"last_epoch_age_s", nullptr},
      {"frames", 25001},
      {"bytes", 9000007},
      {"crc_failures", 1},
      {"latency_s", 0.25},
      {"systems",
       {{"GPS", {{"sats", 9}, {"signals", 3}}},
        {"GLONASS", {{"sats", 0}, {"signals", 0}}},
        {"BeiDou", {{"sats", 11}, {"signals", 3}}},
        {"GALILEO", {{"sats", 12}, {"signals", 3}}}}},
      {"last_event", {{"time", "2027-01-02T03:04:05Z"}, {"event", "resumed"}, {"text", "stream ROVER resumed"}}}};
  ASSERT_EQ(page["streams"].size(), 2u);
  // Compares the whole object, so a field added to the row or dropped from it fails here too; the
  // order of the keys does not count.
  EXPECT_EQ(page["streams"][1], expected_row);
  const json& idle_row = page["streams"][0];
  // No source link was set for IDLE, so its state is empty.
  EXPECT_EQ(idle_row["state"], "");
  EXPECT_EQ(idle_row["fresh"], false);
  EXPECT_TRUE(idle_row["last_frame_age_s"].is_null());
  EXPECT_TRUE(idle_row["latency_s"].is_null());
  EXPECT_TRUE(idle_row["last_event"].is_null());

  // The beginning is checked on the raw text, because parsing loses the order of the keys.
  const std::string text = Fetch(http->url() + "/api/v1/streams/ROVER").body;
  EXPECT_TRUE(text.starts_with(R"({"type":"stats","stream":"ROVER","caster":"caster:2101",)")) << text;
  const json detail = json::parse(text);
  EXPECT_EQ(detail["frames"], json::parse(health::FormatStatsJson(r.stats))["frames"]);
  // The detail repeats the list's row unchanged as its summary, so the two views must agree.
  EXPECT_EQ(detail["summary"], expected_row);
  EXPECT_EQ(detail["cn0"], json::parse(R"([{"system":"GPS","sat":"G05","signal":"1C","cn0":45.5},
                                            {"system":"GALILEO","sat":"E11","signal":"1X","cn0":38.0}])"));
}

TEST_F(HttpServiceTest, HistoryAndEventsAnswerTheirJson) {
  HistoryPoint p1{1700000000, 10, 1000, 0.5f, {{1077, 5}, {1005, 1}}, {{1, 8}, {4, 6}}};
  // A latency of -1 means there is none, and it must become null in the JSON.
  HistoryPoint p2{1700000030, 40, 4000, -1, {}, {}};
  board_.SetHistory("ALPHA", {p1, p2});
  // The ring numbers its events from 1, so each n equals the id its event gets.
  for (int i = 1; i <= 205; ++i) board_.events().Add(fmt::format(R"({{"type":"event","n":{}}})", i));
  auto http = Serve();
  ASSERT_TRUE(http);
  EXPECT_EQ(json::parse(Fetch(http->url() + "/api/v1/streams/ALPHA/history").body),
            json::parse(R"({"step_s":30,"points":[
              {"t":1700000000,"frames":10,"bytes":1000,"latency_s":0.5,"messages":{"1005":1,"1077":5},
               "sats":{"GPS":8,"GALILEO":6}},
              {"t":1700000030,"frames":40,"bytes":4000,"latency_s":null,"messages":{},"sats":{}}]})"));
  // Of 205 events the newest 200 come back, oldest first, so the first one has id 6.
  const json all = json::parse(Fetch(http->url() + "/api/v1/events").body);
  EXPECT_EQ(all["last_id"], 205);
  ASSERT_EQ(all["events"].size(), 200u);  // the newest 200
  EXPECT_EQ(all["events"][0], json::parse(R"({"id":6,"type":"event","n":6})"));
  // The id given is itself excluded: after=203 returns 204 and 205.
  const json after = json::parse(Fetch(http->url() + "/api/v1/events?after=203").body);
  EXPECT_EQ(after["events"], json::parse(R"([{"id":204,"type":"event","n":204},{"id":205,"type":"event","n":205}])"));
}

// A plain socket for the event stream: reads what has come until a part shows up.
class EventClient {
 public:
  // extra_headers must end each of its lines with CRLF, because the empty line that closes the
  // request is added directly behind it.
  EventClient(std::uint16_t port, const std::string& extra_headers = {}) : fd_(testing::ConnectTcp(port)) {
    const std::string request =
        "GET /api/v1/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" + extra_headers +
        "\r\n";
    if (fd_ >= 0)
      sent_ = ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  }
  ~EventClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool sent() const { return sent_; }
  /// Reads until `part` has come (true), the peer closed or 10 s passed.
  bool ReadUntil(std::string_view part) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Searches everything received so far, so a part that came along with an earlier read is found
    // at once, even after the peer has closed.
    while (text_.find(part) == std::string::npos) {
      if (closed_ || std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      // Waits in steps of 100 ms so that the deadline is checked even when nothing comes; a
      // timeout and an interrupted poll both just go round again.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 is an orderly close and a negative value an error; both count as closed.
      if (n <= 0) {
        closed_ = true;
      } else {
        text_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
  /// Reads until the peer closes (true) or 10 s passed.
  bool ReadToEnd() {
    // The event stream is text and holds no NUL byte, so the search cannot succeed and only the
    // close or the deadline ends it. The literal "\0" would convert to an empty part, which is
    // found at once.
    ReadUntil(std::string(1, '\0'));
    return closed_;
  }
  const std::string& text() const { return text_; }

 private:
  int fd_ = -1;
  bool sent_ = false;
  bool closed_ = false;
  std::string text_;
};

TEST_F(HttpServiceTest, EventStreamSendsNewEventsHonoursLastEventIdAndEndsOnStop) {
  board_.events().Add(R"({"type":"event","n":1})");
  board_.events().Add(R"({"type":"event","n":2})");
  auto http = Serve();
  ASSERT_TRUE(http);
  EventClient fresh(http->port());
  ASSERT_TRUE(fresh.sent());
  // Waits for the end of the headers before event 3 is added; sent earlier, the event could come
  // before the stream is open and count as old for this client.
  ASSERT_TRUE(fresh.ReadUntil("\r\n\r\n")) << fresh.text();
  EXPECT_NE(fresh.text().find("Content-Type: text/event-stream"), std::string::npos);
  board_.events().Add(R"({"type":"event","n":3})");
  ASSERT_TRUE(fresh.ReadUntil("id: 3\ndata: {\"id\":3,\"type\":\"event\",\"n\":3}\n\n")) << fresh.text();
  EXPECT_EQ(fresh.text().find("id: 2"), std::string::npos) << "a new client starts from now";

  // A client that reconnects names the last event it has, 1, and gets 2 and 3 from the ring
  // without repeating 1.
  EventClient resumed(http->port(), "Last-Event-ID: 1\r\n");
  ASSERT_TRUE(resumed.ReadUntil("id: 3\n")) << resumed.text();
  EXPECT_NE(resumed.text().find("id: 2\ndata: {\"id\":2,"), std::string::npos);
  EXPECT_EQ(resumed.text().find("id: 1\n"), std::string::npos);

  // Four event streams at once at most.
  EventClient third(http->port());
  EventClient fourth(http->port());
  // fresh and resumed still hold two of the four places. Both new streams must have been answered
  // before the fifth connects, or it could take a place itself.
  ASSERT_TRUE(third.ReadUntil("\r\n\r\n"));
  ASSERT_TRUE(fourth.ReadUntil("\r\n\r\n"));
  EventClient fifth(http->port());
  ASSERT_TRUE(fifth.ReadUntil("\r\n\r\n"));
  EXPECT_TRUE(fifth.text().starts_with("HTTP/1.1 503")) << fifth.text();

  // Stop does not wait for the clients: the open streams end.
  const auto before = std::chrono::steady_clock::now();
  // Destroys the service while four event streams are open; the clients below must then see their
  // connections closed.
  http.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_TRUE(fresh.ReadToEnd());
  EXPECT_TRUE(resumed.ReadToEnd());
}

// The auth file, as scripts/http-passwd writes it.
std::string PasswdLine(const std::string& user, const std::string& password) {
  const char* source = std::getenv("RS_SOURCE_DIR");
  // An empty result means that no line could be made, and the caller skips its test.
  if (source == nullptr) return {};
  const testing::CommandResult r =
      testing::RunCommand("printf '%s\\n' '" + password + "' | " + source + "/scripts/http-passwd " + user + " 2000");
  return r.status == 0 ? r.out : std::string();
}

void WriteFile(const std::filesystem::path& path, const std::string& text, std::filesystem::perms perms) {
  // The temporary stream is closed at the end of this statement, so the text is written before the
  // next line may take away the right to write.
  std::ofstream(path) << text;
  std::filesystem::permissions(path, perms);
}

TEST_F(HttpServiceTest, BasicAuthLetsInTheUsersOfTheAuthFileOnly) {
  const std::string alice = PasswdLine("alice", "correct horse");
  const std::string bob = PasswdLine("bob", "s3cret:with:colons");
  if (alice.empty() || bob.empty())
    GTEST_SKIP() << "scripts/http-passwd did not run (RS_SOURCE_DIR unset or no python3)";
  testing::TempDir dir;
  const auto file = dir.path() / "users";
  // Also covers a comment line and several users in one file.
  WriteFile(file, "# users of the status page\n" + alice + "\n" + bob, std::filesystem::perms::owner_read);
  HttpOptions options;
  options.auth_file = file.string();
  auto http = Serve(options);
  ASSERT_TRUE(http);
  struct Case {
    std::string path, user_password;
    long status;
  };
  // A password one character short, an unknown user and another user's password must all fail.
  // /nothing gives 401 rather than 404, so the check comes before the routing, while /healthz
  // answers without credentials.
  for (const Case& c : std::vector<Case>{{"/metrics", "", 401},
                                         {"/metrics", "alice:wrong", 401},
                                         {"/metrics", "alice:correct hors", 401},
                                         {"/metrics", "carol:correct horse", 401},
                                         {"/metrics", "bob:correct horse", 401},
                                         {"/metrics", "alice:correct horse", 200},
                                         {"/metrics", "alice:correct horse", 200},  // remembered
                                         {"/api/v1/streams", "bob:s3cret:with:colons", 200},
                                         {"/nothing", "", 401},
                                         {"/healthz", "", 200}}) {
    SCOPED_TRACE(c.path + " as " + c.user_password);
    const Answer a = Fetch(http->url() + c.path, {"GET", c.user_password});
    EXPECT_EQ(a.status, c.status);
    if (c.status == 401) {
      EXPECT_NE(a.headers.find("WWW-Authenticate: Basic realm=\"rtcmscope\""), std::string::npos);
      // The names of the metrics begin with "rtcm_", so this shows that a refusal carries none of
      // them.
      EXPECT_EQ(a.body.find("rtcm_"), std::string::npos);
    }
  }
}

TEST_F(HttpServiceTest, AnAuthFileThatCannotServeFailsStart) {
  testing::TempDir dir;
  const std::string good =
      "alice:pbkdf2-sha256:1000:AAAAAAAAAAAAAAAAAAAAAA==:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  struct Case {
    std::string name, text;
    std::filesystem::perms perms;
    std::string error_part;
  };
  using std::filesystem::perms;
  const std::vector<Case> cases = {
      {"readable", good, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
       "may be read by others (mode 644): it holds password hashes"},
      {"group", good, perms::owner_read | perms::owner_write | perms::group_read, "mode 640"},
      {"fields", "alice:pbkdf2-sha256:1000:AAAA", perms::owner_read, "line 1: not five fields"},
      {"scheme", "# c\nalice:md5:1000:AAAA:AAAAAAAAAAAAAAAAAAAAAA==", perms::owner_read, "line 2: unknown scheme"},
      {"iterations", "alice:pbkdf2-sha256:many:AAAA:AAAAAAAAAAAAAAAAAAAAAA==", perms::owner_read, "bad iteration"},
      {"salt", "alice:pbkdf2-sha256:10:A!A:AAAAAAAAAAAAAAAAAAAAAA==", perms::owner_read, "bad salt"},
      {"empty", "# nobody\n", perms::owner_read, "no users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One file for each case: most are left without write permission, so a shared file could not
    // simply be written again.
    const auto file = dir.path() / c.name;
    WriteFile(file, c.text, c.perms);
    HttpOptions options;
    options.listen = "127.0.0.1:0";
    options.auth_file = file.string();
    auto started = HttpService::Start(board_, options);
    ASSERT_FALSE(started.ok());
    // The message must name the file as well as the reason.
    EXPECT_NE(started.error().find(file.string()), std::string::npos) << started.error();
    EXPECT_NE(started.error().find(c.error_part), std::string::npos) << started.error();
  }
  HttpOptions missing;
  missing.listen = "127.0.0.1:0";
  missing.auth_file = (dir.path() / "absent").string();
  auto started = HttpService::Start(board_, missing);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().find("No such file"), std::string::npos) << started.error();
}

TEST_F(HttpServiceTest, ServesHttpsWithTheCertificateFileOrSaysWhyItCannot) {
  testing::TestCertificates certs;
  if (!certs.ok()) GTEST_SKIP() << "openssl could not make test certificates: " << certs.log();
  HttpOptions options;
  options.listen = "127.0.0.1:0";
  options.cert_file = certs.server().string();
  auto started = HttpService::Start(board_, options);
  if (!started.ok()) {
    // Debian's civetweb with OpenSSL 3 cannot serve TLS: Start must say so, not crash later.
    EXPECT_NE(started.error().find("HTTPS on 127.0.0.1:0: "), std::string::npos) << started.error();
    EXPECT_NE(started.error().find("TLS front end"), std::string::npos) << started.error();
    // Skips with the reason Start gave, once the message has been checked.
    GTEST_SKIP() << started.error();
  }
  auto http = std::move(started).value();
  EXPECT_EQ(http->url(), "https://127.0.0.1:" + std::to_string(http->port()));
  // With the test CA given, ok also proves that curl accepted the certificate for 127.0.0.1.
  const Answer a = Fetch(http->url() + "/readyz", {"GET", "", certs.ca().string()});
  ASSERT_TRUE(a.ok);
  // 503 is the right answer here, because Bravo is stale; it shows that the request got through
  // TLS to the board.
  EXPECT_EQ(a.status, 503);
  EXPECT_NE(a.body.find("stale: Bravo"), std::string::npos);
  // Plain HTTP on the TLS port gets no answer.
  EXPECT_NE(Fetch("http://127.0.0.1:" + std::to_string(http->port()) + "/healthz").status, 200);
}

TEST_F(HttpServiceTest, StartRefusesABadListenAddressOrAPortInUse) {
  // Must live until the end of the loop, since it keeps its port occupied for the first case.
  auto first = Serve();
  ASSERT_TRUE(first);
  struct Case {
    std::string listen, error_part;
  };
  // The first address is well formed and fails only when it is bound; the others fail by their
  // form. 99999 is above the highest port, 65535, and an IPv6 address needs brackets to set its
  // colons apart from the one before the port.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:" + std::to_string(first->port()), "in use"},
                                         {"127.0.0.1", "no port"},
                                         {"127.0.0.1:99999", "bad port"},
                                         {"127.0.0.1:x", "bad port"},
                                         {"[::1]", "want [IPv6]:PORT"},
                                         {"::1:80", "want ADDRESS:PORT"}}) {
    SCOPED_TRACE(c.listen);
    HttpOptions options;
    options.listen = c.listen;
    // Calls Start directly, because Serve would replace the address under test.
    auto started = HttpService::Start(board_, options);
    ASSERT_FALSE(started.ok());
    EXPECT_NE(started.error().find(c.listen), std::string::npos) << started.error();
    EXPECT_NE(started.error().find(c.error_part), std::string::npos) << started.error();
  }
}

}  // namespace
}  // namespace rtcmscope::monitor
