#include "support/interval_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/fault_guard.h"
#include "testing/testing.h"

namespace rtcmscope::support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rtcmscope::testing::Counter;

constexpr auto kLong = std::chrono::hours(1);

TEST(IntervalWorkerTest, RunsAfterTheFirstDelayThenEveryPeriodAfterEachRun) {
  std::mutex mu;
  std::vector<Clock::time_point> runs;
  Counter count;
  IntervalWorker worker(150ms, 40ms, [&] {
    {
      std::lock_guard lock(mu);
      runs.push_back(Clock::now());
    }
    count.Add();
  });
  const auto start = Clock::now();
  ASSERT_TRUE(worker.Start());
  EXPECT_FALSE(worker.Start());  // one thread per worker
  ASSERT_TRUE(count.WaitFor(4));
  worker.Stop();
  std::lock_guard lock(mu);
  // Lower bounds only: a loaded machine may make any wait longer, never shorter.
  EXPECT_GE(runs[0] - start, 150ms);
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i] - runs[i - 1], 40ms) << i;
}

TEST(IntervalWorkerTest, StopAndDestructionEndALongWaitPromptly) {
  Counter count;
  {
    IntervalWorker worker(kLong, [&] { count.Add(); });
    ASSERT_TRUE(worker.Start());
    const auto before = Clock::now();
    worker.Stop();
    EXPECT_LT(Clock::now() - before, 2s);
    EXPECT_FALSE(worker.started());
    worker.Stop();  // idempotent
    ASSERT_TRUE(worker.Start());
  }  // destroyed while waiting: the destructor stops it
  EXPECT_EQ(count.value(), 0);
}

TEST(IntervalWorkerTest, RestartsAfterStopWithTheDelaysSetMeanwhile) {
  Counter count;
  IntervalWorker worker(kLong, [&] { count.Add(); });
  ASSERT_TRUE(worker.Start());
  worker.Stop();
  worker.set_first_delay(1ms);
  worker.set_period(1ms);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(count.WaitFor(3));
  worker.Stop();
  const int after_stop = count.value();
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(count.WaitFor(after_stop + 3));
}

// The callback stops (and tries to restart) its own worker: the thread cannot join itself, so the
// join is handed on; whoever comes next from another thread joins it.
TEST(IntervalWorkerTest, StopFromTheCallbackHandsTheJoinOn) {
  struct Case {
    const char* name;
    bool restart;  // otherwise only the destructor comes next
  };
  for (const Case& c : {Case{"then Start from outside", true}, Case{"then destruction", false}}) {
    SCOPED_TRACE(c.name);
    Counter count;
    std::atomic<bool> start_refused{false};
    std::atomic<bool> started_inside{true};
    std::unique_ptr<IntervalWorker> worker;
    worker = std::make_unique<IntervalWorker>(1ms, [&] {
      worker->Stop();
      worker->Stop();
      started_inside = worker->started();
      start_refused = !worker->Start();
      count.Add();
    });
    ASSERT_TRUE(worker->Start());
    ASSERT_TRUE(count.WaitFor(1));
    EXPECT_FALSE(started_inside);
    EXPECT_TRUE(start_refused);
    if (c.restart) {
      ASSERT_TRUE(worker->Start());
      ASSERT_TRUE(count.WaitFor(2));
      worker->Stop();
      EXPECT_EQ(count.value(), 2);  // each run stopped its worker
    }
    worker.reset();
  }
}

TEST(IntervalWorkerTest, DestructionWaitsForARunningCallback) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  std::atomic<int> finished{0};
  auto worker = std::make_unique<IntervalWorker>(1ms, [&] {
    {
      std::lock_guard lock(mu);
      entered = true;
    }
    cv.notify_all();
    // Long enough for the destructor to start while this still runs.
    std::unique_lock lock(mu);
    (void)cv.wait_for(lock, 100ms, [] { return false; });
    finished.fetch_add(1);
  });
  ASSERT_TRUE(worker->Start());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  worker.reset();
  // The destructor joined the thread: the run it met has finished.
  EXPECT_GE(finished.load(), 1);
}

TEST(IntervalWorkerTest, DestructionFromTheCallbackDetachesTheThread) {
  Counter count;
  std::mutex mu;
  std::latch start_returned(1);  // the worker must not go away under its own Start
  std::unique_ptr<IntervalWorker> owned;
  owned = std::make_unique<IntervalWorker>(1ms, [&] {
    start_returned.wait();
    // The closure goes away with the worker: what is needed afterwards is taken out first.
    Counter* const done = &count;
    std::unique_ptr<IntervalWorker> mine;
    {
      std::lock_guard lock(mu);
      mine = std::move(owned);
    }
    mine.reset();
    done->Add();
  });
  IntervalWorker* const raw = owned.get();
  ASSERT_TRUE(raw->Start());
  start_returned.count_down();
  ASSERT_TRUE(count.WaitFor(1));
  std::lock_guard lock(mu);
  EXPECT_EQ(owned, nullptr);
}

TEST(IntervalWorkerTest, AFaultIsDumpedAndEndsTheWorkerUntilRestarted) {
  testing::TempDir dir;
  SetDumpDirectory(dir.path());
  Counter count;
  IntervalWorker worker(1ms, [&] {
    count.Add();
    throw std::runtime_error("interval fault");
  });
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(count.WaitFor(1));
  EXPECT_TRUE(worker.started());
  EXPECT_FALSE(worker.Start());  // still counts as started: Stop first
  worker.Stop();
  const int after_fault = count.value();
  EXPECT_EQ(after_fault, 1);  // the fault ended the thread: Stop joined it after one run
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(count.WaitFor(2));
  worker.Stop();
  const std::string out = ::testing::internal::GetCapturedStdout();
  SetDumpDirectory("log");
  EXPECT_NE(out.find("interval fault"), std::string::npos) << out;
  std::size_t dumps = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) dumps += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(dumps, 2U);
}

}  // namespace
}  // namespace rtcmscope::support
