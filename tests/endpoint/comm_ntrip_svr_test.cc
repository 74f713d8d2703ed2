#include "endpoint/comm_ntrip_svr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/cmdline_mask.h"
#include "endpoint/comm_registry.h"
#include "log/logger.h"
#include "testing/log_capture.h"
#include "testing/ntrip_caster.h"
#include "testing/ntrip_upload_caster.h"
#include "testing/recording_listener.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::NtripCaster;
using rtcmscope::testing::NtripUploadCaster;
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

// The link states an endpoint told, in order.
class LinkStates final : public I_CommListener {
 public:
  struct Told {
    LinkState state;
    std::string reason;
  };
  void OnConnect(I_Comm&) noexcept override {}
  void OnDisconnect(I_Comm&) noexcept override {}
  void OnReceive(I_Comm&, std::span<const std::uint8_t>) noexcept override {}
  void OnLinkState(I_Comm&, LinkState state, std::string_view reason) noexcept override {
    const std::lock_guard lock(mu_);
    told_.push_back({state, std::string(reason)});
  }
  std::vector<Told> told() const {
    const std::lock_guard lock(mu_);
    return told_;
  }
  std::string Last() const {
    const auto t = told();
    return t.empty() ? std::string("none") : Format(t.back());
  }
  static std::string Format(const Told& t) {
    return std::string(LinkStateName(t.state)) + (t.reason.empty() ? "" : ": " + t.reason);
  }
  std::string All() const {
    std::string out;
    for (const auto& t : told()) out += (out.empty() ? "" : " | ") + Format(t);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Told> told_;
};

std::vector<std::string> Warnings(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.entries()) {
    if (e.level == log::kLevelWarn) out.push_back(e.msg);
  }
  return out;
}

std::size_t CountContaining(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

std::shared_ptr<CommNtripSvr> NewFromCmd(int version, const std::string& line, const CommCreateOptions& options = {}) {
  return version == 1 ? NewCommNtripSvrFromCmd(line, options) : NewCommNtripSvrV2FromCmd(line, options);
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
      {"ntripsvr://p%40ss%2F%3A@127.0.0.1:1/MP", true, "127.0.0.1:1", "MP", "p@ss/:", 0},  // decoded
      {"ntripsvr://50%off@127.0.0.1:1/MP", true, "127.0.0.1:1", "MP", "50%off", 0},        // no escape: as written
      {"ntripsvr://10.0.0.2:2101/MP", false, "", "", "", 0},                               // no '@'
      {"ntripsvr://pw@10.0.0.2:2101", false, "", "", "", 0},                               // no mount point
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
      {"ntrip2svr://a%3Ab:c%40d%2F%25@127.0.0.1:1/MP", true, "127.0.0.1:1", "MP", "a:b", "c@d/%"},  // decoded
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
    const std::string auth = c.user.empty() && c.pass.empty()
                                 ? std::string()
                                 : "Authorization: Basic " + testing::Base64(c.user + ":" + c.pass) + "\r\n";
    EXPECT_EQ(header, "POST /" + c.mount + " HTTP/1.1\r\nHost: " + c.address + "\r\nNtrip-Version: Ntrip/2.0\r\n" +
                          auth + "User-Agent: NTRIP " + CommCreateOptions().server_user_agent +
                          "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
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
      {"ntripsvr://10.0.0.2:2101/MP",
       "创建(ntripsvr://10.0.0.2:2101/MP)I_COMM失败: ntripsvr://: the password is missing "
       "(ntripsvr://PASSWORD@HOST:PORT/MOUNT[/RECV_TIMEOUT])"},
      {"ntripsvr://secret@h:1",
       "创建(ntripsvr://***@h:1)I_COMM失败: ntripsvr://: the mount point is missing "
       "(ntripsvr://PASSWORD@HOST:PORT/MOUNT[/RECV_TIMEOUT])"},
      {"ntripsvr://secret@",
       "创建(ntripsvr://***@)I_COMM失败: ntripsvr://: the caster and the mount point are missing "
       "(ntripsvr://PASSWORD@HOST:PORT/MOUNT[/RECV_TIMEOUT])"},
      {"ntrip2svr://u:secret@h:1",
       "创建(ntrip2svr://u:***@h:1)I_COMM失败: ntrip2svr://: the mount point is missing "
       "(ntrip2svr://[USER[:PASSWORD]@]HOST:PORT/MOUNT)"},
      {"ntrip2svr://",
       "创建(ntrip2svr://)I_COMM失败: ntrip2svr://: the caster and the mount point are missing "
       "(ntrip2svr://[USER[:PASSWORD]@]HOST:PORT/MOUNT)"},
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

// Both versions upload a real capture through a caster that checks the protocol strictly; what the
// caster decodes is what was sent, byte for byte, and nothing went out before its answer.
TEST(CommNtripSvrTest, BothVersionsUploadACaptureByteForByteAndNothingBeforeTheAnswer) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  const auto data = testing::ReadFileBytes(capture);
  ASSERT_FALSE(data.empty());
  for (const int version : {1, 2}) {
    SCOPED_TRACE(version);
    testing::LogCapture logs;
    // Credentials with the characters a command line must escape.
    NtripUploadCaster caster("MP", "p@ss:w/rd", "us@er", "p@ss:w/rd");
    caster.SetAnswerDelay(200ms);  // a server that does not wait for the answer is caught sending
    CommCreateOptions options;
    options.server_user_agent = "Station/9";
    const std::string line = version == 1 ? "ntripsvr://p%40ss%3Aw%2Frd@" + caster.address() + "/MP"
                                          : "ntrip2svr://us%40er:p%40ss%3Aw%2Frd@" + caster.address() + "/MP";
    EXPECT_EQ(MaskCmdLine(line).find("p%40ss"), std::string::npos) << MaskCmdLine(line);
    auto svr = NewFromCmd(version, line, options);
    ASSERT_TRUE(svr);
    auto states = std::make_shared<LinkStates>();
    svr->AddListener(states);
    svr->Start();
    // Blocks of random sizes; the first goes once the caster has answered, the rest at once.
    std::mt19937 rng(7);
    std::size_t off = 0;
    bool first = true;
    while (off < data.size()) {
      const std::size_t n =
          std::min<std::size_t>(std::uniform_int_distribution<std::size_t>(1, 1500)(rng), data.size() - off);
      const auto block = std::span(data).subspan(off, n);
      if (first) {
        ASSERT_TRUE(WaitUntil([&] { return svr->Send(block, static_cast<int>(n)) == static_cast<int>(n); }, 10s))
            << states->All();
        first = false;
      } else {
        ASSERT_EQ(svr->Send(block, static_cast<int>(n)), static_cast<int>(n));
      }
      off += n;
    }
    ASSERT_TRUE(caster.WaitFor([&](const NtripUploadCaster& c) { return c.payload().size() >= data.size(); }))
        << caster.payload().size();
    svr->Stop();
    ASSERT_TRUE(caster.WaitFor([](const NtripUploadCaster& c) { return c.uploads().at(0).closed; }));
    const auto uploads = caster.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].accepted) << uploads[0].error;
    EXPECT_EQ(uploads[0].payload, std::string(data.begin(), data.end()));
    EXPECT_EQ(caster.early_bytes(), 0u);
    EXPECT_EQ(caster.chunk_errors(), 0);
    EXPECT_TRUE(caster.protocol_errors().empty()) << ::testing::PrintToString(caster.protocol_errors());
    if (version == 1) {
      EXPECT_EQ(uploads[0].request, "SOURCE p@ss:w/rd /MP\r\nUser-Agent:NTRIP Station/9");
    } else {
      EXPECT_TRUE(uploads[0].ended);  // the orderly stop sent the last chunk
      EXPECT_EQ(uploads[0].request, "POST /MP HTTP/1.1\r\nHost: " + caster.address() +
                                        "\r\nNtrip-Version: Ntrip/2.0\r\nAuthorization: Basic " +
                                        testing::Base64("us@er:p@ss:w/rd") +
                                        "\r\nUser-Agent: NTRIP Station/9\r\nConnection: close\r\n"
                                        "Transfer-Encoding: chunked");
    }
    EXPECT_EQ(states->All(), "connecting | connected");
    EXPECT_TRUE(Warnings(logs).empty()) << ::testing::PrintToString(Warnings(logs));
    for (const auto& m : logs.messages()) EXPECT_EQ(m.find("p@ss"), std::string::npos) << m;
  }
}

// Every way a caster turns an upload away: refused with its own words, told once although the
// endpoint keeps retrying, nothing taken from the owner meanwhile.
TEST(CommNtripSvrTest, RefusalsAreToldOnceInTheCastersWordsAndSendTakesNothing) {
  using A = NtripUploadCaster::Answer;
  struct Case {
    A answer;
    std::string words;
  };
  const Case cases[] = {
      {A::k401, "HTTP/1.1 401 Unauthorized"},
      {A::k404, "HTTP/1.1 404 Not Found"},
      {A::k409, "HTTP/1.1 409 Conflict"},
      {A::k400, "HTTP/1.1 400 Bad Request"},
      {A::kBadPassword, "ERROR - Bad Password"},
      {A::kMountTaken, "ERROR - Mount Point Taken or Invalid"},
      {A::kClose, "the caster closed the connection without an answer"},
  };
  for (const int version : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(version) + ": " + c.words);
      testing::LogCapture logs;
      NtripUploadCaster caster("MP", "pw", "u", "pw");
      caster.SetAnswer(c.answer);
      auto svr =
          NewFromCmd(version, (version == 1 ? "ntripsvr://pw@" : "ntrip2svr://u:pw@") + caster.address() + "/MP");
      auto states = std::make_shared<LinkStates>();
      svr->AddListener(states);
      svr->transport().reconnectInterval = 50ms;
      svr->transport().Backoff.refused_start = 50ms;  // refusals are redialled after this, doubling
      svr->Start();
      ASSERT_TRUE(caster.WaitFor([](const NtripUploadCaster& u) { return u.uploads().size() >= 3; })) << states->All();
      EXPECT_EQ(svr->Send(Bytes("data"), 0), 0);
      ASSERT_TRUE(WaitUntil([&] { return states->told().size() >= 2; }));
      EXPECT_EQ(states->All(), "connecting | refused: " + c.words);  // once, for three refusals
      const auto warnings = Warnings(logs);
      EXPECT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
      EXPECT_EQ(CountContaining(warnings, c.words), 1u) << ::testing::PrintToString(warnings);
      svr->Stop();
      EXPECT_EQ(caster.payload(), "");
      EXPECT_EQ(caster.early_bytes(), 0u);
      for (const auto& m : logs.messages()) EXPECT_EQ(m.find(":pw"), std::string::npos) << m;
    }
  }
}

// A refusal that ends: the caster takes the upload again and the state says so.
TEST(CommNtripSvrTest, ACasterThatTakesTheUploadAfterRefusingItIsToldAsConnectedAgain) {
  testing::LogCapture logs;
  NtripUploadCaster caster("MP", "", "", "");
  caster.SetAnswer(NtripUploadCaster::Answer::k409);
  auto svr = NewCommNtripSvrV2FromCmd("ntrip2svr://" + caster.address() + "/MP");
  auto states = std::make_shared<LinkStates>();
  svr->AddListener(states);
  svr->transport().reconnectInterval = 50ms;
  svr->transport().Backoff.refused_start = 50ms;
  svr->Start();
  ASSERT_TRUE(caster.WaitFor([](const NtripUploadCaster& u) { return u.refused() >= 1; }));
  caster.SetAnswer(NtripUploadCaster::Answer::kAccept);
  ASSERT_TRUE(SendWhenUp(*svr, "after"));
  ASSERT_TRUE(caster.WaitFor([](const NtripUploadCaster& u) { return u.payload() == "after"; })) << caster.payload();
  EXPECT_EQ(states->All(), "connecting | refused: HTTP/1.1 409 Conflict | connected");
  const auto warnings = Warnings(logs);
  EXPECT_EQ(CountContaining(warnings, "409 Conflict"), 1u) << ::testing::PrintToString(warnings);
  // Never up before: its first connection is told as such, not as a comeback.
  EXPECT_EQ(CountContaining(warnings, "connected after"), 1u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(CountContaining(warnings, "connected again"), 0u) << ::testing::PrintToString(warnings);
  svr->Stop();
}

// A version 2 request answered the version 1 way: the endpoint uploads raw bytes, no chunks.
TEST(CommNtripSvrTest, Version2ServedByAVersion1CasterUploadsRawBytes) {
  for (const auto answer : {NtripUploadCaster::Answer::kVersion1Ok, NtripUploadCaster::Answer::kVersion1Icy}) {
    SCOPED_TRACE(NtripUploadCaster::AnswerText(answer, 2));
    NtripUploadCaster caster("MP", "", "u", "p");
    caster.SetAnswer(answer);
    caster.SetAnswerDelay(100ms);
    auto svr = NewCommNtripSvrV2FromCmd("ntrip2svr://u:p@" + caster.address() + "/MP");
    auto states = std::make_shared<LinkStates>();
    svr->AddListener(states);
    svr->Start();
    ASSERT_TRUE(SendWhenUp(*svr, "hello "));
    EXPECT_EQ(svr->Send(Bytes("world"), 0), 5);
    ASSERT_TRUE(caster.WaitFor([](const NtripUploadCaster& u) { return u.payload() == "hello world"; }))
        << caster.payload();
    EXPECT_EQ(caster.early_bytes(), 0u);
    EXPECT_EQ(states->All(), "connecting | connected");
    svr->Stop();
    ASSERT_TRUE(caster.WaitFor([](const NtripUploadCaster& u) { return u.uploads().at(0).closed; }));
    EXPECT_EQ(caster.payload(), "hello world");  // no last chunk either
  }
}

TEST(CommNtripSvrTest, UnreachableAndLostCastersAreToldOncePerChange) {
  testing::LogCapture logs;
  auto caster = std::make_unique<NtripUploadCaster>("MP", "pw");
  auto svr = NewCommNtripSvrFromCmd("ntripsvr://pw@" + caster->address() + "/MP");
  auto states = std::make_shared<LinkStates>();
  svr->AddListener(states);
  svr->transport().reconnectInterval = 50ms;
  svr->transport().retryPause = 50ms;
  svr->Start();
  ASSERT_TRUE(SendWhenUp(*svr, "x"));
  ASSERT_TRUE(caster->WaitFor([](const NtripUploadCaster& u) { return u.payload() == "x"; }));
  caster.reset();  // gone: the connection drops and the port refuses every redial
  ASSERT_TRUE(WaitUntil([&] { return states->told().size() >= 4; })) << states->All();
  EXPECT_EQ(svr->Send(Bytes("y"), 0), 0);
  const auto told = states->told();
  EXPECT_EQ(LinkStates::Format(told[2]), "connecting");
  EXPECT_EQ(LinkStates::Format(told[3]), "failed: connection refused");
  // Several redials failed by now; each change was told once.
  ASSERT_TRUE(WaitUntil([&] {
    const auto m = logs.messages();
    return CountContaining(m, "连接出现异常") >= 3;
  }));
  svr->Stop();
  EXPECT_EQ(states->told().size(), 4u) << states->All();
  const auto warnings = Warnings(logs);
  EXPECT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
  EXPECT_EQ(CountContaining(warnings, "connection lost"), 1u);
  EXPECT_EQ(CountContaining(warnings, "cannot connect: connection refused"), 1u);
}

TEST(CommNtripSvrTest, RefusedRequestIsLoggedAndRetriedAfterTheRefusalWait) {
  testing::LogCapture logs;
  NtripCaster caster("MP", "right", "u", "right");
  auto v1 = NewCommNtripSvrFromCmd("ntripsvr://wrong@" + caster.address() + "/MP");
  auto v2 = NewCommNtripSvrV2FromCmd("ntrip2svr://u:wrong@" + caster.address() + "/MP");
  auto rec2 = std::make_shared<RecordingListener>();
  v2->AddListener(rec2);
  for (net::ASyncTcpClient* t : {&v1->transport(), &v2->transport()}) t->Backoff.refused_start = 200ms;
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
  ASSERT_TRUE(SendWhenUp(*v1, "v1-a"));
  ASSERT_TRUE(SendWhenUp(*v2, "v2-b"));
  // This caster keeps the bytes as they come: version 2's block is one chunk.
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) {
    return c.uploaded().find("v1-a") != std::string::npos && c.uploaded().find("4\r\nv2-b\r\n") != std::string::npos;
  })) << caster.uploaded();

  caster.Stop();  // killed: every connection drops
  ASSERT_TRUE(WaitUntil([&] { return !v1->transport().IsConnected() && !v2->transport().IsConnected(); }));
  ASSERT_TRUE(caster.Restart());
  ASSERT_TRUE(SendWhenUp(*v1, "v1-c"));
  ASSERT_TRUE(SendWhenUp(*v2, "v2-d"));
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) {
    return c.uploaded().find("v1-c") != std::string::npos && c.uploaded().find("4\r\nv2-d\r\n") != std::string::npos;
  })) << caster.uploaded();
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
