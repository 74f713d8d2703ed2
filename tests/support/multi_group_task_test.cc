#include "support/multi_group_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/debug_mode.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::support {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr auto kLimit = 5s;

using rtcmscope::testing::Counter;
using rtcmscope::testing::WaitUntil;

// A gate that tasks wait at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Whether `text` starts with `pattern`, where each '@' stands for one or more decimal digits.
bool StartsWithPattern(std::string_view text, std::string_view pattern, bool whole = false) {
  std::size_t t = 0;
  for (const char p : pattern) {
    if (p == '@') {
      const std::size_t from = t;
      while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
      if (t == from) return false;
    } else {
      if (t >= text.size() || text[t] != p) return false;
      ++t;
    }
  }
  return !whole || t == text.size();
}

// Notes tasks entering and leaving their group; a second task of a group inside it at the same
// time counts as an overlap.
class GroupWatch {
 public:
  explicit GroupWatch(int groups) : inside_(static_cast<std::size_t>(groups)) {}
  void Enter(int group) {
    if (inside_[group].exchange(true)) overlaps_.fetch_add(1);
  }
  void Leave(int group) { inside_[group].store(false); }
  int overlaps() const { return overlaps_.load(); }

 private:
  std::vector<std::atomic<bool>> inside_;
  std::atomic<int> overlaps_{0};
};

TEST(MultiGroupTaskTest, RunsTheTasksOfAGroupOneAtATimeInPostingOrder) {
  constexpr int kGroups = 6;
  constexpr int kPerGroup = 300;
  MultiGroupTask pool;
  pool.ConfigMinWork(4);
  pool.Start();
  GroupWatch watch(kGroups);
  std::vector<std::vector<int>> order(kGroups);
  Counter done;
  // Posted round-robin, so every group always has tasks waiting while the others run.
  for (int i = 0; i < kPerGroup; ++i) {
    for (int g = 0; g < kGroups; ++g) {
      ASSERT_TRUE(pool.PostTaskFunc(g,
                                    [&, g, i] {
                                      watch.Enter(g);
                                      order[g].push_back(i);
                                      std::this_thread::yield();
                                      watch.Leave(g);
                                      done.Add();
                                    })
                      .ok());
    }
  }
  ASSERT_TRUE(done.WaitFor(kGroups * kPerGroup));
  pool.Stop();
  EXPECT_EQ(watch.overlaps(), 0);
  std::vector<int> expected(kPerGroup);
  for (int i = 0; i < kPerGroup; ++i) expected[i] = i;
  for (int g = 0; g < kGroups; ++g) EXPECT_EQ(order[g], expected) << "group " << g;
  EXPECT_EQ(pool.PushCount(), kGroups * kPerGroup);
  EXPECT_EQ(pool.PopCount(), kGroups * kPerGroup);
  EXPECT_EQ(pool.TaskCount(), 0);
}

// Each task waits until the other group's task has started: only parallel groups finish.
TEST(MultiGroupTaskTest, DifferentGroupsRunAtTheSameTime) {
  MultiGroupTask pool;
  pool.ConfigMinWork(2);
  pool.Start();
  Counter arrived;
  std::atomic<int> met{0};
  for (const char* group : {"left", "right"}) {
    ASSERT_TRUE(pool.PostTaskFunc(group,
                                  [&] {
                                    arrived.Add();
                                    if (arrived.WaitFor(2)) met.fetch_add(1);
                                  })
                    .ok());
  }
  pool.Stop();
  EXPECT_EQ(met.load(), 2);
}

TEST(MultiGroupTaskTest, RefusesPostsToAFullGroupAndToAStoppedPool) {
  MultiGroupTask pool;  // not started and no growth: every task stays waiting
  pool.ConfigGrowWorkIfTaskNum(0);
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(pool.PostTaskFunc("full", [] {}).ok()) << i;
  EXPECT_EQ(pool.PostTaskFunc("full", [] {}).error(), "队列[full]超过堆积数量[4096]！");
  EXPECT_TRUE(pool.PostTaskFunc("other", [] {}).ok());  // the limit is per group

  pool.ConfigChannelMaxQueueSize(2);  // applies to groups created from now on
  ASSERT_TRUE(pool.PostTaskFunc(7u, [] {}).ok());
  ASSERT_TRUE(pool.PostTaskFunc(7u, [] {}).ok());
  EXPECT_EQ(pool.PostTaskFunc(7u, [] {}).error(), "队列[7]超过堆积数量[2]！");
  EXPECT_EQ(pool.PostTaskFunc("full", [] {}).error(), "队列[full]超过堆积数量[4096]！");
  EXPECT_EQ(pool.PushFailCount(), 3);
  EXPECT_EQ(pool.ChannelString(7u), R"({"id":"7","current-work-n":0,"max-allow-work-n":1,"remain":2,"push-err-n":1})");
  EXPECT_EQ(pool.ChannelString(7), std::nullopt);  // a signed 7 is another group
  EXPECT_EQ(pool.ChannelSize(), 3);
  EXPECT_EQ(pool.TaskCount(), 4096 + 1 + 2);

  pool.Stop();
  EXPECT_EQ(pool.PostTaskFunc("other", [] {}).error(), "[停止工作]不能压入任务");
  EXPECT_EQ(pool.PostTaskArgs(1, [](MultiGroupTaskRec&) {}).error(), "[停止工作]不能压入任务");
  EXPECT_EQ(pool.PushFailCount(), 3);
  EXPECT_EQ(pool.TaskCount(), 0);  // Stop ran everything that was accepted
}

TEST(MultiGroupTaskTest, ChannelStringCutsLongKeysAndLeavesOutAnEmptyOne) {
  MultiGroupTask pool;
  pool.ConfigGrowWorkIfTaskNum(0);
  const std::string long_key = "一二三四五六七八九十abcdefghijklmnopqrstuvwxyz";
  ASSERT_TRUE(pool.PostTaskFunc(long_key, [] {}).ok());
  ASSERT_TRUE(pool.PostTaskFunc("", [] {}).ok());
  EXPECT_EQ(pool.ChannelString(long_key),
            R"({"id":"一二三四五六七八九十abcdefghijklmnopqrstuv","current-work-n":0,"max-allow-work-n":1,)"
            R"("remain":1,"push-err-n":0})");
  EXPECT_EQ(pool.ChannelString(""), R"({"current-work-n":0,"max-allow-work-n":1,"remain":1,"push-err-n":0})");
  EXPECT_EQ(pool.ChannelString("none"), std::nullopt);
}

TEST(MultiGroupTaskTest, DefaultWorkersHoldMoreTasksPerGroupAndRunAtOnce) {
  MultiGroupTask& pool = DefaultWorkers();
  EXPECT_EQ(&pool, &DefaultWorkers());
  EXPECT_GE(pool.WorkerNum(), 2);
  // The first task holds the group's worker, so everything posted after it waits in the group.
  const std::string group = "default-limit";
  Gate gate;
  Counter started;
  Counter done;
  ASSERT_TRUE(pool.PostTaskFunc(group,
                                [&] {
                                  started.Add();
                                  EXPECT_TRUE(gate.Wait());
                                })
                  .ok());
  ASSERT_TRUE(started.WaitFor(1));
  for (int i = 0; i < 8192; ++i) ASSERT_TRUE(pool.PostTaskFunc(group, [&] { done.Add(); }).ok()) << i;
  EXPECT_EQ(pool.PostTaskFunc(group, [] {}).error(), "队列[default-limit]超过堆积数量[8192]！");
  gate.Open();
  ASSERT_TRUE(done.WaitFor(8192));

  MultiGroupTask& endpoints = EndpointWorkers();
  EXPECT_EQ(&endpoints, &EndpointWorkers());
  EXPECT_GE(endpoints.WorkerNum(), 1);
  Counter ran;
  ASSERT_TRUE(endpoints.PostTaskFunc(1u, [&] { ran.Add(); }).ok());
  EXPECT_TRUE(ran.WaitFor(1));
}

TEST(MultiGroupTaskTest, PostTaskArgsHandsTheRecordToTheCallback) {
  MultiGroupTask pool;
  pool.ConfigMinWork(1);
  pool.Start();
  Counter done;
  std::string seen;
  ASSERT_TRUE(pool.PostTaskArgs(
                      "args",
                      [&](MultiGroupTaskRec& task) {
                        seen = task.GetGroupID().String() + ":" + std::any_cast<std::string>(task.Args.at(0)) + ":" +
                               std::to_string(std::any_cast<int>(task.Args.at(1))) + ":" + task.GetError() + ":" +
                               task.CallStack;
                        done.Add();
                      },
                      std::string("x"), 42)
                  .ok());
  ASSERT_TRUE(done.WaitFor(1));
  pool.Stop();
  EXPECT_EQ(seen, "args:x:42::");
}

TEST(MultiGroupTaskTest, StopRunsEveryAcceptedTaskWithTheStopErrorBeforeReturning) {
  MultiGroupTask pool;
  pool.ConfigMinWork(1);
  pool.Start();
  Counter started;
  std::atomic<bool> stop_returned{false};
  std::vector<std::string> errors;  // written by the group's tasks one at a time
  ASSERT_TRUE(pool.PostTaskArgs("g",
                                [&](MultiGroupTaskRec& task) {
                                  started.Add();
                                  // Stop is called while this task runs; it must wait for it.
                                  EXPECT_TRUE(WaitUntil([&] { return pool.IsTerminated(); }));
                                  EXPECT_FALSE(stop_returned.load());
                                  errors.push_back(task.GetError());
                                })
                  .ok());
  ASSERT_TRUE(started.WaitFor(1));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.PostTaskArgs("g",
                                  [&](MultiGroupTaskRec& task) {
                                    EXPECT_FALSE(stop_returned.load());
                                    errors.push_back(task.GetError());
                                  })
                    .ok());
  }
  pool.Stop();
  stop_returned = true;
  EXPECT_EQ(errors, (std::vector<std::string>{"", "[工作停止]请勿执行耗时操作", "[工作停止]请勿执行耗时操作",
                                              "[工作停止]请勿执行耗时操作"}));
  EXPECT_EQ(pool.WorkerNum(), 0);
  EXPECT_EQ(pool.TaskCount(), 0);
  pool.Stop();  // idempotent
}

TEST(MultiGroupTaskTest, StopRunsAcceptedTasksEvenWithoutWorkers) {
  MultiGroupTask pool;  // never started, no growth
  pool.ConfigGrowWorkIfTaskNum(0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.PostTaskFunc(i, [&] { ran.fetch_add(1); }).ok());
  EXPECT_EQ(pool.WorkerNum(), 0);
  pool.Stop();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(pool.WorkerNum(), 0);
}

TEST(MultiGroupTaskTest, PostsAboveTheThresholdStartWorkersUpToTheMaximum) {
  struct Case {
    int threshold;
    int max;
    int posts;
    int workers;
  };
  for (const Case& c : {Case{5, 1024, 6, 1}, Case{5, 1024, 5, 0}, Case{0, 1024, 20, 0}, Case{1, 3, 20, 3}}) {
    SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << " max " << c.max << " posts " << c.posts);
    MultiGroupTask pool;  // not started: workers come only from the growth rule
    pool.ConfigGrowWorkIfTaskNum(c.threshold);
    pool.ConfigMaxWork(c.max);
    Gate gate;
    // Every task holds its worker at the gate, one group per task: each worker takes one task.
    for (int i = 0; i < c.posts; ++i) ASSERT_TRUE(pool.PostTaskFunc(i, [&] { gate.Wait(); }).ok());
    EXPECT_EQ(pool.WorkerNum(), c.workers);
    gate.Open();
    pool.Stop();
  }
}

// Tasks piling up behind one busy group start no workers: none of them could run earlier.
TEST(MultiGroupTaskTest, ABacklogInOneBusyGroupStartsNoWorkers) {
  MultiGroupTask pool;
  pool.ConfigMinWork(1);
  pool.ConfigGrowWorkIfTaskNum(1);
  pool.Start();
  Gate gate;
  Counter started;
  Counter done;
  ASSERT_TRUE(pool.PostTaskFunc("busy",
                                [&] {
                                  started.Add();
                                  gate.Wait();
                                })
                  .ok());
  ASSERT_TRUE(started.WaitFor(1));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.PostTaskFunc("busy", [&] { done.Add(); }).ok());
  EXPECT_EQ(pool.WorkerNum(), 1);
  EXPECT_EQ(pool.TaskCount(), 50);
  gate.Open();
  ASSERT_TRUE(done.WaitFor(50));
  pool.Stop();
}

TEST(MultiGroupTaskTest, WorkersAboveTheMinimumRetireWhenIdle) {
  constexpr int kGroups = 6;
  MultiGroupTask pool;
  pool.ConfigMinWork(1);
  pool.ConfigMaxWork(4);
  pool.ConfigGrowWorkIfTaskNum(1);
  pool.ConfigIdleTick(2ms);
  pool.Start();
  ASSERT_EQ(pool.WorkerNum(), 1);
  Gate gate;
  Counter started;
  Counter done;
  for (int g = 0; g < kGroups; ++g) {
    ASSERT_TRUE(pool.PostTaskFunc(g,
                                  [&] {
                                    started.Add();
                                    gate.Wait();
                                    done.Add();
                                  })
                    .ok());
  }
  ASSERT_TRUE(started.WaitFor(4));  // four groups at once: the pool grew to its maximum
  EXPECT_EQ(pool.WorkerNum(), 4);
  gate.Open();
  ASSERT_TRUE(done.WaitFor(kGroups));
  EXPECT_TRUE(WaitUntil([&] { return pool.WorkerNum() == 1; }));
  pool.Stop();
}

TEST(MultiGroupTaskTest, IdleGroupsAreForgottenAndTheirKeysStartAfresh) {
  MultiGroupTask pool;
  pool.ConfigMinWork(1);
  pool.ConfigIdleTick(1ms);
  pool.ConfigFreeChannelTimeout(0.02);
  pool.Start();
  Counter done;
  ASSERT_TRUE(pool.PostTaskFunc("idle", [&] { done.Add(); }).ok());
  ASSERT_TRUE(done.WaitFor(1));
  // The idle worker's own clean-up forgets the group.
  EXPECT_TRUE(WaitUntil([&] { return pool.ChannelSize() == 0; }));
  EXPECT_EQ(pool.ChannelString("idle"), std::nullopt);
  ASSERT_TRUE(pool.PostTaskFunc("idle", [&] { done.Add(); }).ok());
  ASSERT_TRUE(done.WaitFor(2));
  pool.Stop();
}

TEST(MultiGroupTaskTest, CleanUpKeepsGroupsThatAreBusyWaitingOrNeverRan) {
  MultiGroupTask pool;
  pool.ConfigMinWork(1);
  pool.ConfigGrowWorkIfTaskNum(0);   // one worker: "waiting" cannot run while "busy" does
  pool.ConfigFreeChannelTimeout(0);  // only the explicit passes below
  pool.Start();
  Gate gate;
  Counter started;
  Counter done;
  for (const char* group : {"finished", "busy", "waiting"}) {  // every group has been idle once
    ASSERT_TRUE(pool.PostTaskFunc(group, [&] { done.Add(); }).ok());
  }
  ASSERT_TRUE(done.WaitFor(3));
  ASSERT_TRUE(pool.PostTaskFunc("busy",
                                [&] {
                                  started.Add();
                                  gate.Wait();
                                })
                  .ok());
  ASSERT_TRUE(started.WaitFor(1));  // running, nothing waiting behind it
  ASSERT_TRUE(pool.PostTaskFunc("waiting", [] {}).ok());
  EXPECT_EQ(pool.ChannelSize(), 3);
  EXPECT_EQ(pool.FreeIdleChannels(3600), 0u);  // "finished" has not been idle that long
  EXPECT_EQ(pool.FreeIdleChannels(0), 1u);
  EXPECT_EQ(pool.ChannelString("finished"), std::nullopt);
  EXPECT_NE(pool.ChannelString("busy"), std::nullopt);
  EXPECT_NE(pool.ChannelString("waiting"), std::nullopt);
  gate.Open();
  pool.Stop();

  MultiGroupTask unstarted;  // a group that never ran a task is never forgotten
  unstarted.ConfigGrowWorkIfTaskNum(0);
  ASSERT_TRUE(unstarted.PostTaskFunc("never", [] {}).ok());
  EXPECT_EQ(unstarted.FreeIdleChannels(0), 0u);
  EXPECT_EQ(unstarted.ChannelSize(), 1);
}

// Many posts to groups that keep going idle, while clean-up passes run as fast as they can: every
// accepted post runs, groups never overlap (also across a forgotten group and its successor), and
// the inconsistency report never fires.
// Keeps a task inside its group for a moment without giving up the core: a yield on a loaded
// machine hands the core to other work for a whole time slice, thousands of times over.
void Linger() {
  static std::atomic<unsigned> spins{0};
  for (int i = 0; i < 256; ++i) spins.fetch_add(1, std::memory_order_relaxed);
}

TEST(MultiGroupTaskTest, CleanUpRacingWithPostsNeverLosesOrOverlapsTasks) {
  constexpr int kGroups = 16;
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 3000;
  MultiGroupTask pool;
  pool.ConfigMinWork(4);
  pool.ConfigMaxWork(8);
  pool.ConfigIdleTick(1ms);
  pool.ConfigFreeChannelTimeout(1e-6);  // the workers' own passes join in
  pool.Start();
  GroupWatch watch(kGroups);
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::atomic<int> forgotten{0};
  std::atomic<bool> posting{true};
  CaptureStderr();
  {
    std::jthread cleaner([&] {
      while (posting.load()) forgotten.fetch_add(static_cast<int>(pool.FreeIdleChannels(0)));
    });
    std::vector<std::jthread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kPerPoster; ++i) {
          const int g = (i * 7 + p) % kGroups;
          const Status st = pool.PostTaskFunc(g, [&, g] {
            watch.Enter(g);
            ran.fetch_add(1);
            Linger();  // widens the window in which a group is running
            watch.Leave(g);
          });
          if (!st.ok()) refused.fetch_add(1);
        }
      });
    }
    posters.clear();  // joined
    // On a loaded machine the groups may never go idle while posting goes on; once the tasks have
    // run, a pass is sure to find idle groups, so the clean-up is exercised either way. With the
    // sanitizers on a loaded machine the tasks take many seconds: the wait ends when they are done.
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == kPosters * kPerPoster; }, 60s)) << ran.load() << " ran";
    posting = false;
  }
  // Once every task has run, clean-up passes (the test's or the workers' own) forget every group.
  EXPECT_TRUE(WaitUntil([&] {
    forgotten.fetch_add(static_cast<int>(pool.FreeIdleChannels(0)));
    return pool.ChannelSize() == 0;
  })) << pool.ChannelSize()
      << " groups left";
  pool.Stop();  // drains
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(ran.load(), kPosters * kPerPoster);
  EXPECT_EQ(watch.overlaps(), 0);
  EXPECT_EQ(err.find("[BUG]"), std::string::npos) << err;
}

TEST(MultiGroupTaskTest, AFaultingTaskEndsOnlyThatTask) {
  MultiGroupTask pool;
  pool.ConfigMinWork(1);
  pool.Start();
  Counter done;
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.PostTaskFunc("faults",
                                  [&, i] {
                                    done.Add();
                                    if (i == 1) throw std::runtime_error("task fault");
                                    seen.push_back(i);
                                  })
                    .ok());
  }
  ASSERT_TRUE(done.WaitFor(3));
  pool.Stop();
  EXPECT_EQ(seen, (std::vector<int>{0, 2}));
}

TEST(MultiGroupTaskTest, DebugModeRecordsCallStacksAndRecentGroupEntries) {
  struct Restore {
    ~Restore() { DebugMode.store(0); }
  } restore;
  DebugMode.store(1);
  MultiGroupTask pool;
  pool.ConfigMinWork(1);
  pool.Start();
  Counter done;
  std::string stack;
  // Each turn of a worker on the group adds a begin and an end entry; the list keeps the last 20.
  // The next task is posted once the turn has ended, so every task gets a turn of its own.
  for (int i = 1; i <= 15; ++i) {
    ASSERT_TRUE(pool.PostTaskArgs("debug",
                                  [&](MultiGroupTaskRec& task) {
                                    stack = task.CallStack;
                                    done.Add();
                                  })
                    .ok());
    ASSERT_TRUE(done.WaitFor(i));
    ASSERT_TRUE(
        WaitUntil([&] { return pool.ChannelString("debug")->find(R"("current-work-n":0)") != std::string::npos; }));
  }
  EXPECT_TRUE(StartsWithPattern(stack, "[@-@-@ @:@:@]#@ ")) << stack;
  EXPECT_EQ(stack.find(']'), 20u) << stack;  // four-digit year, two-digit fields
  const std::vector<std::string> entries = pool.ChannelEntries("debug");
  ASSERT_EQ(entries.size(), 20u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_TRUE(
        StartsWithPattern(entries[i], i % 2 == 0 ? "+[@]tryBeginWork :1 (1)" : "-[@]endWork : 1 -> 0 (0)", true))
        << i << ": " << entries[i];
  }
  pool.Stop();

  DebugMode.store(0);
  MultiGroupTask quiet;
  quiet.ConfigGrowWorkIfTaskNum(0);
  ASSERT_TRUE(quiet.PostTaskFunc("quiet", [] {}).ok());
  EXPECT_TRUE(quiet.ChannelEntries("quiet").empty());
}

}  // namespace
}  // namespace rtcmscope::support
