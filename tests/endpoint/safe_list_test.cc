/*
 * Checks a list of shared pointers that can be changed while it is being walked. ForEach works on
 * a snapshot, which fixes the entries a walk visits and keeps them alive until it ends. Entries
 * are matched by object, not by value. The early tests run on one thread; the last two set walks
 * against changes made on other threads.
 */
#include "endpoint/safe_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using Item = std::shared_ptr<std::string>;

std::vector<std::string> Values(const SafeList<std::string>& list) {
  std::vector<std::string> out;
  list.ForEach([&out](const Item& p) { out.push_back(*p); });
  return out;
}

TEST(SafeListTest, KeepsInsertionOrderAndComparesByIdentity) {
  SafeList<std::string> list;
  const auto a = std::make_shared<std::string>("a");
  const auto b = std::make_shared<std::string>("b");
  const auto a_twin = std::make_shared<std::string>("a");  // equal value, other object
  list.Add(a);
  list.Add(b);
  list.Add(a);  // Add itself accepts duplicates
  EXPECT_EQ(Values(list), (std::vector<std::string>{"a", "b", "a"}));

  EXPECT_TRUE(list.Exists(a));
  EXPECT_FALSE(list.Exists(a_twin));
  EXPECT_FALSE(list.Remove(a_twin));

  EXPECT_TRUE(list.Remove(a));  // the first one only, the others keep their order
  EXPECT_EQ(Values(list), (std::vector<std::string>{"b", "a"}));
  // Remove also takes a raw pointer. This call drops the second entry for a, so only b is left and
  // the next Remove finds nothing.
  EXPECT_TRUE(list.Remove(a.get()));
  EXPECT_FALSE(list.Exists(a));
  EXPECT_FALSE(list.Remove(a));
  EXPECT_EQ(list.Count(), 1U);
}

TEST(SafeListTest, AddIfAbsentRefusesTheSameObject) {
  SafeList<std::string> list;
  const auto a = std::make_shared<std::string>("a");
  EXPECT_TRUE(list.AddIfAbsent(a));
  EXPECT_FALSE(list.AddIfAbsent(a));
  // Equal text in a new object is a different entry, so it goes in.
  EXPECT_TRUE(list.AddIfAbsent(std::make_shared<std::string>("a")));
  EXPECT_EQ(list.Count(), 2U);
}

TEST(SafeListTest, ForEachWalksTheEntriesPresentWhenItBegan) {
  SafeList<std::string> list;
  const auto a = std::make_shared<std::string>("a");
  const auto b = std::make_shared<std::string>("b");
  const auto c = std::make_shared<std::string>("c");
  list.Add(a);
  list.Add(b);

  std::vector<std::string> seen;
  list.ForEach([&](const Item& p) {
    seen.push_back(*p);
    // Changing the list from inside a callback neither deadlocks nor changes this walk.
    if (p == a) {
      EXPECT_TRUE(list.Remove(b));
      list.Add(c);
    }
  });
  // b was removed during the call for a and is still visited; c, added in that same call, appears
  // only in the next walk.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Values(list), (std::vector<std::string>{"a", "c"}));
}

TEST(SafeListTest, EntryRemovedDuringAWalkStaysAliveUntilItsCallReturns) {
  SafeList<std::string> list;
  auto item = std::make_shared<std::string>("listener");
  const std::weak_ptr<std::string> watch = item;
  list.Add(item);
  item.reset();  // the list holds the only reference

  std::latch in_callback(1);
  std::promise<void> removed;
  auto removed_done = removed.get_future();
  // Needs no atomic: the walker writes it and this thread reads it only after the join.
  bool alive_after_removal = false;
  std::thread walker([&] {
    list.ForEach([&](const Item& p) {
      in_callback.count_down();
      // If Remove waited for the walk to finish, neither thread could go on; the time limit turns
      // that into a failed check instead of a hang.
      EXPECT_EQ(removed_done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      alive_after_removal = !watch.expired() && *p == "listener";
    });
  });
  in_callback.wait();
  // The temporary from lock() keeps the pointer valid during the call and is gone after this
  // statement, leaving the walk as the only owner.
  EXPECT_TRUE(list.Remove(watch.lock().get()));  // on another thread, while the walk is inside the call
  removed.set_value();
  walker.join();

  EXPECT_TRUE(alive_after_removal);
  EXPECT_TRUE(watch.expired());  // the walk's snapshot was the last owner
  EXPECT_EQ(list.Count(), 0U);
}

TEST(SafeListTest, ConcurrentChangesAndWalksStayConsistent) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 2000;
  SafeList<int> list;
  const auto pinned = std::make_shared<int>(-1);
  list.Add(pinned);

  std::atomic<bool> stop{false};
  std::atomic<long> walks{0};
  // Until this thread is joined the test must not return early, since destroying a joinable
  // std::thread terminates the program; hence the checks that follow are non-fatal.
  std::thread reader([&] {
    while (!stop.load()) {
      bool saw_pinned = false;
      list.ForEach([&](const std::shared_ptr<int>& p) { saw_pinned = saw_pinned || p == pinned; });
      EXPECT_TRUE(saw_pinned);  // never removed, so every snapshot holds it
      walks.fetch_add(1);
    }
  });
  // The changes start once the walks run, so that they overlap even on a loaded machine.
  EXPECT_TRUE(testing::WaitUntil([&] { return walks.load() > 0; })) << "the walking thread never ran";

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&list, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Each round has an object of its own, so all three calls must succeed whatever the other
        // writers do, and the list ends as it began.
        const auto mine = std::make_shared<int>(w * kRounds + i);
        EXPECT_TRUE(list.AddIfAbsent(mine));
        EXPECT_TRUE(list.Exists(mine));
        EXPECT_TRUE(list.Remove(mine));
      }
    });
  }
  // The writers are joined before the reader is stopped, so walks go on until the last change.
  for (auto& t : writers) t.join();
  stop.store(true);
  reader.join();

  EXPECT_GT(walks.load(), 0);
  EXPECT_EQ(list.Count(), 1U);
  EXPECT_TRUE(list.Exists(pinned));
}

}  // namespace
}  // namespace rtcmscope::endpoint
