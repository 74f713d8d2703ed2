#include "support/owned_thread.h"

#include <pthread.h>

#include <utility>

#include "support/fault_guard.h"

namespace rtcmscope::support {

void SetCurrentThreadName(std::string_view name) noexcept {
  char text[kMaxThreadName + 1] = {};
  name.copy(text, kMaxThreadName);
  (void)::pthread_setname_np(::pthread_self(), text);
}

std::string CurrentThreadName() {
  char text[64] = {};
  if (::pthread_getname_np(::pthread_self(), text, sizeof text) != 0) return {};
  return text;
}

OwnedThread::~OwnedThread() {
  std::shared_ptr<const Wake> wake;
  {
    std::lock_guard lock(mu_);
    if (id_ == std::this_thread::get_id()) {
      // Destroyed by its own thread: it cannot be joined, and nothing of this object is touched
      // once the body returns.
      stop_.request_stop();
      wake = wake_;
      if (thread_.joinable()) thread_.detach();
      id_ = std::thread::id();
    }
  }
  if (wake) PanicHandler(*wake);
  Stop();  // nothing left to do after a detach
}

bool OwnedThread::Start(std::string_view name, Body body, Wake wake) noexcept {
  if (IsCurrent()) return false;
  std::lock_guard join(join_mu_);
  JoinStopped();
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return false;
  try {
    std::string shown(name.substr(0, kMaxThreadName));
    auto hook = wake ? std::make_shared<const Wake>(std::move(wake)) : nullptr;
    // Held under mu_ until id_ is set: a body that calls Stop or IsCurrent at once waits for it.
    thread_ = std::jthread([shown, body = std::move(body)](std::stop_token stop) {
      SetCurrentThreadName(shown);
      PanicHandler([&] { body(std::move(stop)); });
    });
    name_ = std::move(shown);
    wake_ = std::move(hook);
    stop_ = thread_.get_stop_source();
    id_ = thread_.get_id();
    return true;
  } catch (...) {  // std::system_error when the system gives no thread, bad_alloc
    return false;
  }
}

bool OwnedThread::RequestStopAndWake() noexcept {
  std::shared_ptr<const Wake> wake;
  bool self = false;
  {
    std::lock_guard lock(mu_);
    if (id_ == std::thread::id()) return false;  // nothing to stop
    stop_.request_stop();
    wake = wake_;
    self = id_ == std::this_thread::get_id();
  }
  if (wake) PanicHandler(*wake);
  return self;
}

void OwnedThread::RequestStop() noexcept { (void)RequestStopAndWake(); }

void OwnedThread::Stop() noexcept {
  if (RequestStopAndWake()) return;  // the thread itself: the join is handed on
  std::lock_guard join(join_mu_);
  JoinStopped();
}

void OwnedThread::JoinStopped() noexcept {
  std::jthread stopped;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable() || !stop_.stop_requested()) return;
    stopped = std::move(thread_);
  }
  stopped.join();
  std::lock_guard lock(mu_);
  id_ = std::thread::id();
}

bool OwnedThread::joinable() const noexcept {
  std::lock_guard lock(mu_);
  return id_ != std::thread::id();
}

bool OwnedThread::running() const noexcept {
  std::lock_guard lock(mu_);
  return id_ != std::thread::id() && !stop_.stop_requested();
}

bool OwnedThread::IsCurrent() const noexcept {
  std::lock_guard lock(mu_);
  return id_ == std::this_thread::get_id();
}

std::stop_token OwnedThread::get_stop_token() const noexcept {
  std::lock_guard lock(mu_);
  return stop_.get_token();
}

std::string OwnedThread::name() const {
  std::lock_guard lock(mu_);
  return name_;
}

}  // namespace rtcmscope::support
