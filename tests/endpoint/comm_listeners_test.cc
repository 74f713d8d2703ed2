/*
 * Drives an endpoint's listener list directly and checks who hears which event, in what order.
 * NullComm forwards adding and removing to its public list, so a test subscribes through the
 * endpoint and raises events through the member. Recorders in one test append to the same vector,
 * which turns calls to several listeners into one comparable sequence. The log is read right after
 * a raise, with no lock and no waiting, so the tests rely on delivery in the raising thread.
 */
#include "endpoint/comm_listeners.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace rtcmscope::endpoint {
namespace {

class NullComm final : public I_Comm {
 public:
  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  // Both buffer forms, so the fake fits the contract whichever of them it declares.
  int Send(const std::uint8_t*, int) { return 0; }
  int Send(std::span<const std::uint8_t>, int) { return 0; }
  void Start() override {}
  void Stop() noexcept override {}
  CommListeners listeners;
};

// Records every event as text; an optional hook runs inside OnReceive.
class Recorder final : public I_CommListener {
 public:
  Recorder(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void OnConnect(I_Comm& sender) noexcept override { Note("connect", sender); }
  void OnDisconnect(I_Comm& sender) noexcept override { Note("disconnect", sender); }
  // The entry is written before the hook runs, so what the hook logs follows it: q:receive 1, then
  // q:still-alive.
  void OnReceive(I_Comm& sender, std::span<const std::uint8_t> data) noexcept override {
    Note("receive " + std::string(data.begin(), data.end()), sender);
    // Calling an empty std::function throws, and a throw leaving this noexcept method would end
    // the process.
    if (on_receive) on_receive();
  }
  std::function<void()> on_receive;
  const I_Comm* last_sender = nullptr;

 private:
  void Note(const std::string& what, I_Comm& sender) {
    log_->push_back(name_ + ":" + what);
    last_sender = &sender;
  }
  std::string name_;
  // Not owned: the vector has to outlive the recorder, so the tests declare it first.
  std::vector<std::string>* log_;
};

// Borrows the string's bytes, so the string must live until the raise returns.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CommListenersTest, EventsReachEveryListenerInOrderWithTheSender) {
  NullComm comm;
  std::vector<std::string> log;
  auto a = std::make_shared<Recorder>("a", &log);
  auto b = std::make_shared<Recorder>("b", &log);
  comm.AddListener(a);
  comm.AddListener(b);
  comm.AddListener(nullptr);  // ignored

  const std::string data = "xyz";
  comm.listeners.RaiseConnect(comm);
  comm.listeners.RaiseReceive(comm, Bytes(data));
  comm.listeners.RaiseDisconnect(comm);
  EXPECT_EQ(log, (std::vector<std::string>{"a:connect", "b:connect", "a:receive xyz", "b:receive xyz", "a:disconnect",
                                           "b:disconnect"}));
  EXPECT_EQ(a->last_sender, &comm);
  // Two, not three: the null takes no place in the list.
  EXPECT_EQ(comm.listeners.Count(), 2U);
}

TEST(CommListenersTest, SecondAddOfTheSameListenerWarnsAndIsIgnored) {
  testing::LogCapture capture;
  NullComm comm;
  std::vector<std::string> log;
  auto a = std::make_shared<Recorder>("a", &log);
  comm.AddListener(a);
  EXPECT_TRUE(capture.messages().empty());
  comm.AddListener(a);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"I_CommListener已经存在请勿重复侦听"});
  ASSERT_EQ(capture.entries().size(), 1U);
  EXPECT_EQ(capture.entries()[0].level, log::kLevelWarn);

  comm.listeners.RaiseConnect(comm);
  // A single entry shows that the repeated add did not store the listener twice.
  EXPECT_EQ(log, std::vector<std::string>{"a:connect"});

  comm.RemoveListener(a);
  comm.RemoveListener(a);  // absent: nothing happens
  comm.listeners.RaiseConnect(comm);
  EXPECT_EQ(log.size(), 1U);
}

TEST(CommListenersTest, ListenerThatRemovesItselfFinishesTheCallAndHearsNoMore) {
  NullComm comm;
  std::vector<std::string> log;
  auto quitter = std::make_shared<Recorder>("q", &log);
  auto late = std::make_shared<Recorder>("late", &log);
  auto other = std::make_shared<Recorder>("o", &log);
  // A shared_ptr captured in the hook would make the recorder own itself through on_receive, and
  // it would never expire.
  std::weak_ptr<Recorder> watch = quitter;
  quitter->on_receive = [&] {
    // The temporary from lock() is gone after this statement, so the expired() check below sees
    // only references held elsewhere.
    comm.RemoveListener(watch.lock());
    comm.AddListener(late);  // counts from the next event
    log.push_back(watch.expired() ? "q:gone" : "q:still-alive");
  };
  comm.AddListener(quitter);
  comm.AddListener(other);
  quitter.reset();  // the endpoint's list holds the only reference

  const std::string one = "1";
  const std::string two = "2";
  comm.listeners.RaiseReceive(comm, Bytes(one));
  comm.listeners.RaiseReceive(comm, Bytes(two));
  EXPECT_EQ(log,
            (std::vector<std::string>{"q:receive 1", "q:still-alive", "o:receive 1", "o:receive 2", "late:receive 2"}));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace rtcmscope::endpoint
