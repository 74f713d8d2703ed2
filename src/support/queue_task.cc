#include "support/queue_task.h"

#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "support/json_builder.h"

namespace rtcmscope::support::detail {

WorkerThreads::~WorkerThreads() {
  RequestStop();
  JoinAll();
}

bool WorkerThreads::Start(std::function<void(std::stop_token)> body) noexcept {
  try {
    // The lock is held while the thread is created, so the thread's own finish record (below)
    // always finds its entry.
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++next_id_;
    auto thread = std::make_unique<OwnedThread>();
    const bool started = thread->Start(name_, [this, id, body = std::move(body)](std::stop_token stop) {
      PanicHandler([&] { body(std::move(stop)); });
      std::lock_guard done(mu_);
      finished_.push_back(id);
    });
    if (!started) return false;  // the system gives no thread
    threads_.emplace(id, std::move(thread));
    return true;
  } catch (const std::exception&) {  // bad_alloc
    return false;
  }
}

void WorkerThreads::RequestStop() noexcept {
  std::lock_guard lock(mu_);
  for (auto& [id, thread] : threads_) thread->RequestStop();
}

// Both join outside the lock: a finishing thread takes it to record itself. A worker that reaches
// its own entry destroys it, which detaches that thread (OwnedThread never joins itself).
void WorkerThreads::JoinAll() noexcept {
  std::map<std::uint64_t, std::unique_ptr<OwnedThread>> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
    finished_.clear();
  }
  threads.clear();
}

void WorkerThreads::ReapFinished() noexcept {
  std::vector<std::unique_ptr<OwnedThread>> done;
  {
    std::lock_guard lock(mu_);
    for (const std::uint64_t id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  done.clear();
}

std::size_t WorkerThreads::Size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::string QueueTaskFullText(int max_queue_size) { return fmt::format("队列超过堆积数量[{}]！", max_queue_size); }

std::string QueueTaskString(int max_size, std::size_t remain, int worknum, int push_fail_cnt) {
  JSONBuilder jb;
  jb.ObjectBegin();
  jb.Add("max_size", max_size).Spliter().Add("remain", remain).Spliter().Add("worknum", worknum);
  // Written only above 0, together with its separator, so the JSON gets no stray comma.
  if (push_fail_cnt > 0) jb.Spliter().Add("push_fail_cnt", push_fail_cnt);
  jb.ObjectEnd();
  return jb.String();
}

void WarnQueueTaskWithoutCallbacks() noexcept {
  static constexpr char kText[] = "[QueueTask.Start()]回调事件没有赋值！\n";
  // One less than the array size, to leave out the terminating NUL.
  std::fwrite(kText, 1, sizeof(kText) - 1, stderr);
}

}  // namespace rtcmscope::support::detail
