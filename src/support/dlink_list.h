#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace rtcmscope::support {

template <class T>
class DLinklist;

/// Links and tag of a list node. The two fixed sentinels of a list are bare DLinkNodeBase records;
/// every ordinary node is a DLinkNode<T>.
class DLinkNodeBase {
 public:
  static constexpr std::uint8_t kOrdinaryTag = 0;
  static constexpr std::uint8_t kHeadTag = 255;  ///< the fixed head sentinel
  static constexpr std::uint8_t kTailTag = 254;  ///< the fixed tail sentinel

  DLinkNodeBase(const DLinkNodeBase&) = delete;
  DLinkNodeBase& operator=(const DLinkNodeBase&) = delete;

  std::uint8_t tag() const { return tag_; }
  /// Whether the node is linked into a list (both neighbours set).
  bool linked() const { return pre_ != nullptr && next_ != nullptr; }

 protected:
  DLinkNodeBase() = default;
  explicit DLinkNodeBase(std::uint8_t tag) : tag_(tag) {}
  ~DLinkNodeBase() = default;

 private:
  template <class>
  friend class DLinklist;

  std::uint8_t tag_ = kOrdinaryTag;
  const void* owner_ = nullptr;  ///< the list this node is linked into; null while unlinked
  DLinkNodeBase* pre_ = nullptr;
  DLinkNodeBase* next_ = nullptr;
};

/// One ordinary node of a DLinklist<T>, holding one value.
template <class T>
class DLinkNode final : public DLinkNodeBase {
 public:
  explicit DLinkNode(T value) : Value(std::move(value)) {}

  T Value;
};

/// A doubly linked list between two fixed sentinels (head and tail), with a walking cursor.
/// Not thread-safe: SyncQueue and SyncCycleList lock around it; other users keep it on one thread.
/// The list owns its nodes; Remove hands a node back to the caller.
template <class T>
class DLinklist {
 public:
  using Node = DLinkNode<T>;

  DLinklist() {
    head_.owner_ = this;
    tail_.owner_ = this;
    head_.next_ = &tail_;
    tail_.pre_ = &head_;
    cursor_ = &head_;
  }
  ~DLinklist() { Clear(); }
  DLinklist(const DLinklist&) = delete;
  DLinklist& operator=(const DLinklist&) = delete;

  /// Appends `value` at the tail; the node stays owned by the list until removed.
  Node* Append(T value) {
    auto* node = new Node(std::move(value));
    node->owner_ = this;
    node->pre_ = tail_.pre_;
    node->next_ = &tail_;
    tail_.pre_->next_ = node;
    tail_.pre_ = node;
    ++cnt_;
    return node;
  }

  /// Removes the first node and returns its value; nothing when the list is empty.
  std::optional<T> RemoveFirst() {
    if (cnt_ == 0) return std::nullopt;
    std::unique_ptr<Node> node = Remove(static_cast<Node*>(head_.next_));
    return std::optional<T>(std::move(node->Value));
  }

  /// Unlinks `node` and hands it to the caller. Refused (null, nothing changes) when the list is
  /// empty or the node is not linked into this list, e.g. because it was removed already.
  /// A cursor resting on the node moves to its successor (the tail sentinel after the last node).
  std::unique_ptr<Node> Remove(Node* node) {
    if (cnt_ == 0 || node == nullptr || !node->linked() || node->owner_ != this) return nullptr;
    if (cursor_ == node) cursor_ = node->next_;
    node->pre_->next_ = node->next_;
    node->next_->pre_ = node->pre_;
    node->pre_ = nullptr;
    node->next_ = nullptr;
    node->owner_ = nullptr;
    --cnt_;
    return std::unique_ptr<Node>(node);
  }

  /// Walks the nodes from head to tail. For each node calls visit(index, value, remove) with
  /// `remove` false; a node whose visit sets `remove` is unlinked and passed to
  /// on_removed(std::unique_ptr<Node>); a visit returning false ends the walk. Returns the number
  /// of visits. Nodes appended during the walk are visited too; visit must not unlink nodes
  /// itself (it sets the flag instead).
  template <class Visit, class OnRemoved>
  std::size_t RangeEx(Visit&& visit, OnRemoved&& on_removed) {
    std::size_t index = 0;
    for (DLinkNodeBase* at = head_.next_; at != &tail_;) {
      auto* node = static_cast<Node*>(at);
      bool remove = false;
      const bool go_on = visit(index, node->Value, remove);
      ++index;
      // The successor is read after the visit (so appended nodes count) and before the removal.
      DLinkNodeBase* next = node->next_;
      if (remove) {
        if (std::unique_ptr<Node> removed = Remove(node)) on_removed(std::move(removed));
      }
      if (!go_on) break;
      at = next;
    }
    return index;
  }
  /// As above; removed nodes are destroyed.
  template <class Visit>
  std::size_t RangeEx(Visit&& visit) {
    return RangeEx(std::forward<Visit>(visit), [](std::unique_ptr<Node>) {});
  }

  /// A copy of all values, head to tail.
  std::vector<T> List() const {
    std::vector<T> out;
    out.reserve(cnt_);
    for (const DLinkNodeBase* at = head_.next_; at != &tail_; at = at->next_) {
      out.push_back(static_cast<const Node*>(at)->Value);
    }
    return out;
  }

  /// Destroys every ordinary node; the cursor returns to the head.
  void Clear() {
    DLinkNodeBase* at = head_.next_;
    while (at != &tail_) {
      DLinkNodeBase* next = at->next_;
      delete static_cast<Node*>(at);
      at = next;
    }
    head_.next_ = &tail_;
    tail_.pre_ = &head_;
    cursor_ = &head_;
    cnt_ = 0;
  }

  std::size_t Count() const { return cnt_; }
  bool Empty() const { return cnt_ == 0; }
  /// The first / last ordinary node, null when the list is empty.
  Node* First() { return cnt_ == 0 ? nullptr : static_cast<Node*>(head_.next_); }
  Node* Last() { return cnt_ == 0 ? nullptr : static_cast<Node*>(tail_.pre_); }
  /// The node after `node` in its list, null at the end.
  static Node* Next(const Node* node) {
    if (node == nullptr || node->next_ == nullptr || node->next_->tag() != DLinkNodeBase::kOrdinaryTag) {
      return nullptr;
    }
    return static_cast<Node*>(node->next_);
  }

  /// The walking position: an ordinary node or one of the two sentinels (the head at creation).
  const DLinkNodeBase* Cursor() const { return cursor_; }
  /// Moves the cursor to a position of this list; refused (false) for anything else.
  bool SetCursor(const DLinkNodeBase* position) {
    if (position == nullptr || position->owner_ != this) return false;
    cursor_ = const_cast<DLinkNodeBase*>(position);
    return true;
  }
  const DLinkNodeBase* head() const { return &head_; }
  const DLinkNodeBase* tail() const { return &tail_; }

 private:
  struct Sentinel final : DLinkNodeBase {
    explicit Sentinel(std::uint8_t tag) : DLinkNodeBase(tag) {}
  };

  Sentinel head_{DLinkNodeBase::kHeadTag};
  Sentinel tail_{DLinkNodeBase::kTailTag};
  DLinkNodeBase* cursor_ = nullptr;
  std::size_t cnt_ = 0;
};

}  // namespace rtcmscope::support
