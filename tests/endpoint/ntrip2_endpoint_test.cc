#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "endpoint/cmdline_mask.h"
#include "endpoint/comm_ntrip_client.h"
#include "endpoint/comm_registry.h"
#include "endpoint/ntrip_client.h"
#include "endpoint/url_escape.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/ntrip2_caster.h"
#include "testing/recording_listener.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::Ntrip2Caster;
using rtcmscope::testing::RecordingListener;

std::string AllLogs(const testing::LogCapture& logs) {
  std::string out;
  for (const auto& m : logs.messages()) out += m + "\n";
  return out;
}

int CountWarn(const testing::LogCapture& logs, const std::string& needle) {
  int n = 0;
  for (const auto& e : logs.entries()) {
    if (e.level == log::kLevelWarn && e.msg.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// A test stream: distinct bytes, so a lost or repeated piece shows.
std::vector<std::uint8_t> Stream(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  return out;
}

std::shared_ptr<CommNtripClient> Make(const std::string& cmdline) {
  auto comm = NewCommNtripClientFromCmd(cmdline);
  EXPECT_TRUE(comm.ok()) << comm.error();
  if (!comm.ok()) return nullptr;
  (*comm)->first_interval = 50ms;
  (*comm)->interval = 100ms;
  (*comm)->Client().TcpClient().reconnectInterval = 200ms;
  (*comm)->Client().TcpClient().retryPause = 50ms;
  (*comm)->Client().TcpClient().Backoff.refused_start = 200ms;
  return *comm;
}

TEST(CommNtripClientTest, CommandLinesSettingsAndMasking) {
  testing::LogCapture logs;
  for (const char* bad :
       {"ntrip2clt://u:secret@host:2101", "ntrip2clts://u:secret@host", "ntrip2clt://u:secret@:0/MP"}) {
    const auto comm = CreateCommFromCmdLine(bad);
    ASSERT_FALSE(comm.ok()) << bad;
    EXPECT_EQ(comm.error().find("secret"), std::string::npos) << comm.error();
    EXPECT_NE(comm.error().find("u:***@"), std::string::npos) << comm.error();
  }
  for (const char* line :
       {"ntrip2clt://u:secret@h:1/MP", "ntrip2clts://u:secret@h:1/MP/1,2/%7B%22cafile%22%3A%22x%22%7D"}) {
    const std::string masked = MaskCmdLine(line);
    EXPECT_EQ(masked.find("secret"), std::string::npos) << masked;
    EXPECT_NE(masked.find("u:***@h:1/MP"), std::string::npos) << masked;
  }

  const auto plain = CreateCommFromCmdLine("ntrip2clt://h:2101/MP");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_FALSE(std::dynamic_pointer_cast<CommNtripClient>(*plain)->Client().UsesTls());

  const std::string conf = R"({"useragent":"Probe/2","online-m":20,"cafile":"/etc/ca.pem","insecure":true})";
  auto comm =
      NewCommNtripClientFromCmd("ntrip2clts://us%3Aer:p%2Fw@h:2101/MP/114.4658837,30.4227859/" + QueryEscapeUrl(conf));
  ASSERT_TRUE(comm.ok()) << comm.error();
  NtripClient& client = (*comm)->Client();
  EXPECT_TRUE(client.UsesTls());
  EXPECT_EQ(client.GetUserAgent(), "Probe/2");
  EXPECT_TRUE((*comm)->Config().HasNMEA());
  EXPECT_EQ((*comm)->Config().settings().config_online_m, 20);
  client.Reload();
  const auto req = client.RequestBytes();
  EXPECT_NE(std::string(req.begin(), req.end()).find("Authorization: Basic " + NtripBase64("us:er:p/w") + "\r\n"),
            std::string::npos);

  struct TlsCase {
    const char* json;
    std::string cafile;
    bool insecure;
  };
  for (const TlsCase& c :
       {TlsCase{"", "", false}, TlsCase{"not json", "", false}, TlsCase{R"({"cafile":"a.pem"})", "a.pem", false},
        TlsCase{R"({"insecure":1})", "", true}, TlsCase{R"({"insecure":"true"})", "", true},
        TlsCase{R"({"insecure":false})", "", false}, TlsCase{R"({"insecure":0})", "", false}}) {
    SCOPED_TRACE(c.json);
    const auto options = TlsOptionsOfConfig(c.json);
    EXPECT_EQ(options.cafile, c.cafile);
    EXPECT_EQ(options.insecure, c.insecure);
  }
}

TEST(CommNtripClientTest, StreamsChunkedAndPlainBodiesAndSendsGgaLines) {
  testing::LogCapture logs;
  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "plain");
    Ntrip2Caster caster("us", "secret");
    const auto data = Stream(200 * 1024);
    caster.AddMount("MP", {data, chunked, false});
    caster.SetPacing(8192, 2ms);
    auto comm = Make("ntrip2clt://us:secret@" + caster.address() + "/MP/114.4658837,30.4227859");
    ASSERT_TRUE(comm);
    auto rec = std::make_shared<RecordingListener>();
    comm->AddListener(rec);
    comm->Start();
    ASSERT_TRUE(rec->WaitForBytes(data.size(), 10s)) << rec->size();
    // GGA lines go upstream, plain, on the same connection.
    ASSERT_TRUE(caster.WaitUpstream([](const std::string& up) { return up.find("\r\n") != std::string::npos; }));
    comm->Stop();
    EXPECT_EQ(rec->record().bytes, data);
    EXPECT_EQ(rec->connects(), 1);
    const std::string up = caster.upstream();
    EXPECT_EQ(up.rfind("$GNGGA,", 0), 0u) << up;
    EXPECT_NE(up.find(",3025.3671"), std::string::npos) << up;
    const auto requests = caster.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(
        requests[0].rfind("GET /MP HTTP/1.1\r\nHost: " + caster.address() + "\r\nNtrip-Version: Ntrip/2.0\r\n", 0), 0u)
        << requests[0];
    EXPECT_EQ(AllLogs(logs).find("secret"), std::string::npos);
  }
}

TEST(CommNtripClientTest, RefusalsWarnOnceWithTheStatusAndRedialWithPacing) {
  struct Case {
    const char* name;
    std::string credentials;
    std::string mount;
    std::string forced;
    std::string warn;
  };
  const std::vector<Case> cases = {
      {"bad password", "us:wrong", "MP", "", "HTTP/1.1 401 Unauthorized (bad user name or password)"},
      {"no credentials", "", "MP", "", "HTTP/1.1 401 Unauthorized (bad user name or password)"},
      {"unknown mount point", "us:secret", "NOPE", "", "HTTP/1.1 404 Not Found (mount point not found)"},
      {"other status", "us:secret", "MP", "HTTP/1.1 503 Service Unavailable",
       "the caster refused the request: HTTP/1.1 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Ntrip2Caster caster("us", "secret");
    caster.AddMount("MP", {Stream(1000), true, false});
    if (!c.forced.empty()) caster.ForceStatus(c.forced);
    const std::string at = c.credentials.empty() ? "" : c.credentials + "@";
    auto comm = Make("ntrip2clt://" + at + caster.address() + "/" + c.mount);
    ASSERT_TRUE(comm);
    auto rec = std::make_shared<RecordingListener>();
    comm->AddListener(rec);
    const auto start = std::chrono::steady_clock::now();
    comm->Start();
    // The refused request is tried again after the redial pause, and warned about only once.
    ASSERT_TRUE(caster.WaitRequests(3, 10s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    comm->Stop();
    EXPECT_GE(elapsed, 2 * 200ms);
    EXPECT_EQ(rec->size(), 0u) << "a refusal's text reached the listeners";
    EXPECT_EQ(CountWarn(logs, c.warn), 1) << AllLogs(logs);
    EXPECT_EQ(AllLogs(logs).find("secret"), std::string::npos);
    EXPECT_EQ(AllLogs(logs).find("wrong"), std::string::npos);
  }
}

TEST(CommNtripClientTest, SourceTableReplyAndMalformedChunksEndTheConnection) {
  testing::LogCapture logs;
  // A caster that answers a stream request with its source table (HTTP 200, gnss/sourcetable).
  testing::LoopbackServer table([] {
    const std::string t =
        "HTTP/1.1 200 OK\r\nContent-Type: gnss/sourcetable\r\n\r\nSTR;OTHER;;RTCM 3.2;;;;;;0;0;;;N;N;0;\r\n"
        "ENDSOURCETABLE\r\n";
    return std::vector<std::uint8_t>(t.begin(), t.end());
  }());
  auto comm = Make("ntrip2clt://" + table.address() + "/MP");
  auto rec = std::make_shared<RecordingListener>();
  comm->AddListener(rec);
  comm->Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return CountWarn(logs, "mount point \"MP\" not found") == 1; }));
  ASSERT_TRUE(rec->WaitFor([](const auto& r) { return r.disconnects >= 1; }));
  comm->Stop();
  EXPECT_EQ(rec->size(), 0u);

  // A chunked body that goes wrong: the bytes before the fault are delivered, then the connection ends.
  testing::LoopbackServer broken([] {
    const std::string t = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\nXYZ\r\n";
    return std::vector<std::uint8_t>(t.begin(), t.end());
  }());
  comm = Make("ntrip2clt://" + broken.address() + "/MP");
  rec = std::make_shared<RecordingListener>();
  comm->AddListener(rec);
  comm->Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return CountWarn(logs, "chunked stream is malformed") == 1; }));
  ASSERT_TRUE(rec->WaitFor([](const auto& r) { return r.disconnects >= 1; }));
  comm->Stop();
  EXPECT_EQ(rec->text(), "abcd");
}

int CountLevel(const testing::LogCapture& logs, log::LogLevel level, const std::string& needle) {
  int n = 0;
  for (const auto& e : logs.entries()) {
    if (e.level == level && e.msg.find(needle) != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::uint8_t> BytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// A caster that answers 200 chunked and then trickles one endless chunk extension (100 B/s): raw
// bytes keep coming, stream bytes never do. The watchdog, which counts only what reaches the
// listeners, drops the connection, and the session dials again after the back-off of a loss.
TEST(CommNtripClientTest, ACasterTricklingAChunkExtensionIsDroppedByTheWatchdogAndRedialled) {
  testing::LogCapture logs;
  std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;";
  reply.append(100 * 1024, 'x');  // more than the test lasts at 100 B/s
  testing::LoopbackServer caster(BytesOf(reply));
  caster.SetPacing(1, 10ms);
  auto comm = Make("ntrip2clt://" + caster.address() + "/MP");
  ASSERT_TRUE(comm);
  comm->RecvTimeOutSec = 1;
  comm->Client().TcpClient().reconnectInterval = 1500ms;
  auto rec = std::make_shared<RecordingListener>();
  comm->AddListener(rec);
  comm->Start();
  ASSERT_TRUE(caster.WaitAccepted(1));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(caster.WaitAccepted(2, 20s)) << AllLogs(logs);
  const auto gap = std::chrono::steady_clock::now() - first;
  ASSERT_TRUE(testing::WaitUntil([&] { return CountWarn(logs, "sent no stream data for 1 s") == 1; })) << AllLogs(logs);
  comm->Stop();
  // More than one silent second, then the first wait after a loss (1.5 s, less its jitter).
  EXPECT_GE(gap, 2s) << AllLogs(logs);
  EXPECT_EQ(rec->size(), 0u);
  EXPECT_GE(rec->disconnects(), 1);
  EXPECT_NE(AllLogs(logs).find("]超时无数据返回断开连接"), std::string::npos) << AllLogs(logs);
  EXPECT_EQ(CountWarn(logs, "connected"), 0) << AllLogs(logs);  // the link never came up
}

// A caster whose chunked body is malformed from its first byte (a negative size), redialled again
// and again: the reason is told once at Warn, the link never counts as up, and the disconnect
// lines after the first are a retry's (Debug).
TEST(CommNtripClientTest, AMalformedChunkedBodyRedialledIsToldOnce) {
  testing::LogCapture logs;
  testing::LoopbackServer caster(BytesOf("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nabcde\r\n"));
  auto comm = Make("ntrip2clt://" + caster.address() + "/MP");
  ASSERT_TRUE(comm);
  comm->Client().TcpClient().Backoff.ceiling = 200ms;  // every refusal waits 200 ms
  auto rec = std::make_shared<RecordingListener>();
  comm->AddListener(rec);
  comm->Start();
  ASSERT_TRUE(caster.WaitAccepted(4, 20s)) << AllLogs(logs);
  ASSERT_TRUE(rec->WaitForDisconnects(3));
  comm->Stop();
  EXPECT_EQ(CountWarn(logs, "the caster's chunked stream is malformed: bad byte 0x2D in a chunk size"), 1)
      << AllLogs(logs);
  int warns = 0;
  for (const auto& e : logs.entries()) warns += e.level == log::kLevelWarn ? 1 : 0;
  EXPECT_EQ(warns, 1) << AllLogs(logs);
  // (Stop may end one more connection: its line is not a retry's.)
  const std::string dropped = "]the caster's chunked stream is malformed";
  EXPECT_EQ(CountLevel(logs, log::kLevelInfo, dropped), 1) << AllLogs(logs);
  EXPECT_GE(CountLevel(logs, log::kLevelDebug, dropped), 2) << AllLogs(logs);
  EXPECT_EQ(rec->size(), 0u);
}

// A caster without an HTTP status line, its reply in one piece or split across reads: the stream
// arrives whole, without a byte of the status line.
TEST(CommNtripClientTest, CasterWithoutHttpStatusIsServedAsVersion1) {
  const struct {
    std::size_t data_size;
    std::size_t chunk;
  } cases[] = {{50 * 1024, 4096}, {2 * 1024, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    testing::LogCapture logs;
    const auto data = Stream(c.data_size);
    std::vector<std::uint8_t> reply{'I', 'C', 'Y', ' ', '2', '0', '0', ' ', 'O', 'K', '\r', '\n'};
    reply.insert(reply.end(), data.begin(), data.end());
    testing::LoopbackServer v1(reply);
    v1.SetPacing(c.chunk, 1ms);
    auto comm = Make("ntrip2clt://" + v1.address() + "/MP/114.4658837,30.4227859");
    auto rec = std::make_shared<RecordingListener>();
    comm->AddListener(rec);
    comm->Start();
    ASSERT_TRUE(rec->WaitForBytes(data.size(), 10s));
    ASSERT_TRUE(v1.WaitReceived([](const std::string& s) { return s.find("$GNGGA,") != std::string::npos; }));
    comm->Stop();
    EXPECT_EQ(rec->record().bytes, data);
    EXPECT_TRUE(comm->Client().FellBackToVersion1());
    EXPECT_EQ(v1.received().rfind("GET /MP HTTP/1.1\r\n", 0), 0u);
  }
}

}  // namespace
}  // namespace rtcmscope::endpoint
