/*
 * Runs a queued TCP client against real sockets on the loopback: peers that send a payload and
 * close, stay silent, refuse the connection or leave the dial hanging. Each test hooks an Events
 * recorder to the client before Start, waits on the recorder's condition variable for the state it
 * needs, and checks the recorded counters, texts and times. The callbacks hold a plain pointer to
 * the recorder, so a test declares the recorder before the client and the client goes first.
 * Timing checks compare steady-clock stamps with the configured waits, widened by the jitter.
 */
#include "net/async_tcp_client_ex.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/debug_mode.h"
#include "support/multi_group_task.h"
#include "support/time_helpers.h"
#include "support/time_value.h"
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
  // One OnErrEvent call as delivered. The kind is compared with the client's kErr constants, the
  // text with the exact message.
  struct Err {
    std::string text;
    int kind;
  };
  // Guards the fields below: the callbacks write them on whatever thread the client calls from,
  // while the test thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  // Received bytes joined across reads and across connections, so tests compare content and not
  // how the stream was cut up.
  std::string bytes;
  int connects = 0;
  int disconnects = 0;
  int fails = 0;
  std::vector<Err> errors;
  std::vector<std::string> dis_msgs;  // LastDisMsg as OnDisconnected saw it
  // Connected() as seen from inside OnDisconnected, entry for entry with dis_msgs.
  std::vector<bool> connected_in_dis;
  // Each list grows together with its counter, so entry i is the time of event i + 1.
  std::vector<Clock::time_point> connect_times, disconnect_times, fail_times;

  // Has to run before Start, or early events go unrecorded. The handlers capture this object by
  // pointer, so it must outlive the last callback.
  void Attach(ASyncTcpClientEx& c) {
    c.OnRecvBuffer = [this](ASyncTcpClientEx&, std::span<const std::uint8_t> b) {
      std::lock_guard lock(mu);
      bytes.append(b.begin(), b.end());
      cv.notify_all();
    };
    c.OnConnected = [this](ASyncTcpClientEx&) { Note(connects, connect_times); };
    c.OnDisconnected = [this](ASyncTcpClientEx& client) {
      {
        // The block releases the lock before Note, which takes the same non-recursive mutex.
        // Message and flag go in before the counter rises, so a waiter that sees disconnects == 1
        // can read dis_msgs[0].
        std::lock_guard lock(mu);
        dis_msgs.push_back(client.GetLastDisMsg());
        connected_in_dis.push_back(client.Connected());
      }
      Note(disconnects, disconnect_times);
    };
    c.OnConnectFail = [this](ASyncTcpClientEx&) { Note(fails, fail_times); };
    c.OnErrEvent = [this](ASyncTcpClientEx&, const std::string& text, int kind) {
      std::lock_guard lock(mu);
      errors.push_back({text, kind});
      cv.notify_all();
    };
  }
  // Takes the counter and its list by reference so one routine serves connects, disconnects and
  // fails. Both change under one lock, so whoever sees n events also finds n times.
  void Note(int& counter, std::vector<Clock::time_point>& times) {
    std::lock_guard lock(mu);
    ++counter;
    times.push_back(Clock::now());
    cv.notify_all();
  }
  // The predicate runs with mu held: it may read the fields and call ErrorsOfKind, but not Total,
  // which would lock again. The result is the predicate's last value, so false means the limit
  // passed without it.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  // Takes no lock, so the caller must hold mu, as a WaitFor predicate does. An empty text matches
  // any text: with write errors "a" and "b" and a read error recorded, the write kind gives 2, and
  // 1 when "a" is asked for.
  int ErrorsOfKind(int kind, const std::string& text = {}) {
    int n = 0;
    for (const auto& e : errors) n += e.kind == kind && (text.empty() || e.text == text);
    return n;
  }
  // One number that grows with each event and each received byte. Two equal readings show that
  // nothing was reported in between. It locks mu itself, so it must not be called with the lock
  // held.
  int Total() {
    std::lock_guard lock(mu);
    return connects + disconnects + fails + static_cast<int>(errors.size()) + static_cast<int>(bytes.size());
  }
};

// Address and callbacks are in place before the caller can call Start. The client keeps pointing
// at ev, so ev has to be declared first.
std::shared_ptr<ASyncTcpClientEx> MakeClient(const std::string& address, Events& ev) {
  auto c = NewASyncTcpClientEx();
  c->SetAddress(address);
  ev.Attach(*c);
  return c;
}

// The probe lives only in the inner block: its port is copied out, then its destructor frees the
// port before the address is returned.
std::string RefusedAddress() {
  std::uint16_t port = 0;
  {
    LoopbackServer probe;
    port = probe.port();
  }  // closed again: connections to it are refused
  return "127.0.0.1:" + std::to_string(port);
}

/// Waits until every task posted to the default pool under `group` before this call has run.
void DrainPoolGroup(std::uint32_t group) {
  // Works by posting a marker task to the same group and waiting for it, which relies on the tasks
  // of one group running in posting order. The 10 s limit turns a stuck pool into a failed test
  // instead of a hang.
  std::promise<void> done;
  ASSERT_TRUE(support::DefaultWorkers().PostTaskFunc(group, [&] { done.set_value(); }).ok());
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

// Copies the characters only, without a closing zero, so "abc" becomes 3 bytes.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The reason between the bracketed short local time and the end, checked against the clock.
void ExpectTimedReason(const std::string& msg, const std::string& before, const std::string& after,
                       const std::string& reason) {
  // Group 1 is the stamp, group 2 all the rest: "[0314 09:26:53]EOF" gives "0314 09:26:53" and
  // "EOF".
  static const std::regex kForm(R"(^\[(\d{4} \d{2}:\d{2}:\d{2})\](.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(msg, m, kForm)) << msg;
  // The stamps are fixed-width digits, so comparing them as text follows the digits from left to
  // right. The bounds are inclusive because a reason made within the same second has the same
  // stamp.
  EXPECT_GE(m[1].str(), before);
  EXPECT_LE(m[1].str(), after);
  EXPECT_EQ(m[2].str(), reason);
}

// Must give the same form as the stamp in the client's messages, since ExpectTimedReason compares
// the two as text.
std::string ShortNow() { return support::DateTimeStringForShortShow(support::Time::Now()); }

TEST(ASyncTcpClientExTest, PeerCloseIsAnnouncedOnceWithTheTimedReadReason) {
  LoopbackServer server(Bytes("hello"));
  server.SetCloseAfterPayload(true);
  testing::LogCapture logs;
  Events ev;
  // Taken ahead of Start, while its counterpart is taken once the loss has been seen, so the two
  // enclose the moment the reason was made.
  const std::string before = ShortNow();
  auto client = MakeClient(server.address(), ev);
  client->reconnectInterval = 10s;  // no second connection during the test
  client->Start();
  ASSERT_TRUE(ev.WaitFor([&] { return ev.disconnects == 1; }));
  const std::string after = ShortNow();
  client->Stop();
  std::lock_guard lock(ev.mu);
  EXPECT_EQ(ev.bytes, "hello");
  EXPECT_EQ(ev.connects, 1);
  EXPECT_EQ(ev.disconnects, 1);  // Stop finds no connection to announce
  // The message puts a prefix before the error text, whereas the error event checked below carries
  // the bare "EOF".
  ExpectTimedReason(ev.dis_msgs[0], before, after, "接收数据出现异常:EOF");
  // The client already counts as disconnected while OnDisconnected runs.
  EXPECT_FALSE(ev.connected_in_dis[0]);
  ASSERT_EQ(ev.errors.size(), 1u);
  EXPECT_EQ(ev.errors[0].kind, ASyncTcpClientEx::kErrRead);
  EXPECT_EQ(ev.errors[0].text, "EOF");
  // Stopping after the loss leaves the recorded reason in place.
  EXPECT_EQ(client->GetLastDisMsg(), ev.dis_msgs[0]);
}

// The first break comes from the receive check, followed by another request and by the read error
// that the break itself causes. Only the first may end up in the message.
TEST(ASyncTcpClientExTest, FirstRequestedReasonWinsOverTheReadErrorAndLaterRequests) {
  LoopbackServer server;  // silent peer
  testing::LogCapture logs;
  Events ev;
  auto client = MakeClient(server.address(), ev);
  client->reconnectInterval = 10s;
  const std::string before = ShortNow();
  client->Start();
  ASSERT_TRUE(ev.WaitFor([&] { return ev.connects == 1; }));
  EXPECT_TRUE(client->Connected());
  // Just connected, so 30 s of silence cannot have passed, and neither the plain check nor the
  // breaking one may act.
  EXPECT_FALSE(client->CheckRecvTimeOut(30));
  EXPECT_FALSE(client->CheckBreakConnectIfRecvTimeOut(30));
  // Connected and "more than -1 s" of silence: breaks with the time-out reason.
  EXPECT_TRUE(client->CheckBreakConnectIfRecvTimeOut(-1));
  // The state changes with the request itself, without waiting for OnDisconnected.
  EXPECT_FALSE(client->Connected());
  EXPECT_FALSE(client->CheckBreakConnectIfRecvTimeOut(-1));  // already requested
  client->RequestDisconnect("later reason");
  ASSERT_TRUE(ev.WaitFor([&] { return ev.disconnects == 1; }));
  const std::string after = ShortNow();
  client->Stop();
  std::lock_guard lock(ev.mu);
  ExpectTimedReason(ev.dis_msgs[0], before, after, "接收数据超时...");
  EXPECT_EQ(client->GetLastDisMsg(), ev.dis_msgs[0]);
  EXPECT_EQ(ev.ErrorsOfKind(ASyncTcpClientEx::kErrRead), 1);  // the read error is still reported
}

TEST(ASyncTcpClientExTest, RedialsAfterTheReconnectIntervalAfterALossAndAfterDoublingPausesAfterFailures) {
  testing::LogCapture logs;
  {
    SCOPED_TRACE("after a loss");
    LoopbackServer server;
    Events ev;
    auto client = MakeClient(server.address(), ev);
    // Kept far from the retry pause so the gap tells which wait was used: 700 ms less 20 % is 560
    // ms, while the pause of 100 ms would give about 120 ms at most.
    client->reconnectInterval = 700ms;
    client->retryPause = 100ms;
    client->Start();
    ASSERT_TRUE(ev.WaitFor([&] { return ev.connects == 1; }));
    // The client can be connected before the server's accept has run; without this wait
    // DropClients might find nothing to drop.
    ASSERT_TRUE(server.WaitAccepted(1));
    server.DropClients();
    ASSERT_TRUE(ev.WaitFor([&] { return ev.connects == 2; }));
    client->Stop();
    std::lock_guard lock(ev.mu);
    // The reconnect interval, less its jitter of at most 20 %.
    EXPECT_GE(ev.connect_times[1] - ev.disconnect_times[0], 560ms);
    EXPECT_LT(ev.connect_times[1] - ev.disconnect_times[0], 2s);
    EXPECT_EQ(ev.fails, 0);
    EXPECT_EQ(ev.disconnects, 2);  // the loss, then the stop
  }
  {
    SCOPED_TRACE("after failed dials");
    Events ev;
    auto client = MakeClient(RefusedAddress(), ev);
    client->reconnectInterval = 5s;  // applies to losses only
    client->retryPause = 100ms;
    client->Start();
    // Four failures give the three gaps measured below.
    ASSERT_TRUE(ev.WaitFor([&] { return ev.fails >= 4; }));
    client->Stop();
    std::lock_guard lock(ev.mu);
    // 100, 200 and 400 ms, each within its jitter.
    for (int i = 1; i < 4; ++i) {
      // The upper limit adds 1 s for scheduling. For i = 3 the nominal wait is 400 ms, so the gap
      // must be at least 320 ms and below 1480 ms.
      const auto nominal = 100ms * (1 << (i - 1));
      EXPECT_GE(ev.fail_times[i] - ev.fail_times[i - 1], nominal * 8 / 10) << i;
      EXPECT_LT(ev.fail_times[i] - ev.fail_times[i - 1], nominal * 12 / 10 + 1s) << i;
    }
    // A dial that never connected has no loss to announce.
    EXPECT_EQ(ev.disconnects, 0);
    EXPECT_EQ(ev.ErrorsOfKind(ASyncTcpClientEx::kErrConnect), ev.fails);
    EXPECT_FALSE(client->GetLastConnectErr().empty());
  }
  {
    SCOPED_TRACE("vetoed dials");
    LoopbackServer server;
    Events ev;
    auto client = MakeClient(server.address(), ev);
    client->retryPause = 50ms;
    std::atomic<int> asked{0};
    // False for calls 1 to 3 and true from call 4 on, so the fourth attempt is the first to reach
    // the server. The counter is atomic because the client's thread raises it.
    client->BeforeConnectCb = [&](ASyncTcpClientEx&) { return ++asked > 3; };
    client->Start();
    ASSERT_TRUE(ev.WaitFor([&] { return ev.connects == 1; }));
    client->Stop();
    EXPECT_EQ(asked.load(), 4);
    // The client is connected once the handshake is done, maybe before the server's accept ran.
    EXPECT_TRUE(server.WaitAccepted(1));
    EXPECT_EQ(server.accepted(), 1);
    std::lock_guard lock(ev.mu);
    // A vetoed dial is neither a failure nor an error, it is only tried again after the pause.
    EXPECT_EQ(ev.fails, 0);
    EXPECT_EQ(ev.ErrorsOfKind(ASyncTcpClientEx::kErrConnect), 0);
  }
}

TEST(ASyncTcpClientExTest, PostsAreRefusedWhenStoppedAndReportTheClosedConnectionWhenDisconnected) {
  testing::LogCapture logs;
  Events ev;
  // Kept in a variable because the log text below quotes it, and a second call could yield another
  // port.
  const std::string address = RefusedAddress();
  auto client = MakeClient(address, ev);
  client->retryPause = 50ms;
  EXPECT_EQ(client->PostSendBuffer(Bytes("early")), 0);
  bool logged = false;
  for (const auto& m : logs.messages()) logged = logged || m == "连接(" + address + ")已经断开，不投递到发送队列！";
  EXPECT_TRUE(logged);

  client->Start();
  EXPECT_EQ(client->PostSendBuffer(Bytes("abc")), 3);  // accepted while started, though not connected
  // The queued write runs later, finds no connection and reports that as an error event, although
  // the post itself was accepted.
  ASSERT_TRUE(ev.WaitFor([&] { return ev.ErrorsOfKind(ASyncTcpClientEx::kErrWrite, "连接已经被关闭") == 1; }));
  EXPECT_EQ(client->SendBytes(), 0);

  client->UseQueueSend = false;  // the direct form on the caller's thread
  // Without the queue the outcome is known at once, so the call returns 0, and the same error
  // event is still raised.
  EXPECT_EQ(client->PostSendBuffer(Bytes("abc")), 0);
  ASSERT_TRUE(ev.WaitFor([&] { return ev.ErrorsOfKind(ASyncTcpClientEx::kErrWrite, "连接已经被关闭") == 2; }));
  client->Stop();
}

TEST(ASyncTcpClientExTest, ConcurrentPostsOfOneClientArriveWholeAndInPostingOrder) {
  LoopbackServer server;
  testing::LogCapture logs;
  Events ev;
  auto client = MakeClient(server.address(), ev);
  client->Start();
  ASSERT_TRUE(ev.WaitFor([&] { return ev.connects == 1; }));
  constexpr int kThreads = 3;
  constexpr int kBuffers = 200;
  constexpr std::size_t kSize = 3000;  // larger than one write may take at a time
  {
    // Leaving this block joins the threads, so all buffers have been posted before the totals are
    // awaited.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        const char letter = static_cast<char>('A' + t);
        for (int i = 0; i < kBuffers; ++i) {
          std::string s(kSize, letter);
          // The serial has six digits for each i from 0 to 199, so the length stays 3000. The
          // third buffer of thread 1 starts with "B100002B".
          s.replace(1, 6, std::to_string(100000 + i));
          EXPECT_EQ(client->PostSendBuffer(Bytes(s)), static_cast<int>(kSize));
        }
      });
    }
  }
  // 3 threads times 200 buffers times 3000 bytes: 1,800,000 bytes.
  constexpr std::size_t kTotal = kThreads * kBuffers * kSize;
  ASSERT_TRUE(server.WaitReceived([&](const std::string& s) { return s.size() >= kTotal; }, 20s));
  const std::string got = server.received();
  ASSERT_EQ(got.size(), kTotal);
  // The serial expected next from each thread. Only the order within a thread is fixed; buffers of
  // different threads may alternate freely.
  int next[kThreads] = {};
  for (std::size_t at = 0; at < got.size(); at += kSize) {
    const char letter = got[at];
    ASSERT_TRUE(letter >= 'A' && letter < 'A' + kThreads) << "at " << at;
    const int t = letter - 'A';
    ASSERT_EQ(got.substr(at + 1, 6), std::to_string(100000 + next[t])) << "out of order at " << at;
    ASSERT_EQ(got.substr(at + 7, kSize - 7), std::string(kSize - 7, letter)) << "interleaved at " << at;
    ++next[t];
  }
  // The writer counts a write after it returned, maybe after the server has read the bytes.
  EXPECT_TRUE(testing::WaitUntil([&] { return client->SendBytes() >= static_cast<std::int64_t>(kTotal); }));
  // The wait above is also satisfied by too large a count, so equality is checked separately.
  EXPECT_EQ(client->SendBytes(), static_cast<std::int64_t>(kTotal));
  client->Stop();
}

TEST(ASyncTcpClientExTest, StopCutsAHangingDialShortWithoutReportingAFailure) {
  testing::SilentListener peer(4);
  // A full accept queue leaves the next handshake unanswered, so the client's dial hangs instead
  // of failing.
  peer.FillQueue(8);
  testing::LogCapture logs;
  Events ev;
  auto client = MakeClient(peer.address(), ev);
  client->Start();
  std::this_thread::sleep_for(300ms);  // hanging in the dial
  const auto t0 = Clock::now();
  client->Stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  std::lock_guard lock(ev.mu);
  // A dial cut off by Stop must not show up as a failed one.
  EXPECT_EQ(ev.connects + ev.fails + ev.disconnects, 0);
  EXPECT_TRUE(ev.errors.empty());
}

TEST(ASyncTcpClientExTest, StopEndsABlockedWriteAndNothingRunsAfterStopOrDestruction) {
  testing::SilentListener peer(4);  // accepts the dial, never reads
  testing::LogCapture logs;
  Events ev;
  auto client = MakeClient(peer.address(), ev);
  client->Start();
  ASSERT_TRUE(ev.WaitFor([&] { return ev.connects == 1; }));
  const std::vector<std::uint8_t> block(64 * 1024, 0x5A);
  constexpr int kBlocks = 200;  // far more than the socket buffers hold
  for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(client->PostSendBuffer(block), static_cast<int>(block.size()));
  // Wait until the writes are stuck behind the full buffers.
  std::int64_t sent = -1;
  // Two equal readings 50 ms apart mean that the writes no longer advance. Starting from -1 makes
  // the first pass run, and 100 passes bound the loop to about 5 s.
  for (int i = 0; i < 100 && sent != client->SendBytes(); ++i) {
    sent = client->SendBytes();
    std::this_thread::sleep_for(50ms);
  }
  const auto t0 = Clock::now();
  client->Stop();
  EXPECT_LT(Clock::now() - t0, 2s);
  // Read after Stop as the baseline; the same sum is read again once the pool has run its
  // leftovers.
  const int seen = ev.Total();
  {
    std::lock_guard lock(ev.mu);
    EXPECT_EQ(ev.disconnects, 1);
  }
  // Blocks left unsent confirm that Stop really interrupted a blocked write.
  EXPECT_LT(client->SendBytes(), static_cast<std::int64_t>(kBlocks * block.size()));
  // Fetched while the client still exists, because it names the pool group that is drained after
  // the reset.
  const std::uint32_t id = client->GetObjectID();
  // Posts refused now; writes still queued run later and must find the client stopped or gone.
  EXPECT_EQ(client->PostSendBuffer(block), 0);
  client.reset();
  DrainPoolGroup(id);
  EXPECT_EQ(ev.Total(), seen) << "a callback ran after Stop";
}

TEST(ASyncTcpClientExTest, StopReasonsCarryIncreasingSerialNumbersInDebugMode) {
  LoopbackServer server;
  testing::LogCapture logs;
  // DebugMode is shared by the whole process. The destructor restores it even when an ASSERT
  // leaves the test early.
  struct Restore {
    int old = support::DebugMode.load();
    ~Restore() { support::DebugMode = old; }
  } restore;
  Events ev_a, ev_b, ev_c;
  auto a = MakeClient(server.address(), ev_a);
  auto b = MakeClient(server.address(), ev_b);
  auto c = MakeClient(server.address(), ev_c);
  a->Start();
  b->Start();
  c->Start();
  ASSERT_TRUE(ev_a.WaitFor([&] { return ev_a.connects == 1; }));
  ASSERT_TRUE(ev_b.WaitFor([&] { return ev_b.connects == 1; }));
  ASSERT_TRUE(ev_c.WaitFor([&] { return ev_c.connects == 1; }));
  // Switched on only once all three are connected, and off again before c stops, so a and b get a
  // serial number and c does not.
  support::DebugMode = 1;
  a->Stop();
  b->Stop();
  support::DebugMode = 0;
  c->Stop();
  static const std::regex kSn(R"(^\[\d{4} \d{2}:\d{2}:\d{2}\]连接请求关闭, sn:(\d+)$)");
  std::smatch ma, mb, mc;
  const std::string msg_a = a->GetLastDisMsg(), msg_b = b->GetLastDisMsg(), msg_c = c->GetLastDisMsg();
  ASSERT_TRUE(std::regex_match(msg_a, ma, kSn)) << msg_a;
  ASSERT_TRUE(std::regex_match(msg_b, mb, kSn)) << msg_b;
  // Only a larger number is required, not the next one.
  EXPECT_GT(std::stoull(mb[1].str()), std::stoull(ma[1].str()));
  EXPECT_TRUE(std::regex_match(msg_c, mc, std::regex(R"(^\[\d{4} \d{2}:\d{2}:\d{2}\]连接请求关闭$)"))) << msg_c;
  std::lock_guard lock(ev_a.mu);
  ASSERT_EQ(ev_a.dis_msgs.size(), 1u);
  EXPECT_EQ(ev_a.dis_msgs[0], msg_a);  // OnDisconnected saw the reason, before Stop returned
}

TEST(ASyncTcpClientExTest, DoubleStartWarnsOnceAndAStoppedClientStartsAgain) {
  LoopbackServer server(Bytes("x"));
  testing::LogCapture logs;
  Events ev;
  auto client = MakeClient(server.address(), ev);
  client->Start();
  client->Start();
  ASSERT_TRUE(ev.WaitFor([&] { return ev.connects == 1 && ev.bytes == "x"; }));
  client->Stop();
  client->Stop();
  int warnings = 0, not_open = 0;
  const std::string not_open_text = "[" + std::to_string(client->GetObjectID()) + "]连接尚未开启";
  for (const auto& m : logs.messages()) {
    warnings += m == "连接已经打开！请勿重复启动";
    not_open += m == not_open_text;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(not_open, 1);
  client->Start();  // the first dial after a start is immediate, whatever the last loss
  // The recorder is not reset between the runs: each connection delivers one "x", which makes
  // "xx".
  ASSERT_TRUE(ev.WaitFor([&] { return ev.connects == 2 && ev.bytes == "xx"; }, 2s));
  EXPECT_EQ(client->PostSendBuffer(Bytes("ping")), 4);
  EXPECT_TRUE(server.WaitReceived([](const std::string& s) { return s == "ping"; }));
  client->Stop();
  // One connection per run: the repeated Start opened no second one.
  EXPECT_EQ(server.accepted(), 2);
}

}  // namespace
}  // namespace rtcmscope::net
