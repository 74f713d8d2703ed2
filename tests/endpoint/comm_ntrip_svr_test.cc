#include "endpoint/comm_ntrip_svr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/comm_registry.h"
#include "log/logger.h"
#include "testing/log_capture.h"
#include "testing/ntrip_caster.h"
#include "testing/recording_listener.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::NtripCaster;
using rtcmscope::testing::RecordingListener;
using rtcmscope::testing::WaitUntil;

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string Text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

bool LogsContain(const testing::LogCapture& logs, std::string_view text) {
  const auto messages = logs.messages();
  return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.find(text) != m.npos; });
}

// Sends `text` until the endpoint takes it (it gives 0 until its request is out).
template <class Svr>
bool SendWhenUp(Svr& svr, std::string_view text) {
  return WaitUntil([&] { return svr.Send(Bytes(text), 0) == static_cast<int>(text.size()); }, 10s);
}

TEST(CommNtripSvrTest, CommandLines) {
  struct V1 {
    std::string line;
    bool ok;
    std::string address, mount, password;
    int timeout;
  };
  const V1 v1[] = {
      {"ntripsvr://pw@10.0.0.2:2101/MP", true, "10.0.0.2:2101", "MP", "pw", 0},
      {"ntripsvr://pw@10.0.0.2:2101/MP/60", true, "10.0.0.2:2101", "MP", "pw", 60},
      {"ntripsvr://pw@10.0.0.2:2101/MP/abc", true, "10.0.0.2:2101", "MP", "pw", 0},
      {"ntripsvr://pw@10.0.0.2:2101/MP/60/x", true, "10.0.0.2:2101", "MP", "pw", 0},  // the rest is no number
      {"ntripsvr://a:b@127.0.0.1:1/MP", true, "127.0.0.1:1", "MP", "a:b", 0},
      {"ntripsvr://10.0.0.2:2101/MP", false, "", "", "", 0},  // no '@'
      {"ntripsvr://pw@10.0.0.2:2101", false, "", "", "", 0},  // no mount point
      {"ntripsvr://", false, "", "", "", 0},
      {"ntrip2svr://pw@127.0.0.1:1/MP", false, "", "", "", 0},
  };
  for (const auto& c : v1) {
    SCOPED_TRACE(c.line);
    auto svr = NewCommNtripSvrFromCmd(c.line);
    ASSERT_EQ(svr != nullptr, c.ok);
    if (!svr) continue;
    EXPECT_EQ(svr->address(), c.address);
    EXPECT_EQ(svr->mountpoint(), c.mount);
    EXPECT_EQ(svr->recvTimeOutSec.load(), c.timeout);
    svr->Start();
    const std::string header = Text(svr->PostHeader());
    svr->Stop();
    EXPECT_EQ(header, "SOURCE " + c.password + " /" + c.mount + "\r\nUser-Agent:NTRIP " +
                          CommCreateOptions().server_user_agent + "\r\n\r\n");
    EXPECT_EQ(svr->String().find(c.password), std::string::npos);
  }

  struct V2 {
    std::string line;
    bool ok;
    std::string address, mount, user, pass;
  };
  const V2 v2[] = {
      {"ntrip2svr://u:p@10.0.0.2:2101/MP", true, "10.0.0.2:2101", "MP", "u", "p"},
      {"ntrip2svr://10.0.0.2:2101/MP", true, "10.0.0.2:2101", "MP", "", ""},
      {"ntrip2svr://u:p@10.0.0.2:2101/A/B", true, "10.0.0.2:2101", "A/B", "u", "p"},
      {"ntrip2svr://u@127.0.0.1:1/MP", true, "127.0.0.1:1", "MP", "u", ""},
      {"ntrip2svr://a@b:c:d@127.0.0.1:1/MP", true, "127.0.0.1:1", "MP", "a@b",
       "c:d"},  // the last '@', then the first ':'
      {"ntrip2svr://u:p@127.0.0.1:1", false, "", "", "", ""},
      {"ntrip2svr://", false, "", "", "", ""},
  };
  for (const auto& c : v2) {
    SCOPED_TRACE(c.line);
    auto svr = NewCommNtripSvrV2FromCmd(c.line);
    ASSERT_EQ(svr != nullptr, c.ok);
    if (!svr) continue;
    EXPECT_EQ(svr->address(), c.address);
    EXPECT_EQ(svr->mountpoint(), c.mount);
    EXPECT_EQ(svr->user(), c.user);
    EXPECT_EQ(svr->authstr(), testing::Base64(c.user + ":" + c.pass));
    svr->Start();
    const std::string header = Text(svr->PostHeader());
    svr->Stop();
    EXPECT_EQ(header, "POST /" + c.mount + " HTTP/1.1\r\nNtrip-Version: Ntrip/2.0\r\nAuthorization: Basic " +
                          testing::Base64(c.user + ":" + c.pass) +
                          "\r\nUser-Agent: NTRIP Larkcaster/2.0\r\nTransfer-Encoding: chunked\r\nConnection: "
                          "close\r\n\r\n");
    if (!c.pass.empty()) {
      EXPECT_EQ(svr->String().find(c.pass), std::string::npos);
    }
  }
  EXPECT_EQ(NewCommNtripSvrV2FromCmd("ntrip2svr://10.0.0.2:2101/MP")->authstr(), "Og==");  // Base64 of ":"
}

TEST(CommNtripSvrTest, FactoriesRefuseInWordsWithoutThePasswordAndKeepTheTableOrder) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"ntripsvr://10.0.0.2:2101/MP", "创建(ntripsvr://10.0.0.2:2101/MP)I_COMM失败"},
      {"ntrip2svr://u:secret@h:1", "创建(ntrip2svr://u:***@h:1)I_COMM失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto made = CreateCommFromCmdLine(c.line);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), c.error);
  }
  // An address that can never be dialled is refused at once, with the reason and no secret.
  for (const std::string line : {"ntripsvr://secret@nohost/MP", "ntrip2svr://u:secret@127.0.0.1:0/MP"}) {
    SCOPED_TRACE(line);
    auto made = CreateCommFromCmdLine(line);
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().find("I_COMM失败: "), std::string::npos) << made.error();
    EXPECT_EQ(made.error().find("secret"), std::string::npos) << made.error();
  }
  EXPECT_TRUE(CreateCommFromCmdLine("ntripsvr://pw@127.0.0.1:2101/MP").ok());
  EXPECT_TRUE(CreateCommFromCmdLine("ntrip2svr://127.0.0.1:2101/MP").ok());
  const auto names = DefaultCreateFactory().Names();
  const auto com = std::find(names.begin(), names.end(), "com://");
  ASSERT_LT(com + 3, names.end());
  EXPECT_EQ(com[1], "ntripsvr://");
  EXPECT_EQ(com[2], "ntrip2svr://");
  EXPECT_EQ(com[3], "ntripclt://");
}

TEST(CommNtripSvrTest, Version1UploadsAfterItsRequestAndDropsOnlyExactPings) {
  testing::LogCapture logs;
  NtripCaster caster("MP", "s3cret", "", "");
  auto svr = NewCommNtripSvrFromCmd("ntripsvr://s3cret@" + caster.address() + "/MP");
  auto rec = std::make_shared<RecordingListener>();
  svr->AddListener(rec);
  std::atomic<int> blocks{0};  // every block read, the dropped ones included
  svr->onRecvEvent = [&blocks](net::ASyncTcpClient&, std::span<const std::uint8_t>) { ++blocks; };
  EXPECT_EQ(svr->Send(Bytes("early"), 0), 0);  // not connected: nothing written, still counted
  svr->Start();
  ASSERT_TRUE(SendWhenUp(*svr, "hello"));
  EXPECT_EQ(svr->Send(Bytes("world!"), 3), 3);  // only the first len bytes
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return c.uploaded() == "hellowor"; })) << caster.uploaded();
  ASSERT_EQ(caster.requests().size(), 1u);
  EXPECT_EQ(caster.requests()[0], "SOURCE s3cret /MP\r\nUser-Agent:NTRIP " + CommCreateOptions().server_user_agent);
  EXPECT_EQ(svr->status_connect_cnt.load(), 1);
  EXPECT_GE(svr->status_send_size.load(), 5 + 5 + 3);
  EXPECT_EQ(rec->connects(), 1);

  // The caster's first answer is logged; its exact "PING"s are dropped, anything else is relayed.
  ASSERT_TRUE(WaitUntil([&] { return LogsContain(logs, "[NTRIPSVR]" + svr->String() + ", ICY 200 OK"); }));
  ASSERT_TRUE(WaitUntil([&] { return blocks.load() == 1; }));
  caster.SendToSources("PING");
  ASSERT_TRUE(WaitUntil([&] { return blocks.load() == 2; }));  // read apart from what follows
  caster.SendToSources("PINGx");
  ASSERT_TRUE(rec->WaitForBytes(5 + 12));  // the first answer, then PINGx
  EXPECT_EQ(rec->text(), "ICY 200 OK\r\nPINGx");
  svr->Stop();
  EXPECT_EQ(rec->disconnects(), 1);
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST(CommNtripSvrTest, Version2PostsWithBasicAuthorisationThenTheRawBytes) {
  testing::LogCapture logs;
  NtripCaster caster("A/B", "", "user", "pa:ss");
  auto svr = NewCommNtripSvrV2FromCmd("ntrip2svr://user:pa:ss@" + caster.address() + "/A/B");
  auto rec = std::make_shared<RecordingListener>();
  svr->AddListener(rec);
  svr->Start();
  ASSERT_TRUE(SendWhenUp(*svr, "12345"));
  // Exactly the five bytes after the request: no chunk-size line, no chunk end.
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return c.uploaded() == "12345"; })) << caster.uploaded();
  EXPECT_EQ(caster.sources_accepted(), 1);
  ASSERT_TRUE(rec->WaitForBytes(1));
  EXPECT_TRUE(rec->WaitFor([](const RecordingListener::Record& r) { return r.text().starts_with("HTTP/1.1 200 OK"); }));
  svr->Stop();
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("pa:ss"), std::string::npos) << m;
}

TEST(CommNtripSvrTest, RefusedRequestIsLoggedAndRetriedAtTheReconnectInterval) {
  testing::LogCapture logs;
  NtripCaster caster("MP", "right", "u", "right");
  auto v1 = NewCommNtripSvrFromCmd("ntripsvr://wrong@" + caster.address() + "/MP");
  auto v2 = NewCommNtripSvrV2FromCmd("ntrip2svr://u:wrong@" + caster.address() + "/MP");
  auto rec2 = std::make_shared<RecordingListener>();
  v2->AddListener(rec2);
  v1->transport().reconnectInterval = 200ms;
  v2->transport().reconnectInterval = 200ms;
  v1->Start();
  v2->Start();
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return c.sources_refused() >= 6; }));
  EXPECT_EQ(caster.sources_accepted(), 0);
  // Version 1 shows the refusal in its first-answer line, version 2 hands it to its listeners.
  EXPECT_TRUE(WaitUntil([&] { return LogsContain(logs, "[NTRIPSVR]" + v1->String() + ", ERROR - Bad Password"); }));
  EXPECT_TRUE(rec2->WaitFor([](const RecordingListener::Record& r) {
    return r.text().find("HTTP/1.1 401 Unauthorized") != std::string::npos;
  }));
  v1->Stop();
  v2->Stop();
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("wrong"), std::string::npos) << m;
}

TEST(CommNtripSvrTest, ARestartedCasterGetsTheRequestAgainAndTheUploadResumes) {
  testing::LogCapture logs;
  NtripCaster caster("MP", "pw", "u", "p");
  auto v1 = NewCommNtripSvrFromCmd("ntripsvr://pw@" + caster.address() + "/MP");
  auto v2 = NewCommNtripSvrV2FromCmd("ntrip2svr://u:p@" + caster.address() + "/MP");
  for (net::ASyncTcpClient* t : {&v1->transport(), &v2->transport()}) t->reconnectInterval = 200ms;
  v1->Start();
  v2->Start();
  ASSERT_TRUE(SendWhenUp(*v1, "a"));
  ASSERT_TRUE(SendWhenUp(*v2, "b"));
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return c.uploaded().size() == 2; }));

  caster.Stop();  // killed: every connection drops
  ASSERT_TRUE(WaitUntil([&] { return !v1->transport().IsConnected() && !v2->transport().IsConnected(); }));
  ASSERT_TRUE(caster.Restart());
  ASSERT_TRUE(SendWhenUp(*v1, "c"));
  ASSERT_TRUE(SendWhenUp(*v2, "d"));
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return c.uploaded().size() == 4; })) << caster.uploaded();
  EXPECT_EQ(caster.sources_accepted(), 4);
  const auto requests = caster.requests();
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.starts_with("SOURCE pw /MP\r\n"); }),
            2);
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const std::string& r) { return r.starts_with("POST /MP HTTP/1.1\r\n"); }),
            2);
  EXPECT_EQ(v1->status_connect_cnt.load(), 2);
  v1->Stop();
  v2->Stop();
}

TEST(CommNtripSvrTest, ReceiveTimeOutClosesASilentConnection) {
  testing::LogCapture logs;
  NtripCaster caster("MP", "pw", "", "");
  auto svr = NewCommNtripSvrFromCmd("ntripsvr://pw@" + caster.address() + "/MP/1");
  svr->transport().reconnectInterval = 200ms;
  svr->Start();
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return c.sources_accepted() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  // After the caster's answer nothing arrives: the check drops the connection once more than one
  // whole second passed, and the client comes back with its request.
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return c.sources_accepted() == 2; }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);  // 2 s after the answer; t0 may come late
  svr->Stop();

  // A caster that keeps talking keeps the connection.
  auto talker = NewCommNtripSvrFromCmd("ntripsvr://pw@" + caster.address() + "/MP/2");
  talker->Start();
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return c.sources_accepted() == 3; }));
  for (int i = 0; i < 20; ++i) {
    caster.SendToSources("PING");
    std::this_thread::sleep_for(250ms);  // pacing of the caster's keep-alive, not a wait for a result
  }
  EXPECT_EQ(caster.sources_accepted(), 3);
  EXPECT_EQ(talker->status_connect_cnt.load(), 1);
  talker->Stop();
}

TEST(CommNtripSvrTest, DestroyedEndpointEndsItsReceiveCheck) {
  NtripCaster caster("MP", "pw", "", "");
  std::weak_ptr<CommNtripSvr> watch;
  {
    auto svr = NewCommNtripSvrFromCmd("ntripsvr://pw@" + caster.address() + "/MP/1");
    watch = svr;
    svr->Start();
    ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return c.sources_accepted() == 1; }));
  }
  // The check registered on the process-wide wheel holds the endpoint weakly: it is gone, and the
  // next runs of the check find nothing to call (asan watches).
  EXPECT_TRUE(watch.expired());
  std::this_thread::sleep_for(1500ms);  // let the check run on a destroyed endpoint, if it would
}

}  // namespace
}  // namespace rtcmscope::endpoint
