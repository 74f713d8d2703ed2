/*
 * Runs a queue whose worker threads hand items to callbacks, and checks its limits, its growth and
 * retirement of workers, and its shutdown. Push puts an item in and may start a worker, the
 * workers pass items to the work callback, and Stop ends them and leaves unstarted items queued.
 * Callbacks run on worker threads, so the tests wait on counters to know how far the work has
 * come. Plain vectors filled by a callback are read only after Stop.
 */
#include "support/queue_task.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rtcmscope::support {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Bounds the wait at the gate in the growth test, so that a broken run fails instead of hanging.
constexpr auto kLimit = 5s;

using rtcmscope::testing::Counter;
using rtcmscope::testing::WaitUntil;

// The vector needs no lock because the default is a single worker, and the test reads it only once
// that worker has ended.
TEST(QueueTaskTest, OneWorkerRunsItemsInPushOrder) {
  std::vector<int> seen;
  Counter done;
  QueueTask<int> queue([&](int& v) {
    seen.push_back(v);
    done.Add();
  });
  queue.Start();
  EXPECT_EQ(queue.WorkerNum(), 1);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(queue.Push(i).ok());
  // All items must have run before Stop, since Stop does not drain the queue and would leave the
  // remaining ones unprocessed.
  ASSERT_TRUE(done.WaitFor(300));
  queue.Stop();
  std::vector<int> expected(300);
  for (int i = 0; i < 300; ++i) expected[i] = i;
  EXPECT_EQ(seen, expected);
}

// The counts show in the status text: push_fail_cnt is absent while it is zero and appears after
// the first refusal. Pushes 0 to 1023 fill the 1024 places, so the push of 1024 is the first to
// fail.
TEST(QueueTaskTest, RefusesPushesBeyondTheLimitAndAfterStop) {
  QueueTask<int> queue([](int&) {});  // not started: nothing takes items
  EXPECT_EQ(queue.String(), R"({"max_size":1024,"remain":0,"worknum":0})");
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(queue.Push(i).ok()) << i;
  const Status refused = queue.Push(1024);
  EXPECT_EQ(refused.error(), "队列超过堆积数量[1024]！");
  EXPECT_EQ(queue.PushFailCount(), 1);
  EXPECT_EQ(queue.String(), R"({"max_size":1024,"remain":1024,"worknum":0,"push_fail_cnt":1})");

  queue.Stop();
  EXPECT_EQ(queue.Push(1).error(), "任务已经请求停止！");
  EXPECT_EQ(queue.PushFailCount(), 1);  // only refusals for the limit are counted
}

// Item 0 occupies the only worker until Stop has been requested, which pins items 1 to 3 in the
// queue. That gives exactly one item run and three remaining.
TEST(QueueTaskTest, StopWaitsForTheRunningItemAndLeavesTheRestQueued) {
  std::atomic<bool> stop_returned{false};
  std::atomic<int> ran{0};
  Counter started;
  QueueTask<int> queue;
  queue.SetOnWorkTask([&](QueueTask<int>::WorkerRec& worker, int& v) {
    EXPECT_EQ(worker.owner, &queue);
    if (v == 0) {
      started.Add();
      // Stop has been called while this item runs; it must not have returned yet.
      EXPECT_TRUE(WaitUntil([&] { return worker.owner->IsTerminated(); }));
      EXPECT_FALSE(stop_returned.load());
    }
    ran.fetch_add(1);
  });
  queue.Start();
  ASSERT_TRUE(queue.Push(0).ok());
  // Without this wait Stop could come before the worker has taken item 0, and then nothing would
  // run.
  ASSERT_TRUE(started.WaitFor(1));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.Push(i).ok());
  queue.Stop();
  stop_returned = true;
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(queue.Remain(), 3u);
  EXPECT_EQ(queue.WorkerNum(), 0);
  queue.Stop();  // idempotent
}

TEST(QueueTaskTest, StartWithoutCallbacksWarnsAndRunsIdleWorkers) {
  QueueTask<int> queue;
  // Capturing has to begin before Start, because the warning is written during that call.
  CaptureStderr();
  queue.Start();
  EXPECT_EQ(GetCapturedStderr(), "[QueueTask.Start()]回调事件没有赋值！\n");
  EXPECT_EQ(queue.WorkerNum(), 1);
  ASSERT_TRUE(queue.Push(1).ok());
  queue.Stop();
  EXPECT_EQ(queue.Remain(), 1u);  // no callback ever takes it
}

// Items are held at a gate to build up load, then released so that the extra workers fall idle and
// retire.
TEST(QueueTaskTest, GrowsUnderLoadAndRetiresIdleWorkersDownToTheMinimum) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  Counter started;
  Counter done;
  Counter exited;
  QueueTask<int> queue;
  queue.SetOnWorkTask([&](QueueTask<int>::WorkerRec&, int&) {
    started.Add();
    std::unique_lock lock(gate_mu);
    EXPECT_TRUE(gate_cv.wait_for(lock, kLimit, [&] { return open; }));
    lock.unlock();
    done.Add();
  });
  queue.SetOnIdle([&](QueueTask<int>::WorkerRec& worker) {
    // The idle callback sees state 0 when its worker is leaving, so this counts worker exits and
    // not idle passes.
    if (worker.state == 0) exited.Add();
  });
  queue.ConfigMinWork(1);
  queue.ConfigMaxWork(3);
  queue.ConfigGrowWorkerIfTaskNum(1);
  queue.ConfigIdleSleep(2ms);
  queue.ConfigIdleRetire(20ms);
  queue.Start();
  EXPECT_EQ(queue.WorkerNum(), 1);

  // Each worker holds one item at the gate, so the last pushes find several items waiting and
  // start workers up to the maximum.
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(queue.Push(i).ok());
  EXPECT_EQ(queue.WorkerNum(), 3);
  ASSERT_TRUE(started.WaitFor(3));
  {
    // The flag changes under the mutex, so a worker cannot test it, find it false and then miss
    // the notification before it sleeps.
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(done.WaitFor(6));

  EXPECT_TRUE(WaitUntil([&] { return queue.WorkerNum() == 1; }));
  // Two of the three workers retire. The third exits only at Stop, which brings the total to 3
  // below.
  ASSERT_TRUE(exited.WaitFor(2));
  queue.Stop();
  EXPECT_EQ(exited.value(), 3);
}

TEST(QueueTaskTest, NoGrowthWithoutThresholdOrBeyondTheMaximum) {
  struct Case {
    int threshold;
    int max;
    int workers;
  };
  // A threshold of 0 turns growth off. With threshold 2, five pushes end with three workers, still
  // below the maximum of 4. With threshold 1, growth stops at the maximum of 2.
  for (const Case& c : {Case{0, 4, 0}, Case{2, 4, 3}, Case{1, 2, 2}}) {
    SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << " max " << c.max);
    // No callback: the workers never take items, so the n-th push always finds n waiting. Not
    // started, so every worker comes from the growth rule.
    QueueTask<int> queue;
    queue.ConfigGrowWorkerIfTaskNum(c.threshold);
    queue.ConfigMaxWork(c.max);
    // Retirement is put far off, because these workers stay idle and could otherwise leave before
    // they are counted.
    queue.ConfigIdleRetire(std::chrono::hours(1));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.Push(i).ok());
    EXPECT_EQ(queue.WorkerNum(), c.workers);
    queue.Stop();
  }
}

// Nothing is pushed here: the interval callback runs without items, paced by the idle sleep.
TEST(QueueTaskTest, IntervalModeRunsItsCallbackOnEveryPass) {
  Counter passes;
  QueueTask<int> queue;
  queue.SetOnInterval([&] { passes.Add(); });
  queue.ConfigIdleSleep(1ms);
  queue.Start();
  EXPECT_TRUE(passes.WaitFor(5));
  queue.Stop();
}

TEST(QueueTaskTest, AFaultingItemEndsOnlyThatItem) {
  std::vector<int> seen;
  Counter done;
  QueueTask<int> queue([&](int& v) {
    // Counted before the throw, so the faulting item is included and the wait for 3 can succeed.
    done.Add();
    if (v == 1) throw std::runtime_error("item fault");
    seen.push_back(v);
  });
  queue.Start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Push(i).ok());
  ASSERT_TRUE(done.WaitFor(3));
  // The counter reaches 3 before item 2 is appended, so only Stop, which waits for the running
  // item, makes it right to read the vector.
  queue.Stop();
  EXPECT_EQ(seen, (std::vector<int>{0, 2}));
}

}  // namespace
}  // namespace rtcmscope::support
