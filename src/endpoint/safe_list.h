#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace rtcmscope::endpoint {

/// A list of shared objects guarded by a reader/writer lock; every endpoint keeps its listeners
/// in one. Entries keep insertion order and compare by identity (the same object).
/// Thread-safe. The lock is a leaf lock: ForEach calls back with no lock held, on a snapshot, so
/// a callback may change the list and an entry removed meanwhile still finishes its call (the
/// snapshot holds a reference to it).
template <class T>
class SafeList {
 public:
  using Ptr = std::shared_ptr<T>;

  /// An empty list with room reserved for 1024 entries.
  SafeList() { list_.reserve(kReserved); }

  /// Appends `value` at the end; duplicates are accepted (refusing them is the caller's choice).
  void Add(Ptr value) {
    const std::unique_lock lock(mu_);
    list_.push_back(std::move(value));
  }

  /// Appends `value` unless the same object is already present; the check and the append are one
  /// step under the write lock, so two threads adding the same object add it once.
  /// Returns false (and changes nothing) when it was present.
  bool AddIfAbsent(Ptr value) {
    const std::unique_lock lock(mu_);
    if (FindLocked(value.get()) != list_.end()) return false;
    list_.push_back(std::move(value));
    return true;
  }

  /// Deletes the first entry that is the same object as `value`, keeping the order of the
  /// others. Returns whether one was found.
  bool Remove(const Ptr& value) { return Remove(value.get()); }
  bool Remove(const T* value) {
    Ptr removed;  // released after the lock, so a destructor that touches this list cannot deadlock
    const std::unique_lock lock(mu_);
    const auto it = FindLocked(value);
    if (it == list_.end()) return false;
    removed = std::move(*it);
    list_.erase(it);
    return true;
  }

  /// Whether the same object as `value` is present.
  bool Exists(const Ptr& value) const { return Exists(value.get()); }
  bool Exists(const T* value) const {
    const std::shared_lock lock(mu_);
    return FindLocked(value) != list_.end();
  }

  /// Calls fn(const Ptr&) once per entry present when ForEach began, in list order, with no lock
  /// held. Entries added or removed by fn (or by other threads) count from the next walk.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (const Ptr& entry : Snapshot()) fn(entry);
  }

  /// A copy of the entries, in order.
  std::vector<Ptr> Snapshot() const {
    const std::shared_lock lock(mu_);
    return list_;
  }

  std::size_t Count() const {
    const std::shared_lock lock(mu_);
    return list_.size();
  }

 private:
  static constexpr std::size_t kReserved = 1024;

  typename std::vector<Ptr>::const_iterator FindLocked(const T* value) const {
    return std::find_if(list_.begin(), list_.end(), [value](const Ptr& p) { return p.get() == value; });
  }
  typename std::vector<Ptr>::iterator FindLocked(const T* value) {
    return std::find_if(list_.begin(), list_.end(), [value](const Ptr& p) { return p.get() == value; });
  }

  mutable std::shared_mutex mu_;
  std::vector<Ptr> list_;
};

}  // namespace rtcmscope::endpoint
