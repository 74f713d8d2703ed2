#include "support/time_wheel.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include "support/fault_guard.h"
#include "support/multi_group_task.h"
#include "support/time_helpers.h"

// Who touches what:
//
//   any thread                        wheel thread (Start)                     task threads
//   ──────────                        ────────────────────                     ────────────
//   AddTaskAfterInterval ─┐           wait for the next whole second
//   Inspect ──────────────┼─> cmds_ ─> loop: wait on cv_ for
//     (wait on done_cv_   │             ├ a tick   ─> OnTick: slotIdx+1, walk the slot,
//      until taken)       │             │              due tasks ─> execRecTask ─> exec_task_cb ─> DoTask
//   TickForTest ──────────┘             │                                 └─> aftercall: insertTask
//   Stop ─> closed_ ───────────────────>├ a command ─> run it (periodic task: insertTask)
//        └─> wait !running_, join,      └ closed    ─> drop the tasks, leave
//            join the task threads
//
// Only the wheel thread reads or writes slots_, slotIdx_ and the tasks' n, so the slot lists need
// no lock. mu_ guards only the meeting point: the command queue, the close, the tick counters.
// A command counts as delivered once the wheel thread has taken it from cmds_ (taken_seq_), as
// with an unbuffered channel; a sender whose command is still queued when the wheel closes gets
// "not delivered" instead of waiting for ever. A command sent by the wheel thread itself (a task
// run in place by a custom executor) is run at once: that thread cannot wait for itself.

namespace rtcmscope::support {

namespace {

void WriteStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A fault nothing can recover from: the text on standard error, then the process ends.
[[noreturn]] void Fault(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

void TWTaskRec::DoTask() noexcept {
  PanicHandler([this] {
    if (breakflag.load() == 1) return;
    if (auto* bool_cb = std::get_if<BoolCb>(&cb)) {
      if (*bool_cb && !(*bool_cb)()) breakflag.store(1);
    } else if (auto* void_cb = std::get_if<VoidCb>(&cb); void_cb != nullptr && *void_cb) {
      (*void_cb)();
    }
  });
}

Result<TWSlot> CalcuTWSlot(std::uint16_t slot_idx, std::uint16_t slot_num, const Time& now, const Time& next_t,
                           std::chrono::nanoseconds roll_t) {
  if (now > next_t) {
    return Error{fmt::format("next_t({}) must after now time({})", DateTimeString3(next_t), DateTimeString3(now))};
  }
  if (roll_t.count() <= 0 || slot_num == 0) {
    return Error{fmt::format("roll_t({}) and slot_num({}) must be positive", DurationString(roll_t), slot_num)};
  }
  const std::int64_t f = next_t.Sub(now).count() / roll_t.count();
  // f % slot_num first: slot_idx + f could overflow for a far-away next_t.
  const std::int64_t idx = (slot_idx + f % slot_num) % slot_num;
  const std::int64_t n = f / slot_num;
  if (idx < 0) {
    return Error{fmt::format("idx:{}, n:{}, now:{}, next_t:{}, roll_t:{}", idx, n, DateTimeString3(now),
                             DateTimeString3(next_t), DurationString(roll_t))};
  }
  return TWSlot{idx, n};
}

void Func_ExecTask_GroupSync(const TWTaskPtr& task) {
  MultiGroupTask* pool = nullptr;
  try {
    pool = &DefaultWorkers();
  } catch (...) {
    Fault("DefaultWorkers创建失败!!!");
  }
  const Status posted = pool->PostTaskFunc(GroupID(task->id), [task] { task->DoTask(); });
  if (!posted) {
    WriteStderr(fmt::format("[{}]投递异步任务到组[{}]出现异常:{}, 任务未被执行!\n", DateTimeString2(Time::Now()),
                            fmt::ptr(&task->id), posted.error()));
  }
}

TimeWheel::TimeWheel(std::chrono::nanoseconds tick)
    : slots_(std::make_unique<Slot[]>(kSlotNum)),
      rollt_(tick.count() <= 0 ? kDefaultRollTime : tick),
      manual_tick_(false),
      created_wall_(Time::Now()),
      created_steady_(std::chrono::steady_clock::now()),
      next_tick_(created_steady_ + rollt_) {
  exec_task_cb_ = [this](const TWTaskPtr& task) { Func_ExecTask_ASync(task); };
}

TimeWheel::TimeWheel(std::chrono::nanoseconds tick, ManualTickForTest, Clock now)
    : slots_(std::make_unique<Slot[]>(kSlotNum)),
      rollt_(tick.count() <= 0 ? kDefaultRollTime : tick),
      manual_tick_(true),
      clock_(std::move(now)),
      created_wall_(Time::Now()),
      created_steady_(std::chrono::steady_clock::now()) {
  exec_task_cb_ = [this](const TWTaskPtr& task) { Func_ExecTask_ASync(task); };
}

TimeWheel::~TimeWheel() { Stop(); }

void TimeWheel::SetExecTaskCb(TWExecTaskFunc cb) { exec_task_cb_ = std::move(cb); }

void TimeWheel::Func_ExecTask_ASync(const TWTaskPtr& task) {
  async_threads_.ReapFinished();
  if (!async_threads_.Start([task](std::stop_token) { task->DoTask(); })) {
    WriteStderr(fmt::format("[{}] no thread for task {}, run skipped\n", DateTimeString2(Time::Now()), task->String()));
  }
}

// Differences are taken on the steady clock, so a step of the system clock neither fires tasks
// early nor holds them back; the texts still show (about) the wall time.
Time TimeWheel::Now() const {
  if (clock_) return clock_();
  return created_wall_.Add(std::chrono::steady_clock::now() - created_steady_);
}

bool TimeWheel::OnLoopThread() const { return running_ && loop_id_ == std::this_thread::get_id(); }

void TimeWheel::Start() {
  {
    std::lock_guard lock(mu_);
    if (running_ || closed_) return;
    running_ = true;
    loop_id_ = std::this_thread::get_id();
  }
  activeflag_.store(1);
  cw_.fetch_add(1);
  if (!manual_tick_) WaitForWholeSecond();
  for (;;) {
    std::unique_lock lock(mu_);
    const Event event = WaitEvent(lock);
    if (event == Event::kClosed) break;
    if (event == Event::kCommand) {
      Command cmd = std::move(cmds_.front());
      cmds_.pop_front();
      taken_seq_ = cmd.seq;
      lock.unlock();
      done_cv_.notify_all();
      PanicHandler([&] { cmd.run(); });
      continue;
    }
    lock.unlock();
    OnTick();
    if (manual_tick_) {
      lock.lock();
      // Every waiter's target is at most ticks_requested_: one wake-up when all are served.
      const bool all_served = ++ticks_served_ == ticks_requested_;
      lock.unlock();
      if (all_served) done_cv_.notify_all();
    }
  }
  DropTasks();
  activeflag_.store(0);
  cw_.fetch_sub(1);
  {
    std::lock_guard lock(mu_);
    running_ = false;
    loop_id_ = std::thread::id();
  }
  done_cv_.notify_all();
}

void TimeWheel::WaitForWholeSecond() {
  Time::Duration wait{0};
  while (wait.count() <= 0) {
    const Time now = Time::Now();
    wait = FixintervalOffsetTime(now, std::chrono::seconds(1), 1).Sub(now);
  }
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, wait, [this] { return closed_; });
}

// Ticks before commands when both are ready; the close before either.
TimeWheel::Event TimeWheel::WaitEvent(std::unique_lock<std::mutex>& lock) {
  if (manual_tick_) {
    cv_.wait(lock, [this] { return closed_ || !cmds_.empty() || ticks_requested_ > ticks_served_; });
    if (closed_) return Event::kClosed;
    return ticks_requested_ > ticks_served_ ? Event::kTick : Event::kCommand;
  }
  for (;;) {
    if (closed_) return Event::kClosed;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick_) {
      // The next tick of the grid that runs from creation; those passed meanwhile are lost.
      const auto missed = (now - created_steady_) / rollt_;
      next_tick_ = created_steady_ + rollt_ * (missed + 1);
      ++ticks_served_;
      return Event::kTick;
    }
    if (!cmds_.empty()) return Event::kCommand;
    cv_.wait_until(lock, next_tick_);
  }
}

void TimeWheel::OnTick() {
  slotIdx_ = static_cast<std::uint16_t>((slotIdx_ + 1) % slotNum_);
  // Due tasks run after the walk: a task re-inserted by its aftercall into this very slot waits
  // a full revolution instead of being found again by the same walk.
  slots_[slotIdx_].RangeEx([this](std::size_t, TWTaskPtr& task, bool& remove) {
    if (task->n > 0) {
      --task->n;
    } else {
      due_.push_back(task);
      remove = true;
    }
    return true;
  });
  for (const TWTaskPtr& task : due_) execRecTask(task);
  due_.clear();
}

void TimeWheel::execRecTask(const TWTaskPtr& task) {
  PanicHandler([&] {
    if (exec_task_cb_) {
      exec_task_cb_(task);
    } else {
      Func_ExecTask_ASync(task);
    }
  });
  if (task->aftercall) PanicHandler([&] { task->aftercall(); });
}

std::uint32_t TimeWheel::AddTaskAfterInterval(const std::string& id, std::chrono::nanoseconds first_delay,
                                              std::chrono::nanoseconds interval, std::function<bool()> cb) {
  if (interval < rollt_) {
    WriteStderr(fmt::format("interval must be > roll time[{}]", DurationString(rollt_)));
    return 0;
  }
  const std::uint32_t handle = handlecnt_.fetch_add(1) + 1;
  const bool taken = Send([this, handle, id, cb = std::move(cb), interval, first_delay]() mutable {
    AddPeriodicTask(handle, id, std::move(cb), interval, first_delay);
  });
  return taken ? handle : 0;
}

bool TimeWheel::Send(std::function<void()> run) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  if (OnLoopThread()) {
    // Sent by a task run on the wheel's own thread: waiting for that thread would never end, and
    // the slots are this thread's to change, so the command runs here and now.
    lock.unlock();
    run();
    return true;
  }
  const std::uint64_t seq = ++sent_seq_;
  cmds_.push_back(Command{seq, std::move(run)});
  cv_.notify_one();
  done_cv_.wait(lock, [&] { return taken_seq_ >= seq || closed_; });
  return taken_seq_ >= seq;
}

void TimeWheel::AddPeriodicTask(std::uint32_t handle, const std::string& id, std::function<bool()> cb,
                                std::chrono::nanoseconds interval, std::chrono::nanoseconds first_delay) {
  auto task = std::make_shared<TWTaskRec>();
  task->handle = handle;
  task->id = id;
  task->cb = std::move(cb);
  // A weak reference: the task owns its aftercall, and runs only while the wheel holds the task.
  task->aftercall = [this, weak = std::weak_ptr<TWTaskRec>(task), interval] {
    const TWTaskPtr self = weak.lock();
    if (self && activeflag_.load() == 1 && self->breakflag.load() == 0) insertTask(self, Now().Add(interval));
  };
  insertTask(task, Now().Add(rollt_).Add(first_delay));
}

void TimeWheel::insertTask(const TWTaskPtr& task, Time t) {
  std::int64_t idx = 0;
  std::int64_t nc = 0;
  try {
    const Time now = Now();
    if (!(t > now)) {
      const Time next = now.Add(rollt_);
      WriteStderr(fmt::format("[时间轮]插入任务时间({})比当前时({})间更早, 自动往后到下一个时间点触发({})\n",
                              DateTimeString3(t), DateTimeString3(now), DateTimeString3(next)));
      t = next;
    }
    Result<TWSlot> slot = CalcuTWSlot(slotIdx_, slotNum_, now, t, rollt_);
    if (!slot) {
      WriteStdout(fmt::format("[TimeWheel-insertTask]idx:{}, nc:{}, err:{}\n", idx, nc, slot.error()));
      return;
    }
    idx = slot->idx;
    nc = slot->n;
    task->n = nc;
    task->info_idx = idx;
    slots_[idx].Append(task);
  } catch (...) {
    WriteStdout(
        fmt::format("[TimeWheel-insertTask]idx:{}, nc:{}, err:{}\n", idx, nc, FaultText(std::current_exception())));
  }
}

// On the wheel thread as it leaves: a run already handed to a pool finds breakflag set and skips
// its callback, and no aftercall re-inserts anything any more.
void TimeWheel::DropTasks() {
  for (std::uint16_t i = 0; i < slotNum_; ++i) {
    slots_[i].RangeEx([](std::size_t, TWTaskPtr& task, bool&) {
      task->breakflag.store(1);
      return true;
    });
    slots_[i].Clear();
  }
}

std::optional<TimeWheel::Snapshot> TimeWheel::Inspect() {
  Snapshot snapshot;
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  const bool taken = Send([&] {
    snapshot.slot_idx = slotIdx_;
    for (std::uint16_t i = 0; i < slotNum_; ++i) {
      for (const TWTaskPtr& task : slots_[i].List()) {
        snapshot.tasks.push_back(TaskInfo{task->handle, task->id, task->n, task->info_idx, task->breakflag.load()});
      }
    }
    // Notified under the lock: the waiter owns done_cv and may leave as soon as it sees done.
    std::lock_guard lock(done_mu);
    done = true;
    done_cv.notify_all();
  });
  if (!taken) return std::nullopt;
  // A taken command runs to its end before the wheel thread looks at anything else.
  std::unique_lock lock(done_mu);
  done_cv.wait(lock, [&] { return done; });
  return snapshot;
}

bool TimeWheel::TickForTest(int count) {
  if (!manual_tick_ || count <= 0) return false;
  std::unique_lock lock(mu_);
  if (closed_) return false;
  ticks_requested_ += static_cast<std::uint64_t>(count);
  const std::uint64_t target = ticks_requested_;
  cv_.notify_one();
  done_cv_.wait_for(lock, std::chrono::seconds(30), [&] { return ticks_served_ >= target || closed_; });
  return ticks_served_ >= target;
}

std::uint64_t TimeWheel::TicksServed() const {
  std::lock_guard lock(mu_);
  return ticks_served_;
}

std::size_t TimeWheel::CommandsWaiting() const {
  std::lock_guard lock(mu_);
  return cmds_.size();
}

bool TimeWheel::StartThread() {
  std::lock_guard stop_lock(stop_mu_);
  {
    std::lock_guard lock(mu_);
    if (closed_ || running_ || thread_.joinable()) return false;
  }
  return thread_.Start("time-wheel", [this](std::stop_token) {
    // Each command and task is guarded on its own; a fault escaping the loop itself would leave
    // running_ set and every Stop waiting for ever: after its dump the process ends, as before.
    if (!PanicHandler([this] { Start(); })) std::abort();
  });
}

void TimeWheel::Stop() noexcept {
  std::lock_guard stop_lock(stop_mu_);
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    cmds_.clear();  // their senders learn below that nothing was delivered
    cv_.notify_all();
    done_cv_.notify_all();
    // From the wheel's own thread (a task's aftercall, an executor) nothing can be awaited: the
    // loop leaves once the current event is done.
    if (OnLoopThread()) return;
    done_cv_.wait(lock, [this] { return !running_; });
  }
  thread_.Stop();
  async_threads_.JoinAll();
}

std::shared_ptr<TimeWheel> NewTW(std::chrono::nanoseconds tick) { return std::make_shared<TimeWheel>(tick); }

namespace {

std::atomic<bool> g_default_tw_creating{false};
std::atomic<TimeWheel*> g_default_tw{nullptr};

// The default wheel is allocated once and never deleted, like the default worker pools: objects
// destroyed at exit may still register with it. One caller wins the creation; the others give it
// 100 ms to appear.
TimeWheel& checkDefaultTimeWheel() {
  if (TimeWheel* tw = g_default_tw.load(std::memory_order_acquire)) return *tw;
  bool expected = false;
  if (g_default_tw_creating.compare_exchange_strong(expected, true)) {
    TimeWheel* tw = nullptr;
    try {
      tw = new TimeWheel(std::chrono::nanoseconds(0));
    } catch (...) {
      Fault("defaultTW");
    }
    tw->SetExecTaskCb(Func_ExecTask_GroupSync);
    if (!tw->StartThread()) Fault("defaultTW");
    g_default_tw.store(tw, std::memory_order_release);
    return *tw;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  for (;;) {
    if (TimeWheel* tw = g_default_tw.load(std::memory_order_acquire)) return *tw;
    if (std::chrono::steady_clock::now() >= deadline) Fault("defaultTW");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

TimeWheel& DefaultTimeWheel() { return checkDefaultTimeWheel(); }

bool AddTaskAfterInterval(const std::string& id, std::chrono::nanoseconds first_delay,
                          std::chrono::nanoseconds interval, std::function<bool()> cb) {
  checkDefaultTimeWheel().AddTaskAfterInterval(id, first_delay, interval, std::move(cb));
  return true;
}

}  // namespace rtcmscope::support
