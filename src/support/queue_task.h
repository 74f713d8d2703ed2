#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/fault_guard.h"
#include "support/owned_thread.h"
#include "support/result.h"
#include "support/sync_queue.h"

namespace rtcmscope::support {

namespace detail {

/// The threads of a worker set whose size changes while it runs: started on demand, ending on
/// their own, joined by ReapFinished or JoinAll. Each body runs under PanicHandler on a thread named
/// `name` and receives its thread's stop token. Thread-safe.
class WorkerThreads {
 public:
  explicit WorkerThreads(std::string name) : name_(std::move(name)) {}
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  /// Starts `body` on a new thread; false when the system refuses a thread.
  bool Start(std::function<void(std::stop_token)> body) noexcept;
  /// Requests stop on every thread not yet joined.
  void RequestStop() noexcept;
  /// Joins every thread started so far. A thread never joins itself: called from one of the
  /// workers, that worker is detached instead (its owner must then outlive it).
  void JoinAll() noexcept;
  /// Joins the threads whose body has returned.
  void ReapFinished() noexcept;
  /// Threads not yet joined.
  std::size_t Size() const;

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::vector<std::uint64_t> finished_;
  std::map<std::uint64_t, std::unique_ptr<OwnedThread>> threads_;  // last: joined before the rest goes away
};

/// "队列超过堆积数量[N]！"
std::string QueueTaskFullText(int max_queue_size);
/// The diagnosis line of a QueueTask.
std::string QueueTaskString(int max_size, std::size_t remain, int worknum, int push_fail_cnt);
/// Writes the warning of a QueueTask started without any callback on standard error.
void WarnQueueTaskWithoutCallbacks() noexcept;

}  // namespace detail

/// Error text of a push to a stopped QueueTask.
inline constexpr std::string_view kQueueTaskStoppedText = "任务已经请求停止！";

/// A first-in-first-out queue of items served by a small self-sizing set of worker threads that
/// all run the same callback.
///
/// Workers are started by Start (up to the minimum) and by pushes that leave more than the growth
/// threshold of items waiting (up to the maximum); a worker above the minimum retires after
/// being idle longer than the retire time (1 s). An idle worker waits on the queue, so a push wakes
/// it at once; it still wakes every idle sleep (100 ms) to call the idle callback.
/// With one worker, items run in push order. Each callback runs under PanicHandler: a fault ends
/// that item (after its dump), not the worker.
/// Stop does not drain: items still queued stay in the queue and run only if the pool is started
/// again. After Stop returns no callback runs. Configure (callbacks, bounds) before Start; Push and Stop are
/// thread-safe. Stop must not be called from one of the pool's own callbacks.
template <class T>
class QueueTask {
 public:
  /// One worker, as the callbacks see it.
  struct WorkerRec {
    QueueTask* owner = nullptr;
    std::chrono::nanoseconds idletime{0};  ///< idle since the last item
    std::uint8_t state = 1;                ///< 1 running, 0 exited
    std::any TagPtr;                       ///< free for the callbacks' use
  };
  using TaskCallback = std::function<void(T&)>;
  using WorkTaskCallback = std::function<void(WorkerRec&, T&)>;
  using IdleCallback = std::function<void(WorkerRec&)>;
  using IntervalCallback = std::function<void()>;

  static constexpr int kDefaultMaxQueueSize = 1024;
  static constexpr std::chrono::nanoseconds kDefaultIdleSleep = std::chrono::milliseconds(100);
  static constexpr std::chrono::nanoseconds kDefaultIdleRetire = std::chrono::seconds(1);

  /// A pool without workers whose workers hand each item to `ontaskcb`. Pushes are accepted at
  /// once; nothing runs before Start.
  explicit QueueTask(TaskCallback ontaskcb = nullptr) : ontaskcb_(std::move(ontaskcb)) {}
  ~QueueTask() { Stop(); }
  QueueTask(const QueueTask&) = delete;
  QueueTask& operator=(const QueueTask&) = delete;

  /// Alternative callback that also receives the worker; takes precedence over the task callback.
  void SetOnWorkTask(WorkTaskCallback cb) { on_work_task_cb_ = std::move(cb); }
  /// Called with the worker on each idle pass, and once when the worker exits.
  void SetOnIdle(IdleCallback cb) { on_idle_cb_ = std::move(cb); }
  /// Alternative mode: the workers run `cb` on every pass instead of taking items; items waiting
  /// make the next pass start at once.
  void SetOnInterval(IntervalCallback cb) { onIntervalCb_ = std::move(cb); }

  void ConfigMinWork(int n) { min_work_cnt_.store(n); }
  void ConfigMaxWork(int n) { max_work_cnt_.store(n); }
  /// More than `n` items waiting after a push start one more worker; 0 or less never.
  void ConfigGrowWorkerIfTaskNum(int n) { grow_worker_if_task_num_.store(n); }
  void ConfigMaxQueueSize(int n) { max_queue_size_.store(n); }
  /// How long an idle worker waits between idle passes (100 ms by default).
  void ConfigIdleSleep(std::chrono::nanoseconds d) { interval_idle_sleep_.store(d); }
  /// How long a worker above the minimum stays idle before it retires (1 s by default).
  void ConfigIdleRetire(std::chrono::nanoseconds d) { idle_retire_.store(d); }
  void SetId(std::string id) { Id = std::move(id); }

  /// Starts service: raises both worker bounds to at least 1 and starts workers up to the minimum.
  /// Warns on standard error when no callback is set (and starts anyway).
  QueueTask& Start() {
    terminated_.store(false);
    if (!ontaskcb_ && !on_work_task_cb_ && !onIntervalCb_) detail::WarnQueueTaskWithoutCallbacks();
    if (min_work_cnt_.load() < 1) min_work_cnt_.store(1);
    if (max_work_cnt_.load() < 1) max_work_cnt_.store(1);
    while (worker_num_.load() < min_work_cnt_.load()) {
      if (!Grow()) break;
    }
    return *this;
  }

  /// Queues one item. Errors: "任务已经请求停止！" after Stop; "队列超过堆积数量[N]！" (counted as
  /// a refused push) when N items are waiting. Concurrent pushers may overshoot N by their number.
  Status Push(T item) {
    if (terminated_.load()) return Error{std::string(kQueueTaskStoppedText)};
    const int max_size = max_queue_size_.load();
    if (dataQueue_.Count() < static_cast<std::size_t>(max_size < 0 ? 0 : max_size)) {
      dataQueue_.Push(std::move(item));
      const int grow = grow_worker_if_task_num_.load();
      if (grow > 0 && dataQueue_.Count() > static_cast<std::size_t>(grow)) Grow();
      return Status::Ok();
    }
    push_fail_cnt_.fetch_add(1);
    return Error{detail::QueueTaskFullText(max_size)};
  }

  /// Ends service and waits until every worker has exited (a running item finishes first).
  /// Idempotent.
  void Stop() noexcept {
    std::lock_guard lock(stop_mu_);
    {
      std::lock_guard grow_lock(grow_mu_);  // no worker starts after this
      terminated_.store(true);
    }
    workers_.RequestStop();
    workers_.JoinAll();
  }

  /// One-line JSON for diagnosis: max_size, remain, worknum, and push_fail_cnt when above 0.
  std::string String() const {
    return detail::QueueTaskString(max_queue_size_.load(), dataQueue_.Count(), worker_num_.load(),
                                   push_fail_cnt_.load());
  }

  /// Takes the oldest waiting item without waiting, or nothing. For a callback that handles the
  /// items waiting behind its own in one go (with one worker they are still handled in order).
  std::optional<T> TryPop() { return dataQueue_.Pop(); }

  int WorkerNum() const { return worker_num_.load(); }
  std::size_t Remain() const { return dataQueue_.Count(); }
  int PushFailCount() const { return push_fail_cnt_.load(); }
  bool IsTerminated() const { return terminated_.load(); }

  /// Text for diagnosis.
  std::string Id;

 private:
  // Growth rule: one more worker unless that passes the maximum.
  bool Grow() {
    std::lock_guard lock(grow_mu_);
    if (terminated_.load()) return false;
    if (worker_num_.fetch_add(1) + 1 > max_work_cnt_.load()) {
      worker_num_.fetch_sub(1);
      return false;
    }
    workers_.ReapFinished();
    if (!workers_.Start([this](std::stop_token stop) { WorkerLoop(stop); })) {
      worker_num_.fetch_sub(1);
      return false;
    }
    return true;
  }

  // Leaves the worker count one lower when it was above the minimum.
  bool TryRetire() {
    int n = worker_num_.load();
    while (n > min_work_cnt_.load()) {
      if (worker_num_.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
  }

  void WorkerLoop(std::stop_token stop) {
    WorkerRec rec;
    rec.owner = this;
    bool retired = false;
    while (!terminated_.load() && !stop.stop_requested()) {
      if (onIntervalCb_) {
        PanicHandler(onIntervalCb_);
        if (dataQueue_.Count() > 0) continue;
      } else if (on_work_task_cb_ || ontaskcb_) {
        if (std::optional<T> item = dataQueue_.Pop()) {
          rec.idletime = std::chrono::nanoseconds(0);
          if (on_work_task_cb_) {
            PanicHandler([&] { on_work_task_cb_(rec, *item); });
          } else {
            PanicHandler([&] { ontaskcb_(*item); });
          }
          continue;
        }
      }
      if (rec.idletime > idle_retire_.load() && TryRetire()) {
        retired = true;
        break;
      }
      if (on_idle_cb_) PanicHandler([&] { on_idle_cb_(rec); });
      // Waiting on the queue instead of sleeping: a push ends the wait at once.
      const auto start = std::chrono::steady_clock::now();
      dataQueue_.WaitNonEmpty(stop, interval_idle_sleep_.load());
      rec.idletime += std::chrono::steady_clock::now() - start;
    }
    rec.state = 0;
    if (on_idle_cb_) PanicHandler([&] { on_idle_cb_(rec); });
    if (!retired) worker_num_.fetch_sub(1);
  }

  std::atomic<int> worker_num_{0};
  std::atomic<int> min_work_cnt_{0};
  std::atomic<int> max_work_cnt_{0};
  std::atomic<int> push_fail_cnt_{0};
  std::atomic<int> grow_worker_if_task_num_{1};
  std::atomic<bool> terminated_{false};
  TaskCallback ontaskcb_;
  WorkTaskCallback on_work_task_cb_;
  IdleCallback on_idle_cb_;
  std::atomic<std::chrono::nanoseconds> interval_idle_sleep_{kDefaultIdleSleep};
  std::atomic<std::chrono::nanoseconds> idle_retire_{kDefaultIdleRetire};
  IntervalCallback onIntervalCb_;
  SyncQueue<T> dataQueue_;
  std::atomic<int> max_queue_size_{kDefaultMaxQueueSize};
  std::mutex grow_mu_;                             ///< orders worker starts against Stop
  std::mutex stop_mu_;                             ///< serialises Stop
  detail::WorkerThreads workers_{"queue-worker"};  // last: its threads are joined before the members they use go
};

/// A QueueTask whose workers hand each item to `ontaskcb`.
template <class T>
std::unique_ptr<QueueTask<T>> NewQueueTask(typename QueueTask<T>::TaskCallback ontaskcb) {
  return std::make_unique<QueueTask<T>>(std::move(ontaskcb));
}

}  // namespace rtcmscope::support
