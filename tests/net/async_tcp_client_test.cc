/*
 * Checks a self-redialling TCP client on the loopback: exact delivery, the waits between dials,
 * prompt stopping, idle checks and both ways of sending. Callbacks go in before Start, and the
 * tests then wait for recorded events instead of assuming when they happen. Most timing tests run
 * in real time and compare the gaps between callbacks with the nominal wait and its jitter. The
 * long back-off test gives the client a jumping clock instead, so that an hour of redials fits
 * into a 20 s limit.
 */
#include "net/async_tcp_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/jumping_clock.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/silent_listener.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rtcmscope::testing::LoopbackServer;

/// Collects what a client reports, with waits bounded at 5 s.
struct Events {
  // Guards the fields below, which the client's callbacks fill while the test thread waits and
  // reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint8_t> bytes;
  int connects = 0;
  int disconnects = 0;
  int fails = 0;
  // Each time list grows in step with its counter, so entry 0 belongs to the first event of that
  // kind.
  std::vector<Clock::time_point> connect_times;
  std::vector<Clock::time_point> disconnect_times;
  std::vector<Clock::time_point> fail_times;

  // To be called before Start so that no event is missed. The handlers point back at this object,
  // so it has to exist for as long as the client may call them.
  void Attach(ASyncTcpClient& c) {
    c.OnRecvBuffer = [this](ASyncTcpClient&, std::span<const std::uint8_t> b) {
      std::lock_guard lock(mu);
      bytes.insert(bytes.end(), b.begin(), b.end());
      cv.notify_all();
    };
    c.OnConnected = [this](ASyncTcpClient&) { Note(connects, connect_times); };
    c.OnDisconnected = [this](ASyncTcpClient&) { Note(disconnects, disconnect_times); };
    c.OnConnectFail = [this](ASyncTcpClient&) { Note(fails, fail_times); };
  }
  // Counter and time change under one lock, so a test that has waited for connects == 2 can read
  // connect_times[1].
  void Note(int& counter, std::vector<Clock::time_point>& times) {
    std::lock_guard lock(mu);
    ++counter;
    times.push_back(Clock::now());
    cv.notify_all();
  }
  // Evaluates the predicate with mu held, so the predicate must not lock it again. Returns false
  // if the limit passes first, which one test uses to show that nothing happened.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

TEST(ASyncTcpClientTest, DeliversTheServedBytesExactly) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/week-rollover-STR24.rtcm3");
  const auto data = testing::ReadFileBytes(capture);
  LoopbackServer server(data);
  testing::LogCapture logs;
  ASyncTcpClient client;
  client.SetAddress(server.address());
  client.UseQueueSend = false;
  Events ev;
  ev.Attach(client);
  client.Start();
  // Waits for at least the full size; the comparison after Stop then catches wrong, repeated or
  // surplus bytes.
  ASSERT_TRUE(ev.WaitFor([&] { return ev.bytes.size() >= data.size(); }, 20s));
  client.Stop();
  std::lock_guard lock(ev.mu);
  EXPECT_EQ(ev.bytes, data);
  EXPECT_EQ(ev.connects, 1);
  EXPECT_EQ(ev.disconnects, 1);  // announced by Stop
  // The whole message is the reason, with no time stamp in front.
  EXPECT_EQ(client.GetLastDisMsg(), "主动关闭连接");
}

TEST(ASyncTcpClientTest, AnnouncesALossOnceAndRedialsNoSoonerThanTheInterval) {
  LoopbackServer server({}, 0);
  testing::LogCapture logs;
  ASyncTcpClient client;
  client.SetAddress(server.address());
  Events ev;
  ev.Attach(client);
  client.Start();
  ASSERT_TRUE(ev.WaitFor([&] { return ev.connects == 1; }));
  // A finished handshake does not mean that the server has accepted yet, and DropClients needs a
  // connection to drop.
  ASSERT_TRUE(server.WaitAccepted(1));
  server.DropClients();
  ASSERT_TRUE(ev.WaitFor([&] { return ev.disconnects == 1; }));
  ASSERT_TRUE(ev.WaitFor([&] { return ev.connects == 2; }, 10s));
  client.Stop();
  std::lock_guard lock(ev.mu);
  EXPECT_EQ(ev.disconnects, 2);  // the loss, then the stop
  // The reconnect interval of 5 s with its jitter of at most 20 %.
  EXPECT_GE(ev.connect_times[1] - ev.disconnect_times[0], 4s);
  // 5 s plus 20 % is 6 s, and one more second is left for scheduling.
  EXPECT_LT(ev.connect_times[1] - ev.disconnect_times[0], 7s);
  EXPECT_EQ(ev.fails, 0);
}

// The return value is read before the probe is destroyed, so the caller gets the number of a port
// that has just been released.
std::uint16_t ClosedPort() {
  LoopbackServer probe;
  return probe.port();
}  // closed again: connections to it are refused

TEST(ASyncTcpClientTest, RefusedPortIsRedialledAfterDoublingWaitsWithoutAnnouncingLosses) {
  testing::LogCapture logs;
  ASyncTcpClient client;
  client.SetAddress("127.0.0.1:" + std::to_string(ClosedPort()));
  Events ev;
  ev.Attach(client);
  client.Start();
  ASSERT_TRUE(ev.WaitFor([&] { return ev.fails >= 3; }, 15s));  // 1 s, then 2 s
  client.Stop();
  std::lock_guard lock(ev.mu);
  EXPECT_EQ(ev.disconnects, 0);
  EXPECT_EQ(ev.connects, 0);
  // The retry pause of 1 s, then twice that, each within its jitter of 20 % (plus scheduling).
  EXPECT_GE(ev.fail_times[1] - ev.fail_times[0], 800ms);
  // 1 s plus 20 % is 1200 ms, with 500 ms for scheduling. The second gap follows the same sum:
  // 2400 ms and 500 ms make 2900 ms.
  EXPECT_LT(ev.fail_times[1] - ev.fail_times[0], 1700ms);
  EXPECT_GE(ev.fail_times[2] - ev.fail_times[1], 1600ms);
  EXPECT_LT(ev.fail_times[2] - ev.fail_times[1], 2900ms);
  EXPECT_FALSE(client.GetLastConnectErr().empty());
  const DialStatus status = client.GetDialStatus();
  // The wait after the third failure is nominally 4 s and at least 3.2 s, so Stop comes before a
  // fourth dial.
  EXPECT_EQ(status.dials, 3u);
  // A connection refused by the TCP peer counts as a failed dial but not as a refusal in this
  // status.
  EXPECT_EQ(status.refusals, 0u);
  bool logged = false;
  for (const auto& m : logs.messages()) logged = logged || m.find("连接出现异常：") != std::string::npos;
  EXPECT_TRUE(logged);
}

// An hour against a dead address on a clock that jumps to each redial: the waits double from the
// retry pause up to the ceiling, each within its jitter, and the dials stay a few dozen.
TEST(ASyncTcpClientTest, AnHourOfFailedDialsFollowsTheBackOff) {
  testing::LogCapture logs;
  const auto clock = std::make_shared<testing::JumpingClock>(1h);
  ASyncTcpClient client;
  client.SetAddress("127.0.0.1:" + std::to_string(ClosedPort()));
  // Set before Start, so that the first redial wait already runs on the jumping clock.
  client.waitClock = clock;
  std::mutex mu;
  // Times of the failed dials in seconds on the jumping clock, not in real time.
  std::vector<double> fails;
  client.OnConnectFail = [&](ASyncTcpClient&) {
    std::lock_guard lock(mu);
    fails.push_back(clock->SecondsAt(clock->Now()));
  };
  client.Start();
  // The limit is real time, while the horizon is the hour given to the clock.
  ASSERT_TRUE(clock->WaitPastHorizon(20s));
  client.Stop();
  const DialStatus status = client.GetDialStatus();
  std::lock_guard lock(mu);
  ASSERT_GE(fails.size(), 10u);
  // The first dial after Start waits for nothing, so it fails at the clock's zero.
  EXPECT_EQ(fails.front(), 0.0);
  double nominal = 1;
  // The gaps between failures are compared with 1, 2, 4 and so on up to 128, then 256 s for each
  // further one. The eight doubling waits add up to 255 s. The 1e-3 absorbs rounding in the
  // seconds.
  for (std::size_t i = 1; i < fails.size(); ++i) {
    const double wait = fails[i] - fails[i - 1];
    EXPECT_GE(wait, 0.8 * nominal - 1e-3) << "wait " << i;
    EXPECT_LE(wait, 1.2 * nominal + 1e-3) << "wait " << i;
    nominal = std::min(2 * nominal, 256.0);
  }
  // 1 + 2 + ... + 128 s, then 256 s each: about 22 dials, at most 30 with the shortest draws.
  EXPECT_LE(fails.size(), 30u);
  // Even with all waits drawn 20 % long, the doubling takes 306 s and ten waits of 307.2 s still
  // fit into the hour: 1 + 8 + 10 = 19 dials.
  EXPECT_GE(fails.size(), 16u);
  // The status is read after Stop and still shows the wait that was cut off.
  EXPECT_EQ(status.state, DialStatus::State::kWaiting);
  // Each dial ended in exactly one OnConnectFail.
  EXPECT_EQ(status.dials, fails.size());
}

TEST(ASyncTcpClientTest, BadPeersAreRetriedOnTheirTimingWithoutABusyLoop) {
  testing::LogCapture logs;
  {
    SCOPED_TRACE("a host that does not resolve");
    ASyncTcpClient client;
    // The top-level domain "invalid" is reserved and never resolves, so the failure comes from the
    // name lookup and not from a connection.
    client.SetAddress("no-such-host.invalid:2101");
    Events ev;
    ev.Attach(client);
    client.Start();
    ASSERT_TRUE(ev.WaitFor([&] { return ev.fails >= 2; }));
    client.Stop();
    std::lock_guard lock(ev.mu);
    EXPECT_GE(ev.fail_times[1] - ev.fail_times[0], 800ms);  // the retry pause, less its jitter
    EXPECT_NE(client.GetLastConnectErr().find("no-such-host.invalid"), std::string::npos) << client.GetLastConnectErr();
  }
  {
    SCOPED_TRACE("a peer that closes at once");
    LoopbackServer server;
    // The payload is empty, so the server closes as soon as it has accepted.
    server.SetCloseAfterPayload(true);
    ASyncTcpClient client;
    client.SetAddress(server.address());
    Events ev;
    ev.Attach(client);
    client.Start();
    ASSERT_TRUE(ev.WaitFor([&] { return ev.disconnects == 1; }));
    // The next dial waits for the reconnect interval: nothing happens for the next two seconds.
    EXPECT_FALSE(ev.WaitFor([&] { return ev.connects > 1 || ev.fails > 0; }, 2s));
    client.Stop();
    // The shortest wait after a loss is 4 s, well beyond the 2 s watched above, so the server must
    // have seen a single connection.
    EXPECT_EQ(server.accepted(), 1);
  }
}

TEST(ASyncTcpClientTest, StopReturnsPromptlyInEveryState) {
  testing::LogCapture logs;
  // The address is a function, so it is asked for only when its case runs, from peers that outlive
  // the loop.
  struct Case {
    const char* name;
    std::function<std::string()> address;
  };
  LoopbackServer silent;
  testing::SilentListener hole(0);
  hole.FillQueue(4);  // a full accept queue: the dial hangs
  const Case cases[] = {
      {"connected to a silent peer", [&] { return silent.address(); }},
      {"dialling a port that drops packets", [&] { return hole.address(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASyncTcpClient client;
    client.SetAddress(c.address());
    Events ev;
    ev.Attach(client);
    client.Start();
    std::this_thread::sleep_for(300ms);  // connected, or hanging in the dial
    const auto t0 = Clock::now();
    client.Stop();
    EXPECT_LT(Clock::now() - t0, 1s);
    // The lambda releases the lock on return. Held any longer, it would block a late callback
    // during the sleep and the second lock below.
    const int seen = [&] {
      std::lock_guard lock(ev.mu);
      return ev.connects + ev.disconnects + ev.fails;
    }();
    // Gives a callback that slipped past Stop time to show up in the counters.
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(ev.mu);
    EXPECT_EQ(ev.connects + ev.disconnects + ev.fails, seen) << "a callback ran after Stop";
  }
}

TEST(ASyncTcpClientTest, DirectWritesFromSeveralThreadsNeverInterleave) {
  LoopbackServer server;
  testing::LogCapture logs;
  ASyncTcpClient client;
  client.SetAddress(server.address());
  // Sends on the calling threads, so the three senders really compete for the socket.
  client.UseQueueSend = false;
  Events ev;
  ev.Attach(client);
  client.Start();
  ASSERT_TRUE(ev.WaitFor([&] { return ev.connects == 1; }));
  constexpr int kThreads = 3;
  constexpr int kBuffers = 300;
  constexpr std::size_t kSize = 3000;  // larger than one write may take at a time
  {
    // The end of this block joins the senders, so all 900 buffers have been handed over before the
    // server's total is awaited.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        // Each thread fills its buffers with a letter of its own, so bytes of another thread
        // inside a block are visible.
        const std::vector<std::uint8_t> buf(kSize, static_cast<std::uint8_t>('A' + t));
        for (int i = 0; i < kBuffers; ++i) EXPECT_EQ(client.PostSendBuffer(buf), static_cast<int>(kSize));
      });
    }
  }
  ASSERT_TRUE(server.WaitReceived([&](const std::string& s) { return s.size() == kThreads * kBuffers * kSize; }, 10s));
  const std::string got = server.received();
  for (std::size_t at = 0; at < got.size(); at += kSize) {
    ASSERT_EQ(got.find_first_not_of(got[at], at),
              at + kSize < got.size() ? got.find_first_not_of(got[at], at) : std::string::npos);
    // Cuts the stream into blocks of 3000 bytes, each of which must hold a single letter. The
    // order of the blocks is left open.
    ASSERT_EQ(got.substr(at, kSize), std::string(kSize, got[at])) << "interleaved at " << at;
  }
  // 3 times 300 times 3000 gives 2,700,000 bytes. No wait is needed, as the direct sends have
  // returned by now.
  EXPECT_EQ(client.SendBytes(), static_cast<std::int64_t>(kThreads * kBuffers * kSize));
  client.Stop();
}

TEST(ASyncTcpClientTest, QueuedSendingKeepsOrderAndRefusesWhileDisconnected) {
  LoopbackServer server;
  testing::LogCapture logs;
  ASyncTcpClient client;
  client.SetAddress(server.address());
  const std::vector<std::uint8_t> early = {'x'};
  EXPECT_EQ(client.PostSendBuffer(early), 0);  // not connected yet
  Events ev;
  ev.Attach(client);
  client.Start();
  ASSERT_TRUE(ev.WaitFor([&] { return ev.connects == 1; }));
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    // The comma keeps neighbouring numbers apart: "1,12," and "11,2," would otherwise read the
    // same.
    const std::string s = std::to_string(i) + ",";
    expected += s;
    EXPECT_EQ(client.PostSendBuffer({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}),
              static_cast<int>(s.size()));
  }
  ASSERT_TRUE(server.WaitReceived([&](const std::string& s) { return s.size() >= expected.size(); }));
  EXPECT_EQ(server.received(), expected);
  EXPECT_EQ(client.SendBytes(), 0);  // queued writes are not counted as direct sends
  client.Stop();
}

TEST(ASyncTcpClientTest, IdleChecksAndDoubleStart) {
  LoopbackServer server;
  testing::LogCapture logs;
  ASyncTcpClient client;
  client.SetAddress(server.address());
  // The idle check of the send side goes by direct sends, so the queue is switched off here.
  client.UseQueueSend = false;
  Events ev;
  ev.Attach(client);
  client.Start();
  // A second Start only logs a warning, which is counted below once the connection is up.
  client.Start();
  ASSERT_TRUE(ev.WaitFor([&] { return ev.connects == 1; }));
  int warnings = 0;
  for (const auto& m : logs.messages()) warnings += m == "连接已经打开！请勿重复启动";
  EXPECT_EQ(warnings, 1);
  // Nothing was ever sent directly: the send side is never idle, so nothing is broken.
  EXPECT_FALSE(client.CheckSendTimeOut(-1));
  EXPECT_FALSE(client.CheckBreakConnectIfTimeOut(-1));
  // The moment of connecting counts as the last receive; it is taken just after OnConnected.
  // Connected and "more than -1 s" since connecting.
  EXPECT_TRUE(testing::WaitUntil([&] { return client.CheckRecvTimeOut(-1); }));
  // The same check with a real limit stays false, since the connection is only moments old.
  EXPECT_FALSE(client.CheckRecvTimeOut(30));
  const std::vector<std::uint8_t> one = {'1'};
  EXPECT_EQ(client.PostSendBuffer(one), 1);
  // The single byte sent above gives the send side a time to count from. The call that returned
  // false before now finds more than -1 s of silence and breaks the connection.
  EXPECT_TRUE(client.CheckBreakConnectIfTimeOut(-1));
  // A break asked for by the idle check is announced through OnDisconnected like any other loss.
  ASSERT_TRUE(ev.WaitFor([&] { return ev.disconnects == 1; }));
  client.Stop();
  client.Stop();  // a stopped client only logs
}

}  // namespace
}  // namespace rtcmscope::net
