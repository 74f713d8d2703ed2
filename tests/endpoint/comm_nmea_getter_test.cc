#include "endpoint/comm_nmea_getter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/comm_registry.h"
#include "gis/nmea.h"
#include "log/logger.h"
#include "support/text_helpers.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/recording_listener.h"
#include "testing/socat_pty.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::RecordingListener;
using rtcmscope::testing::WaitUntil;

// Borrows the text; a literal such as abc gives three bytes, without its terminating zero.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An inner endpoint driven by the test: it raises the events the test asks for and records what
// it is sent.
class FakeInner final : public I_Comm {
 public:
  void AddListener(std::shared_ptr<I_CommListener> l) override { listeners_.AddListener(std::move(l)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& l) override { listeners_.RemoveListener(l); }
  int Send(std::span<const std::uint8_t> data, int) override {
    {
      const std::lock_guard lock(mu_);
      sends_.emplace_back(data.begin(), data.end());
    }
    if (after_send) after_send();
    return static_cast<int>(data.size());
  }
  void Start() override { ++starts; }
  void Stop() noexcept override { ++stops; }

  void Deliver(std::string_view text) { listeners_.RaiseReceive(*this, Bytes(text)); }
  void Connect() { listeners_.RaiseConnect(*this); }
  void Disconnect() { listeners_.RaiseDisconnect(*this); }
  std::size_t sends() const {
    const std::lock_guard lock(mu_);
    return sends_.size();
  }
  // Hands out a copy made under the lock, so the test can inspect it while a cycle keeps adding
  // sends.
  std::vector<std::string> sent() const {
    const std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : sends_) out.emplace_back(s.begin(), s.end());
    return out;
  }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::function<void()> after_send;  ///< set before the first Send; runs after each

 private:
  CommListeners listeners_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> sends_;
};

// Records every block as a separate text.
class BlockRecorder final : public I_CommListener {
 public:
  void OnConnect(I_Comm&) noexcept override { ++connects; }
  void OnDisconnect(I_Comm&) noexcept override {}
  void OnReceive(I_Comm& sender, std::span<const std::uint8_t> data) noexcept override {
    const std::lock_guard lock(mu);
    blocks.emplace_back(data.begin(), data.end());
    source = &sender;
  }
  std::mutex mu;
  // The tests read this without taking mu, after Deliver has returned on their own thread.
  std::vector<std::string> blocks;
  const I_Comm* source = nullptr;
  int connects = 0;
};

// Writes the checksum as two uppercase digits, high half first: 0x4F gives 4, then F. The value
// has to stay below 256, or the first index would run past kHex.
std::string Sentence(const std::string& body) {
  const auto crc = gis::NMEA::CRC(body);
  static constexpr char kHex[] = "0123456789ABCDEF";
  return "$" + body + "*" + kHex[crc >> 4] + kHex[crc & 15];
}

// Every "$...*hh" with a matching checksum, scanned independently of the endpoint: from each '$'
// to the first '*' after it; after a good sentence the scan goes on behind it, after a bad one at
// the next '$'.
std::vector<std::string> ScanSentences(const std::string& data) {
  std::vector<std::string> out;
  std::size_t pos = data.find('$');
  while (pos != std::string::npos) {
    // A '*' 1021 bytes after the '$' is the last accepted: 1021 + 3 = 1024. The second digit sits
    // at star + 2, so if that reaches data.size() the sentence is cut off.
    const std::size_t star = data.find('*', pos + 1);
    // At most 1024 bytes from '$' through the two digits.
    if (star == std::string::npos || star + 2 >= data.size() || star - pos > 1021) {
      pos = data.find('$', pos + 1);
      continue;
    }
    const std::string candidate = data.substr(pos, star + 3 - pos);
    // Compares against a rebuilt sentence, so lowercase checksum digits do not match.
    if (candidate == Sentence(data.substr(pos + 1, star - pos - 1))) {
      out.push_back(candidate);
      pos = data.find('$', star + 3);
    } else {
      // Moves on by one byte rather than past the '*', because a good sentence may begin inside
      // the broken one, as in $GPGGA,x followed by a whole RMC sentence.
      pos = data.find('$', pos + 1);
    }
  }
  return out;
}

struct Getter {
  std::shared_ptr<FakeInner> inner = std::make_shared<FakeInner>();
  std::shared_ptr<CommNMEAGetter> getter = std::make_shared<CommNMEAGetter>();
  std::shared_ptr<BlockRecorder> rec = std::make_shared<BlockRecorder>();
  Getter() {
    getter->SetInnerDataComm(inner);
    getter->AddListener(rec);
  }
};

TEST(CommNMEAGetterTest, PassesOnEachValidSentenceWhereverTheBlocksAreCut) {
  const std::string gga = Sentence("GPGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,");
  const std::string rmc = Sentence("GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,091202,,,A");
  std::string bad = Sentence("GPGGA,1,2,3,4,5,6,7,8,9,10,11,12,13,14");
  // Turns a final 0 into 1 and any other digit into 0, so the checksum is wrong whatever the right
  // one was.
  bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::vector<std::string> blocks;
    std::vector<std::string> expected;
  };
  // In the overlong case the '*' lies 1101 bytes after its '$', beyond the limit, yet the sentence
  // right behind must still be found. In the last case the two bytes after the '*' are $G: they
  // are no checksum, and that '$' has to be kept as a new start.
  const Case cases[] = {
      {"two sentences with raw bytes between", {gga + "\r\n\xD3\x00\x13\xFF junk" + rmc + "\r\n"}, {gga, rmc}},
      {"split before the '*'", {gga.substr(0, 20), gga.substr(20) + "\r\n"}, {gga}},
      {"split right after the '*'", {gga.substr(0, gga.size() - 2), gga.substr(gga.size() - 2) + "\r\n"}, {gga}},
      {"split between the digits", {gga.substr(0, gga.size() - 1), gga.substr(gga.size() - 1)}, {gga}},
      {"wrong checksum, then a good one", {bad + "\r\n" + gga}, {gga}},
      {"a '$' inside a broken sentence", {"$GPGGA,x" + rmc}, {rmc}},
      {"no end within 1024 bytes", {"$" + std::string(1100, 'a') + "*00" + gga}, {gga}},
      {"the '*' ends a block and the next starts a sentence", {"$abc*", gga}, {gga}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new getter for each case, so an unfinished sentence left by one cannot join the next one's
    // bytes.
    Getter g;
    for (const auto& b : c.blocks) g.inner->Deliver(b);
    // Compares block by block: a sentence has to arrive as a block of its own, without the line
    // end or the bytes around it.
    EXPECT_EQ(g.rec->blocks, c.expected);
    if (!c.expected.empty()) {
      EXPECT_EQ(g.rec->source, g.getter.get());
    }
  }
  // Connection events stay inside; Start, Stop and Send go to the inner endpoint.
  Getter g;
  g.inner->Connect();
  EXPECT_EQ(g.rec->connects, 0);
  g.getter->Start();
  g.getter->Stop();
  EXPECT_EQ(g.inner->starts, 1);
  EXPECT_EQ(g.inner->stops, 1);
  // The 3 is FakeInner's return value, the size of the data, although the length argument is 0.
  EXPECT_EQ(g.getter->Send(Bytes("abc"), 0), 3);
}

TEST(CommNMEAGetterTest, AMixedReceiverCaptureYieldsExactlyItsValidSentencesInAnyBlockSizes) {
  for (const char* name : {"pyrtcm/pygpsdata-MIXED-RTCM3.log", "pygnssutils/pygpsdata-rtcm3.log"}) {
    SCOPED_TRACE(name);
    const auto path = testing::CapturePath(name);
    if (!path) continue;  // the larger collection is not here
    const auto bytes = testing::ReadFileBytes(*path);
    const std::string data(bytes.begin(), bytes.end());
    const auto expected = ScanSentences(data);
    // With nothing expected, a getter that passes on nothing would satisfy the comparison.
    ASSERT_FALSE(expected.empty());
    // The fixed seed repeats the same cuts on each run, so a failure can be reproduced.
    std::mt19937 rng(11);
    for (const int max_block : {1, 7, 100, 1024, 70000}) {
      SCOPED_TRACE(max_block);
      Getter g;
      // The lower bound of 1 keeps the loop moving, as a cut of 0 would never advance pos.
      std::uniform_int_distribution<std::size_t> cut(1, static_cast<std::size_t>(max_block));
      for (std::size_t pos = 0; pos < data.size();) {
        const std::size_t n = std::min(cut(rng), data.size() - pos);
        g.inner->Deliver(std::string_view(data).substr(pos, n));
        pos += n;
      }
      EXPECT_EQ(g.rec->blocks.size(), expected.size());
      // Stops at the shorter list, so a differing count is reported above without reading past
      // either end.
      for (std::size_t i = 0; i < std::min(expected.size(), g.rec->blocks.size()); ++i) {
        if (g.rec->blocks[i] != expected[i]) {
          ADD_FAILURE() << i << ": " << g.rec->blocks[i] << " vs " << expected[i];
          // One lost sentence shifts those behind it, so only the first difference is reported.
          break;
        }
      }
    }
  }
  // Through the registry: a file source inside the getter.
  RS_CAPTURE_OR_SKIP(mixed, "pyrtcm/pygpsdata-MIXED-RTCM3.log");
  auto made = CreateCommFromCmdLine("nmeagetter://file://" + mixed.string());
  ASSERT_TRUE(made.ok()) << made.error();
  auto rec = std::make_shared<RecordingListener>();
  (*made)->AddListener(rec);
  (*made)->Start();
  const auto bytes = testing::ReadFileBytes(mixed);
  const auto expected = ScanSentences(std::string(bytes.begin(), bytes.end()));
  std::string joined;
  for (const auto& s : expected) joined += s;
  EXPECT_TRUE(rec->WaitForBytes(joined.size()));
  (*made)->Stop();
  // The wait shows only that enough bytes came; this comparison also catches extra or reordered
  // ones.
  EXPECT_EQ(rec->text(), joined);
}

TEST(CommTaskSenderTest, CommandLines) {
  testing::LogCapture logs;
  struct Case {
    std::string line;
    bool ok;
    int interval_ms;
    std::string payload;
  };
  const Case cases[] = {
      {"tasksender://1000/hex:B5 62 06 01 03 00 01 07 01 13 51/tcp://127.0.0.1:1", true, 1000,
       std::string("\xB5\x62\x06\x01\x03\x00\x01\x07\x01\x13\x51", 11)},
      {"tasksender://abc/hex:0102/tcp://127.0.0.1:1", true, 1000, "\x01\x02"},
      {"tasksender://5000/%24PASHQ%2CPRT%0D%0A/tcp://10.0.0.7:5017", true, 5000, "$PASHQ,PRT\r\n"},
      {"tasksender://200/a+b%zz/tcp://127.0.0.1:1/extra/parts", true, 200, "a+b%zz"},  // bad escape: as written
      {"tasksender://1000/hello/x", false, 0, ""},
      {"tasksender://1000/hello", false, 0, ""},
      {"tasksender://", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto made = NewCommTaskSenderFromCmd(c.line);
    ASSERT_EQ(made.ok(), c.ok);
    if (!made.ok()) continue;
    auto sender = std::dynamic_pointer_cast<CommTaskSender>(*made);
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->interval(), std::chrono::milliseconds(c.interval_ms));
    EXPECT_EQ(std::string(sender->payload().begin(), sender->payload().end()),
              std::string(c.payload.data(), c.payload.size()));
  }
  EXPECT_TRUE(WaitUntil([&] {
    const auto m = logs.messages();
    return std::find(m.begin(), m.end(), "tasksender:[$PASHQ,PRT\\x0D\\x0A]") != m.end();
  }));
  // Refusals say what is missing, or pass on why the inner endpoint could not be made.
  std::string known;
  for (const std::string& name : DefaultCreateFactory().Names()) known += (known.empty() ? "" : ", ") + name;
  const std::pair<std::string, std::string> refused[] = {
      {"nmeagetter://", "nmeagetter://: the inner endpoint is missing (nmeagetter://INNER)"},
      {"nmeagetter://nosuch://x",
       "nmeagetter://: the inner endpoint is refused: nosuch:// is not register!; known schemes: " + known},
      {"tasksender://1/x/nosuch://",
       "tasksender://: the inner endpoint is refused: nosuch:// is not register!; known schemes: " + known},
      {"tasksender://1000/hello/x", "tasksender://: the inner endpoint is refused: 非法的命令符"},
      {"tasksender://1000/hello", "tasksender://: the inner endpoint is missing (tasksender://INTERVAL/PAYLOAD/INNER)"},
      {"tasksender://1000",
       "tasksender://: the payload and the inner endpoint are missing (tasksender://INTERVAL/PAYLOAD/INNER)"},
  };
  for (const auto& [bad, why] : refused) {
    SCOPED_TRACE(bad);
    auto made = CreateCommFromCmdLine(bad);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "创建(" + bad + ")I_COMM失败: " + why);
  }
  EXPECT_EQ(CreateInstance("nmeagetter://", {}).error(), "至少要传入一个参数");
  EXPECT_EQ(CreateInstance("tasksender://", {""}).error(), "命令参数非法");
  const auto names = DefaultCreateFactory().Names();
  const auto rew = std::find(names.begin(), names.end(), "fileREW://");
  const auto tasks = std::find(names.begin(), names.end(), "tasksender://");
  const auto nmea = std::find(names.begin(), names.end(), "nmeagetter://");
  ASSERT_NE(rew, names.end());
  EXPECT_EQ(rew + 1, tasks);
  EXPECT_LT(tasks, nmea);
  ASSERT_NE(nmea, names.end());
}

TEST(CommTaskSenderTest, SendsOnEveryConnectThenEachIntervalAndNeverTwoCycles) {
  testing::LogCapture logs;
  auto inner = std::make_shared<FakeInner>();
  auto sender = std::make_shared<CommTaskSender>(100ms, std::vector<std::uint8_t>{0x01, 0x02});
  sender->SetInnerDataComm(inner);
  auto rec = std::make_shared<BlockRecorder>();
  sender->AddListener(rec);
  sender->Start();
  std::this_thread::sleep_for(300ms);  // not connected: nothing may be sent meanwhile
  EXPECT_EQ(inner->sends(), 0u);

  inner->Connect();
  // Checked without waiting, so the send has to happen inside Connect itself.
  EXPECT_EQ(inner->sends(), 1u);  // at once, on the connecting thread
  // Four sends are the one on connecting plus three from the timer.
  ASSERT_TRUE(WaitUntil([&] { return inner->sends() >= 4; }));
  EXPECT_EQ(inner->sent().front(), std::string("\x01\x02", 2));

  inner->Disconnect();
  const std::size_t at_loss = inner->sends();
  std::this_thread::sleep_for(400ms);  // disconnected: the cycle has ended (one send may be under way)
  EXPECT_LE(inner->sends(), at_loss + 1);

  // Quick reconnects inside one interval leave one cycle: about 10 sends a second, never 20.
  const std::size_t before = inner->sends();
  for (int i = 0; i < 3; ++i) {
    inner->Connect();
    inner->Disconnect();
  }
  inner->Connect();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);  // the window counted, not a wait for a result
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Three connects in the loop and one after it make the four. The type is unsigned, so fewer than
  // four sends would wrap to a huge number and fail the upper limit.
  const std::size_t sent = inner->sends() - before - 4;  // the four sends on connect
  // One second at 100 ms allows about 10 + 2 = 12 sends, while two cycles side by side would make
  // about 20.
  EXPECT_LE(static_cast<double>(sent), seconds * 10 + 2);
  // The lower limit is loose, so a busy machine that delays the timer does not fail the test.
  EXPECT_GE(sent, 2u);

  // What the inner endpoint receives is passed on unchanged, with the sender as its source.
  inner->Deliver("reply");
  EXPECT_EQ(rec->blocks, std::vector<std::string>{"reply"});
  EXPECT_EQ(rec->source, sender.get());
  sender->Stop();
  const std::size_t at_stop = inner->sends();
  std::this_thread::sleep_for(300ms);  // stopped: the timer thread has been joined
  // No extra send is allowed here, unlike after the disconnect, because Stop has already waited
  // for the timer thread.
  EXPECT_EQ(inner->sends(), at_stop);
  EXPECT_EQ(inner->stops, 1);
}

// An inner endpoint whose Send stops the sender does so on the sender's own timer thread: that
// Stop cannot wait for its own thread, and the next Start joins it before the cycle starts again.
TEST(CommTaskSenderTest, AStopFromTheTimerThreadItselfLeavesTheJoinToTheNextStart) {
  auto inner = std::make_shared<FakeInner>();
  auto sender = std::make_shared<CommTaskSender>(5ms, std::vector<std::uint8_t>{0x42});
  sender->SetInnerDataComm(inner);
  CommTaskSender* const raw = sender.get();
  const auto test_thread = std::this_thread::get_id();
  std::atomic<bool> armed{true};
  std::atomic<bool> returned{false};
  inner->after_send = [&] {
    // The connect's send runs on this thread; the first one on the timer thread stops.
    if (std::this_thread::get_id() == test_thread || !armed.exchange(false)) return;
    raw->Stop();
    returned = true;
  };
  sender->Start();
  inner->Connect();
  ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
  EXPECT_EQ(inner->stops, 1);

  const std::size_t before = inner->sends();
  sender->Start();  // still connected: the new timer thread goes on sending
  EXPECT_TRUE(WaitUntil([&] { return inner->sends() >= before + 3; }));
  sender->Stop();
  EXPECT_EQ(inner->stops, 2);
}

TEST(CommTaskSenderTest, APollCommandReachesARealServerOnEachConnection) {
  testing::LogCapture logs;
  testing::LoopbackServer server;
  auto made = CreateCommFromCmdLine("tasksender://100/hex:0A0B/tcp://" + server.address());
  ASSERT_TRUE(made.ok()) << made.error();
  (*made)->Start();
  // Six bytes are three sends of two: one on connecting and two from the timer.
  ASSERT_TRUE(server.WaitReceived([](const std::string& r) { return r.size() >= 6; }));
  EXPECT_EQ(server.received().substr(0, 6), "\x0A\x0B\x0A\x0B\x0A\x0B");
  server.DropClients();  // the client comes back (after its reconnect pause) and is polled again
  ASSERT_TRUE(server.WaitAccepted(2, 15s));
  const std::size_t at_second = server.received().size();
  // Four more bytes are two further sends, counted from the total read after the second connection
  // was accepted.
  EXPECT_TRUE(server.WaitReceived([&](const std::string& r) { return r.size() >= at_second + 4; }));
  (*made)->Stop();
}

TEST(CommTaskSenderTest, ASerialDeviceIsPolledAndItsAnswerPassedOn) {
  testing::LogCapture logs;
  testing::SocatPty pty;
  ASSERT_TRUE(pty.ok());
  auto made = CreateCommFromCmdLine("tasksender://100/%24POLL%0D%0A/com://" + pty.end_b() + ":115200");
  ASSERT_TRUE(made.ok()) << made.error();
  auto rec = std::make_shared<RecordingListener>();
  (*made)->AddListener(rec);
  (*made)->Start();
  // The decoded command is 7 bytes long, so 14 bytes are exactly two polls.
  EXPECT_EQ(pty.ReadA(14), "$POLL\r\n$POLL\r\n");  // at once, then after the interval
  ASSERT_TRUE(pty.WriteA("answer"));
  EXPECT_TRUE(rec->WaitForBytes(6));
  EXPECT_EQ(rec->text(), "answer");
  (*made)->Stop();
}

}  // namespace
}  // namespace rtcmscope::endpoint
