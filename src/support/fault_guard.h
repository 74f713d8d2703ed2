#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/owned_thread.h"

namespace rtcmscope::support {

/// Return addresses of a thread's call stack, symbolised on demand.
class StackTrace {
 public:
  /// The calling thread's stack, without the innermost `skip` frames (Capture itself is never shown).
  static StackTrace Capture(int skip = 0);
  /// One line per frame: "#N 0xADDR function+offset (module)", demangled where possible.
  std::string ToString() const;
  bool empty() const { return frames_.empty(); }

 private:
  std::vector<void*> frames_;
};

/// Mixed into faults that record the stack of the place they were raised, so a guard can show
/// where a fault happened rather than where it was caught.
class TracedFault {
 public:
  /// Records the stack of the code constructing the fault (this constructor is not shown).
  TracedFault();
  const StackTrace& trace() const { return trace_; }

 private:
  StackTrace trace_;
};

/// A general fault with a stack trace.
class FaultError : public std::runtime_error, public TracedFault {
 public:
  using std::runtime_error::runtime_error;
};

/// Directory that receives the numbered guard dumps and the default fatal dump ("log" unless set).
/// Thread-safe; a guard reads it when it writes a dump.
void SetDumpDirectory(std::filesystem::path directory);
std::filesystem::path DumpDirectory();

/// Base name of the running program without directory and extension ("rtcmscope").
std::string ExecutableBaseName();
/// The name part of `path` (directories end at '/' or '\\') without its last extension:
/// "dir/tool.exe" -> "tool".
std::string ProgramBaseName(std::string_view path);

/// The text of a caught fault: what() of a std::exception, "unknown fault" for anything else.
std::string FaultText(std::exception_ptr fault);

/// Bounds on the guards' dump files: whatever a peer sends, it cannot fill the disk. Faults beyond
/// them are counted instead of written; the first one withheld says so in one line, and a line
/// with the count follows once a minute while faults go on being withheld.
struct DumpLimits {
  int per_minute = 10;
  int per_run = 100;
};
/// Dump files written and faults withheld during this run.
struct DumpCounts {
  std::uint64_t written = 0;
  std::uint64_t withheld = 0;
};
void SetDumpLimits(DumpLimits limits);
DumpCounts GetDumpCounts();

/// Gathers the guard faults of one stream besides the run's: while the object lives, each fault
/// caught on the thread that made it (written or withheld) is also added to `faults`. Scopes nest;
/// the innermost one counts.
class ScopedFaultCount {
 public:
  explicit ScopedFaultCount(std::atomic<std::uint64_t>& faults) noexcept;
  ~ScopedFaultCount();
  ScopedFaultCount(const ScopedFaultCount&) = delete;
  ScopedFaultCount& operator=(const ScopedFaultCount&) = delete;

 private:
  std::atomic<std::uint64_t>* previous_;
};
/// For tests: a clock for the per-minute window (empty: the steady clock), counts back to zero.
void SetDumpClockForTest(std::function<std::chrono::steady_clock::time_point()> now);

namespace detail {
/// Today's local date as YYYYMMDD, as dump file names carry it.
std::string DumpDateText();

enum class GuardKind { kPlain, kDebugString, kDebugBuf };
/// Writes the numbered dump of a caught fault and prints the notices. Never throws.
void ReportPanic(GuardKind kind, std::exception_ptr fault, std::string_view text,
                 std::span<const std::uint8_t> bytes) noexcept;
}  // namespace detail

/// Runs `fn`; a fault escaping it is written to a numbered dump file in DumpDirectory(), noted on
/// standard output, and swallowed. Returns true when `fn` finished without a fault.
/// Costs nothing beyond the call of `fn` when no fault occurs.
template <class F>
bool PanicHandler(F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    detail::ReportPanic(detail::GuardKind::kPlain, std::current_exception(), {}, {});
    return false;
  }
}

/// As PanicHandler; the dump also carries `text`.
template <class F>
bool PanicHandlerWithDebugString(std::string_view text, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    detail::ReportPanic(detail::GuardKind::kDebugString, std::current_exception(), text, {});
    return false;
  }
}

/// As PanicHandler; the dump also carries `text` (the guarded routine's name) and `bytes` in hex.
template <class F>
bool PanicHandlerWithDebugBuf(std::string_view text, std::span<const std::uint8_t> bytes, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    detail::ReportPanic(detail::GuardKind::kDebugBuf, std::current_exception(), text, bytes);
    return false;
  }
}

/// Starts `fn` on a new thread named `name` (see SetCurrentThreadName) under PanicHandler. The
/// caller owns (and joins) the thread; a thread its owner may stop from inside it is an
/// OwnedThread instead.
template <class F>
std::jthread GoFunc2(F fn, std::string_view name = "go-func") {
  return std::jthread([f = std::move(fn), shown = std::string(name.substr(0, kMaxThreadName))]() mutable {
    SetCurrentThreadName(shown);
    PanicHandler(f);
  });
}

}  // namespace rtcmscope::support
