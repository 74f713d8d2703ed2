#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace rtcmscope::support {

/// Longest thread name the system shows (top -H, gdb, /proc/PID/task/TID/comm), without the NUL.
inline constexpr std::size_t kMaxThreadName = 15;

/// Names the calling thread; a longer name is cut to kMaxThreadName bytes. Never fails.
void SetCurrentThreadName(std::string_view name) noexcept;
/// The calling thread's name as the system shows it (empty when it cannot be read).
std::string CurrentThreadName();

/// One thread with one owner: a named thread running a body that takes a stop token, under
/// PanicHandler (a fault escaping the body is dumped and ends the thread, nothing more).
///
///   owner (any thread but T)                 thread T ("name")
///   ────────────────────────                 ─────────────────
///   Start(name, body, wake) ───────────────> set the name, body(stop) under PanicHandler
///                                              │ returns: T ends; the object keeps it
///                                              │ until it is joined
///   RequestStop ── request stop, run wake ──>  │ stop token set; condition waits that
///                                              │ take the token wake by themselves,
///                                              │ other blocking points by the wake hook
///   Stop ─── RequestStop, then join ◄──────────┘ no body runs when Stop returns
///
///   T calls Stop on its own object     ──> request stop, run wake, no join: T stays joinable
///                                          and the next Stop or Start from another thread, or
///                                          the destructor, joins it
///   T destroys its own object          ──> request stop, run wake, detach: T goes on with the
///                                          body, which must then touch nothing of its owner
///
/// What holds:
/// - Stop is idempotent and thread-safe; it joins only a thread that had been asked to stop
///   (by this call or an earlier one), so a Start that raced it is left running. A second Stop
///   from another thread waits until the first one's join is done. Stop, RequestStop and
///   IsCurrent may be called from the body at any time, also while another thread joins it.
/// - The wake hook runs on every RequestStop and Stop while the thread is not yet joined, on the
///   caller's thread and without a lock of this object held: it must be idempotent (a socket
///   shutdown(), an eventfd write, a condition notify under its mutex) and never close a
///   descriptor the body may still use. A fault escaping it is dumped and swallowed.
/// - Start refuses (false) while the previous thread has not been asked to stop (even when its
///   body has already returned), from the thread itself, and when the system gives no thread;
///   it joins a thread that was asked to stop before starting the next one.
/// - The body's captures are destroyed on the thread as it ends; nothing of this object is
///   touched after the body returns, so a thread detached by its own destruction is safe as long
///   as the body itself touches nothing that is gone.
/// - Declare the object last among its owner's members: it is stopped and joined before the
///   members the body uses go away.
class OwnedThread {
 public:
  using Body = std::function<void(std::stop_token)>;
  using Wake = std::function<void()>;

  OwnedThread() = default;
  /// Stop(); from the thread itself: request stop, run the wake hook and detach.
  ~OwnedThread();
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  /// Starts `body` on a new thread named `name` (cut to kMaxThreadName bytes); `wake` (may be
  /// empty) is what RequestStop and Stop run to wake the body's blocking points.
  bool Start(std::string_view name, Body body, Wake wake = {}) noexcept;
  /// Requests stop and runs the wake hook; returns at once.
  void RequestStop() noexcept;
  /// Requests stop, runs the wake hook and joins the thread; from the thread itself it does not
  /// join (see above).
  void Stop() noexcept;

  /// A thread has been started and not joined yet (it may have ended or been asked to stop).
  bool joinable() const noexcept;
  /// A thread runs that has not been asked to stop.
  bool running() const noexcept;
  /// The calling thread is this object's thread (until it is joined or detached).
  bool IsCurrent() const noexcept;
  /// The stop token of the last thread started (also once it is joined); one that can never be
  /// stopped before the first Start.
  std::stop_token get_stop_token() const noexcept;
  /// The name of the last Start.
  std::string name() const;

 private:
  // With join_mu_ held: joins the thread when it has been asked to stop.
  void JoinStopped() noexcept;
  // Requests stop, runs the hook; true when the caller is the thread itself.
  bool RequestStopAndWake() noexcept;

  std::mutex join_mu_;     // held while a stopped thread is joined, so a second Stop waits for it
  mutable std::mutex mu_;  // the members below
  std::string name_;
  std::shared_ptr<const Wake> wake_;
  // The thread until it is joined or detached, also while a Stop has moved thread_ out to join
  // it: a Stop from the thread itself must never wait on join_mu_, whose holder is joining it.
  std::thread::id id_;
  std::stop_source stop_{std::nostopstate};  // the last thread's, also while thread_ is moved out
  std::jthread thread_;
};

}  // namespace rtcmscope::support
