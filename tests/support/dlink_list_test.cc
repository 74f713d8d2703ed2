/*
 * Tests a doubly linked list that owns its nodes and has a movable cursor and fixed head and tail
 * marker nodes. Append returns a raw pointer that callers may keep for Remove or SetCursor, while
 * Remove hands ownership back, so the pointer lives only as long as the returned node. The tests
 * follow the order of values, the refusal of nodes that are not in the list, where the cursor goes
 * on removal, and the walk by RangeEx, which can remove, stop and meet new nodes on the way.
 */
#include "support/dlink_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rtcmscope::support {
namespace {

using Node = DLinklist<int>::Node;

// The returned pointers stay owned by the list; position i holds the node with value i.
std::vector<Node*> Fill(DLinklist<int>& list, int n) {
  std::vector<Node*> nodes;
  for (int i = 0; i < n; ++i) nodes.push_back(list.Append(i));
  return nodes;
}

TEST(DLinklistTest, AppendsAtTailAndRemovesFromHead) {
  DLinklist<std::string> list;
  EXPECT_TRUE(list.Empty());
  // With no values the cursor rests on the head marker, whereas First returns null and never shows
  // a marker to the caller.
  EXPECT_EQ(list.Cursor(), list.head());
  EXPECT_EQ(list.RemoveFirst(), std::nullopt);
  EXPECT_EQ(list.First(), nullptr);

  list.Append("a");
  list.Append("b");
  list.Append("c");
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.List(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(list.First()->Value, "a");
  EXPECT_EQ(list.Last()->Value, "c");
  EXPECT_EQ(DLinklist<std::string>::Next(list.First())->Value, "b");
  // The step after the last value gives null and not the tail marker, so a loop can end on null.
  EXPECT_EQ(DLinklist<std::string>::Next(list.Last()), nullptr);

  EXPECT_EQ(list.RemoveFirst(), "a");
  EXPECT_EQ(list.RemoveFirst(), "b");
  list.Append("d");
  EXPECT_EQ(list.List(), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(list.RemoveFirst(), "c");
  EXPECT_EQ(list.RemoveFirst(), "d");
  EXPECT_EQ(list.RemoveFirst(), std::nullopt);
  EXPECT_EQ(list.Count(), 0u);
}

TEST(DLinklistTest, RemoveRefusesNodesNotLinkedIntoThisList) {
  DLinklist<int> list;
  DLinklist<int> other;
  std::vector<Node*> nodes = Fill(list, 4);
  Node* foreign = other.Append(99);

  // Keeping the returned node alive is what makes the second Remove below legal: the call has to
  // read the node to see that it is no longer linked.
  std::unique_ptr<Node> removed = list.Remove(nodes[1]);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->Value, 1);
  EXPECT_FALSE(removed->linked());

  // Removing it a second time changes nothing.
  EXPECT_EQ(list.Remove(removed.get()), nullptr);
  EXPECT_EQ(list.Remove(foreign), nullptr);
  EXPECT_EQ(list.Remove(nullptr), nullptr);
  EXPECT_EQ(list.List(), (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(other.List(), (std::vector<int>{99}));

  // Head, middle and tail removals keep the links whole.
  EXPECT_NE(list.Remove(nodes[3]), nullptr);
  EXPECT_NE(list.Remove(nodes[0]), nullptr);
  EXPECT_EQ(list.List(), (std::vector<int>{2}));
  EXPECT_NE(list.Remove(nodes[2]), nullptr);
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.Remove(foreign), nullptr);  // refused on an empty list too
  list.Append(5);
  EXPECT_EQ(list.List(), (std::vector<int>{5}));
}

TEST(DLinklistTest, RemovingTheNodeUnderTheCursorMovesItToTheSuccessor) {
  DLinklist<int> list;
  std::vector<Node*> nodes = Fill(list, 3);
  DLinklist<int> other;
  // A marker of another list is refused just like a foreign value node.
  EXPECT_FALSE(list.SetCursor(other.head()));

  ASSERT_TRUE(list.SetCursor(nodes[1]));
  // The node is freed right here, so a cursor left on it would dangle; it moves on to the
  // successor first.
  EXPECT_NE(list.Remove(nodes[1]), nullptr);
  EXPECT_EQ(list.Cursor(), nodes[2]);

  EXPECT_NE(list.Remove(nodes[0]), nullptr);  // not under the cursor: it stays
  EXPECT_EQ(list.Cursor(), nodes[2]);

  EXPECT_NE(list.Remove(nodes[2]), nullptr);  // the last node: the cursor rests on the tail
  EXPECT_EQ(list.Cursor(), list.tail());
  EXPECT_EQ(list.Cursor()->tag(), DLinkNodeBase::kTailTag);
  EXPECT_EQ(list.head()->tag(), DLinkNodeBase::kHeadTag);
}

TEST(DLinklistTest, RangeExVisitsRemovesAndStops) {
  struct Case {
    const char* name;
    int size;
    int stop_at;       // index whose visit returns false, -1 for none
    bool remove_even;  // flag even values for removal (otherwise every value)
    std::size_t visits;
    std::vector<int> left;
    std::vector<int> handed_back;
  };
  // A visit that returns false still has its removal carried out and is still counted. In "stop at
  // third" index 2 is therefore the third visit, and its value is handed back, leaving 3 and 4.
  const std::vector<Case> cases = {
      {"empty list", 0, -1, false, 0, {}, {}},
      {"remove all", 5, -1, false, 5, {}, {0, 1, 2, 3, 4}},
      {"remove even", 5, -1, true, 5, {1, 3}, {0, 2, 4}},
      {"stop at third", 5, 2, false, 3, {3, 4}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DLinklist<int> list;
    Fill(list, c.size);
    std::vector<int> handed_back;
    const std::size_t visits = list.RangeEx(
        [&](std::size_t index, int& value, bool& remove) {
          // The index counts visits, not positions in the shrinking list, so it keeps matching the
          // value after earlier nodes have gone.
          EXPECT_EQ(static_cast<int>(index), value);
          remove = !c.remove_even || value % 2 == 0;
          return static_cast<int>(index) != c.stop_at;
        },
        [&](std::unique_ptr<Node> node) {
          // The node is already out of the list when it is handed over, and the callback becomes
          // its owner.
          EXPECT_FALSE(node->linked());
          handed_back.push_back(node->Value);
        });
    EXPECT_EQ(visits, c.visits);
    EXPECT_EQ(list.List(), c.left);
    EXPECT_EQ(list.Count(), c.left.size());
    EXPECT_EQ(handed_back, c.handed_back);
  }
}

TEST(DLinklistTest, RangeExVisitsNodesAppendedDuringTheWalk) {
  DLinklist<int> list;
  Fill(list, 2);
  std::vector<int> seen;
  const std::size_t visits = list.RangeEx([&](std::size_t, int& value, bool&) {
    seen.push_back(value);
    // 0, 1 and 2 append 2, 3 and 4. The limit is what ends the walk, since every appended node is
    // visited too.
    if (value < 3) list.Append(value + 2);
    return true;
  });
  EXPECT_EQ(visits, 5u);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(list.List(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(DLinklistTest, ClearDestroysValuesAndLeavesAUsableList) {
  auto token = std::make_shared<int>(1);
  {
    DLinklist<std::shared_ptr<int>> list;
    list.Append(token);
    list.Append(token);
    // One reference is held here and one by each of the two nodes.
    EXPECT_EQ(token.use_count(), 3);
    list.Clear();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_TRUE(list.Empty());
    // Clear also takes the cursor back to the head marker, as no value node is left for it to rest
    // on.
    EXPECT_EQ(list.Cursor(), list.head());
    list.Append(token);
  }
  EXPECT_EQ(token.use_count(), 1);  // the destructor freed the node appended last
}

}  // namespace
}  // namespace rtcmscope::support
