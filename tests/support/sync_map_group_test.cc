/*
 * Checks a map shared between threads, from single-key access to filtered and sorted listings.
 * Listings and Range work on a snapshot and call the caller's functions without the map's lock, so
 * those functions may use the map themselves. The last two tests run threads against one map,
 * released together by a latch, and check the final contents after joining them.
 */
#include "support/sync_map_group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rtcmscope::support {
namespace {

using IntMap = GSyncMapGroup<int, std::string>;

bool ByText(const std::string& a, const std::string& b) { return a < b; }

// Takes a copy to sort, for comparing listings whose order is unspecified.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(GSyncMapGroupTest, SetReplacesAndRemoveDeletes) {
  IntMap m;
  EXPECT_EQ(m.Count(), 0U);
  EXPECT_FALSE(m.Contain(1));
  EXPECT_EQ(m.Load(1), std::nullopt);

  m.Set(1, "one");
  m.Set(2, "two");
  // Setting a present key replaces its value and does not add an entry, so the count stays at 2.
  m.Set(1, "uno");
  EXPECT_EQ(m.Count(), 2U);
  EXPECT_EQ(SyncMapLength(m), 2U);
  EXPECT_TRUE(m.Contain(1));
  EXPECT_EQ(m.Load(1), "uno");

  m.Remove(1);
  m.Remove(7);  // absent: nothing happens
  EXPECT_FALSE(m.Contain(1));
  EXPECT_EQ(m.Count(), 1U);
  EXPECT_EQ(m.ListSorted(ByText), std::vector<std::string>{"two"});
}

TEST(GSyncMapGroupTest, LoadOrStoreKeepsThePresentValue) {
  IntMap m;
  // The pair holds the value that is in the map after the call and whether the key was there
  // before. A caller can therefore use the first part without checking who stored it.
  const auto [stored, existed] = m.LoadOrStore(5, "first");
  EXPECT_EQ(stored, "first");
  EXPECT_FALSE(existed);

  const auto [again, existed_again] = m.LoadOrStore(5, "second");
  EXPECT_EQ(again, "first");
  EXPECT_TRUE(existed_again);
  EXPECT_EQ(m.Load(5), "first");
  EXPECT_EQ(m.Count(), 1U);
}

TEST(GSyncMapGroupTest, ListsAreSnapshotsFilteredAndSorted) {
  IntMap m;
  EXPECT_TRUE(m.ListSorted(ByText).empty());
  // A null filter accepts all entries and a null "less" skips sorting.
  EXPECT_TRUE(m.ListEx(nullptr, nullptr).empty());
  EXPECT_EQ(m.PickFirst(nullptr, ByText), std::nullopt);

  // Values run against the keys, so a listing in key order cannot pass for one sorted by value.
  for (int i = 0; i < 6; ++i) m.Set(i, std::string(1, static_cast<char>('f' - i)));  // 0:f .. 5:a
  EXPECT_EQ(m.ListSorted(ByText), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));

  const auto even_key = [](const int& k, const std::string&) { return k % 2 == 0; };
  // Keys 0, 2 and 4 hold "f", "d" and "b", which sort to b, d, f.
  EXPECT_EQ(m.ListEx(even_key, ByText), (std::vector<std::string>{"b", "d", "f"}));
  // Without "less" the order is unspecified, but every matching value is there.
  EXPECT_EQ(Sorted(m.ListEx(even_key, nullptr)), (std::vector<std::string>{"b", "d", "f"}));
  EXPECT_EQ(Sorted(m.ListEx(nullptr, nullptr)).size(), 6U);

  // With a "less", PickFirst gives the smallest of the matching values, here the first element of
  // the filtered listing above.
  EXPECT_EQ(m.PickFirst(even_key, ByText), "b");
  EXPECT_EQ(m.PickFirst(nullptr, ByText), "a");
  const auto by_value = [](const int&, const std::string& v) { return v == "c"; };
  // Without a "less" the pick among several matches would be open, so the filter admits a single
  // value.
  EXPECT_EQ(m.PickFirst(by_value, nullptr), "c");
  EXPECT_EQ(m.PickFirst([](const int&, const std::string&) { return false; }, ByText), std::nullopt);
}

// The comparison uses <=, which calls equal values less than each other. Passing that straight to
// std::sort is undefined behaviour. The 200 entries hold only the values 0, 1 and 2, so equal
// pairs are certain to be compared.
TEST(GSyncMapGroupTest, SortingSurvivesALessThatIsNotStrict) {
  GSyncMapGroup<int, int> m;
  for (int i = 0; i < 200; ++i) m.Set(i, i % 3);
  const std::vector<int> v = m.ListSorted([](const int& a, const int& b) { return a <= b; });
  ASSERT_EQ(v.size(), 200U);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
}

TEST(GSyncMapGroupTest, RangeStopsWhenAskedAndMayChangeTheMap) {
  IntMap m;
  for (int i = 0; i < 10; ++i) m.Set(i, std::to_string(i));

  int visits = 0;
  // The third visit returns false, and it is included in the count.
  m.Range([&](const int&, const std::string&) { return ++visits < 3; });
  EXPECT_EQ(visits, 3);

  // The visit runs without the map's lock: it may write to the map (no deadlock), and the walk
  // goes on over the snapshot taken before.
  std::vector<int> seen;
  m.Range([&](const int& k, const std::string& v) {
    EXPECT_EQ(v, std::to_string(k));
    seen.push_back(k);
    // Each visit swaps key k for k + 100, so the map still holds 10 entries at the end. The new
    // keys are not visited, as they are missing from the snapshot.
    m.Remove(k);
    m.Set(k + 100, "new");
    EXPECT_FALSE(m.Contain(k));
    return true;
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(m.Count(), 10U);
  EXPECT_FALSE(m.Contain(0));
  EXPECT_TRUE(m.Contain(100));

  // Filters and "less" functions run without the lock too.
  const auto filter = [&](const int& k, const std::string&) { return m.Contain(k); };
  EXPECT_EQ(m.ListEx(filter, ByText).size(), 10U);
}

// A shared pointer compares by address, so the key is the object's identity and not its id.
// Setting the same pointer again therefore adds nothing, while another Channel with an equal id
// would be a separate entry.
TEST(GSyncMapGroupTest, SharedPointerIsBothKeyAndValue) {
  struct Channel {
    int id;
  };
  GSyncMapGroup<std::shared_ptr<Channel>, std::shared_ptr<Channel>> channels;
  auto a = std::make_shared<Channel>(Channel{2});
  auto b = std::make_shared<Channel>(Channel{1});
  channels.Set(a, a);
  channels.Set(b, b);
  channels.Set(a, a);
  EXPECT_EQ(channels.Count(), 2U);
  const auto lowest = channels.PickFirst(
      nullptr, [](const std::shared_ptr<Channel>& x, const std::shared_ptr<Channel>& y) { return x->id < y->id; });
  ASSERT_TRUE(lowest.has_value());
  EXPECT_EQ(*lowest, b);
  channels.Remove(b);
  b.reset();
  EXPECT_EQ(channels.PickFirst(nullptr, nullptr), a);
}

TEST(GSyncMapGroupTest, ConcurrentWritersAndReadersSeeConsistentEntries) {
  GSyncMapGroup<int, int> m;
  constexpr int kWriters = 4;
  constexpr int kKeysPerWriter = 500;
  constexpr int kReaders = 2;
  // Counts all six threads, so nobody starts until writers and readers are ready and their work
  // overlaps as much as possible. Changing the number of threads means changing this count too.
  std::latch start(kWriters + kReaders);
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> bad_entries{0};
  std::vector<std::thread> threads;

  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      // Each writer owns its keys; odd keys are removed again. Values are always key * 10.
      for (int i = 0; i < kKeysPerWriter; ++i) {
        // Key ranges do not overlap: writer 1, for example, has 500 to 999. The final state thus
        // does not depend on how the writers interleave.
        const int key = w * kKeysPerWriter + i;
        m.Set(key, key * 10);
        if (i % 2 == 1) m.Remove(key);
      }
      // Comes after the writer's last change, so the readers keep going until all writers are
      // done.
      writers_left.fetch_sub(1);
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // The check sits at the end so that a reader makes at least one full pass, even if the
      // writers have already finished.
      do {
        m.Range([&](const int& k, const int& v) {
          if (v != k * 10) bad_entries.fetch_add(1);
          return true;
        });
        for (const int v : m.ListSorted([](const int&a, const int&b) { return a < b; })) {
          if (v % 10 != 0) bad_entries.fetch_add(1);
        }
        (void)m.PickFirst([](const int& k, const int&) { return k % 2 == 0; }, nullptr);
        (void)m.Count();
      } while (writers_left.load() > 0);
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(bad_entries.load(), 0);
  // Half of 4 * 500 keys remain, 1000. Since 500 is even, i and key are odd together, which is why
  // the loop below can test the key itself.
  EXPECT_EQ(m.Count(), static_cast<std::size_t>(kWriters * kKeysPerWriter / 2));
  for (int key = 0; key < kWriters * kKeysPerWriter; ++key) {
    ASSERT_EQ(m.Contain(key), key % 2 == 0) << key;
  }
}

TEST(GSyncMapGroupTest, ConcurrentLoadOrStoreHasExactlyOneWinner) {
  GSyncMapGroup<std::string, int> m;
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed and nothing is reallocated.
  std::vector<std::pair<int, bool>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      results[static_cast<std::size_t>(t)] = m.LoadOrStore("key", t);
    });
  }
  for (std::thread& t : threads) t.join();

  const int stored = *m.Load("key");
  int winners = 0;
  for (const auto& [value, existed] : results) {
    // The losers must get the winner's value too, not the one they offered.
    EXPECT_EQ(value, stored);
    if (!existed) ++winners;
  }
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace rtcmscope::support
