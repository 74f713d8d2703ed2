#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <utility>

#include "support/dlink_list.h"

namespace rtcmscope::support {

/// A first-in-first-out queue shared between threads, optionally bounded, that can be closed.
/// Push appends at the tail (waiting for room when bounded and full), Pop takes the head. Close
/// refuses later pushes and wakes every waiter on both sides; items already queued stay and can
/// still be popped, so whoever owns the queue decides whether to drain it after closing.
/// Every operation is thread-safe; Count shares a reader lock.
template <class T>
class SyncQueue {
 public:
  /// `capacity` 0 means unbounded.
  explicit SyncQueue(std::size_t capacity = 0) : capacity_(capacity) {}
  SyncQueue(const SyncQueue&) = delete;
  SyncQueue& operator=(const SyncQueue&) = delete;

  /// Appends `value`, waiting while the queue is full. False (value dropped) once closed.
  bool Push(T value) { return Push(std::move(value), std::stop_token()); }
  /// As Push; also gives up (false) when `stop` is requested while waiting for room.
  bool Push(T value, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      not_full_.wait(lock, stop, [&] { return closed_ || dlist_.Count() < capacity_; });
    }
    if (closed_ || (capacity_ > 0 && dlist_.Count() >= capacity_)) return false;
    dlist_.Append(std::move(value));
    lock.unlock();
    not_empty_.notify_all();
    return true;
  }
  /// Appends without waiting: false when closed or full.
  bool TryPush(T value) {
    std::unique_lock lock(mu_);
    if (closed_ || (capacity_ > 0 && dlist_.Count() >= capacity_)) return false;
    dlist_.Append(std::move(value));
    lock.unlock();
    not_empty_.notify_all();
    return true;
  }

  /// Takes the oldest item without waiting; nothing when the queue is empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    std::optional<T> item = dlist_.RemoveFirst();
    lock.unlock();
    if (item && capacity_ > 0) not_full_.notify_all();
    return item;
  }
  /// Takes the oldest item, waiting for one. Nothing when the queue is closed and empty, or when
  /// `stop` is requested.
  std::optional<T> PopWait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, stop, [&] { return closed_ || !dlist_.Empty(); });
    return TakeLocked(lock);
  }
  /// As PopWait, giving up after `timeout`.
  std::optional<T> PopWaitFor(std::stop_token stop, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, stop, timeout, [&] { return closed_ || !dlist_.Empty(); });
    return TakeLocked(lock);
  }
  /// Waits until an item is queued, the queue is closed, `stop` is requested or `timeout` passes.
  /// Returns whether items are queued.
  bool WaitNonEmpty(std::stop_token stop, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return not_empty_.wait_for(lock, stop, timeout, [&] { return closed_ || !dlist_.Empty(); }) && !dlist_.Empty();
  }

  /// Refuses later pushes and wakes every waiting pusher and popper. Idempotent.
  void Close() {
    {
      std::unique_lock lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool IsClosed() const {
    std::shared_lock lock(mu_);
    return closed_;
  }
  /// Items waiting.
  std::size_t Count() const {
    std::shared_lock lock(mu_);
    return dlist_.Count();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> TakeLocked(std::unique_lock<std::shared_mutex>& lock) {
    std::optional<T> item = dlist_.RemoveFirst();
    lock.unlock();
    if (item && capacity_ > 0) not_full_.notify_all();
    return item;
  }

  const std::size_t capacity_;
  mutable std::shared_mutex mu_;
  std::condition_variable_any not_empty_;  ///< poppers wait here
  std::condition_variable_any not_full_;   ///< pushers of a bounded queue wait here
  bool closed_ = false;
  DLinklist<T> dlist_;
};

}  // namespace rtcmscope::support
