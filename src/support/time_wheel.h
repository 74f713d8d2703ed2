#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/dlink_list.h"
#include "support/owned_thread.h"
#include "support/queue_task.h"
#include "support/result.h"
#include "support/time_value.h"

namespace rtcmscope::support {

/// One task registered on a TimeWheel.
/// `n` and `info_idx` belong to the wheel's thread; `breakflag` is shared with the thread that runs
/// the task (DoTask may run on a worker while the wheel re-inserts the task).
struct TWTaskRec {
  using VoidCb = std::function<void()>;
  using BoolCb = std::function<bool()>;

  std::uint32_t handle = 0;
  std::string id;      ///< the caller's key; also the task's group on the default worker pool
  std::int64_t n = 0;  ///< full revolutions still to wait before the task is due
  std::variant<VoidCb, BoolCb> cb;
  /// Run on the wheel's thread right after the task was handed over; periodic tasks re-insert
  /// themselves here.
  std::function<void()> aftercall;
  std::int64_t info_idx = 0;      ///< slot of the last insertion (diagnosis)
  std::atomic<int> breakflag{0};  ///< 1 once the task asked to stop repeating

  /// The default text form of the id.
  const std::string& String() const { return id; }
  /// Unless breakflag is 1, calls cb under PanicHandler; a boolean cb returning false sets
  /// breakflag to 1. Safe to call from any thread.
  void DoTask() noexcept;
};

using TWTaskPtr = std::shared_ptr<TWTaskRec>;
/// Executes a due task. Called on the wheel's thread, it must hand the task over and return.
using TWExecTaskFunc = std::function<void(const TWTaskPtr&)>;

/// Where a task due at some time goes: the slot and the full revolutions to wait there.
struct TWSlot {
  std::int64_t idx = 0;
  std::int64_t n = 0;
};

/// The slot of a task due at `next_t`: f = whole ticks from `now` to `next_t` (truncated), slot
/// (`slot_idx` + f) mod `slot_num`, revolutions f / `slot_num`. Errors "next_t(T) must after now
/// time(NOW)" when `now` lies after `next_t`, and one for a negative slot or a tick that is not
/// positive.
Result<TWSlot> CalcuTWSlot(std::uint16_t slot_idx, std::uint16_t slot_num, const Time& now, const Time& next_t,
                           std::chrono::nanoseconds roll_t);

/// Posts DoTask of `task` to DefaultWorkers() in the group of the task's id, so runs of one id
/// never overlap. A refused post skips that run with a line on standard error.
void Func_ExecTask_GroupSync(const TWTaskPtr& task);

/// A hashed timing wheel of 1024 slots that runs periodic callbacks without a thread or timer
/// per callback.
///
/// One thread (Start) owns the slots: on each tick it advances slotIdx and hands the due tasks
/// of that slot to exec_task_cb; every request of another thread reaches it as a command through
/// an unbuffered queue (the sender waits until the wheel's thread took the command). The tick
/// period runs from the creation of the wheel; ticks that fall due while the thread is busy are
/// not accumulated (at most one is served late).
///
/// Stop ends the wheel for good: it closes the command queue (blocked senders return handle 0),
/// waits for the wheel's thread to leave, joins it when the wheel started it, and joins the
/// threads of Func_ExecTask_ASync. Tasks still registered are dropped and marked to stop, so a
/// run handed to a worker pool that has not begun skips its callback. Stop may be called from
/// any thread; on the wheel's own thread it only closes the queue, and the thread leaves once the
/// current event is served. The destructor stops the wheel and must not run on the wheel's thread
/// or on one of its task threads. Commands sent from the wheel's own thread (an executor running
/// a task in place) are run at once instead of being queued.
class TimeWheel {
 public:
  static constexpr std::uint16_t kSlotNum = 1024;
  static constexpr std::chrono::nanoseconds kDefaultRollTime = std::chrono::milliseconds(100);
  using Clock = std::function<Time()>;

  /// Selects the manual tick of tests (see the constructor below).
  struct ManualTickForTest {};

  /// A wheel ticking every `tick` (0 or less: 100 ms) from now on, not yet running, whose due
  /// tasks each run on a thread of their own (Func_ExecTask_ASync).
  explicit TimeWheel(std::chrono::nanoseconds tick);
  /// For tests: ticks come only from TickForTest (each one is served, none lost), `now` is the
  /// clock of the insertions, and Start skips its wait for the next whole second.
  TimeWheel(std::chrono::nanoseconds tick, ManualTickForTest, Clock now);
  ~TimeWheel();
  TimeWheel(const TimeWheel&) = delete;
  TimeWheel& operator=(const TimeWheel&) = delete;

  /// Replaces the executor of due tasks; empty: a new thread per run. Set it before Start.
  void SetExecTaskCb(TWExecTaskFunc cb);
  /// Runs DoTask of `task` on a new thread, which Stop joins.
  void Func_ExecTask_ASync(const TWTaskPtr& task);

  /// The body of the wheel's thread: waits for the next whole second, then serves ticks and
  /// commands until Stop. Returns at once when the wheel is already running or stopped.
  void Start();
  /// Runs Start on a thread the wheel owns. False when already started or stopped.
  bool StartThread();
  /// Ends the wheel (see the class comment). Idempotent and thread-safe.
  void Stop() noexcept;

  /// Registers a periodic task: first due at now + tick + `first_delay`, then `interval` after
  /// each hand-over, until a boolean `cb` returns false. Waits until the wheel's thread took the
  /// command. Returns the handle; 0 when the interval is shorter than the tick (with a line on
  /// standard error) or when the wheel is stopped.
  std::uint32_t AddTaskAfterInterval(const std::string& id, std::chrono::nanoseconds first_delay,
                                     std::chrono::nanoseconds interval, std::function<bool()> cb);

  /// What Inspect reports of one registered task.
  struct TaskInfo {
    std::uint32_t handle = 0;
    std::string id;
    std::int64_t n = 0;
    std::int64_t info_idx = 0;
    int breakflag = 0;
  };
  struct Snapshot {
    std::uint16_t slot_idx = 0;
    std::vector<TaskInfo> tasks;  ///< in slot order, each slot head to tail
  };
  /// The slot index and the registered tasks, read on the wheel's thread (a command like any
  /// other); nothing when the wheel is stopped.
  std::optional<Snapshot> Inspect();

  /// Manual tick only: queues `count` ticks and waits (at most 30 s) until the wheel's thread has
  /// served them. False when the wheel is stopped or not in manual mode, or on time-out.
  bool TickForTest(int count = 1);
  /// Ticks served so far.
  std::uint64_t TicksServed() const;
  /// Commands whose senders wait for the wheel's thread.
  std::size_t CommandsWaiting() const;
  /// Whether the wheel's thread is serving (activeflag).
  bool Active() const { return activeflag_.load() == 1; }
  std::chrono::nanoseconds RollTime() const { return rollt_; }

 private:
  struct Command {
    std::uint64_t seq = 0;
    std::function<void()> run;
  };
  enum class Event { kTick, kCommand, kClosed };
  using Slot = DLinklist<TWTaskPtr>;

  Time Now() const;
  bool Send(std::function<void()> run);
  void WaitForWholeSecond();
  Event WaitEvent(std::unique_lock<std::mutex>& lock);
  void OnTick();
  void execRecTask(const TWTaskPtr& task);
  void AddPeriodicTask(std::uint32_t handle, const std::string& id, std::function<bool()> cb,
                       std::chrono::nanoseconds interval, std::chrono::nanoseconds first_delay);
  void insertTask(const TWTaskPtr& task, Time t);
  void DropTasks();
  bool OnLoopThread() const;

  // The wheel: task handles, slots, the tick and the running flag.
  std::atomic<std::uint32_t> handlecnt_{0};
  const std::uint16_t slotNum_ = kSlotNum;
  std::uint16_t slotIdx_ = 0;  ///< wheel thread only
  std::unique_ptr<Slot[]> slots_;
  const std::chrono::nanoseconds rollt_;
  std::atomic<std::uint8_t> activeflag_{0};
  TWExecTaskFunc exec_task_cb_;
  std::atomic<int> cw_{0};

  const bool manual_tick_;
  const Clock clock_;  ///< empty: the wall clock at creation advanced by the steady clock
  const Time created_wall_;
  const std::chrono::steady_clock::time_point created_steady_;
  std::vector<TWTaskPtr> due_;  ///< wheel thread only: the due tasks of the slot being served

  /// Guards the members below. The wheel's thread waits on cv_ for a tick, a command or the
  /// close; senders, TickForTest and Stop wait on done_cv_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Command> cmds_;
  std::uint64_t sent_seq_ = 0;
  std::uint64_t taken_seq_ = 0;
  bool closed_ = false;
  bool running_ = false;
  std::thread::id loop_id_;
  std::chrono::steady_clock::time_point next_tick_;
  std::uint64_t ticks_requested_ = 0;  ///< manual tick
  std::uint64_t ticks_served_ = 0;

  std::mutex stop_mu_;                              ///< serialises Stop and StartThread
  detail::WorkerThreads async_threads_{"tw-task"};  ///< the threads of Func_ExecTask_ASync
  OwnedThread thread_;                              // last: runs Start, which uses everything above
};

/// A wheel ticking every `tick` (0 or less: 100 ms) whose due tasks each run on a thread of their
/// own; it does not run until Start or StartThread.
std::shared_ptr<TimeWheel> NewTW(std::chrono::nanoseconds tick);

/// Registers a periodic task on the default time wheel (created on first use); always true.
bool AddTaskAfterInterval(const std::string& id, std::chrono::nanoseconds first_delay,
                          std::chrono::nanoseconds interval, std::function<bool()> cb);

/// The default time wheel: 100 ms ticks, due tasks posted to DefaultWorkers() grouped by id,
/// running on a thread of its own. Created on first use and never destroyed; the process stops
/// with the fault "defaultTW" when it cannot be created.
TimeWheel& DefaultTimeWheel();

}  // namespace rtcmscope::support
