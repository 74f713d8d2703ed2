#include "endpoint/comm_multi_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint/comm_registry.h"
#include "endpoint/url_escape.h"
#include "log/logger.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/recording_listener.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::RecordingListener;
using testing::WaitUntil;

// An inner endpoint the test drives by hand: the test's thread plays the endpoint's receive thread.
class FakeComm final : public I_Comm {
 public:
  explicit FakeComm(std::string cmdline) : cmdline_(std::move(cmdline)) {}

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners_.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners_.RemoveListener(listener); }
  int Send(std::span<const std::uint8_t> /*data*/, int /*len*/) override { return 0; }
  void Start() override { ++starts; }
  void Stop() noexcept override {
    ++stops;
    if (on_stop) on_stop();
  }

  void Connect() { listeners_.RaiseConnect(*this); }
  void Disconnect() { listeners_.RaiseDisconnect(*this); }
  void Deliver(std::string_view text) {
    listeners_.RaiseReceive(*this, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  std::size_t listener_count() const { return listeners_.Count(); }
  const std::string& cmdline() const { return cmdline_; }

  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::function<void()> on_stop;  ///< set before the bundle starts; runs inside each Stop

 private:
  std::string cmdline_;
  CommListeners listeners_;
};

// A registry with the built-in schemes plus "fake://NAME" (a FakeComm the test finds by NAME) and
// "fail://" (always refused).
class Fakes {
 public:
  Fakes() {
    RegisterBuiltinSchemes(factory_);
    (void)factory_.RegisterCreate("fake://",
                                  [this](const std::vector<std::string>& args, const CommCreateOptions&) -> CommResult {
                                    auto comm = std::make_shared<FakeComm>(args.at(0));
                                    std::string name = args.at(0).substr(7);
                                    name = name.substr(0, name.find('/'));
                                    const std::lock_guard lock(mu_);
                                    made_[name] = comm;
                                    return std::shared_ptr<I_Comm>(comm);
                                  });
    (void)factory_.RegisterCreate("fail://",
                                  [](const std::vector<std::string>&, const CommCreateOptions&) -> CommResult {
                                    return support::Error{"refused by fail://"};
                                  });
  }
  const CreateFactory& factory() const { return factory_; }
  std::shared_ptr<FakeComm> get(const std::string& name) const {
    const std::lock_guard lock(mu_);
    const auto it = made_.find(name);
    return it == made_.end() ? nullptr : it->second;
  }

 private:
  CreateFactory factory_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeComm>> made_;
};

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<std::int64_t> ns{1'000'000'000'000};
  CommMultiChannel::Clock::time_point now() const {
    return CommMultiChannel::Clock::time_point(std::chrono::nanoseconds(ns.load()));
  }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// Keeps every delivered block whole, to show that no block mixes two channels.
class BlockListener final : public I_CommListener {
 public:
  void OnConnect(I_Comm&) noexcept override {}
  void OnDisconnect(I_Comm&) noexcept override {}
  void OnReceive(I_Comm&, std::span<const std::uint8_t> data) noexcept override {
    const std::lock_guard lock(mu_);
    blocks_.emplace_back(data.begin(), data.end());
    cv_.notify_all();
  }
  std::vector<std::string> blocks() const {
    const std::lock_guard lock(mu_);
    return blocks_;
  }
  std::string text() const {
    std::string all;
    for (const auto& b : blocks()) all += b;
    return all;
  }
  // Waits until the blocks received so far satisfy `done`.
  template <class Pred>
  bool WaitFor(Pred done, std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(blocks_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> blocks_;
};

bool Logged(const LogCapture& logs, const std::string& text) {
  for (const auto& m : logs.messages()) {
    if (m == text) return true;
  }
  return false;
}
int CountLogged(const LogCapture& logs, const std::string& text) {
  int n = 0;
  for (const auto& m : logs.messages()) n += m == text ? 1 : 0;
  return n;
}

// Connects each fake and waits for the picks those connects posted (each finds no channel usable
// yet, as none has delivered). The picks run on the worker pool: one still pending when a block
// arrives would make that block's channel current before the block is looked at, and it would be
// passed on instead of triggering the pick.
void ConnectAndSettle(const LogCapture& logs, const std::string& caption,
                      std::initializer_list<std::shared_ptr<FakeComm>> comms) {
  const std::string nothing = "[" + caption + "]没有任何通道连接";
  const int before = CountLogged(logs, nothing);
  for (const auto& comm : comms) comm->Connect();
  const int want = before + static_cast<int>(comms.size());
  ASSERT_TRUE(WaitUntil([&] { return CountLogged(logs, nothing) >= want; }));
}

std::shared_ptr<CommMultiChannel> Make(const Fakes& fakes, const std::string& json) {
  auto made = NewCommMultiChannelFromCmdLine("multichannel://" + json, fakes.factory());
  EXPECT_TRUE(made.ok()) << made.error();
  if (!made.ok()) return nullptr;
  return std::dynamic_pointer_cast<CommMultiChannel>(made.value());
}

TEST(CommMultiChannelTest, RefusesBadCommandLinesWithMaskedTexts) {
  const Fakes fakes;
  struct Case {
    std::string cmdline;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"multichannel://", "非法的[multichannel]配置:multichannel://"},
      {"tcp://1.2.3.4:5", "非法的[multichannel]配置:tcp://1.2.3.4:5"},
      {R"(multichannel://{"list":[{"cmdline":"ntripclt://u:pw@h:1/MP"})",
       R"(非法的[multichannel]配置:multichannel://{"list":[{"cmdline":"ntripclt://u:***@h:1/MP"})"},
      {R"(multichannel://{"caption":"base"})",
       R"(multichannel:配置非法, 缺少channel(list):multichannel://{"caption":"base"})"},
      {R"(multichannel://{"list":{"cmdline":"ntripclt://u:pw@h:1/MP"}})",
       R"(multichannel:配置非法, 缺少channel(list):multichannel://{"list":{"cmdline":"ntripclt://u:***@h:1/MP"}})"},
      {"multichannel://[1,2]", "multichannel:配置非法, 缺少channel(list):multichannel://[1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    const auto made = NewCommMultiChannelFromCmdLine(c.cmdline, fakes.factory());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), c.error);
  }
  // Through the registry: the factory passes the errors on.
  const auto via = CreateCommFromCmdLine(R"(multichannel://{"caption":"base"})");
  ASSERT_FALSE(via.ok());
  EXPECT_EQ(via.error(), R"(multichannel:配置非法, 缺少channel(list):multichannel://{"caption":"base"})");
}

TEST(CommMultiChannelTest, ReadsEntriesInOrderWithDefaultsAndSkipsBadOnes) {
  const Fakes fakes;
  LogCapture logs;
  const auto bundle = Make(fakes, R"({"caption":"base","list":[)"
                                  R"({"cmdline":"fake://a"},)"
                                  R"({"cmdline":"nosuch://u:pw@h:1","caption":"x"},)"
                                  R"({"cmdline":"fake://b","sn":"7","caption":"B","filterfirstrecv":0},)"
                                  R"({"cmdline":"fail://u:secret@h"},)"
                                  R"({"caption":"C","sn":2.9,"cmdline":"fake://c","cmdconf":"k=a b&p=1"},)"
                                  R"({"cmdline":"fake://d","cmdconf":{"x":1},"sn":"oops"},)"
                                  R"(7]})");
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->Caption(), "base");
  EXPECT_EQ(bundle->ChannelCount(), 4u);
  EXPECT_EQ(bundle->String(), "");
  for (const std::string line :
       {"添加Channel[0][00]", "添加Channel[7][B]", "添加Channel[2][C]", "添加Channel[5][05]"}) {
    EXPECT_TRUE(Logged(logs, line)) << line;
  }
  std::string known;
  for (const std::string& name : fakes.factory().Names()) known += (known.empty() ? "" : ", ") + name;
  EXPECT_TRUE(
      Logged(logs, R"(channel配置[{"cmdline":"nosuch://u:***@h:1","caption":"x"}]非法:nosuch:// is not register!)"
                   "; known schemes: " +
                       known));
  EXPECT_TRUE(Logged(logs, R"(channel配置[{"cmdline":"fail://u:***@h"}]非法:refused by fail://)"));
  for (const auto& m : logs.messages()) {
    EXPECT_EQ(m.find("secret"), std::string::npos) << m;
    EXPECT_EQ(m.find(":pw@"), std::string::npos) << m;
  }
  // cmdconf is appended escaped after a '/', an object as its JSON text.
  ASSERT_NE(fakes.get("c"), nullptr);
  EXPECT_EQ(fakes.get("c")->cmdline(), "fake://c/" + QueryEscapeUrl("k=a b&p=1"));
  ASSERT_NE(fakes.get("d"), nullptr);
  EXPECT_EQ(fakes.get("d")->cmdline(), "fake://d/" + QueryEscapeUrl(R"({"x":1})"));
}

TEST(CommMultiChannelTest, EmptyListGivesABundleThatRefusesToSend) {
  const Fakes fakes;
  LogCapture logs;
  const auto bundle = Make(fakes, R"({"caption":"empty","list":[]})");
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->ChannelCount(), 0u);
  bundle->Start();
  const std::uint8_t byte = 1;
  EXPECT_EQ(bundle->Send({&byte, 1}, 1), 0);
  EXPECT_TRUE(Logged(logs, "[empty]不能进行数据发送"));
  bundle->Stop();
}

// Two channels on a clock of the test's: the preferred one is passed on while it delivers, the
// backup takes over after 5 s of silence, and the preferred one takes back over when it delivers
// again. The blocks that trigger a switch are not passed on.
TEST(CommMultiChannelTest, PassesThePreferredChannelAndFailsOverOnSilence) {
  const Fakes fakes;
  LogCapture logs;
  ManualClock clock;
  const auto bundle = Make(fakes, R"({"caption":"base","list":[{"cmdline":"fake://main","caption":"main"},)"
                                  R"({"cmdline":"fake://backup","caption":"backup"}]})");
  ASSERT_NE(bundle, nullptr);
  bundle->SetClockForTest([&] { return clock.now(); });
  auto out = std::make_shared<BlockListener>();
  bundle->AddListener(out);
  bundle->Start();
  const auto main = fakes.get("main");
  const auto backup = fakes.get("backup");
  EXPECT_EQ(main->starts, 1);
  EXPECT_EQ(backup->starts, 1);
  EXPECT_TRUE(Logged(logs, "[0]main"));
  EXPECT_TRUE(Logged(logs, "[1]backup"));

  ConnectAndSettle(logs, "base", {main, backup});
  main->Deliver("m0");  // first blocks are dropped
  backup->Deliver("b0");
  main->Deliver("m1");  // no current channel yet: triggers the pick, not passed on
  ASSERT_TRUE(WaitUntil([&] { return bundle->CurrentCaption() == "main"; }));
  EXPECT_TRUE(WaitUntil([&] { return Logged(logs, "[base]使用通道[main]数据"); }));  // logged after the switch
  main->Deliver("m2");
  backup->Deliver("b1");
  clock.advance(5s - 1ns);  // main still usable: the backup's block changes nothing
  backup->Deliver("b2");
  main->Deliver("m3");

  clock.advance(5s);  // main silent for 5 s: the next block of any channel moves to the backup
  backup->Deliver("b3");
  ASSERT_TRUE(WaitUntil([&] { return bundle->CurrentCaption() == "backup"; }));
  EXPECT_TRUE(WaitUntil([&] { return Logged(logs, "[base]使用通道[backup]数据"); }));  // logged after the switch
  backup->Deliver("b4");
  main->Deliver("m4");  // main delivers again: lower serial number, switch back
  ASSERT_TRUE(WaitUntil([&] { return bundle->CurrentCaption() == "main"; }));
  backup->Deliver("b5");
  main->Deliver("m5");

  EXPECT_EQ(out->text(), "m2m3b4m5");
  EXPECT_TRUE(
      WaitUntil([&] { return CountLogged(logs, "[base]使用通道[main]数据") >= 2; }));  // logged after the switch
  EXPECT_EQ(CountLogged(logs, "[base]使用通道[main]数据"), 2);
  bundle->Stop();
  EXPECT_EQ(main->stops, 1);
  EXPECT_EQ(main->listener_count(), 0u);
  EXPECT_EQ(backup->listener_count(), 0u);
}

TEST(CommMultiChannelTest, DisconnectSwitchesAtOnceAndNoUsableChannelClearsTheCurrentOne) {
  const Fakes fakes;
  LogCapture logs;
  const auto bundle = Make(fakes, R"({"caption":"base","list":[{"cmdline":"fake://main","caption":"main"},)"
                                  R"({"cmdline":"fake://backup","caption":"backup","filterfirstrecv":0}]})");
  ASSERT_NE(bundle, nullptr);
  auto out = std::make_shared<BlockListener>();
  bundle->AddListener(out);
  bundle->Start();
  const auto main = fakes.get("main");
  const auto backup = fakes.get("backup");
  ConnectAndSettle(logs, "base", {main, backup});
  main->Deliver("m0");
  main->Deliver("m1");
  backup->Deliver("b0");  // not dropped (filterfirstrecv 0): the backup is usable at once
  ASSERT_TRUE(WaitUntil([&] { return bundle->CurrentCaption() == "main"; }));

  main->Disconnect();  // the pick runs on the disconnect itself, no block needed
  ASSERT_TRUE(WaitUntil([&] { return bundle->CurrentCaption() == "backup"; }));
  backup->Deliver("b1");
  logs.clear();  // the picks on the connects found nothing usable too
  backup->Disconnect();
  ASSERT_TRUE(WaitUntil([&] { return Logged(logs, "[base]没有任何通道连接"); }));
  EXPECT_EQ(bundle->CurrentCaption(), "");
  backup->Deliver("b2");  // from a disconnected channel: only another pick that finds nothing
  ASSERT_TRUE(WaitUntil([&] { return CountLogged(logs, "[base]没有任何通道连接") >= 2; }));
  EXPECT_EQ(out->text(), "b1");
  bundle->Stop();
}

// With filterfirstrecv 1 the first block never counts; with 0 it makes the channel usable and
// triggers the pick itself.
TEST(CommMultiChannelTest, FirstBlockFilter) {
  for (const int filter : {1, 0}) {
    SCOPED_TRACE(filter);
    const Fakes fakes;
    LogCapture logs;
    const auto bundle = Make(
        fakes, R"({"caption":"one","list":[{"cmdline":"fake://a","filterfirstrecv":)" + std::to_string(filter) + "}]}");
    ASSERT_NE(bundle, nullptr);
    auto out = std::make_shared<BlockListener>();
    bundle->AddListener(out);
    bundle->Start();
    const auto a = fakes.get("a");
    ConnectAndSettle(logs, "one", {a});
    a->Deliver("1");
    if (filter == 1) a->Deliver("2");
    ASSERT_TRUE(WaitUntil([&] { return bundle->CurrentCaption() == "00"; }));
    if (filter == 0) a->Deliver("2");
    a->Deliver("3");
    EXPECT_EQ(out->text(), filter == 1 ? "3" : "23");
    bundle->Stop();
  }
}

// A channel whose inner endpoint never connected, or one that does not report its own stop, does
// not hold Stop up; the inner endpoints are stopped and left.
TEST(CommMultiChannelTest, StopEndsAtOnceForChannelsThatNeverConnectedOrStayConnected) {
  const Fakes fakes;
  const auto bundle = Make(fakes, R"({"list":[{"cmdline":"fake://never"},{"cmdline":"fake://stays"}]})");
  ASSERT_NE(bundle, nullptr);
  bundle->Start();
  fakes.get("stays")->Connect();
  const auto before = std::chrono::steady_clock::now();
  bundle->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  for (const char* name : {"never", "stays"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fakes.get(name)->stops, 1);
    EXPECT_EQ(fakes.get(name)->listener_count(), 0u);
  }
  bundle->Stop();  // idempotent
  EXPECT_EQ(fakes.get("never")->stops, 1);
  bundle->Start();  // a stopped bundle starts again
  EXPECT_EQ(fakes.get("never")->starts, 2);
  EXPECT_EQ(fakes.get("never")->listener_count(), 1u);
}

// Real inner endpoints: two TCP servers with told-apart payloads. The primary is lost and comes
// back on its port; the listener sees the backup's data in between and the primary's again after,
// and never a block that mixes the two.
TEST(CommMultiChannelTest, FailsOverBetweenRealServersAndBack) {
  LogCapture logs;
  const std::vector<std::uint8_t> main_data(4'000'000, 'M');
  const std::vector<std::uint8_t> backup_data(4'000'000, 'B');
  auto primary = std::make_unique<testing::LoopbackServer>(main_data);
  testing::LoopbackServer secondary(backup_data);
  primary->SetPacing(256, 5ms);
  secondary.SetPacing(256, 5ms);
  const std::uint16_t primary_port = primary->port();
  auto made = CreateCommFromCmdLine(R"(multichannel://{"caption":"base","list":[{"cmdline":"tcp://)" +
                                    primary->address() + R"(","caption":"main"},{"cmdline":"tcp://)" +
                                    secondary.address() + R"(","caption":"backup"}]})");
  ASSERT_TRUE(made.ok()) << made.error();
  auto bundle = made.value();
  auto out = std::make_shared<BlockListener>();
  bundle->AddListener(out);
  bundle->Start();

  const auto has = [](char c) {
    return [c](const std::vector<std::string>& blocks) {
      return !blocks.empty() && blocks.back().find(c) != std::string::npos;
    };
  };
  ASSERT_TRUE(out->WaitFor(has('M'), 10s)) << out->text().size();
  primary.reset();  // the primary is lost
  ASSERT_TRUE(out->WaitFor(has('B'), 10s));
  EXPECT_TRUE(WaitUntil([&] { return Logged(logs, "[base]使用通道[backup]数据"); }));  // logged after the switch
  primary = std::make_unique<testing::LoopbackServer>(main_data, primary_port);
  primary->SetPacing(256, 5ms);
  ASSERT_TRUE(out->WaitFor(has('M'), 15s));  // after the client's reconnect pause
  EXPECT_TRUE(
      WaitUntil([&] { return CountLogged(logs, "[base]使用通道[main]数据") >= 2; }));  // logged after the switch
  EXPECT_EQ(CountLogged(logs, "[base]使用通道[main]数据"), 2);
  bundle->Stop();

  std::string order;  // the channel of each run of blocks
  for (const auto& block : out->blocks()) {
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(block.find_first_not_of(block[0]), std::string::npos) << "a block mixes two channels";
    if (order.empty() || order.back() != block[0]) order.push_back(block[0]);
  }
  // The backup may come first: it is picked when its data makes it usable before the primary's.
  EXPECT_TRUE(order == "MBM" || order == "BMBM") << order;
}

// A listener that stops the bundle from inside its callback: Stop returns without waiting for the
// inner endpoint that is calling it, and the bundle still winds down and is destroyed cleanly.
TEST(CommMultiChannelTest, StopFromInsideAListenerDoesNotWaitForItself) {
  testing::LoopbackServer server(std::vector<std::uint8_t>(1'000'000, 'x'));
  server.SetPacing(512, 2ms);
  auto made = CreateCommFromCmdLine(R"(multichannel://{"list":[{"cmdline":"tcp://)" + server.address() + R"("}]})");
  ASSERT_TRUE(made.ok()) << made.error();
  auto bundle = made.value();
  auto out = std::make_shared<RecordingListener>();
  std::atomic<int> stops_returned{0};
  out->SetOnReceive([&](I_Comm& sender) {
    sender.Stop();
    ++stops_returned;
  });
  bundle->AddListener(out);
  bundle->Start();
  ASSERT_TRUE(WaitUntil([&] { return stops_returned.load() >= 1; }, 10s));
  // Blocks already on their way when the listener stopped the bundle are not passed on.
  EXPECT_EQ(out->receives(), 1);
  bundle.reset();  // joins the stop thread the listener left behind
  EXPECT_EQ(out->receives(), 1);
}

// An inner endpoint whose Stop calls back into the bundle runs that call on the bundle's own stop
// thread: the call joins the other stop threads and leaves its own to the next Start.
TEST(CommMultiChannelTest, AStopOnAStopThreadJoinsTheOthersAndHandsItsOwnJoinOn) {
  const Fakes fakes;
  LogCapture logs;
  const auto bundle = Make(fakes, R"({"caption":"inner","list":[)"
                                  R"({"cmdline":"fake://a","caption":"a","filterfirstrecv":0},)"
                                  R"({"cmdline":"fake://b","caption":"b","filterfirstrecv":0}]})");
  ASSERT_NE(bundle, nullptr);
  CommMultiChannel* const raw = bundle.get();
  const auto a = fakes.get("a");
  const auto b = fakes.get("b");
  std::atomic<bool> armed{true};
  std::atomic<bool> returned{false};
  std::atomic<std::size_t> b_listeners{99};
  a->on_stop = [&] {
    if (!armed.exchange(false)) return;
    raw->Stop();  // on a's stop thread
    b_listeners = b->listener_count();
    returned = true;
  };
  auto out = std::make_shared<RecordingListener>();
  std::atomic<bool> stopped_by_listener{false};
  out->SetOnReceive([&](I_Comm& sender) {
    // Stopped from inside a listener, the bundle leaves its stop threads to be joined later, so
    // a's stop thread finds itself among them.
    if (!stopped_by_listener.exchange(true)) sender.Stop();
  });
  bundle->AddListener(out);
  bundle->Start();
  ConnectAndSettle(logs, "inner", {a, b});
  a->Deliver("a0");  // no current channel yet: triggers the pick
  ASSERT_TRUE(WaitUntil([&] { return bundle->CurrentCaption() == "a"; }));
  a->Deliver("a1");
  ASSERT_TRUE(stopped_by_listener.load());

  ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
  EXPECT_EQ(b_listeners.load(), 0u);  // b's stop thread had been joined
  EXPECT_EQ(b->stops, 1);
  bundle->Start();  // joins a's stop thread before the channels start again
  EXPECT_EQ(a->starts, 2);
  EXPECT_EQ(a->listener_count(), 1u);
  EXPECT_EQ(b->listener_count(), 1u);
  bundle->Stop();
  EXPECT_EQ(a->listener_count(), 0u);
  EXPECT_EQ(a->stops, 2);
}

}  // namespace
}  // namespace rtcmscope::endpoint
