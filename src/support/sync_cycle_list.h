#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "support/dlink_list.h"

namespace rtcmscope::support {

/// A list of entries, oldest first, that forgets its oldest entries beyond a bound.
/// Thread-safe. The remove event and Range's visit function run without the lock held, so they
/// may use the list themselves.
template <class T>
class SyncCycleList {
 public:
  static constexpr int kDefaultMaxSize = 1024;

  /// `max_size` 0 or less means no bound.
  explicit SyncCycleList(int max_size = kDefaultMaxSize) : max_size_(max_size) {}
  SyncCycleList(const SyncCycleList&) = delete;
  SyncCycleList& operator=(const SyncCycleList&) = delete;

  /// Appends one entry at the tail, then drops the oldest entries while there are more than the
  /// bound, calling the remove event with each dropped entry.
  void Push(T entry) {
    std::vector<T> dropped;
    std::function<void(const T&)> on_remove;
    {
      std::unique_lock lock(mu_);
      dlist_.Append(std::move(entry));
      if (max_size_ > 0) {
        while (dlist_.Count() > static_cast<std::size_t>(max_size_)) {
          dropped.push_back(std::move(*dlist_.RemoveFirst()));
        }
      }
      if (!dropped.empty()) on_remove = on_remove_;
    }
    if (on_remove) {
      for (const T& e : dropped) on_remove(e);
    }
  }

  /// Removes and returns the oldest entry (the remove event sees it too); nothing when empty.
  std::optional<T> RemoveFirst() {
    std::optional<T> entry;
    std::function<void(const T&)> on_remove;
    {
      std::unique_lock lock(mu_);
      entry = dlist_.RemoveFirst();
      if (entry) on_remove = on_remove_;
    }
    if (on_remove) on_remove(*entry);
    return entry;
  }

  /// Calls visit(const T&) -> bool with a snapshot of the entries, oldest first, until it returns
  /// false. Returns the number of entries visited.
  template <class Visit>
  std::size_t Range(Visit&& visit) const {
    const std::vector<T> snapshot = List();
    std::size_t visited = 0;
    for (const T& e : snapshot) {
      ++visited;
      if (!visit(e)) break;
    }
    return visited;
  }

  /// A copy of the entries, oldest first.
  std::vector<T> List() const {
    std::shared_lock lock(mu_);
    return dlist_.List();
  }

  /// Changes the bound (0 or less: none); it applies from the next Push.
  void ConfigMaxSize(int max_size) {
    std::unique_lock lock(mu_);
    max_size_ = max_size;
  }
  /// Sets the function called with each entry dropped for the bound or by RemoveFirst.
  void SetOnRemoveEvent(std::function<void(const T&)> on_remove) {
    std::unique_lock lock(mu_);
    on_remove_ = std::move(on_remove);
  }

  std::size_t Count() const {
    std::shared_lock lock(mu_);
    return dlist_.Count();
  }

 private:
  mutable std::shared_mutex mu_;
  DLinklist<T> dlist_;
  int max_size_;
  std::function<void(const T&)> on_remove_;
};

}  // namespace rtcmscope::support
