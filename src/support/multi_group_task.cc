#include "support/multi_group_task.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "support/debug_mode.h"
#include "support/dlink_list.h"
#include "support/fault_guard.h"
#include "support/json_builder.h"
#include "support/sync_cycle_list.h"
#include "support/time_value.h"

// How the pool's threads cooperate.
//
//   posting threads                pool (mu_)                         worker threads
//   ---------------                ----------                         --------------
//   PostTask(key, task) ---+--> channelMap_[key] --> group channel
//                          |       (created on first post)   queue lock: FIFO, scheduled,
//                          |                                   state, last_activity
//                          +--> group idle? -> ready_.push_back(group), notify work_cv_
//                          +--> more than the threshold waiting? -> start a worker
//
//   worker loop:  wait on work_cv_ (idle tick, stop token)
//                   |
//                   +-- ready_ has a group --> take it (one worker per group at a time)
//                   |                          run its tasks in order until its FIFO is empty,
//                   |                          then (queue lock) mark it idle, stamp last_activity
//                   +-- nothing ready, pool stopping ------------------> exit (drained)
//                   +-- nothing ready, above the minimum --------------> exit (retire)
//                   +-- nothing ready, every 10th pass ----------------> idle clean-up:
//                          the one holder of free_channel_flag_ forgets groups idle longer than
//                          the time-out (mu_, then each group's queue lock)
//
//   group channel:   created --post--> scheduled (in ready_ or held by a worker)
//                       ^                 |  FIFO drained
//                       +----post---- idle --clean-up--> removed (erased from channelMap_)
//
// A post and the clean-up both hold mu_ and the group's queue lock, so a group is removed only
// when no task is waiting or running in it, and a post never lands in a removed group: a task
// whose post was accepted always runs.

namespace rtcmscope::support {

namespace {

constexpr int kChannelEntryBound = 20;
constexpr std::size_t kChannelIdChars = 32;

// "YYYY-MM-DD hh:mm:ss" in local time.
std::string NowText() {
  const CivilTime c = Time::Now().Civil();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

long ThreadNumber() { return static_cast<long>(::gettid()); }

void WriteStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The first `n` characters of UTF-8 text (a character is a lead byte and its continuation bytes).
std::string FirstChars(const std::string& text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

void RunParamFunc(MultiGroupTaskRec& task) {
  if (task.paramFunc) task.paramFunc();
}

}  // namespace

std::string GroupID::String() const {
  return std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
          return v;
        } else {
          return fmt::format("{}", v);
        }
      },
      v_);
}

std::size_t GroupID::Hash() const noexcept {
  const std::size_t kind = v_.index();
  std::size_t h = 0;  // looked up alternative by alternative: no visit that could throw
  if (const auto* i = std::get_if<std::int64_t>(&v_)) {
    h = std::hash<std::int64_t>{}(*i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    h = std::hash<std::uint64_t>{}(*u);
  } else if (const auto* text = std::get_if<std::string>(&v_)) {
    h = std::hash<std::string>{}(*text);
  }
  return h ^ (kind * 0x9E3779B97F4A7C15ULL);
}

bool MultiGroupTaskRec::CallBack() {
  return PanicHandler([this] {
    if (Cb) Cb(*this);
  });
}

/// The queue of one group.
struct MultiGroupTask::Channel {
  Channel(GroupID key, int max_queue, bool keep_entries) : max_queue_size(max_queue), id(std::move(key)) {
    if (keep_entries) entryInfo = std::make_unique<SyncCycleList<std::string>>(kChannelEntryBound);
  }

  void AddEntry(std::string entry) {
    if (entryInfo) entryInfo->Push(std::move(entry));
  }

  std::string String() const {
    JSONBuilder jb;
    jb.ObjectBegin();
    const std::string text = FirstChars(id.String(), kChannelIdChars);
    if (!text.empty()) jb.Add("id", text).Spliter();
    jb.Add("current-work-n", task_current_work_cnt.load())
        .Spliter()
        .Add("max-allow-work-n", work_max_cnt)
        .Spliter()
        .Add("remain", queue_size.load())
        .Spliter()
        .Add("push-err-n", push_err_n.load());
    jb.ObjectEnd();
    return jb.String();
  }

  /// The group's queue lock: guards every plain field below.
  std::mutex mu;
  int state = 0;           ///< 0 usable, 1 removed
  bool scheduled = false;  ///< waiting in ready_ or held by a worker
  DLinklist<MultiGroupTaskRec> dataQueue;
  Clock::time_point last_activity{};  ///< when the last worker left; zero until then

  std::atomic<int> task_current_work_cnt{0};
  const int work_max_cnt = 1;
  std::atomic<int> queue_size{0};
  const int max_queue_size;
  std::atomic<int> push_err_n{0};
  const GroupID id;
  std::unique_ptr<SyncCycleList<std::string>> entryInfo;
};

MultiGroupTask::MultiGroupTask() = default;

MultiGroupTask::~MultiGroupTask() { Stop(); }

void MultiGroupTask::Start() {
  std::lock_guard lock(mu_);
  isTerminated_.store(false);
  while (worker_num_.load() < config_min_work_num_.load()) {
    if (!GrowLocked(false)) break;
  }
}

void MultiGroupTask::Stop() noexcept {
  std::lock_guard stop_lock(stop_mu_);
  bool drain_here = false;
  {
    std::lock_guard lock(mu_);
    isTerminated_.store(true);
    // Accepted tasks run even when no worker is left to take them.
    if (worker_num_.load() == 0 && !ready_.empty()) drain_here = !GrowLocked(true);
    work_cv_.notify_all();
  }
  if (drain_here) {  // the system refused a thread: run what is left on this one
    std::unique_lock lock(mu_);
    while (!ready_.empty()) {
      std::shared_ptr<Channel> channel = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      RunChannel(*channel);
      lock.lock();
    }
  }
  workers_.RequestStop();
  workers_.JoinAll();
}

bool MultiGroupTask::GrowLocked(bool beyond_max) {
  if (!beyond_max && worker_num_.load() + 1 > config_max_work_num_.load()) return false;
  workers_.ReapFinished();
  if (!workers_.Start([this](std::stop_token stop) { WorkerLoop(stop); })) return false;
  worker_num_.fetch_add(1);
  return true;
}

Status MultiGroupTask::PostTask(const GroupID& groupID, MultiGroupTaskRec task) {
  if (isTerminated_.load()) return Error{std::string(kMultiGroupTaskStoppedText)};
  if (DebugModeOn()) task.CallStack = fmt::format("[{}]{}", NowText(), StackTrace::Capture(1).ToString());
  task.groupID = groupID;

  std::lock_guard lock(mu_);
  // Checked again under the lock that Stop takes, so an accepted post is one Stop drains.
  if (isTerminated_.load()) return Error{std::string(kMultiGroupTaskStoppedText)};
  std::shared_ptr<Channel>& slot = channelMap_[groupID];
  if (!slot) {
    slot = std::make_shared<Channel>(groupID, channel_max_queue_size_.load(), DebugModeOn());
    channel_size_.fetch_add(1);
  }
  const std::shared_ptr<Channel> channel = slot;
  bool schedule = false;
  {
    std::lock_guard queue_lock(channel->mu);
    if (channel->state != 0) {
      // Removed groups leave channelMap_ under mu_, so this cannot happen; kept as a guard.
      channel->push_err_n.fetch_add(1);
      pushfailcnt_.fetch_add(1);
      return Error{fmt::format("队列[{}]被标记为不可用,请重新进行压入！", groupID.String())};
    }
    if (channel->queue_size.load() + 1 > channel->max_queue_size) {
      channel->push_err_n.fetch_add(1);
      pushfailcnt_.fetch_add(1);
      return Error{fmt::format("队列[{}]超过堆积数量[{}]！", groupID.String(), channel->max_queue_size)};
    }
    channel->dataQueue.Append(std::move(task));
    channel->queue_size.fetch_add(1);
    schedule = !channel->scheduled;
    channel->scheduled = true;
  }
  pushcnt_.fetch_add(1);
  const int waiting = taskcnt_.fetch_add(1) + 1;
  if (schedule) {
    ready_.push_back(channel);
    work_cv_.notify_one();
  }
  // A new worker only helps when more groups are ready than workers wait for them: tasks piling
  // up behind one busy group would otherwise start a thread per post that retires at once.
  const int grow = config_grow_work_if_task_num_.load();
  if (grow > 0 && waiting > grow && ready_.size() > idle_workers_) GrowLocked(false);
  return Status::Ok();
}

Status MultiGroupTask::PostTaskFunc(const GroupID& groupID, std::function<void()> fn) {
  MultiGroupTaskRec task;
  task.paramFunc = std::move(fn);
  task.Cb = RunParamFunc;
  return PostTask(groupID, std::move(task));
}

void MultiGroupTask::WorkerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The count goes down on every way out, a fault in the loop's own work included.
  struct ExitCount {
    std::unique_lock<std::mutex>& lock;
    std::atomic<int>& worker_num;
    ~ExitCount() {
      if (!lock.owns_lock()) lock.lock();
      worker_num.fetch_sub(1);
    }
  } exit_count{lock, worker_num_};

  int idle_passes = 0;
  for (;;) {
    if (!ready_.empty()) {
      std::shared_ptr<Channel> channel = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      RunChannel(*channel);
      channel.reset();
      idle_passes = 0;
      lock.lock();
      continue;
    }
    if (isTerminated_.load() || stop.stop_requested()) return;  // drained
    if (idle_passes % 10 == 0) {
      if (worker_num_.load() > config_min_work_num_.load()) return;  // retire
      lock.unlock();
      DoIdle();
      lock.lock();
    }
    // A post notifies work_cv_, so a waiting worker starts a new task at once; the tick only
    // paces the idle passes.
    ++idle_workers_;
    work_cv_.wait_for(lock, stop, idle_tick_.load(), [&] { return !ready_.empty() || isTerminated_.load(); });
    --idle_workers_;
    ++idle_passes;
  }
}

void MultiGroupTask::RunChannel(Channel& channel) {
  const int begun = channel.task_current_work_cnt.fetch_add(1) + 1;
  if (channel.entryInfo) {
    channel.AddEntry(
        fmt::format("+[{}]tryBeginWork :{} ({})", ThreadNumber(), begun, channel.task_current_work_cnt.load()));
  }
  for (;;) {
    std::optional<MultiGroupTaskRec> task;
    {
      std::lock_guard queue_lock(channel.mu);
      task = channel.dataQueue.RemoveFirst();
      if (!task) {
        // End of this worker's turn, in one step with the emptiness check: a post that comes
        // later finds the group idle and schedules it again.
        const int before = channel.task_current_work_cnt.fetch_sub(1);
        const int after = before - 1;
        const int read_back = channel.task_current_work_cnt.load();
        if (channel.entryInfo) {
          channel.AddEntry(fmt::format("-[{}]endWork : {} -> {} ({})", ThreadNumber(), before, after, read_back));
        }
        if (before == 1) channel.last_activity = Clock::now();
        channel.scheduled = false;
        if (after < 0) {
          if (channel.entryInfo) {
            std::string entries;
            channel.entryInfo->Range([&](const std::string& e) {
              entries += e;
              entries += "\n";
              return true;
            });
            WriteStderr(fmt::format("[BUG][{}]endWork cnt err:{}, ({}), debuginfo \n {}\n", channel.id.String(), after,
                                    read_back, entries));
          } else {
            WriteStderr(fmt::format("[BUG][{}]endWork cnt err:{}, ({})\n", channel.id.String(), after, read_back));
          }
        }
        return;
      }
      channel.queue_size.fetch_sub(1);
    }
    taskcnt_.fetch_sub(1);
    popcnt_.fetch_add(1);
    if (isTerminated_.load()) task->err = std::string(kMultiGroupTaskStopErrText);
    task->CallBack();
  }
}

void MultiGroupTask::DoIdle() {
  workers_.ReapFinished();
  const double timeout = free_channel_timeout_secs_.load();
  if (timeout <= 0) return;
  bool expected = false;
  if (!free_channel_flag_.compare_exchange_strong(expected, true)) return;
  const Clock::time_point now = Clock::now();
  if (last_free_channel_t_ == Clock::time_point{} ||
      std::chrono::duration<double>(now - last_free_channel_t_).count() > timeout) {
    FreeIdleChannels(timeout);
    last_free_channel_t_ = now;
  }
  free_channel_flag_.store(false);
}

std::size_t MultiGroupTask::FreeIdleChannels(double timeout_secs) {
  // Removed groups and stray tasks are destroyed after the locks are released.
  std::vector<std::shared_ptr<Channel>> removed;
  std::vector<MultiGroupTaskRec> stray;
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  for (auto it = channelMap_.begin(); it != channelMap_.end();) {
    const std::shared_ptr<Channel> channel = it->second;  // outlives its queue lock below
    std::lock_guard queue_lock(channel->mu);
    const bool idle = channel->dataQueue.Empty() && channel->queue_size.load() == 0 &&
                      channel->task_current_work_cnt.load() == 0 && !channel->scheduled &&
                      channel->last_activity != Clock::time_point{} &&
                      std::chrono::duration<double>(now - channel->last_activity).count() > timeout_secs;
    if (!idle) {
      ++it;
      continue;
    }
    channel->state = 1;
    it = channelMap_.erase(it);
    channel_size_.fetch_sub(1);
    removed.push_back(channel);
    // Posts hold the same two locks, so nothing can have slipped in; reported if it ever does.
    if (!channel->dataQueue.Empty()) {
      WriteStderr(fmt::format("[BUG][{}][{}]清理完后,队列中居然还有任务:{}\n", NowText(),
                              static_cast<const void*>(&channel->id), channel->dataQueue.Count()));
      while (std::optional<MultiGroupTaskRec> task = channel->dataQueue.RemoveFirst()) {
        stray.push_back(std::move(*task));
        channel->queue_size.fetch_sub(1);
        taskcnt_.fetch_sub(1);
        popcnt_.fetch_add(1);
      }
    }
  }
  return removed.size();
}

std::shared_ptr<MultiGroupTask::Channel> MultiGroupTask::FindChannel(const GroupID& groupID) const {
  std::lock_guard lock(mu_);
  auto it = channelMap_.find(groupID);
  return it == channelMap_.end() ? nullptr : it->second;
}

std::optional<std::string> MultiGroupTask::ChannelString(const GroupID& groupID) const {
  std::shared_ptr<Channel> channel = FindChannel(groupID);
  if (!channel) return std::nullopt;
  return channel->String();
}

std::vector<std::string> MultiGroupTask::ChannelEntries(const GroupID& groupID) const {
  std::shared_ptr<Channel> channel = FindChannel(groupID);
  if (!channel || !channel->entryInfo) return {};
  return channel->entryInfo->List();
}

std::unique_ptr<MultiGroupTask> NewMultiGroupTask() { return std::make_unique<MultiGroupTask>(); }

// The process-wide pools are allocated once and never deleted: their workers run until the
// process ends, and objects destroyed at exit may still post to them.
MultiGroupTask& DefaultWorkers() {
  static MultiGroupTask* const pool = [] {
    auto* p = new MultiGroupTask();
    p->ConfigMaxWork(8192);
    p->ConfigMinWork(2);
    p->ConfigChannelMaxQueueSize(8192);
    p->Start();
    return p;
  }();
  return *pool;
}

MultiGroupTask& EndpointWorkers() {
  static MultiGroupTask* const pool = [] {
    auto* p = new MultiGroupTask();
    p->ConfigMinWork(1);
    p->Start();
    return p;
  }();
  return *pool;
}

}  // namespace rtcmscope::support
