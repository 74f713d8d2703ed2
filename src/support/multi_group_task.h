#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "support/queue_task.h"
#include "support/result.h"

namespace rtcmscope::support {

/// Key of a task group: an integer or a text. Signed and unsigned integers are told apart, so
/// object numbers (unsigned) and task ids (signed) posted to one pool never share a group.
class GroupID {
 public:
  GroupID() = default;
  template <std::signed_integral T>
  GroupID(T v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT(google-explicit-constructor)
  template <std::unsigned_integral T>
  // NOLINTNEXTLINE(google-explicit-constructor)
  requires(!std::same_as<T, bool>) GroupID(T v) : v_(static_cast<std::uint64_t>(v)) {}
  GroupID(std::string v) : v_(std::move(v)) {}         // NOLINT(google-explicit-constructor)
  GroupID(std::string_view v) : v_(std::string(v)) {}  // NOLINT(google-explicit-constructor)
  GroupID(const char* v) : v_(std::string(v)) {}       // NOLINT(google-explicit-constructor)

  /// The key's default text form: the decimal number or the text itself.
  std::string String() const;
  std::size_t Hash() const noexcept;
  friend bool operator==(const GroupID& a, const GroupID& b) = default;

 private:
  std::variant<std::int64_t, std::uint64_t, std::string> v_{std::int64_t{0}};
};

}  // namespace rtcmscope::support

template <>
struct std::hash<rtcmscope::support::GroupID> {
  std::size_t operator()(const rtcmscope::support::GroupID& id) const noexcept { return id.Hash(); }
};

namespace rtcmscope::support {

/// Refusal of a post to a stopped pool.
inline constexpr std::string_view kMultiGroupTaskStoppedText = "[停止工作]不能压入任务";
/// The error a task finds in `err` when it runs while its pool is stopping.
inline constexpr std::string_view kMultiGroupTaskStopErrText = "[工作停止]请勿执行耗时操作";

/// One task of a MultiGroupTask.
struct MultiGroupTaskRec {
  GroupID groupID;                             ///< set by PostTask
  std::string err;                             ///< empty, or the stop error (see above)
  std::vector<std::any> Args;                  ///< values for the callback
  std::function<void()> paramFunc;             ///< the function of a PostTaskFunc task
  std::function<void(MultiGroupTaskRec&)> Cb;  ///< runs the task; receives this record
  std::string CallStack;                       ///< where it was posted (DebugMode only)

  /// Runs Cb with this record under PanicHandler: a fault is dumped and ends only this task.
  /// Returns whether the task finished without a fault.
  bool CallBack();
  const std::string& GetError() const { return err; }
  const GroupID& GetGroupID() const { return groupID; }
};

/// A pool of worker threads that runs posted tasks grouped by key: the tasks of one group run one
/// at a time in posting order, tasks of different groups run in parallel on the free workers.
///
/// Workers are started on demand: Start brings them up to the minimum, and a post that leaves more
/// than the growth threshold of tasks waiting (over all groups) starts one more, up to the
/// maximum, when more groups are ready than workers are waiting. A worker above the minimum
/// retires as soon as it finds nothing to do; a worker at the minimum waits for work and, about
/// every ten idle ticks, forgets groups idle for longer than the free-channel time-out. Idle
/// workers wait on a condition that every post signals, so a posted task starts at once.
/// Posting is thread-safe and never waits for a task.
///
/// Stop drains: every task whose post was accepted runs before Stop returns (those that start
/// after Stop was called find kMultiGroupTaskStopErrText in `err`); later posts are refused, and
/// after Stop returns no task runs. Stop must not be called from one of the pool's own tasks (it
/// would wait for itself).
class MultiGroupTask {
 public:
  static constexpr int kDefaultChannelMaxQueueSize = 4096;
  static constexpr double kDefaultFreeChannelTimeoutSecs = 60.0;
  static constexpr int kDefaultMaxWorkNum = 1024;
  static constexpr int kDefaultMinWorkNum = 5;
  static constexpr int kDefaultGrowWorkIfTaskNum = 5;
  static constexpr std::chrono::nanoseconds kDefaultIdleTick = std::chrono::milliseconds(100);

  /// A pool without workers and with the defaults above. Posts are accepted before Start.
  MultiGroupTask();
  /// Stops the pool (see Stop).
  ~MultiGroupTask();
  MultiGroupTask(const MultiGroupTask&) = delete;
  MultiGroupTask& operator=(const MultiGroupTask&) = delete;

  void ConfigMinWork(int n) { config_min_work_num_.store(n); }
  void ConfigMaxWork(int n) { config_max_work_num_.store(n); }
  /// Most tasks waiting in one group; applies to groups created afterwards.
  void ConfigChannelMaxQueueSize(int n) { channel_max_queue_size_.store(n); }
  /// More than `n` tasks waiting after a post start one more worker; 0 or less never.
  void ConfigGrowWorkIfTaskNum(int n) { config_grow_work_if_task_num_.store(n); }
  /// Seconds a group may stay idle before the idle clean-up forgets it; 0 or less never.
  void ConfigFreeChannelTimeout(double secs) { free_channel_timeout_secs_.store(secs); }
  /// How long an idle worker waits for work between idle passes (100 ms by default).
  void ConfigIdleTick(std::chrono::nanoseconds tick) { idle_tick_.store(tick); }

  /// Starts workers up to the minimum (never beyond the maximum). Posts are accepted again after a
  /// previous Stop.
  void Start();
  /// Refuses further posts, lets the workers run every accepted task, and returns once every
  /// worker has exited. Idempotent; concurrent callers all return after the workers are joined.
  void Stop() noexcept;

  /// Queues `task` under `groupID`. Errors: kMultiGroupTaskStoppedText after Stop;
  /// "队列[KEY]超过堆积数量[N]！" when N tasks of the group are waiting.
  Status PostTask(const GroupID& groupID, MultiGroupTaskRec task);
  /// Posts a task that calls `fn`.
  Status PostTaskFunc(const GroupID& groupID, std::function<void()> fn);
  /// Posts a task whose callback `cb` finds `values` in its record's Args.
  template <class... Values>
  Status PostTaskArgs(const GroupID& groupID, std::function<void(MultiGroupTaskRec&)> cb, Values&&... values) {
    MultiGroupTaskRec task;
    task.Cb = std::move(cb);
    task.Args.reserve(sizeof...(Values));
    (task.Args.emplace_back(std::forward<Values>(values)), ...);
    return PostTask(groupID, std::move(task));
  }

  /// One clean-up pass now: forgets every group with no task waiting or running whose last task
  /// ended more than `timeout_secs` ago (groups that never finished a task stay). Returns the
  /// number of groups forgotten. The idle workers run it by themselves; a later post under a
  /// forgotten key starts a fresh group.
  std::size_t FreeIdleChannels(double timeout_secs);

  /// One-line JSON describing the group of `groupID` (id cut to 32 characters, current-work-n,
  /// max-allow-work-n, remain, push-err-n); nothing when the pool has no such group.
  std::optional<std::string> ChannelString(const GroupID& groupID) const;
  /// The group's recent begin/end entries (kept only for groups created while DebugMode is 1).
  std::vector<std::string> ChannelEntries(const GroupID& groupID) const;

  int WorkerNum() const { return worker_num_.load(); }
  /// Tasks accepted and not yet taken by a worker, over all groups.
  int TaskCount() const { return taskcnt_.load(); }
  int PushCount() const { return pushcnt_.load(); }
  int PopCount() const { return popcnt_.load(); }
  int PushFailCount() const { return pushfailcnt_.load(); }
  /// Groups the pool currently knows.
  int ChannelSize() const { return channel_size_.load(); }
  bool IsTerminated() const { return isTerminated_.load(); }

 private:
  struct Channel;
  using Clock = std::chrono::steady_clock;

  bool GrowLocked(bool beyond_max);
  void WorkerLoop(std::stop_token stop);
  void RunChannel(Channel& channel);
  void DoIdle();
  std::shared_ptr<Channel> FindChannel(const GroupID& groupID) const;

  std::atomic<bool> isTerminated_{false};
  std::atomic<int> worker_num_{0};  ///< changed only under mu_
  std::atomic<int> taskcnt_{0};
  std::atomic<int> pushcnt_{0};
  std::atomic<int> popcnt_{0};
  std::atomic<int> pushfailcnt_{0};
  std::atomic<bool> free_channel_flag_{false};  ///< held by the one worker running the clean-up
  std::atomic<int> channel_size_{0};
  std::atomic<int> config_grow_work_if_task_num_{kDefaultGrowWorkIfTaskNum};
  std::atomic<int> config_max_work_num_{kDefaultMaxWorkNum};
  std::atomic<int> config_min_work_num_{kDefaultMinWorkNum};
  std::atomic<int> channel_max_queue_size_{kDefaultChannelMaxQueueSize};
  std::atomic<double> free_channel_timeout_secs_{kDefaultFreeChannelTimeoutSecs};
  std::atomic<std::chrono::nanoseconds> idle_tick_{kDefaultIdleTick};
  Clock::time_point last_free_channel_t_{};  ///< touched only by the holder of free_channel_flag_

  /// Guards channelMap_, ready_ and the decisions on worker_num_ and isTerminated_.
  /// Lock order: mu_, then a group's queue lock.
  mutable std::mutex mu_;
  std::condition_variable_any work_cv_;  ///< idle workers wait here for a ready group
  std::unordered_map<GroupID, std::shared_ptr<Channel>> channelMap_;
  /// Groups with tasks waiting and no worker: each group is here at most once, and never while a
  /// worker runs it.
  std::deque<std::shared_ptr<Channel>> ready_;
  std::size_t idle_workers_ = 0;                   ///< workers waiting on work_cv_
  std::mutex stop_mu_;                             ///< serialises Stop
  detail::WorkerThreads workers_{"group-worker"};  // last: joined before the members the workers use go away
};

/// A pool with the defaults of MultiGroupTask.
std::unique_ptr<MultiGroupTask> NewMultiGroupTask();

/// The process's default worker pool (at most 8192 workers, at least 2, 8192 tasks per group),
/// created and started on first use. It is never destroyed: its workers run until the process
/// ends, so objects being destroyed at exit may still post to it.
MultiGroupTask& DefaultWorkers();

/// The worker pool of the endpoints (defaults, at least 1 worker), created and started on first
/// use and, like DefaultWorkers, never destroyed.
MultiGroupTask& EndpointWorkers();

}  // namespace rtcmscope::support
