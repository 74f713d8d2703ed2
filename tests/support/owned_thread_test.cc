/*
 * Exercises the life cycle of an owned thread: start, stop request, wake hook, join, restart and
 * destruction, from the owner's side and from inside the running body. Bodies report through
 * atomics, counters or mutex-guarded strings on the test's stack, so each test must see its thread
 * finished before those locals go. A flag set as the body's last statement shows, when read right
 * after a Stop, that the call really joined.
 */
#include "support/owned_thread.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/fault_guard.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::support {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::Counter;
using rtcmscope::testing::WaitUntil;

// Waits for the stop token; the body of most cases below.
void WaitForStop(const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so notifications and spurious wakeups cannot end the wait;
  // only a stop request does. A request made before this line also counts, because the token
  // remembers it and the wait returns at once.
  cv.wait(lock, stop, [] { return false; });
}

TEST(OwnedThreadTest, RunsNamedBodyAndStopJoinsItOnceAndAgainAfterRestart) {
  struct Case {
    std::string given;
    std::string shown;
  };
  const Case cases[] = {
      {"log-writer", "log-writer"},
      {"tcpsvr-accept", "tcpsvr-accept"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},  // the system keeps 15 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::mutex mu;
    std::string seen_name;
    std::atomic<bool> seen_current{false};
    std::atomic<bool> left{false};
    Counter runs;
    OwnedThread thread;  // last: joined before the state its bodies use goes
    ASSERT_TRUE(thread.Start(c.given, [&](std::stop_token stop) {
      {
        std::lock_guard lock(mu);
        seen_name = CurrentThreadName();
      }
      // The body may get here before Start has returned to the owner, so IsCurrent has to be right
      // from the body's first statement.
      seen_current = thread.IsCurrent();
      WaitForStop(stop);
      left = true;
    }));
    // These checks cannot race with the end of the body, which stays in WaitForStop until the Stop
    // below.
    EXPECT_TRUE(thread.joinable());
    EXPECT_TRUE(thread.running());
    EXPECT_FALSE(thread.IsCurrent());
    EXPECT_EQ(thread.name(), c.shown);
    EXPECT_FALSE(thread.Start("again", [](std::stop_token) {}));  // one thread at a time

    thread.Stop();
    EXPECT_TRUE(left.load());  // joined: the body has returned
    EXPECT_FALSE(thread.joinable());
    EXPECT_FALSE(thread.running());
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(seen_name, c.shown);
    }
    EXPECT_TRUE(seen_current.load());
    thread.Stop();  // idempotent
    thread.RequestStop();

    // This second thread is not stopped by hand; the destructor at the end of the round joins it
    // while `runs` is still alive.
    ASSERT_TRUE(thread.Start(c.given, [&](std::stop_token) { runs.Add(); }));
    EXPECT_TRUE(runs.WaitFor(1));
  }
}

TEST(OwnedThreadTest, WakeHookEndsABlockingPointTheStopTokenCannotReach) {
  // The counter starts at 0, so the read blocks. A write that comes before the read is not lost:
  // the counter stays at 1 and the read then returns immediately.
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(wake_fd, 0);
  std::atomic<int> wakes{0};
  std::atomic<bool> left{false};
  OwnedThread thread;
  ASSERT_TRUE(thread.Start(
      "blocked",
      [&](std::stop_token) {
        std::uint64_t value = 0;
        (void)!::read(wake_fd, &value, sizeof value);  // blocks until the hook writes
        left = true;
      },
      [&] {
        ++wakes;
        const std::uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
      }));
  thread.RequestStop();  // wakes, does not wait
  EXPECT_GE(wakes.load(), 1);
  EXPECT_TRUE(WaitUntil([&] { return left.load(); }));
  thread.Stop();
  EXPECT_FALSE(thread.joinable());
  // Taken after the join, so the comparison covers the repeated Stop alone, however many wakes
  // came earlier.
  const int before = wakes.load();
  thread.Stop();  // nothing left to wake
  EXPECT_EQ(wakes.load(), before);
  ::close(wake_fd);
}

TEST(OwnedThreadTest, StopFromTheThreadItselfHandsTheJoinOnToTheOwner) {
  // Starts as true so that the later false can only come from the refused inner Start.
  std::atomic<bool> restarted{true};
  std::atomic<bool> stop_seen{false};
  std::atomic<bool> left{false};
  OwnedThread thread;
  ASSERT_TRUE(thread.Start("self-stop", [&](std::stop_token stop) {
    thread.Stop();  // must neither join nor reassign itself
    stop_seen = stop.stop_requested();
    restarted = thread.Start("inner", [](std::stop_token) {});
    left = true;
  }));
  ASSERT_TRUE(WaitUntil([&] { return left.load(); }));
  EXPECT_TRUE(stop_seen.load());
  EXPECT_FALSE(restarted.load());
  EXPECT_TRUE(thread.joinable());  // ended, waiting for its join
  thread.Stop();
  EXPECT_FALSE(thread.joinable());
}

TEST(OwnedThreadTest, NextStartJoinsAThreadThatStoppedItself) {
  Counter runs;
  OwnedThread thread;
  ASSERT_TRUE(thread.Start("first", [&](std::stop_token) {
    thread.Stop();
    runs.Add();
  }));
  // Seeing the count does not mean the first thread has ended, since it may still be leaving its
  // body; the next Start has to cope with that.
  ASSERT_TRUE(runs.WaitFor(1));
  ASSERT_TRUE(thread.Start("second", [&](std::stop_token) { runs.Add(); }));
  EXPECT_TRUE(runs.WaitFor(2));
  EXPECT_EQ(thread.name(), "second");
}

TEST(OwnedThreadTest, DestroyedByItsOwnThreadDetachesAndTheThreadStillEnds) {
  // The body's captures go when the thread ends: a weak_ptr to one of them shows it.
  auto probe = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = probe;
  auto owned = std::make_unique<OwnedThread>();
  std::mutex mu;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> stop_seen{false};
  {
    std::lock_guard lock(mu);  // the body waits until `owned` holds the thread
    ASSERT_TRUE(owned->Start("self-destroy", [&, probe = std::move(probe)](std::stop_token stop) {
      { std::lock_guard inner(mu); }
      owned.reset();
      destroyed = true;
      // A stop token shares ownership of its stop state, so it can still be asked after the
      // OwnedThread is gone.
      stop_seen = stop.stop_requested();
      ++*probe;
    }));
  }
  // Nobody joins this thread, so this wait is what protects the locals captured by reference.
  // `probe` is owned by the closure and dies with it, after the body's last write to those locals.
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
  EXPECT_TRUE(destroyed.load());
  EXPECT_TRUE(stop_seen.load());
}

TEST(OwnedThreadTest, ConcurrentStopsBothReturnOnlyAfterTheJoin) {
  std::atomic<bool> release{false};
  std::atomic<bool> left{false};
  OwnedThread thread;
  ASSERT_TRUE(thread.Start("slow-stop", [&](std::stop_token stop) {
    WaitForStop(stop);
    while (!release.load()) std::this_thread::sleep_for(1ms);  // a body slow to leave
    left = true;
  }));
  std::atomic<int> returned{0};
  std::atomic<int> returned_early{0};
  auto stopper = [&] {
    thread.Stop();
    if (!left.load()) ++returned_early;
    ++returned;
  };
  std::jthread a(stopper);
  std::jthread b(stopper);
  // Until `release` is set the body cannot leave, so a Stop that returned without joining would
  // find `left` false and count as early.
  ASSERT_TRUE(WaitUntil([&] { return thread.get_stop_token().stop_requested(); }));
  release = true;
  a.join();
  b.join();
  EXPECT_EQ(returned.load(), 2);
  EXPECT_EQ(returned_early.load(), 0);
}

TEST(OwnedThreadTest, TheBodyMayStopItselfWhileTheOwnerJoinsIt) {
  // The owner's Stop holds the join; the body's own Stop must not wait for it.
  std::atomic<bool> left{false};
  OwnedThread thread;
  ASSERT_TRUE(thread.Start("stop-in-join", [&](std::stop_token stop) {
    WaitForStop(stop);
    // If this call waited for the owner's join, each side would wait for the other and the test
    // would hang.
    thread.Stop();
    EXPECT_TRUE(thread.IsCurrent());
    left = true;
  }));
  thread.Stop();
  EXPECT_TRUE(left.load());
  EXPECT_FALSE(thread.joinable());
}

TEST(OwnedThreadTest, AFaultInTheBodyEndsOnlyTheThread) {
  rtcmscope::testing::TempDir dir;
  SetDumpDirectory(dir.path() / "log");
  SetDumpClockForTest({});  // a fresh dump budget, also when the suite is repeated
  Counter runs;
  OwnedThread thread;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(thread.Start("faulty", [&](std::stop_token) {
    runs.Add();
    // An exception that escapes a thread's function terminates the process, so merely reaching the
    // checks below shows that it was caught.
    throw std::runtime_error("body fault");
  }));
  ASSERT_TRUE(runs.WaitFor(1));
  // The count was raised before the throw, so only this join ensures that the fault has been dealt
  // with before the stdout capture ends.
  thread.Stop();
  (void)::testing::internal::GetCapturedStdout();
  SetDumpDirectory("log");
  EXPECT_FALSE(thread.joinable());
}

TEST(OwnedThreadTest, NeverStartedObjectStopsAndGoesAtOnce) {
  std::atomic<int> wakes{0};
  {
    OwnedThread thread;
    EXPECT_FALSE(thread.joinable());
    EXPECT_FALSE(thread.running());
    EXPECT_FALSE(thread.IsCurrent());
    // Without a started thread the token has no stop state behind it, so no stop can ever be
    // requested through it.
    EXPECT_FALSE(thread.get_stop_token().stop_possible());
    thread.RequestStop();
    thread.Stop();
  }
  {
    OwnedThread thread;
    // The body returns at once and may be over before the destructor runs; the hook is still
    // expected exactly once, because the ended thread has not been joined yet.
    ASSERT_TRUE(thread.Start(
        "quick", [](std::stop_token) {}, [&] { ++wakes; }));
  }  // the destructor stops (waking once) and joins
  EXPECT_EQ(wakes.load(), 1);
}

}  // namespace
}  // namespace rtcmscope::support
