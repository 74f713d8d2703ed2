#include "endpoint/ntrip_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::LoopbackServer;

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

/// What a session hands its owner, with waits bounded at 5 s.
struct Owner {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  int connects = 0;
  int disconnects = 0;

  void Attach(NtripClient& c) {
    c.SetOnRecvBuffer([this](NtripClient&, std::span<const std::uint8_t> b) {
      std::lock_guard lock(mu);
      data.append(b.begin(), b.end());
      cv.notify_all();
    });
    c.SetOnConnected([this](NtripClient&) { Bump(connects); });
    c.SetOnDisconnected([this](NtripClient&) { Bump(disconnects); });
  }
  void Bump(int& n) {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

TEST(NtripClientTest, BuildsTheVersionOneRequestByteForByte) {
  struct Case {
    const char* name;
    bool set_user;
    std::string user, pass, mount;
    std::string expected;
  };
  const Case cases[] = {
      {"no credentials set: no Authorization line", false, "", "", "RTCM32",
       "GET /RTCM32 HTTP/1.0\r\nUser-Agent:NTRIP test/2\r\n\r\n"},
      {"empty user and password: the encoding of \":\"", true, "", "", "RTCM32",
       "GET /RTCM32 HTTP/1.0\r\nUser-Agent:NTRIP test/2\r\nAuthorization: Basic Og==\r\n\r\n"},
      {"user and password", true, "user", "pass", "MP",
       "GET /MP HTTP/1.0\r\nUser-Agent:NTRIP test/2\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n"},
      {"user without password", true, "u", "", "",
       "GET / HTTP/1.0\r\nUser-Agent:NTRIP test/2\r\nAuthorization: Basic dTo=\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NtripClient client;
    if (c.set_user) {
      EXPECT_TRUE(client.SetNtripClientUser(c.user, c.pass));
    }
    client.SetRequestMountPoint(c.mount);
    client.SetUserAgent("test/2");
    EXPECT_TRUE(client.RequestBytes().empty());
    client.Reload();
    EXPECT_EQ(Text(client.RequestBytes()), c.expected);
  }
}

TEST(NtripClientTest, Version2SendsHostAndCredentialsOnlyWithAUser) {
  struct Case {
    const char* name;
    std::string user, pass;
    std::string expected;
  };
  const Case cases[] = {
      {"user and password", "us", "secret",
       "GET /MP HTTP/1.1\r\nHost: 127.0.0.1:2101\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP test/2\r\n"
       "Authorization: Basic dXM6c2VjcmV0\r\nConnection: close\r\n\r\n"},
      {"a password without a user is not sent", "", "secret",
       "GET /MP HTTP/1.1\r\nHost: 127.0.0.1:2101\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP test/2\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NtripClient client(NtripVersion::k2);
    client.SetNtripClientUser(c.user, c.pass);
    client.SetRemoteAddress("127.0.0.1:2101");
    client.SetRequestMountPoint("MP");
    client.SetUserAgent("test/2");
    EXPECT_EQ(client.String(),
              "[" + std::to_string(client.TcpClient().GetObjectID()) + "]" + c.user + ":***@127.0.0.1:2101/MP");
    EXPECT_TRUE(client.RequestBytes().empty());
    client.Reload();
    EXPECT_EQ(Text(client.RequestBytes()), c.expected);
  }
  // Drawn agents are this project's own in either version.
  EXPECT_EQ(NtripClient(NtripVersion::k2).GetUserAgent().rfind("rtcmscope", 0), 0u);
}

TEST(NtripClientTest, CredentialsReportWhetherTheyChangedAndTheDefaultAgentIsOurs) {
  auto client = NewNtripClient();
  EXPECT_TRUE(client->SetNtripClientUser("a", "b"));
  EXPECT_FALSE(client->SetNtripClientUser("a", "b"));
  EXPECT_TRUE(client->SetNtripClientUser("a", "c"));
  EXPECT_TRUE(client->SetNtripClientUser("", ""));
  EXPECT_FALSE(client->SetNtripClientUser("", ""));
  const std::string agent = client->GetUserAgent();
  EXPECT_EQ(agent.rfind("rtcmscope", 0), 0u) << agent;
}

TEST(NtripClientTest, SendsTheRequestOnEveryConnectAndExaminesOnlyTheFirstBlockEachTime) {
  LoopbackServer server(Bytes("ICY 200 OK\r\n\r\nDATA"));
  testing::LogCapture logs;
  Owner owner;
  NtripClient client;
  owner.Attach(client);
  client.SetNtripClientUser("user", "pass");
  client.SetRemoteAddress(server.address());
  client.SetRequestMountPoint("RTCM32");
  client.SetUserAgent("test/2");
  client.TcpClient().reconnectInterval = 200ms;
  client.TcpClient().retryPause = 50ms;
  client.Open();
  const std::string request =
      "GET /RTCM32 HTTP/1.0\r\nUser-Agent:NTRIP test/2\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n";
  ASSERT_TRUE(owner.WaitFor([&] { return owner.data == "DATA"; }));
  ASSERT_TRUE(server.WaitReceived([&](const std::string& s) { return s == request; }));
  EXPECT_EQ(client.GetState(), 1);
  EXPECT_EQ(client.GetLastFirstRecv(), "ICY 200 OK\r\n\r\nDATA");
  EXPECT_FALSE(client.GetLastFirstRecvT().IsZero());
  server.DropClients();
  ASSERT_TRUE(owner.WaitFor([&] { return owner.connects == 2 && owner.data == "DATADATA"; }));
  ASSERT_TRUE(server.WaitReceived([&](const std::string& s) { return s == request + request; }));
  EXPECT_EQ(client.RecvCount(), 1);  // counted from the last connect
  client.Close();
  EXPECT_TRUE(client.RequestBytes().empty());
  {
    std::lock_guard lock(owner.mu);
    EXPECT_EQ(owner.disconnects, 2);
  }

  // Settings changed after Close take effect at the next Open.
  client.SetRequestMountPoint("OTHER");
  client.Open();
  const std::string other =
      "GET /OTHER HTTP/1.0\r\nUser-Agent:NTRIP test/2\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n";
  ASSERT_TRUE(server.WaitReceived([&](const std::string& s) { return s == request + request + other; }));
  client.Close();
}

// Whatever the caster's reply head looks like and however the reads split it, the owner gets
// exactly the stream's bytes: never a status line, a header line or a refusal's text, and every
// byte of an RTCM stream that follows a bare "ICY 200 OK" line.
TEST(NtripClientTest, OnlyTheStreamReachesTheOwnerWhateverTheReplyHead) {
  const std::vector<std::uint8_t> frame = testing::MakeFrame({0x3E, 0xD0, 0x00, 0x00});
  const std::string frames = Text(frame) + Text(frame);
  const std::string icy_fields = "ICY 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\nConnection: close\r\n\r\n";
  constexpr auto k1 = NtripVersion::k1;
  constexpr auto k2 = NtripVersion::k2;
  struct Case {
    const char* name;
    NtripVersion version;
    std::string first;  // the caster's first block
    std::string rest;   // sent after a pause, as a later block
    std::string delivered;
  };
  const Case cases[] = {
      {"status line and empty line only", k1, "ICY 200 OK\r\n\r\n", "", ""},
      {"status line, then frames", k1, "ICY 200 OK\r\n", frames, frames},
      {"status line and frames in one block", k1, "ICY 200 OK\r\n" + frames, "", frames},
      {"status line and empty line, frames later", k1, "ICY 200 OK\r\n\r\n", frames, frames},
      {"empty line in the next block", k1, "ICY 200 OK\r\n", "\r\n" + frames, frames},
      {"status line in pieces", k1, "ICY 2", "00 OK\r\n" + frames, frames},
      {"header lines after the status line", k1, icy_fields + frames, "", frames},
      {"header lines split inside a name", k1, "ICY 200 OK\r\nContent-Len", "gth: 0\r\n\r\n" + frames, frames},
      {"header lines split inside the empty line", k1, "ICY 200 OK\r\nConnection: close\r", "\n" + frames, frames},
      {"no status line: the stream at once", k1, frames, frames, frames + frames},
      {"HTTP head to a version 1 request", k1, http, frames, frames},
      {"bare refusal", k1, "HTTP/1.0 401 Unauthorized\r\n", "", ""},
      {"source table", k1, "SOURCETABLE 200 OK\r\nSTR;X\r\nENDSOURCETABLE\r\n", "", ""},
      {"HTTP head in pieces", k2, http.substr(0, 20), http.substr(20) + frames, frames},
      {"version 1 answer with header lines", k2, icy_fields, frames, frames},
      {"bare refusal to version 2", k2, "HTTP/1.1 401 Unauthorized\r\n", "", ""},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(Bytes(c.first + c.rest));
    if (!c.rest.empty()) server.SetPacing(c.first.size(), 300ms);  // two blocks
    server.SetCloseAfterPayload(true);
    Owner owner;
    NtripClient client(c.version);
    owner.Attach(client);
    client.SetRemoteAddress(server.address());
    client.SetRequestMountPoint("M");
    client.TcpClient().reconnectInterval = 10s;
    client.Open();
    ASSERT_TRUE(owner.WaitFor([&] { return owner.disconnects >= 1; }, 10s));  // paced writes: up to 2 s
    EXPECT_EQ(client.GetLastFirstRecv(), c.first);
    client.Close();
    std::lock_guard lock(owner.mu);
    EXPECT_EQ(owner.data, c.delivered);
  }
}

TEST(NtripClientTest, ThePasswordAppearsNeitherInStringNorInAnyLogLine) {
  LoopbackServer server(Bytes("ICY 200 OK\r\n"));
  testing::LogCapture logs;
  Owner owner;
  NtripClient client;
  owner.Attach(client);
  client.LogTypeStr = "NTRIP-T";
  client.SetNtripClientUser("rover", "s3cretPW");
  client.SetRemoteAddress(server.address());
  client.SetRequestMountPoint("MP1");
  client.SetUserAgent("test/2");
  client.Open();
  ASSERT_TRUE(server.WaitReceived([](const std::string& s) { return s.ends_with("\r\n\r\n"); }));
  EXPECT_TRUE(testing::WaitUntil([&] { return client.GetState() == 1; }));
  client.Close();

  const std::string name =
      "[" + std::to_string(client.TcpClient().GetObjectID()) + "]rover:***@" + server.address() + "/MP1";
  EXPECT_EQ(client.String(), name);
  const std::string secret_b64 = NtripBase64("rover:s3cretPW");
  ASSERT_NE(server.received().find(secret_b64), std::string::npos);  // the caster does get it
  std::vector<std::string> own;
  for (const auto& e : logs.entries()) {
    EXPECT_EQ(e.msg.find("s3cretPW"), std::string::npos) << e.msg;
    EXPECT_EQ(e.msg.find(secret_b64), std::string::npos) << e.msg;
    if (e.type == "NTRIP-T") {
      EXPECT_EQ(e.level, log::kLevelDebug);
      own.push_back(e.msg);
    }
  }
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[0], "[" + name +
                        "]连接成功.\nGET /MP1 HTTP/1.0\r\nUser-Agent:NTRIP test/2\r\nAuthorization: Basic ***\r\n\r\n");
  EXPECT_EQ(own[1], "[From NtripCaster](" + name + "):ICY 200 OK\r\n");
  EXPECT_EQ(own[2], "[" + name + "]连接断开!");
}

TEST(NtripClientTest, WithoutALogTypeTheSessionWritesNoLinesOfItsOwn) {
  LoopbackServer server(Bytes("ICY 200 OK\r\n"));
  testing::LogCapture logs;
  Owner owner;
  NtripClient client;
  owner.Attach(client);
  client.SetRemoteAddress(server.address());
  client.Open();
  ASSERT_TRUE(owner.WaitFor([&] { return owner.connects == 1; }));
  client.Close();
  for (const auto& e : logs.entries()) {
    EXPECT_EQ(e.msg.find("连接成功"), std::string::npos) << e.msg;
    EXPECT_EQ(e.msg.find("NtripCaster"), std::string::npos) << e.msg;
  }
}

/// A caster on a free port fed from a loopback server of our own that paces a capture.
class NtripClientCasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/week-rollover-STR24.rtcm3");
    source_ = std::make_unique<LoopbackServer>(testing::ReadFileBytes(capture));
    source_->SetPacing(256, 20ms);
    port_ = testing::FreeTcpPort();
    caster_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"str2str", "-in", "tcpcli://" + source_->address(), "-out",
                                 "ntripc://rover:pw@:" + std::to_string(port_) + "/MNT"});
    ASSERT_TRUE(testing::WaitForListener(port_));
  }
  void TearDown() override {
    if (caster_) caster_->Stop();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::unique_ptr<LoopbackServer> source_;
  std::uint16_t port_ = 0;
  std::unique_ptr<testing::ChildProcess> caster_;
};

TEST_F(NtripClientCasterTest, ARealCasterAcceptsTheRequestAndItsStatusLineIsStripped) {
  testing::LogCapture logs;
  Owner owner;
  NtripClient client;
  owner.Attach(client);
  client.SetNtripClientUser("rover", "pw");
  client.SetRemoteAddress(address());
  client.SetRequestMountPoint("MNT");
  client.Open();
  ASSERT_TRUE(owner.WaitFor([&] { return owner.data.size() >= 200; }, 10s));
  client.Close();
  EXPECT_EQ(client.GetLastFirstRecv().rfind("ICY 200 OK", 0), 0u) << client.GetLastFirstRecv();
  std::lock_guard lock(owner.mu);
  EXPECT_EQ(owner.data.find("ICY"), std::string::npos);
  EXPECT_NE(owner.data.find('\xD3'), std::string::npos);  // frames of the capture follow
}

TEST_F(NtripClientCasterTest, ARefusalNeverReachesTheOwner) {
  testing::LogCapture logs;
  Owner owner;
  NtripClient client;
  owner.Attach(client);
  client.SetNtripClientUser("rover", "wrong");
  client.SetRemoteAddress(address());
  client.SetRequestMountPoint("MNT");
  client.TcpClient().reconnectInterval = 10s;
  client.Open();
  ASSERT_TRUE(owner.WaitFor([&] { return owner.disconnects >= 1; }));
  client.Close();
  EXPECT_EQ(client.GetLastFirstRecv().rfind("HTTP/1.0 401", 0), 0u) << client.GetLastFirstRecv();
  std::lock_guard lock(owner.mu);
  EXPECT_EQ(owner.data, "");
}

}  // namespace
}  // namespace rtcmscope::endpoint
