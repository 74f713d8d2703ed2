/*
 * Drives the TCP client endpoint against loopback servers, recording listeners and captured log
 * lines. Every test that connects sets the endpoint up first, calls Start, waits on a condition
 * with a time limit, and judges the totals gathered by the listener or the server. Those totals
 * run on across reconnects, so the tests compare cumulative counts and byte offsets. Network and
 * timer work runs on other threads, which is why conditions are awaited before they are checked.
 * One test replaces the process logger to run Stop on the endpoint's own interval thread.
 */
#include "endpoint/comm_tcp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "endpoint/comm_registry.h"
#include "gis/nmea.h"
#include "log/logger.h"
#include "log/printf_format.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/recording_listener.h"
#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::LoopbackServer;

using rtcmscope::testing::RecordingListener;
using Record = RecordingListener::Record;

// Uses EXPECT because the fatal ASSERT macros compile only in functions returning void. A failed
// creation is recorded and yields nullptr, so the caller has to check the pointer before going on.
std::shared_ptr<I_Comm> MustCreate(const std::string& cmdline) {
  auto comm = CreateCommFromCmdLine(cmdline);
  EXPECT_TRUE(comm.ok()) << comm.error();
  return comm.ok() ? *comm : nullptr;
}

TEST(CommTcpClientTest, EveryCaptureArrivesByteForByte) {
  testing::LogCapture logs;
  const auto captures = testing::ListedCaptures();
  ASSERT_FALSE(captures.empty());
  for (const auto& cap : captures) {
    SCOPED_TRACE(cap.path);
    const auto data = testing::ReadFileBytes(cap.file);
    LoopbackServer server(data);
    auto comm = MustCreate("tcp://" + server.address());
    ASSERT_TRUE(comm);
    auto rec = std::make_shared<RecordingListener>();
    comm->AddListener(rec);
    comm->Start();
    // Stop must wait for the full count, or it could cut the stream short and the comparison below
    // would fail for no fault of the client.
    ASSERT_TRUE(rec->WaitForBytes(data.size(), 20s));
    comm->Stop();
    ASSERT_EQ(rec->record().bytes, data);
  }
}

TEST(CommTcpClientTest, LossIsAnnouncedOnceAndDataFlowsAgainAfterTheRedial) {
  testing::LogCapture logs;
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/trimble.rtcm");
  const auto data = testing::ReadFileBytes(capture);
  auto server = std::make_unique<LoopbackServer>(data);
  server->SetPacing(1024, 20ms);  // ~3.5 s for the whole file: the server dies mid-stream
  // Kept because the replacement server has to bind the very port the client redials from its
  // command line.
  const std::uint16_t port = server->port();
  auto comm = MustCreate("tcp://" + server->address());
  auto rec = std::make_shared<RecordingListener>();
  comm->AddListener(rec);
  comm->Start();
  ASSERT_TRUE(rec->WaitForBytes(8192));
  server->Stop();
  // Once the loss is announced, the first connection adds no more bytes, so the size taken below
  // is the offset at which the second connection's data begins.
  ASSERT_TRUE(rec->WaitFor([](const Record& r) { return r.disconnects == 1; }));
  std::size_t before = 0;
  {
    const auto lost = rec->record();
    before = lost.bytes.size();
    EXPECT_LT(before, data.size());
    EXPECT_TRUE(std::equal(lost.bytes.begin(), lost.bytes.end(), data.begin()));
  }
  server = std::make_unique<LoopbackServer>(data, port);  // back on the same port
  // The new server sends the capture from its first byte, hence `before + data.size()` in total.
  // The 10 s limit leaves room for the longest redial delay, 5 s plus 20 %, which is 6 s.
  ASSERT_TRUE(
      rec->WaitFor([&](const Record& r) { return r.connects == 2 && r.bytes.size() >= before + data.size(); }, 10s));
  comm->Stop();
  const auto got = rec->record();
  EXPECT_EQ(got.disconnects, 2);                                  // the loss, then Stop
  EXPECT_GE(got.connect_times[1] - got.disconnect_times[0], 4s);  // 5 s less its jitter of 20 %
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.bytes.begin() + static_cast<std::ptrdiff_t>(before)));
}

TEST(CommTcpClientTest, SendsTheGgaSentenceWithAFreshTimeAndChecksum) {
  testing::LogCapture logs;
  LoopbackServer server;
  // The time and checksum here are stale on purpose: the client has to replace both and leave the
  // position and height as they are.
  const std::string gga = "$GPGGA,010918.00,3025.36715396,N,11427.95302424,E,1,12,0.9,28.743,M,-13.869,M,,*4F";
  auto comm = NewCommTcpClientFromCmd("tcp://" + server.address() + "/" + gga);
  ASSERT_TRUE(comm);
  ASSERT_TRUE(comm->HasGGA());
  comm->interval = 100ms;
  comm->Start();
  // Waits for two complete sentences. The inner find gives the first line end and the outer one
  // searches past it; with no line end yet, npos + 2 wraps to 1 and the search still finds
  // nothing.
  ASSERT_TRUE(server.WaitReceived(
      [](const std::string& s) { return s.find("\r\n", s.find("\r\n") + 2) != std::string::npos; }));
  comm->Stop();
  const std::string got = server.received();
  const std::string first = got.substr(0, got.find("\r\n"));
  gis::NMEA sent;
  ASSERT_EQ(sent.ParseText(first), 0) << first;
  EXPECT_TRUE(sent.IsOK) << first;
  EXPECT_EQ(sent.B, "3025.36715396");
  EXPECT_EQ(sent.Height, "28.743");
  // The time field is now, in UTC, as hhmmss.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const int now_s = utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
  // The size is checked first because the substr and stoi calls rely on six digits. For example
  // "010918" becomes 1 * 3600 + 9 * 60 + 18 = 4158 seconds.
  ASSERT_EQ(sent.UTCStr.size(), 6u) << first;
  const int sent_s = std::stoi(sent.UTCStr.substr(0, 2)) * 3600 + std::stoi(sent.UTCStr.substr(2, 2)) * 60 +
                     std::stoi(sent.UTCStr.substr(4, 2));
  EXPECT_LE(std::abs(now_s - sent_s) % 86399, 5);
}

TEST(CommTcpClientTest, IdleCheckDropsOnlyConnectionsIdleBothWays) {
  testing::LogCapture logs;
  LoopbackServer server;
  struct Case {
    const char* name;
    bool send_once;
    bool dropped;
  };
  for (const Case& c : {Case{"never sent: the send side is not idle", false, false},
                        Case{"sent once, then silence both ways", true, true}}) {
    SCOPED_TRACE(c.name);
    // Lines from the previous case must not count towards this one.
    logs.clear();
    auto comm = NewCommTcpClientFromCmd("tcp://" + server.address());
    comm->interval = 200ms;
    comm->TimeOutSec = 1;  // idle means more than one whole second
    auto rec = std::make_shared<RecordingListener>();
    comm->AddListener(rec);
    comm->Start();
    ASSERT_TRUE(rec->WaitFor([](const Record& r) { return r.connects == 1; }));
    if (c.send_once) {
      const std::vector<std::uint8_t> hello = {'h', 'i'};
      EXPECT_EQ(comm->Send(hello, 0), 2);
    }
    // Has to come before Stop, which raises a disconnect of its own. A drop needs more than one
    // whole second of silence plus up to one 200 ms interval, so 3.5 s is ample; the case that
    // expects no drop waits the full time.
    EXPECT_EQ(rec->WaitFor([](const Record& r) { return r.disconnects == 1; }, 3500ms), c.dropped);
    comm->Stop();
    bool logged = false;
    for (const auto& m : logs.messages()) logged = logged || m == "[" + server.address() + "]超时无数据交互断开连接";
    EXPECT_EQ(logged, c.dropped);
  }
}

/// A process logger that stops an endpoint from the thread that logs `line`, once.
class StopOnLine final : public log::ILogger {
 public:
  // The weak pointer keeps the logger from extending the endpoint's life.
  StopOnLine(std::string line, std::weak_ptr<I_Comm> comm) : line_(std::move(line)), comm_(std::move(comm)) {}
  void Close() noexcept override {}
  void Log(const log::LogCall& call) noexcept override {
    // A formatted call carries only its format and arguments, so the text is rendered before it
    // can be compared.
    const std::string msg =
        call.form == log::LogForm::kPlain ? std::string(call.plain) : log::SafeVsprintf(call.format, call.args);
    // The text is compared first, so other lines leave the flag untouched. The atomic exchange
    // lets just the first match through, whichever threads log it.
    if (msg != line_ || fired_.exchange(true)) return;
    if (auto comm = comm_.lock()) comm->Stop();  // no lock of ours held: Stop logs through here again
    // Counted after Stop has returned, so WaitStopped also proves that Stop did not block on its
    // own thread.
    stopped_.Add();
  }
  bool WaitStopped() { return stopped_.WaitFor(1); }

 private:
  const std::string line_;
  const std::weak_ptr<I_Comm> comm_;
  std::atomic<bool> fired_{false};
  testing::Counter stopped_;
};

// The idle drop is logged by the interval action, so the logger below runs Stop on the
// interval thread itself: the thread cannot join itself, and the endpoint survives it.
TEST(CommTcpClientTest, StopFromTheIntervalActionIsSafe) {
  testing::LogCapture logs;  // restores the process logger at the end
  LoopbackServer server;
  auto comm = NewCommTcpClientFromCmd("tcp://" + server.address());
  comm->interval = 100ms;
  comm->TimeOutSec = 1;
  auto stopper = std::make_shared<StopOnLine>("[" + server.address() + "]超时无数据交互断开连接", comm);
  // Installed after the capture, which it displaces, and before Start, so that the idle line
  // cannot be missed.
  log::SetLogger(stopper);
  auto rec = std::make_shared<RecordingListener>();
  comm->AddListener(rec);
  comm->Start();
  ASSERT_TRUE(rec->WaitForConnects(1));
  const std::vector<std::uint8_t> hello = {'h', 'i'};
  EXPECT_EQ(comm->Send(hello, 0), 2);  // then silence both ways: the action drops the connection
  ASSERT_TRUE(stopper->WaitStopped());
  EXPECT_TRUE(rec->WaitForDisconnects(1));
  // Started again from here, the endpoint joins the stopped interval thread and works as before.
  comm->Start();
  // Connects accumulate, so the restart shows as the second. The stopper is still installed, but
  // its flag is spent and it cannot stop the endpoint again.
  ASSERT_TRUE(rec->WaitForConnects(2));
  comm->Stop();
  comm.reset();
}

TEST(CommTcpClientTest, SendTakesTheWholeBufferOrItsFirstBytes) {
  testing::LogCapture logs;
  LoopbackServer server;
  auto comm = MustCreate("tcp://" + server.address());
  const std::vector<std::uint8_t> abc = {'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(comm->Send(abc, 0), 0);  // not connected yet
  auto rec = std::make_shared<RecordingListener>();
  comm->AddListener(rec);
  comm->Start();
  ASSERT_TRUE(rec->WaitFor([](const Record& r) { return r.connects == 1; }));
  EXPECT_EQ(comm->Send(abc, 0), 5);
  // A length of 0 means the whole buffer, 3 its first three bytes, and 99 is cut to the five there
  // are. That makes 5 + 3 + 5 = 13 bytes at the server, in call order.
  EXPECT_EQ(comm->Send(abc, 3), 3);
  EXPECT_EQ(comm->Send(abc, 99), 5);
  ASSERT_TRUE(server.WaitReceived([](const std::string& s) { return s.size() >= 13; }));
  EXPECT_EQ(server.received(), "abcdeabcabcde");
  comm->Stop();
}

TEST(CommTcpClientTest, FactoryErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each text nests the factory's prefix, the offending argument and the cause. An empty argument
  // and an empty list give the same error.
  const Case cases[] = {
      {{"tcp://1."}, "创建TcpClient失败: 命令参数(tcp://1.)非法: address 1.: no port"},  // 8 bytes: too short
      {{"tcp://"}, "创建TcpClient失败: 命令参数(tcp://)非法: tcp://: the address is missing (tcp://HOST:PORT[/GGA])"},
      {{"udp://1.2.3.4:5"}, "创建TcpClient失败: 命令参数(udp://1.2.3.4:5)非法: not a tcp:// command line"},
      {{""}, "创建TcpClient失败: 命令参数为空"},
      {{}, "创建TcpClient失败: 命令参数为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto r = CreateTcpClientCommFromCmdLineFunc(c.args);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // Through the registry: "tcp://" alone reaches the tcp factory.
  EXPECT_EQ(CreateCommFromCmdLine("tcp://").error(),
            "创建TcpClient失败: 命令参数(tcp://)非法: tcp://: the address is missing (tcp://HOST:PORT[/GGA])");
  // Nothing is started here, so the address need not be reachable. The part after the slash is
  // split off as the GGA sentence and does not show in address().
  auto ok = NewCommTcpClientFromCmd("tcp://10.0.0.1:2101/$GPGGA,1,2*00");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->address(), "10.0.0.1:2101");
  EXPECT_TRUE(ok->HasGGA());
  EXPECT_FALSE(NewCommTcpClientFromCmd("tcp://10.0.0.1:2101")->HasGGA());
}

}  // namespace
}  // namespace rtcmscope::endpoint
