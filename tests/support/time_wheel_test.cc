#include "support/time_wheel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/multi_group_task.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::support {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::Counter;
using rtcmscope::testing::WaitUntil;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr auto kTick = 100ms;

// The clock of a manual wheel. Every reading moves it on by 1 µs, as the clock of a real wheel
// moves between the reading in a task's aftercall and the one in insertTask; the test moves it by
// one tick before each tick. Starts at 2024-03-05 07:08:09 UTC.
class StepClock {
 public:
  Time Now() { return Start().Add(std::chrono::nanoseconds(ns_.fetch_add(1000) + 1000)); }
  void Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }
  static Time Start() { return Time::FromCivilUtc(2024, 3, 5, 7, 8, 9); }

 private:
  std::atomic<std::int64_t> ns_{0};
};

// A running wheel with a manual tick and the step clock. By default each due task is run on the
// wheel's thread at once and the tick it came due on is noted, so every check is exact.
class ManualWheel {
 public:
  ManualWheel()
      : wheel_(std::make_shared<TimeWheel>(kTick, TimeWheel::ManualTickForTest{}, [this] { return clock_.Now(); })) {
    wheel_->SetExecTaskCb([this](const TWTaskPtr& task) {
      {
        std::lock_guard lock(mu_);
        runs_.push_back(ticks_.load());
        if (defer_) {
          deferred_.push_back(task);
          return;
        }
      }
      task->DoTask();
    });
  }
  // Builds the wheel without the noting executor (the default one, or another set by the test).
  explicit ManualWheel(TWExecTaskFunc exec) : ManualWheel() { wheel_->SetExecTaskCb(std::move(exec)); }

  void Start() { ASSERT_TRUE(wheel_->StartThread()); }
  void Tick(int count = 1) {
    // A registration handed to the wheel's thread may still be placing its task, reading the
    // clock: a command sent after it runs only once it has finished.
    (void)wheel_->Inspect();
    for (int i = 0; i < count; ++i) {
      clock_.Advance(kTick);
      ticks_.fetch_add(1);
      ASSERT_TRUE(wheel_->TickForTest());
    }
  }
  // Ticks since the start of the test at which tasks were handed over.
  std::vector<int> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // Hand-overs are kept for the test to run instead of being run at once.
  void Defer() { defer_ = true; }
  TWTaskPtr TakeDeferred() {
    std::lock_guard lock(mu_);
    if (deferred_.empty()) return nullptr;
    TWTaskPtr task = deferred_.front();
    deferred_.erase(deferred_.begin());
    return task;
  }
  int ticks() const { return ticks_.load(); }
  TimeWheel& wheel() { return *wheel_; }
  std::vector<TimeWheel::TaskInfo> Tasks() {
    std::optional<TimeWheel::Snapshot> snapshot = wheel_->Inspect();
    EXPECT_TRUE(snapshot.has_value());
    return snapshot ? snapshot->tasks : std::vector<TimeWheel::TaskInfo>{};
  }

 private:
  StepClock clock_;
  std::atomic<int> ticks_{0};
  std::mutex mu_;
  std::vector<int> runs_;
  bool defer_ = false;
  std::vector<TWTaskPtr> deferred_;
  std::shared_ptr<TimeWheel> wheel_;
};

TEST(CalcuTWSlotTest, PlacesTheDueTimeInWholeTicksFromTheCurrentSlot) {
  const Time now = StepClock::Start();
  struct Case {
    const char* name;
    std::uint16_t slot_idx;
    Time::Duration ahead;
    std::int64_t idx;
    std::int64_t n;
  };
  const Case cases[] = {
      {"same instant stays in the current slot", 7, 0ns, 7, 0},
      {"just short of a tick is truncated", 7, kTick - 1ns, 7, 0},
      {"one tick", 7, kTick, 8, 0},
      {"ten ticks less a microsecond", 0, 1100ms - 1us, 10, 0},
      {"wraps past the last slot", 1020, 10 * kTick, 6, 0},
      {"a full revolution lands on the same slot", 300, 1024 * kTick, 300, 1},
      {"2000 ticks: 976 slots on, one revolution", 100, 2000 * kTick, 52, 1},
      {"far away does not overflow", 1023, std::chrono::nanoseconds(INT64_MAX / 2), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<TWSlot> slot = CalcuTWSlot(c.slot_idx, 1024, now, now.Add(c.ahead), kTick);
    ASSERT_TRUE(slot.ok()) << slot.error();
    if (c.ahead == std::chrono::nanoseconds(INT64_MAX / 2)) {
      const std::int64_t f = (INT64_MAX / 2) / std::chrono::nanoseconds(kTick).count();
      EXPECT_EQ(slot->idx, (1023 + f % 1024) % 1024);
      EXPECT_EQ(slot->n, f / 1024);
      continue;
    }
    EXPECT_EQ(slot->idx, c.idx);
    EXPECT_EQ(slot->n, c.n);
  }

  const Result<TWSlot> past = CalcuTWSlot(0, 1024, now, now.Add(-1ms), kTick);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error(), "next_t(2024-03-05 07:08:08.999) must after now time(2024-03-05 07:08:09)");
  EXPECT_FALSE(CalcuTWSlot(0, 1024, now, now.Add(1s), 0ns).ok());
}

TEST(TimeWheelTest, RefusesAnIntervalShorterThanTheTick) {
  ManualWheel w;
  w.Start();
  CaptureStderr();
  EXPECT_EQ(w.wheel().AddTaskAfterInterval("short", 0ns, 50ms, [] { return true; }), 0u);
  EXPECT_EQ(GetCapturedStderr(), "interval must be > roll time[100ms]");
  EXPECT_TRUE(w.Tasks().empty());
  // One tick is enough, and handles are drawn only for accepted tasks.
  EXPECT_EQ(w.wheel().AddTaskAfterInterval("tick", 0ns, kTick, [] { return true; }), 1u);
  EXPECT_EQ(w.wheel().AddTaskAfterInterval("tick", 0ns, kTick, [] { return true; }), 2u);
}

TEST(TimeWheelTest, NonPositiveTickMeansOneHundredMilliseconds) {
  EXPECT_EQ(TimeWheel(0ns).RollTime(), 100ms);
  EXPECT_EQ(NewTW(-5ms)->RollTime(), 100ms);
  EXPECT_EQ(NewTW(10ms)->RollTime(), 10ms);
}

// Where a periodic task first lands and on which tick it first runs, counted from its
// registration. The first insertion is at now + tick + first delay, whole ticks truncated.
TEST(TimeWheelTest, FirstRunComesOnTheTickOfItsSlotAndRevolution) {
  struct Case {
    const char* name;
    int ticks_before;
    Time::Duration first_delay;
    std::int64_t slot;
    std::int64_t n;
    int first_run;  // ticks after registration
  };
  const Case cases[] = {
      {"1 s first delay: 10 ticks, not 11", 0, 1s, 10, 0, 10},
      {"2000 ticks ahead: 976 slots on, one revolution", 100, 1999 * kTick + 50ms, 52, 1, 2000},
      {"no first delay lands in the slot just served: a whole revolution", 5, 0ns, 5, 0, 1024},
      {"one tick past a revolution", 1023, 1024 * kTick + 50ms, 0, 1, 1025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualWheel w;
    w.Start();
    w.Tick(c.ticks_before);
    ASSERT_NE(w.wheel().AddTaskAfterInterval("t", c.first_delay, 1000 * kTick, [] { return true; }), 0u);
    const std::vector<TimeWheel::TaskInfo> tasks = w.Tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].info_idx, c.slot);
    EXPECT_EQ(tasks[0].n, c.n);
    w.Tick(c.first_run - 1);
    EXPECT_TRUE(w.runs().empty());
    w.Tick();
    EXPECT_EQ(w.runs(), std::vector<int>{c.ticks_before + c.first_run});
  }
}

TEST(TimeWheelTest, RevolutionsCountDownEachTimeTheSlotComesUp) {
  ManualWheel w;
  w.Start();
  ASSERT_NE(w.wheel().AddTaskAfterInterval("far", 2999 * kTick + 50ms, 1000 * kTick, [] { return true; }), 0u);
  // 3000 ticks: slot 952, two revolutions.
  ASSERT_EQ(w.Tasks().at(0).n, 2);
  EXPECT_EQ(w.Tasks().at(0).info_idx, 952);
  w.Tick(952);
  EXPECT_EQ(w.Tasks().at(0).n, 1);
  w.Tick(1024);
  EXPECT_EQ(w.Tasks().at(0).n, 0);
  EXPECT_TRUE(w.runs().empty());
  w.Tick(1024);
  EXPECT_EQ(w.runs(), std::vector<int>{3000});
}

TEST(TimeWheelTest, OneSecondTaskRunsTenTicksAfterRegistrationThenEveryNine) {
  ManualWheel w;
  w.Start();
  int calls = 0;  // the noting executor runs the task on the wheel's thread, one tick at a time
  ASSERT_NE(w.wheel().AddTaskAfterInterval("1s", 1s, 1s,
                                           [&] {
                                             ++calls;
                                             return true;
                                           }),
            0u);
  w.Tick(50);
  EXPECT_EQ(w.runs(), (std::vector<int>{10, 19, 28, 37, 46}));
  EXPECT_EQ(calls, 5);
}

// The noting executor runs tasks on the wheel's own thread: a registration from there cannot
// wait for that thread to take it.
TEST(TimeWheelTest, TaskRunOnTheWheelsThreadCanRegisterAnother) {
  ManualWheel w;
  w.Start();
  std::uint32_t inner = 0;
  ASSERT_EQ(w.wheel().AddTaskAfterInterval("outer", 1s, 1s,
                                           [&] {
                                             inner =
                                                 w.wheel().AddTaskAfterInterval("inner", 0ns, 1s, [] { return true; });
                                             EXPECT_TRUE(w.wheel().Inspect().has_value());
                                             return false;
                                           }),
            1u);
  w.Tick(10);
  EXPECT_EQ(inner, 2u);
  const std::vector<TimeWheel::TaskInfo> tasks = w.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "inner");
  EXPECT_EQ(tasks[0].info_idx, 10);  // due a full revolution after slot 10
}

TEST(TimeWheelTest, FalseFromTheCallbackEndsTheTask) {
  ManualWheel w;
  w.Start();
  int calls = 0;
  ASSERT_NE(w.wheel().AddTaskAfterInterval("twice", 0ns, 2 * kTick, [&] { return ++calls < 2; }), 0u);
  ASSERT_NE(w.wheel().AddTaskAfterInterval("other", 0ns, 5 * kTick, [] { return true; }), 0u);
  w.Tick(1024 + 30);
  EXPECT_EQ(calls, 2);
  const std::vector<TimeWheel::TaskInfo> tasks = w.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "other");
}

// On a worker the callback ends after the wheel has re-inserted the task: that extra entry comes
// due once more, finds the stop flag, skips the callback and is not re-inserted.
TEST(TimeWheelTest, EntryLeftBehindByALateFalseSkipsTheCallbackAndVanishes) {
  ManualWheel w;
  w.Defer();
  w.Start();
  int calls = 0;
  ASSERT_NE(w.wheel().AddTaskAfterInterval("late", 1s, 1s,
                                           [&] {
                                             ++calls;
                                             return false;
                                           }),
            0u);
  w.Tick(10);
  TWTaskPtr first = w.TakeDeferred();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(w.Tasks().size(), 1u);  // re-inserted before the run
  first->DoTask();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w.Tasks().at(0).breakflag, 1);

  w.Tick(9);
  TWTaskPtr extra = w.TakeDeferred();
  ASSERT_NE(extra, nullptr);
  extra->DoTask();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(w.Tasks().empty());
  w.Tick(1100);
  EXPECT_EQ(w.runs(), (std::vector<int>{10, 19}));
}

TEST(TimeWheelTest, FaultInACallbackKeepsTheTaskRunning) {
  ManualWheel w;
  w.Start();
  int calls = 0;
  ASSERT_NE(w.wheel().AddTaskAfterInterval("throws", 1s, 1s,
                                           [&]() -> bool {
                                             ++calls;
                                             throw std::runtime_error("callback fault");
                                           }),
            0u);
  w.Tick(19);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(w.Tasks().size(), 1u);
}

TEST(TimeWheelTest, DueTimeInThePastMovesToTheNextTick) {
  ManualWheel w;
  w.Start();
  CaptureStderr();
  // The command reads the clock at 09.000001 and asks for 900 ms before it; insertTask reads
  // 09.000002 and moves the task one tick on.
  ASSERT_NE(w.wheel().AddTaskAfterInterval("past", -1s, 1000 * kTick, [] { return true; }), 0u);
  const std::vector<TimeWheel::TaskInfo> tasks = w.Tasks();
  EXPECT_EQ(GetCapturedStderr(),
            "[时间轮]插入任务时间(2024-03-05 07:08:08.1)比当前时(2024-03-05 07:08:09)间更早, "
            "自动往后到下一个时间点触发(2024-03-05 07:08:09.1)\n");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].info_idx, 1);
  EXPECT_EQ(tasks[0].n, 0);
  w.Tick();
  EXPECT_EQ(w.runs(), std::vector<int>{1});
}

// Meets the other run of the pair: each run waits for the other one to be inside as well, and
// notes whether it saw it.
class Meeting {
 public:
  void Run(std::chrono::milliseconds patience) {
    std::unique_lock lock(mu_);
    peak_ = std::max(peak_, ++inside_);
    cv_.notify_all();
    if (cv_.wait_for(lock, patience, [&] { return peak_ >= 2; })) ++met_;
    --inside_;
    ++done_;
    cv_.notify_all();
  }
  bool WaitDone(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return done_ >= n; });
  }
  int met() {
    std::lock_guard lock(mu_);
    return met_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int peak_ = 0;  // most runs inside at once
  int met_ = 0;
  int done_ = 0;
};

// On the default worker pool the runs of one id are serialised, runs of different ids are not.
TEST(TimeWheelTest, RunsOfOneIdNeverOverlapOnTheDefaultPoolWhileDifferentIdsDo) {
  struct Case {
    const char* name;
    const char* id_a;
    const char* id_b;
    std::chrono::milliseconds patience;
    int met;
  };
  const Case cases[] = {
      // A run waits a while for the other; serialised, it never sees it.
      {"same id", "tw-meet-same", "tw-meet-same", 300ms, 0},
      {"different ids", "tw-meet-a", "tw-meet-b", 5000ms, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualWheel w(Func_ExecTask_GroupSync);
    w.Start();
    Meeting meeting;
    for (const char* id : {c.id_a, c.id_b}) {
      ASSERT_NE(w.wheel().AddTaskAfterInterval(id, 1s, 1s,
                                               [&meeting, &c] {
                                                 meeting.Run(c.patience);
                                                 return false;
                                               }),
                0u);
    }
    w.Tick(10);  // both come due on the same tick
    ASSERT_TRUE(meeting.WaitDone(2));
    EXPECT_EQ(meeting.met(), c.met);
    w.wheel().Stop();
  }
}

TEST(TimeWheelTest, RefusedPostSkipsTheRunWithALine) {
  MultiGroupTask& pool = DefaultWorkers();
  const std::string id = "tw-full";
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  ASSERT_TRUE(pool.PostTaskFunc(id,
                                [&] {
                                  std::unique_lock lock(mu);
                                  cv.wait_for(lock, 5s, [&] { return open; });
                                })
                  .ok());
  // Fill the group until the pool refuses, and keep the refusal's text.
  std::string refusal;
  for (int i = 0; i < 100000 && refusal.empty(); ++i) {
    const Status posted = pool.PostTaskFunc(id, [] {});
    if (!posted.ok()) refusal = posted.error();
  }
  ASSERT_FALSE(refusal.empty());

  auto task = std::make_shared<TWTaskRec>();
  task->id = id;
  bool ran = false;
  task->cb = TWTaskRec::VoidCb([&] { ran = true; });
  CaptureStderr();
  Func_ExecTask_GroupSync(task);
  const std::string text = GetCapturedStderr();
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();

  const std::string tail = fmt::format("]出现异常:{}, 任务未被执行!\n", refusal);
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::string address = fmt::format("{}", fmt::ptr(&task->id));
  EXPECT_NE(text.find("]投递异步任务到组[" + address + tail), std::string::npos) << text;
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.find(']'), 20u) << text;  // "[2024-03-05 07:08:09]"
  EXPECT_TRUE(WaitUntil([&] { return !pool.ChannelString(id) || pool.TaskCount() == 0; }));
  EXPECT_FALSE(ran);
}

TEST(TimeWheelTest, StopJoinsTaskThreadsWithTasksStillRegistered) {
  ManualWheel w(nullptr);  // each run on a thread of its own
  w.Start();
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  ASSERT_NE(w.wheel().AddTaskAfterInterval("slow", 0ns, kTick,
                                           [&] {
                                             started.store(true);
                                             // Still running well after Stop was called.
                                             WaitUntil([&] { return stopping.load(); });
                                             std::this_thread::sleep_for(100ms);
                                             finished.store(true);
                                             return true;
                                           }),
            0u);
  ASSERT_NE(w.wheel().AddTaskAfterInterval("far", 100s, 100s, [] { return true; }), 0u);
  w.Tick(1024);
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  stopping.store(true);
  w.wheel().Stop();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(w.wheel().Active());
  EXPECT_FALSE(w.wheel().Inspect().has_value());
  EXPECT_EQ(w.wheel().AddTaskAfterInterval("late", 0ns, kTick, [] { return true; }), 0u);
  EXPECT_FALSE(w.wheel().TickForTest());
  EXPECT_FALSE(w.wheel().StartThread());
  w.wheel().Stop();  // again: nothing left to do
}

TEST(TimeWheelTest, SenderWaitingForAWheelThatNeverServesReturnsZeroOnStop) {
  auto wheel = NewTW(kTick);  // never started: nobody takes the command
  std::atomic<std::uint32_t> handle{99};
  std::thread sender([&] { handle.store(wheel->AddTaskAfterInterval("w", 0ns, kTick, [] { return true; })); });
  ASSERT_TRUE(WaitUntil([&] { return wheel->CommandsWaiting() == 1; }));
  EXPECT_EQ(handle.load(), 99u);
  wheel->Stop();
  sender.join();
  EXPECT_EQ(handle.load(), 0u);
  EXPECT_EQ(wheel->CommandsWaiting(), 0u);
  wheel->Start();  // a stopped wheel does not run again
  EXPECT_FALSE(wheel->Active());
}

TEST(TimeWheelTest, RealTickerRunsTasksOnItsOwnThread) {
  auto wheel = NewTW(20ms);
  ASSERT_TRUE(wheel->StartThread());
  EXPECT_FALSE(wheel->StartThread());
  Counter calls;
  std::atomic<int> n{0};
  // Neither delay may be a whole number of ticks: a due time just short of one tick away lands in
  // the slot just served and waits a revolution.
  ASSERT_EQ(wheel->AddTaskAfterInterval("rt", 20ms, 30ms,
                                        [&] {
                                          calls.Add();
                                          return n.fetch_add(1) + 1 < 3;
                                        }),
            1u);
  EXPECT_TRUE(wheel->Active());
  ASSERT_TRUE(calls.WaitFor(3));
  EXPECT_TRUE(WaitUntil([&] {
    std::optional<TimeWheel::Snapshot> snapshot = wheel->Inspect();
    return snapshot && snapshot->tasks.empty();
  }));
  EXPECT_GT(wheel->TicksServed(), 0u);
  wheel.reset();  // the destructor stops and joins
  EXPECT_EQ(calls.value(), 3);
}

TEST(TimeWheelTest, DefaultWheelRunsTasksOnTheDefaultPool) {
  CaptureStderr();
  EXPECT_TRUE(AddTaskAfterInterval("tw-default-short", 0ns, 50ms, [] { return true; }));
  EXPECT_EQ(GetCapturedStderr(), "interval must be > roll time[100ms]");

  TimeWheel& wheel = DefaultTimeWheel();
  EXPECT_EQ(&wheel, &DefaultTimeWheel());
  EXPECT_EQ(wheel.RollTime(), 100ms);
  Counter calls;
  EXPECT_TRUE(AddTaskAfterInterval("tw-default", kTick, 2 * kTick, [&] {
    calls.Add();
    return false;
  }));
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_TRUE(WaitUntil([&] {
    std::optional<TimeWheel::Snapshot> snapshot = wheel.Inspect();
    if (!snapshot) return false;
    for (const TimeWheel::TaskInfo& task : snapshot->tasks) {
      if (task.id == "tw-default") return false;
    }
    return true;
  }));
  EXPECT_EQ(calls.value(), 1);
}

}  // namespace
}  // namespace rtcmscope::support
