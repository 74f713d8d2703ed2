#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace rtcmscope::testing {

/// Calls `done` until it returns true or `timeout` has passed, and returns its last answer. For
/// state another thread changes (a counter, a flag, a file, a log line) that offers no wait of its
/// own: `done` must read that state safely (an atomic, a locked accessor). A test asserts on what
/// another thread did only after such a wait, never after a fixed sleep.
/// The pause between calls grows from 1 ms to 10 ms: a quick event is seen at once, a slow one
/// costs little CPU on a loaded machine.
template <class Pred>
bool WaitUntil(Pred&& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace rtcmscope::testing
