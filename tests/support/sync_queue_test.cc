/*
 * Checks a first-in-first-out queue between threads, bounded in several tests, with waiting and
 * non-waiting calls on both sides. A waiting Push ends when room appears, a waiting pop ends when
 * an item appears, and closing the queue or requesting stop ends both. Closing refuses new items
 * but still hands out those already held. Blocking calls run in their own threads, and their
 * results are collected through futures or by joining.
 */
#include "support/sync_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace rtcmscope::support {
namespace {

// Longest time a released call may take to finish. Reaching it counts as a failure.
constexpr auto kLimit = std::chrono::seconds(5);

TEST(SyncQueueTest, KeepsFirstInFirstOutOrder) {
  SyncQueue<std::string> queue;
  EXPECT_EQ(queue.Pop(), std::nullopt);
  EXPECT_TRUE(queue.Push("a"));
  EXPECT_TRUE(queue.TryPush("b"));
  EXPECT_TRUE(queue.Push("c"));
  EXPECT_EQ(queue.Count(), 3u);
  EXPECT_EQ(queue.Pop(), "a");
  // A default stop token can never be triggered, so this wait could end only through an item or a
  // close.
  EXPECT_EQ(queue.PopWait(std::stop_token()), "b");
  // A wait of zero still returns an item that is already there.
  EXPECT_EQ(queue.PopWaitFor(std::stop_token(), std::chrono::seconds(0)), "c");
  EXPECT_EQ(queue.Count(), 0u);
}

TEST(SyncQueueTest, ClosedQueueRefusesPushesAndStillHandsOutWhatItHolds) {
  SyncQueue<int> queue(2);
  ASSERT_TRUE(queue.Push(1));
  ASSERT_TRUE(queue.Push(2));
  // TryPush gives up at once when the queue is full. Push would block here, as nobody is taking
  // items.
  EXPECT_FALSE(queue.TryPush(3));  // full
  queue.Close();
  queue.Close();  // idempotent
  EXPECT_TRUE(queue.IsClosed());
  EXPECT_FALSE(queue.Push(4));
  EXPECT_FALSE(queue.TryPush(4));
  EXPECT_EQ(queue.Pop(), 1);
  EXPECT_FALSE(queue.Push(5));  // room again, but closed
  EXPECT_EQ(queue.PopWait(std::stop_token()), 2);
  EXPECT_EQ(queue.PopWait(std::stop_token()), std::nullopt);  // closed and empty: no wait
  // The hour-long limit would make the test stall if a closed, empty queue still waited.
  EXPECT_FALSE(queue.WaitNonEmpty(std::stop_token(), std::chrono::hours(1)));
}

TEST(SyncQueueTest, CloseWakesWaitingPopperAndPusher) {
  SyncQueue<int> queue(1);
  ASSERT_TRUE(queue.Push(1));
  // Two queues are needed: the full one blocks the pusher and this empty one blocks the popper.
  SyncQueue<int> empty;
  auto pusher = std::async(std::launch::async, [&] { return queue.Push(2); });
  auto popper = std::async(std::launch::async, [&] { return empty.PopWait(std::stop_token()); });
  // The outcome is the same whether the threads are already waiting or reach the queue after it is
  // closed, so no extra synchronisation is needed.
  queue.Close();
  empty.Close();
  ASSERT_EQ(pusher.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(popper.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(pusher.get());
  EXPECT_EQ(popper.get(), std::nullopt);
  // The refused 2 was not stored. Only the original item is left.
  EXPECT_EQ(queue.Count(), 1u);
}

TEST(SyncQueueTest, StopTokenEndsWaitsOnBothSides) {
  SyncQueue<int> full(1);
  ASSERT_TRUE(full.Push(1));
  SyncQueue<int> empty;
  std::stop_source stop;
  auto pusher = std::async(std::launch::async, [&] { return full.Push(2, stop.get_token()); });
  auto popper = std::async(std::launch::async, [&] { return empty.PopWait(stop.get_token()); });
  auto waiter =
      std::async(std::launch::async, [&] { return empty.WaitNonEmpty(stop.get_token(), std::chrono::hours(1)); });
  // One source releases all three calls. Unlike Close, it ends only the calls that were given its
  // token, and the queue stays open.
  stop.request_stop();
  ASSERT_EQ(pusher.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(popper.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(waiter.wait_for(kLimit), std::future_status::ready);
  EXPECT_FALSE(pusher.get());
  EXPECT_EQ(popper.get(), std::nullopt);
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(full.IsClosed());
}

TEST(SyncQueueTest, WaitingSidesProceedWhenTheOtherSideActs) {
  SyncQueue<int> queue(1);
  ASSERT_TRUE(queue.Push(1));
  auto pusher = std::async(std::launch::async, [&] { return queue.Push(2); });
  // Taking 1 makes the room the pusher needs. The result is 1 in either order, because the
  // pusher's 2 can only go in behind it.
  EXPECT_EQ(queue.PopWait(std::stop_token()), 1);
  ASSERT_EQ(pusher.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(pusher.get());
  // No wait is needed, as the finished Push has already stored the 2.
  EXPECT_EQ(queue.Pop(), 2);

  auto popper = std::async(std::launch::async, [&] { return queue.PopWait(std::stop_token()); });
  ASSERT_TRUE(queue.Push(3));
  ASSERT_EQ(popper.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(popper.get(), 3);

  EXPECT_EQ(queue.PopWaitFor(std::stop_token(), std::chrono::milliseconds(1)), std::nullopt);
}

// Several producers and consumers on a small bounded queue: every item arrives exactly once, and
// the items of one producer arrive in the order it pushed them.
TEST(SyncQueueTest, ConcurrentProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 5000;
  // Room for 16 against 20000 items makes producers and consumers block on each other again and
  // again.
  SyncQueue<std::pair<int, int>> queue(16);
  std::vector<std::vector<std::pair<int, int>>> received(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        // The token cannot stop, so an empty result means that the queue is closed and drained.
        while (std::optional<std::pair<int, int>> item = queue.PopWait(std::stop_token())) {
          received[c].push_back(*item);
        }
      });
    }
    {
      // This scope joins the producers before Close. Closing earlier would make their remaining
      // pushes return false.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(queue.Push({p, i}));
        });
      }
    }
    queue.Close();  // consumers drain what is left, then see the end
  }
  std::vector<int> count(kProducers, 0);
  for (const auto& items : received) {
    // Starts afresh for each consumer, because order is defined only within what one consumer
    // received. The -1 lets item 0 pass the check.
    std::vector<int> last(kProducers, -1);
    for (const auto& [p, i] : items) {
      EXPECT_GT(i, last[p]) << "producer " << p;
      last[p] = i;
      ++count[p];
    }
  }
  // Together with the strictly rising order, a count of 5000 per producer rules out lost items.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(count[p], kPerProducer);
  EXPECT_EQ(queue.Count(), 0u);
}

}  // namespace
}  // namespace rtcmscope::support
