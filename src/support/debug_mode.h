#pragma once

#include <atomic>

namespace rtcmscope::support {

/// Process-wide diagnostic switch of the support library: 0 (the default) off, 1 on.
/// The program sets it to 1 at start-up. When it is 1, posts to task pools record the poster's call
/// stack and group queues keep their recent begin/end entries. Read and written from any thread.
extern std::atomic<int> DebugMode;

/// Whether DebugMode is on (equals 1).
inline bool DebugModeOn() { return DebugMode.load(std::memory_order_relaxed) == 1; }

}  // namespace rtcmscope::support
