/*
 * Checks a list that holds a bounded number of entries: a push beyond the bound drops the oldest
 * entry and passes it to the remove event. RemoveFirst reports through the same event, so its
 * handler sees entries leave by either way. Range walks from old to new and returns how many
 * entries it visited.
 */
#include "support/sync_cycle_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace rtcmscope::support {
namespace {

// Builds the half-open range, so Iota(5, 25) holds the 20 values 5 to 24. It needs from <= to: a
// negative difference would become a huge size in the cast.
std::vector<int> Iota(int from, int to) {
  std::vector<int> v(static_cast<std::size_t>(to - from));
  std::iota(v.begin(), v.end(), from);
  return v;
}

// With room for 20, pushing 0 to 24 drops 0 to 4, oldest first.
TEST(SyncCycleListTest, KeepsTheNewestEntriesAndReportsEachDroppedOne) {
  SyncCycleList<int> list(20);
  std::vector<int> dropped;
  list.SetOnRemoveEvent([&](const int& e) { dropped.push_back(e); });
  for (int i = 0; i < 25; ++i) list.Push(i);
  EXPECT_EQ(list.Count(), 20u);
  EXPECT_EQ(list.List(), Iota(5, 25));
  EXPECT_EQ(dropped, Iota(0, 5));
}

TEST(SyncCycleListTest, BoundDecidesHowManyEntriesStay) {
  struct Case {
    int max_size;
    std::size_t kept;
  };
  // Zero and negative bounds mean no bound at all. With 29, just one of the 30 pushes drops an
  // entry.
  for (const Case& c : {Case{0, 30}, Case{-1, 30}, Case{1, 1}, Case{30, 30}, Case{29, 29}}) {
    SCOPED_TRACE(c.max_size);
    SyncCycleList<int> list;
    list.ConfigMaxSize(c.max_size);
    int dropped = 0;
    list.SetOnRemoveEvent([&](const int&) { ++dropped; });
    for (int i = 0; i < 30; ++i) list.Push(i);
    EXPECT_EQ(list.Count(), c.kept);
    EXPECT_EQ(dropped, 30 - static_cast<int>(c.kept));
    EXPECT_EQ(list.List().back(), 29);
  }
  // Without configuration the bound is 1024, so 1030 pushes lose the first six.
  SyncCycleList<int> defaults;
  for (int i = 0; i < 1030; ++i) defaults.Push(i);
  EXPECT_EQ(defaults.Count(), 1024u);
}

TEST(SyncCycleListTest, RemoveFirstTakesTheOldestAndReportsIt) {
  SyncCycleList<std::string> list;
  EXPECT_EQ(list.RemoveFirst(), std::nullopt);
  std::vector<std::string> dropped;
  list.SetOnRemoveEvent([&](const std::string& e) { dropped.push_back(e); });
  list.Push("a");
  list.Push("b");
  EXPECT_EQ(list.RemoveFirst(), "a");
  EXPECT_EQ(list.List(), std::vector<std::string>{"b"});
  EXPECT_EQ(dropped, std::vector<std::string>{"a"});
}

TEST(SyncCycleListTest, RangeVisitsOldestFirstUntilToldToStop) {
  SyncCycleList<int> list;
  EXPECT_EQ(list.Range([](const int&) { return true; }), 0u);
  for (int i = 0; i < 5; ++i) list.Push(i);
  std::vector<int> seen;
  // The entry that ends the walk is counted too: 0 and 1 return true, 2 returns false, and the
  // result is 3.
  EXPECT_EQ(list.Range([&](const int& e) {
    seen.push_back(e);
    return e < 2;
  }),
            3u);
  EXPECT_EQ(seen, Iota(0, 3));
  EXPECT_EQ(list.Range([](const int&) { return true; }), 5u);
}

// The visit function and the remove event run without the lock: they may use the list.
TEST(SyncCycleListTest, CallbacksMayUseTheList) {
  SyncCycleList<int> list(2);
  std::vector<std::size_t> counts_seen;
  // Calling Count here would deadlock if a plain lock were still held. The count of 2 shows that
  // the overflowing entry is already gone when the event runs.
  list.SetOnRemoveEvent([&](const int&) { counts_seen.push_back(list.Count()); });
  list.Push(1);
  list.Push(2);
  list.Push(3);
  EXPECT_EQ(counts_seen, std::vector<std::size_t>{2});
  list.Range([&](const int& e) {
    // Pushing 10 into the full list {2, 3} while 2 is being visited drops that 2 and leaves {3,
    // 10}.
    if (e == 2) list.Push(10);
    return true;
  });
  EXPECT_EQ(list.List(), (std::vector<int>{3, 10}));
}

TEST(SyncCycleListTest, ConcurrentPushesKeepTheBoundAndAccountForEveryEntry) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  SyncCycleList<int> list(50);
  // Atomic, since the event can fire while several threads are pushing.
  std::atomic<int> dropped{0};
  list.SetOnRemoveEvent([&](const int&) { dropped.fetch_add(1); });
  {
    // The inner scope joins the threads, so the totals below are taken after the last push.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          list.Push(t * kPerThread + i);
          // Other threads are pushing at this moment, so this also rules out a brief overshoot of
          // the bound that others could see.
          EXPECT_LE(list.Count(), 50u);
          list.Range([](const int&) { return true; });
        }
      });
    }
  }
  EXPECT_EQ(list.Count(), 50u);
  // Of 8000 pushed entries 50 stay, so exactly 7950 must have been reported, with none lost or
  // reported twice.
  EXPECT_EQ(dropped.load(), kThreads * kPerThread - 50);
}

}  // namespace
}  // namespace rtcmscope::support
