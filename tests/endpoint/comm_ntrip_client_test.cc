#include "endpoint/comm_ntrip_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint/comm_registry.h"
#include "endpoint/url_escape.h"
#include "gis/nmea.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/recording_listener.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::LoopbackServer;
using rtcmscope::testing::RecordingListener;

// The endpoint of a client command line, or null when it is refused.
std::shared_ptr<CommNtripClient> Made(std::string_view cmdline) {
  auto comm = NewCommNtripClientFromCmd(cmdline);
  return comm.ok() ? *comm : nullptr;
}

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string AllLogs(const testing::LogCapture& logs) {
  std::string out;
  for (const auto& m : logs.messages()) out += m + "\n";
  return out;
}

bool WaitLog(const testing::LogCapture& logs, const std::string& needle, std::chrono::milliseconds limit = 5s) {
  return testing::WaitUntil([&] { return AllLogs(logs).find(needle) != std::string::npos; }, limit);
}

/// Shortens every period of the endpoint for tests.
void Quick(CommNtripClient& comm) {
  comm.first_interval = 50ms;
  comm.interval = 100ms;
  comm.Client().TcpClient().reconnectInterval = 200ms;
  comm.Client().TcpClient().retryPause = 50ms;
}

TEST(CommNtripClientTest, CommandLinesAndTheirRefusals) {
  testing::LogCapture logs;
  struct Refused {
    const char* cmdline;
    const char* error;
  };
  // Without a mount point: each scheme's own refusal text, then what is missing and the grammar.
  for (const Refused& r :
       {Refused{"ntripcltex://host:2101",
                "非法的命令行参数(ntripcltex://host:2101): ntripcltex://: the mount point is missing "
                "(ntripcltex://[USER[:PASSWORD]@]HOST:PORT/MOUNT[/GGA[/SETTINGS]])"},
        Refused{"ntripcltex://u:pw@host:2101",
                "非法的命令行参数(ntripcltex://u:***@host:2101): ntripcltex://: the mount point is missing "
                "(ntripcltex://[USER[:PASSWORD]@]HOST:PORT/MOUNT[/GGA[/SETTINGS]])"},
        Refused{"ntripclt://host:2101",
                "创建(ntripclt://host:2101)I_COMM失败: ntripclt://: the mount point is missing "
                "(ntripclt://[USER[:PASSWORD]@]HOST:PORT/MOUNT[/GGA[/SETTINGS]])"},
        Refused{"ntripclt://u:pw@host:2101",
                "创建(ntripclt://u:***@host:2101)I_COMM失败: ntripclt://: the mount point is missing "
                "(ntripclt://[USER[:PASSWORD]@]HOST:PORT/MOUNT[/GGA[/SETTINGS]])"},
        Refused{"ntrip2clt://",
                "非法的命令行参数(ntrip2clt://): ntrip2clt://: the caster and the mount point are "
                "missing (ntrip2clt://[USER[:PASSWORD]@]HOST:PORT/MOUNT[/GGA[/SETTINGS]])"}}) {
    const auto comm = CreateCommFromCmdLine(r.cmdline);
    ASSERT_FALSE(comm.ok()) << r.cmdline;
    EXPECT_EQ(comm.error(), r.error);
  }

  auto comm = Made("ntripclt://us:p@ss@1.2.3.4:2101/MP/114.4658837,30.4227859");
  ASSERT_TRUE(comm);
  comm->Client().Reload();
  const auto request = comm->Client().RequestBytes();
  const std::string req(request.begin(), request.end());
  EXPECT_EQ(req.rfind("GET /MP HTTP/1.0\r\nUser-Agent:NTRIP ", 0), 0u) << req;
  EXPECT_NE(req.find("Authorization: Basic " + NtripBase64("us:p@ss") + "\r\n\r\n"), std::string::npos) << req;
  EXPECT_TRUE(comm->Config().HasNMEA());
  EXPECT_EQ(comm->Client().String(),
            "[" + std::to_string(comm->Client().TcpClient().GetObjectID()) + "]us:***@1.2.3.4:2101/MP");

  // An empty mount point is allowed; the configuration may be escaped or plain (it keeps any '/').
  const std::string conf = R"({"useragent":"NTRIP Probe/2.0","online-m":20})";
  comm = Made("ntripcltex://h:1//" + std::string("/") + QueryEscapeUrl(conf));
  ASSERT_TRUE(comm);
  EXPECT_FALSE(comm->Config().HasNMEA());
  EXPECT_EQ(comm->Client().GetUserAgent(), "NTRIP Probe/2.0");
  EXPECT_EQ(comm->Config().settings().config_online_m, 20);
  comm = Made(R"(ntripclt://h:1/MP//{"useragent":"a/b c"})");
  ASSERT_TRUE(comm);
  EXPECT_EQ(comm->Client().GetUserAgent(), "a/b c");
  comm = Made("ntripclt://h:1/MP//%zz");  // ill-formed escape: no configuration
  ASSERT_TRUE(comm);
  EXPECT_EQ(comm->Config().settings().config_online_m, 0);
  EXPECT_EQ(AllLogs(logs).find("pw"), std::string::npos);
}

// Two pipelines in one process, each with its own agents: what every endpoint sends follows the
// options it was created with, through wrappers too.
TEST(CommNtripClientTest, EndpointsSendTheAgentsOfTheirOwnCreationOptions) {
  testing::LogCapture logs;
  const CommCreateOptions first{.server_user_agent = "SrvA/1", .client_user_agent = "CltA/1", .backoff = {}};
  const CommCreateOptions second{.server_user_agent = "SrvB/2", .client_user_agent = std::nullopt, .backoff = {}};
  struct Case {
    std::string cmdline;  // the caster's address follows
    std::string suffix;
    const CommCreateOptions* options;
    std::string agent_line;
  };
  const Case cases[] = {
      {"ntripclt://u:p@", "/MP", &first, "User-Agent:NTRIP CltA/1\r\n"},
      {"ntripclt://u:p@", "/MP", &second, "User-Agent:NTRIP rtcmscope"},
      {"nmeagetter://ntrip2clt://", "/MP", &first, "User-Agent: NTRIP CltA/1\r\n"},
      {"ntripsvr://pw@", "/MP", &first, "SOURCE pw /MP\r\nUser-Agent:NTRIP SrvA/1\r\n\r\n"},
      {"tasksender://100/x/ntripsvr://pw@", "/MP", &second, "SOURCE pw /MP\r\nUser-Agent:NTRIP SrvB/2\r\n\r\n"},
  };
  std::vector<std::unique_ptr<LoopbackServer>> casters;
  std::vector<std::shared_ptr<I_Comm>> comms;
  for (const Case& c : cases) {
    casters.push_back(std::make_unique<LoopbackServer>(Bytes("ICY 200 OK\r\n")));
    auto made = CreateCommFromCmdLine(c.cmdline + casters.back()->address() + c.suffix, *c.options);
    ASSERT_TRUE(made.ok()) << made.error();
    comms.push_back(*made);
    comms.back()->Start();
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].cmdline);
    EXPECT_TRUE(casters[i]->WaitReceived([&](const std::string& r) {
      return r.find(cases[i].agent_line) != std::string::npos;
    })) << casters[i]->received();
  }
  for (auto& comm : comms) comm->Stop();
}

TEST(CommNtripClientTest, SettersRefuseOnceStartedAndStopIsPromptAndRepeatable) {
  testing::LogCapture logs;
  LoopbackServer server;
  auto comm = Made("ntripclt://" + server.address() + "/MP");
  ASSERT_TRUE(comm);
  comm->Start();
  EXPECT_FALSE(comm->SetConnectString("x@h:1"));
  EXPECT_FALSE(comm->SetNMEA("1,2"));
  EXPECT_FALSE(comm->SetConfig(R"({"online-m":5})"));
  EXPECT_FALSE(comm->Config().HasNMEA());
  ASSERT_TRUE(server.WaitAccepted(1));
  const auto t0 = std::chrono::steady_clock::now();
  comm->Stop();  // the interval thread waits 5 s by default: Stop must not
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  comm->Stop();
  EXPECT_TRUE(comm->SetNMEA("1,2"));
  comm.reset();  // destroyed after Stop: nothing runs on it any more
}

// Every scheme relays the stream and nothing of the caster's reply head.
TEST(CommNtripClientTest, RequestsTheMountPointAndRelaysOnlyTheStream) {
  testing::LogCapture logs;
  const std::string stream = "\xD3\x00\x13" + std::string(200, 'x');
  const std::string icy_fields = "ICY 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* scheme;
    std::string reply;  // the caster's head, before the stream
    std::string request_start;
  };
  const Case cases[] = {
      {"ntripclt://", "ICY 200 OK\r\n", "GET /RTCM32 HTTP/1.0\r\n"},
      {"ntripcltex://", "ICY 200 OK\r\n", "GET /RTCM32 HTTP/1.0\r\n"},
      {"ntripclt://", icy_fields, "GET /RTCM32 HTTP/1.0\r\n"},
      {"ntripcltex://", icy_fields, "GET /RTCM32 HTTP/1.0\r\n"},
      {"ntrip2clt://", icy_fields, "GET /RTCM32 HTTP/1.1\r\n"},
      {"ntrip2clt://", "HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n\r\n", "GET /RTCM32 HTTP/1.1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.reply);
    LoopbackServer server(Bytes(c.reply + stream));
    auto created = CreateCommFromCmdLine(std::string(c.scheme) + "rover:s3cret@" + server.address() + "/RTCM32");
    ASSERT_TRUE(created.ok()) << created.error();
    auto rec = std::make_shared<RecordingListener>();
    (*created)->AddListener(rec);
    (*created)->Start();
    ASSERT_TRUE(rec->WaitForBytes(stream.size()));
    ASSERT_TRUE(server.WaitReceived([](const std::string& s) { return s.ends_with("\r\n\r\n"); }));
    (*created)->Stop();
    EXPECT_EQ(rec->text(), stream);
    const std::string request = server.received();
    EXPECT_EQ(request.rfind(c.request_start, 0), 0u) << request;
    EXPECT_NE(request.find("Authorization: Basic " + NtripBase64("rover:s3cret") + "\r\n"), std::string::npos);
    EXPECT_EQ(rec->connects(), 1);
    EXPECT_EQ(rec->disconnects(), 1);  // by Stop, before it returned
  }
  // The exact version 1 request.
  LoopbackServer server(Bytes("ICY 200 OK\r\n"));
  auto comm = Made("ntripclt://rover:s3cret@" + server.address() + "/RTCM32");
  ASSERT_TRUE(comm);
  comm->Start();
  ASSERT_TRUE(server.WaitReceived([](const std::string& s) { return s.ends_with("\r\n\r\n"); }));
  comm->Stop();
  EXPECT_EQ(server.received(), "GET /RTCM32 HTTP/1.0\r\nUser-Agent:NTRIP " + comm->Client().GetUserAgent() +
                                   "\r\nAuthorization: Basic " + NtripBase64("rover:s3cret") + "\r\n\r\n");
  EXPECT_EQ(AllLogs(logs).find("s3cret"), std::string::npos) << AllLogs(logs);
}

/// Records the link states an endpoint tells, and the bytes it relays.
class LinkStateRecorder : public I_CommListener {
 public:
  void OnConnect(I_Comm&) noexcept override {}
  void OnDisconnect(I_Comm&) noexcept override {}
  void OnReceive(I_Comm&, std::span<const std::uint8_t> data) noexcept override {
    std::lock_guard lock(mu_);
    bytes_.append(data.begin(), data.end());
  }
  void OnLinkState(I_Comm&, LinkState state, std::string_view reason) noexcept override {
    std::lock_guard lock(mu_);
    states_.push_back(std::string(LinkStateName(state)) + (reason.empty() ? "" : ": ") + std::string(reason));
  }
  std::vector<std::string> states() const {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::string bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> states_;
  std::string bytes_;
};

// A caster that sends a bare status line and closes refuses in its own words, as one with a head
// would: told once as a Warn line and as the link's state, and its text is no stream data.
TEST(CommNtripClientTest, ABareRefusalIsToldWithItsStatusAndTheLinkStatesFollowTheCaster) {
  const std::string refused_401 = "refused: the caster refused the request: ";
  struct Case {
    const char* scheme;
    std::string reply;  // the caster's whole answer, then it closes
    std::vector<std::string> states;
  };
  const Case cases[] = {
      {"ntrip2clt://",
       "HTTP/1.0 401 Unauthorized\r\n",
       {"connecting", refused_401 + "HTTP/1.0 401 Unauthorized (bad user name or password)"}},
      {"ntripclt://",
       "HTTP/1.0 401 Unauthorized\r\n",
       {"connecting", refused_401 + "HTTP/1.0 401 Unauthorized (bad user name or password)"}},
      {"ntripcltex://",
       "HTTP/1.1 404 Not Found",
       {"connecting", refused_401 + "HTTP/1.1 404 Not Found (mount point not found)"}},
      {"ntrip2clt://",
       "ICY 200 OK\r\n\xD3\x00\x00",
       {"connecting", "connected", "failed: connection lost (the peer closed the connection)"}},
      {"ntripclt://", "", {"connecting", "failed: the caster closed the connection without a reply"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.reply);
    testing::LogCapture logs;
    LoopbackServer server(Bytes(c.reply));
    server.SetCloseAfterPayload(true);
    auto comm = Made(std::string(c.scheme) + "u:p@" + server.address() + "/MP");
    ASSERT_TRUE(comm);
    comm->Client().TcpClient().reconnectInterval = 200ms;
    comm->Client().TcpClient().Backoff.refused_start = 200ms;
    auto rec = std::make_shared<LinkStateRecorder>();
    comm->AddListener(rec);
    comm->Start();
    // Redialled and answered the same again: still told once.
    ASSERT_TRUE(server.WaitAccepted(2));
    ASSERT_TRUE(testing::WaitUntil([&] { return rec->states().size() >= c.states.size(); }));
    comm->Stop();
    std::vector<std::string> states = rec->states();
    // A caster that serves is told each time it comes back; a refusal or silence only once.
    if (c.states[1] == "connected") states.resize(c.states.size());
    EXPECT_EQ(states, c.states);
    if (c.reply.starts_with("HTTP")) {
      EXPECT_EQ(rec->bytes(), "");
      const std::string warning = "NTRIP caster " + server.address() +
                                  " mount point \"MP\": " + c.states[1].substr(std::string("refused: ").size());
      // With the time of the next attempt after it.
      int told = 0;
      for (const auto& e : logs.entries()) {
        told += e.level == log::kLevelWarn && e.msg.starts_with(warning + "; next attempt in ") ? 1 : 0;
      }
      EXPECT_EQ(told, 1) << AllLogs(logs);
    }
  }
  // A caster that cannot be reached.
  const std::uint16_t closed = testing::FreeTcpPort();
  testing::LogCapture logs;
  auto comm = Made("ntripclt://127.0.0.1:" + std::to_string(closed) + "/MP");
  ASSERT_TRUE(comm);
  auto rec = std::make_shared<LinkStateRecorder>();
  comm->AddListener(rec);
  comm->Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return rec->states().size() >= 2; }));
  comm->Stop();
  ASSERT_EQ(rec->states().size(), 2u);
  EXPECT_EQ(rec->states()[1], "failed: cannot connect: connection refused");
}

TEST(CommNtripClientTest, SendsGgaOnlyAfterTheFirstReply) {
  testing::LogCapture logs;
  // A caster that answers, then a second one that never answers.
  LoopbackServer answering(Bytes("ICY 200 OK\r\n"));
  LoopbackServer silent;
  auto comm = Made("ntripcltex://u:pw@" + answering.address() + "/MP/114.4658837,30.4227859");
  auto mute = Made("ntripcltex://u:pw@" + silent.address() + "/MP/114.4658837,30.4227859");
  ASSERT_TRUE(comm && mute);
  Quick(*comm);
  Quick(*mute);
  comm->Start();
  mute->Start();
  // Two sentences: the period is the (shortened) interval.
  ASSERT_TRUE(answering.WaitReceived([](const std::string& s) {
    const auto first = s.find("$GNGGA");
    return first != std::string::npos && s.find("$GNGGA", first + 1) != std::string::npos && s.ends_with("\r\n");
  }));
  ASSERT_TRUE(silent.WaitReceived([](const std::string& s) { return s.ends_with("\r\n\r\n"); }));
  std::this_thread::sleep_for(300ms);  // several interval runs of the silent one, none may send GGA
  comm->Stop();
  mute->Stop();

  const std::string got = answering.received();
  const auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string first = got.substr(head_end + 4, got.find("\r\n", head_end + 4) - head_end - 4);
  gis::NMEA sent;
  ASSERT_EQ(sent.ParseText(first), 0) << first;
  EXPECT_TRUE(sent.IsOK) << first;
  EXPECT_EQ(sent.B.rfind("3025.367154", 0), 0u) << first;
  EXPECT_EQ(sent.DirB, "N");
  EXPECT_EQ(sent.L.rfind("11427.953022", 0), 0u) << first;
  EXPECT_EQ(sent.DirL, "E");
  EXPECT_EQ(sent.Height, "28.743");
  EXPECT_EQ(sent.UTCStr.size(), 6u);
  // The silent caster got the request and nothing else.
  EXPECT_TRUE(silent.received().ends_with("\r\n\r\n")) << silent.received();
  EXPECT_EQ(silent.received().find("GGA"), std::string::npos) << silent.received();
}

TEST(CommNtripClientTest, WithoutGgaOnlyTheRequestIsSentAndTheWatchdogDropsASilentCaster) {
  testing::LogCapture logs;
  LoopbackServer server(Bytes("ICY 200 OK\r\n"));
  auto comm = Made("ntripclt://u:pw@" + server.address() + "/MP");
  ASSERT_TRUE(comm);
  Quick(*comm);
  comm->RecvTimeOutSec = 1;  // dropped once more than one whole second passed without data
  auto rec = std::make_shared<RecordingListener>();
  comm->AddListener(rec);
  comm->Start();
  ASSERT_TRUE(rec->WaitForDisconnects(1, 6s));
  ASSERT_TRUE(server.WaitAccepted(2, 5s));  // and dialled again
  comm->Stop();
  const std::string name = comm->Client().String();
  const std::string text = AllLogs(logs);
  EXPECT_NE(text.find("[" + name + "]超时无数据返回断开连接"), std::string::npos) << text;
  EXPECT_NE(text.find("接收数据超时...\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[" + name + "]断开连接:["), std::string::npos) << text;
  const std::string got = server.received();
  EXPECT_EQ(got.find("GGA"), std::string::npos) << got;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;
}

TEST(CommNtripClientTest, OutOfPeriodTheConnectionIsDroppedAndTheGateKeepsItDown) {
  testing::LogCapture logs;
  testing::ScopedTz tz("UTC0");
  LoopbackServer server(Bytes("ICY 200 OK\r\n"));
  auto comm = Made("ntripcltex://u:pw@" + server.address() + "/MP/114.4658837,30.4227859");
  ASSERT_TRUE(comm);
  Quick(*comm);
  std::mutex mu;
  support::Time now = support::Time::FromCivilUtc(2024, 3, 5, 10, 0, 0);
  comm->Config().clock = [&] {
    std::lock_guard lock(mu);
    return now;
  };
  ASSERT_TRUE(comm->SetConfig(R"({"timesection":"08:00-12:00"})"));
  comm->Start();
  ASSERT_TRUE(server.WaitAccepted(1));
  const std::string name = comm->Client().String();
  EXPECT_TRUE(WaitLog(logs, "[" + name + "]工作时段, 允许连接!"));
  ASSERT_TRUE(server.WaitReceived([](const std::string& s) { return s.find("$GNGGA") != std::string::npos; }));

  {
    std::lock_guard lock(mu);
    now = support::Time::FromCivilUtc(2024, 3, 5, 12, 1, 0);
  }
  EXPECT_TRUE(WaitLog(logs, "[" + name + "]断开连接, 超出工作时段!"));
  EXPECT_TRUE(WaitLog(logs, "[" + name + "]断开连接:["));
  EXPECT_NE(comm->Client().TcpClient().GetLastDisMsg().find("]断开连接, 超出工作时段!"), std::string::npos);
  std::this_thread::sleep_for(600ms);  // several redial periods: the gate refuses each
  EXPECT_EQ(server.accepted(), 1);

  {
    std::lock_guard lock(mu);
    now = support::Time::FromCivilUtc(2024, 3, 6, 8, 0, 0);
  }
  EXPECT_TRUE(server.WaitAccepted(2));
  comm->Stop();
}

TEST(CommNtripClientTest, AnOffMinuteWithoutGateDropsAfterEachConnect) {
  testing::LogCapture logs;
  LoopbackServer server(Bytes("ICY 200 OK\r\n"));
  auto comm = Made(R"(ntripclt://)" + server.address() + R"(/MP//{"online-m":1,"offline-m":1})");
  ASSERT_TRUE(comm);
  Quick(*comm);
  comm->Config().clock = [] { return support::Time::FromUnix(61); };  // minute 1: off
  comm->Start();
  EXPECT_TRUE(server.WaitAccepted(3, 20s));  // each drop lengthens the next wait (200 ms, then 400 ms)
  comm->Stop();
  EXPECT_NE(AllLogs(logs).find("断开连接, 超出工作时段!"), std::string::npos);
}

TEST(CommNtripClientTest, SendPostsTheFirstLenBytes) {
  testing::LogCapture logs;
  LoopbackServer server;
  auto comm = Made("ntripclt://" + server.address() + "/MP");
  ASSERT_TRUE(comm);
  const auto data = Bytes("abcdef");
  EXPECT_EQ(comm->Send(data, 3), 3);  // not started: accepted and dropped
  comm->Start();
  ASSERT_TRUE(server.WaitReceived([](const std::string& s) { return s.ends_with("\r\n\r\n"); }));
  EXPECT_EQ(comm->Send(data, 3), 3);
  EXPECT_EQ(comm->Send(data, 0), 0);
  EXPECT_EQ(comm->Send(data, 99), 6);
  ASSERT_TRUE(server.WaitReceived([](const std::string& s) { return s.ends_with("\r\n\r\nabcabcdef"); }));
  comm->Stop();
}

}  // namespace
}  // namespace rtcmscope::endpoint
