#include "support/fault_guard.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "support/fd_write.h"
#include "support/hex_text.h"
#include "support/time_value.h"

namespace rtcmscope::support {

namespace {

constexpr int kMaxFrames = 64;

/// "std::vector<int>" for "St6vectorIiSaIiEE"; the input itself when it is not a mangled name.
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::mutex& DirMutex() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path& DirSlot() {
  static std::filesystem::path dir = "log";
  return dir;
}

}  // namespace

// Capture and the TracedFault constructor are kept out of line and are never tail calls, so the
// number of frames they add to a trace is fixed and `skip` removes exactly them.
__attribute__((noinline)) StackTrace StackTrace::Capture(int skip) {
  StackTrace t;
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  // The caller's frame is the one holding this function's return address. Counting from the top
  // instead would be off where backtrace itself is wrapped (sanitizer runtimes intercept it).
  void* const caller = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == caller) {
      first = i;
      break;
    }
  }
  t.frames_.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
  for (int i = first + (skip > 0 ? skip : 0); i < n; ++i) t.frames_.push_back(frames[i]);
  return t;
}

std::string StackTrace::ToString() const {
  std::string out;
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const auto addr = reinterpret_cast<std::uintptr_t>(frames_[i]);
    out += fmt::format("#{} 0x{:016x} ", i, addr);
    // A return address may lie just past the end of a function that ends in a call; looking up
    // the byte before it names the calling function.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(addr - 1), &info) != 0) {
      const char* module = info.dli_fname != nullptr ? info.dli_fname : "?";
      if (info.dli_sname != nullptr) {
        const auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
        out += fmt::format("{}+0x{:x} ({})", Demangle(info.dli_sname), addr - start, module);
      } else {
        // No exported symbol (a static function, or a program linked without -rdynamic): the
        // offset into the module is what addr2line needs.
        const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        out += fmt::format("?? ({}+0x{:x})", module, addr - base);
      }
    } else {
      out += "??";
    }
    out += '\n';
  }
  return out;
}

__attribute__((noinline)) TracedFault::TracedFault() : trace_(StackTrace::Capture(1)) { asm volatile("" ::: "memory"); }

void SetDumpDirectory(std::filesystem::path directory) {
  std::lock_guard lock(DirMutex());
  DirSlot() = std::move(directory);
}

std::filesystem::path DumpDirectory() {
  std::lock_guard lock(DirMutex());
  return DirSlot();
}

std::string ProgramBaseName(std::string_view path) {
  if (const auto sep = path.find_last_of("/\\"); sep != std::string_view::npos) path.remove_prefix(sep + 1);
  if (const auto dot = path.rfind('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  return std::string(path);
}

std::string ExecutableBaseName() {
  static const std::string name = [] {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ProgramBaseName(program_invocation_name);
    std::string_view path(buf, static_cast<std::size_t>(n));
    // The link of a program replaced on disk while it runs carries this suffix.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    return ProgramBaseName(path);
  }();
  return name;
}

std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

namespace detail {

std::string DumpDateText() {
  const CivilTime c = Time::Now().Civil();
  return fmt::format("{:04d}{:02d}{:02d}", c.year, c.month, c.day);
}

namespace {

std::atomic<std::uint32_t> g_dump_counter{0};
thread_local std::atomic<std::uint64_t>* tl_stream_faults = nullptr;  // the innermost ScopedFaultCount

// The dump budget: a window of a minute and the run as a whole.
struct DumpBudget {
  std::mutex mu;
  DumpLimits limits;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::steady_clock::time_point window_start{};
  bool window_open = false;
  int written_in_window = 0;
  std::uint64_t withheld_in_window = 0;
  DumpCounts counts;
  bool told_limit = false;
};

DumpBudget& Budget() {
  static DumpBudget budget;
  return budget;
}

// Whether this fault may be written to a dump file; prints the lines about withheld faults.
bool TakeDumpSlot() {
  if (tl_stream_faults != nullptr) tl_stream_faults->fetch_add(1, std::memory_order_relaxed);
  auto& b = Budget();
  std::lock_guard lock(b.mu);
  const auto now = b.now ? b.now() : std::chrono::steady_clock::now();
  if (!b.window_open || now - b.window_start >= std::chrono::minutes(1)) {
    if (b.withheld_in_window > 0) {
      std::fprintf(stdout, "%llu faults in the last minute were counted but not written to dump files\n",
                   static_cast<unsigned long long>(b.withheld_in_window));
      std::fflush(stdout);
    }
    b.window_open = true;
    b.window_start = now;
    b.written_in_window = 0;
    b.withheld_in_window = 0;
  }
  if (b.written_in_window < b.limits.per_minute && b.counts.written < static_cast<std::uint64_t>(b.limits.per_run)) {
    ++b.written_in_window;
    ++b.counts.written;
    return true;
  }
  ++b.withheld_in_window;
  ++b.counts.withheld;
  if (!b.told_limit) {
    b.told_limit = true;
    std::fprintf(stdout, "dump file limit reached (%d a minute, %d a run): further faults are counted, not written\n",
                 b.limits.per_minute, b.limits.per_run);
    std::fflush(stdout);
  }
  return false;
}

/// Text and trace of a caught fault.
struct FaultInfo {
  std::string text;
  std::string trace;
};

// The trace of a TracedFault is where it was raised; for anything else the best there is, is the
// stack of the guard that caught it (the raising frames are gone by then).
FaultInfo DescribeFault(std::exception_ptr fault, const StackTrace& catch_trace) {
  FaultInfo info;
  const TracedFault* traced = nullptr;
  try {
    if (fault) std::rethrow_exception(fault);
    info.text = "unknown fault";
  } catch (const std::exception& e) {
    info.text = e.what();
    traced = dynamic_cast<const TracedFault*>(&e);
  } catch (const TracedFault& t) {
    info.text = "fault of type " + Demangle(abi::__cxa_current_exception_type()->name());
    traced = &t;
  } catch (const char* text) {
    info.text = text != nullptr ? text : "(null)";
  } catch (const std::string& text) {
    info.text = text;
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    info.text = type != nullptr ? "fault of type " + Demangle(type->name()) : "unknown fault";
  }
  info.trace = (traced != nullptr ? traced->trace() : catch_trace).ToString();
  return info;
}

void PrintLine(std::FILE* out, std::initializer_list<std::string_view> parts) {
  bool first = true;
  for (const std::string_view part : parts) {
    if (!first) std::fputc(' ', out);
    std::fwrite(part.data(), 1, part.size(), out);
    first = false;
  }
  std::fputc('\n', out);
}

// Serialises the notices of faults caught at the same time on several threads, so each notice
// stays in one piece on the console. Each dump has its own file.
std::mutex& PrintMutex() {
  static std::mutex mu;
  return mu;
}

void WriteReport(GuardKind kind, std::exception_ptr fault, std::string_view text, std::span<const std::uint8_t> bytes,
                 const StackTrace& catch_trace) {
  const FaultInfo info = DescribeFault(std::move(fault), catch_trace);
  const std::string date = DumpDateText();
  const std::uint32_t counter = g_dump_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::filesystem::path dir = DumpDirectory();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string file_name =
      (dir / fmt::format("{}-{}-{}-{}-dump.log", ExecutableBaseName(), ::getpid(), counter, date)).string();

  const int fd = ::open(file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  const int open_errno = errno;
  std::lock_guard lock(PrintMutex());
  if (fd < 0) {
    const std::string error = "open " + file_name + ": " + std::generic_category().message(open_errno);
    std::FILE* out = kind == GuardKind::kPlain ? stderr : stdout;
    PrintLine(out, {"存储异常文件失败:", error});
    PrintLine(out, {"捕捉到的异常:", info.text});
    PrintLine(out, {"异常堆栈信息:", info.trace});
    if (kind == GuardKind::kDebugString) PrintLine(out, {"数据:", text});
    if (kind == GuardKind::kDebugBuf) {
      PrintLine(out, {"信息:", text});
      PrintLine(out, {"数据:", BufToHexStr(bytes, 0, " ")});
    }
    std::fflush(out);
    return;
  }

  PrintLine(stdout, {"存储异常到文件: ", file_name});
  WriteAllFd(fd, info.text);
  WriteAllFd(fd, "\n");
  WriteAllFd(fd, "========\n");
  PrintLine(stdout, {"has error"});
  PrintLine(stdout, {info.text});
  PrintLine(stdout, {"debug stack output:"});
  switch (kind) {
    case GuardKind::kPlain:
      WriteAllFd(fd, info.trace);
      PrintLine(stdout, {info.trace});
      break;
    case GuardKind::kDebugString:
      WriteAllFd(fd, info.trace);
      WriteAllFd(fd, "\n数据:");
      WriteAllFd(fd, text);
      break;
    case GuardKind::kDebugBuf:
      PrintLine(stdout, {info.trace});
      WriteAllFd(fd, info.trace);
      WriteAllFd(fd, "\n信息:");
      WriteAllFd(fd, text);
      WriteAllFd(fd, "\n数据:");
      WriteAllFd(fd, BufToHexStr(bytes, 0, " "));
      break;
  }
  std::fflush(stdout);
  ::close(fd);
}

}  // namespace

void ReportPanic(GuardKind kind, std::exception_ptr fault, std::string_view text,
                 std::span<const std::uint8_t> bytes) noexcept {
  try {
    // Taken here, so the trace of a fault without its own starts at the guard that caught it.
    if (!TakeDumpSlot()) return;
    const StackTrace catch_trace = StackTrace::Capture(1);
    WriteReport(kind, std::move(fault), text, bytes, catch_trace);
  } catch (...) {
    // Out of memory or similar while reporting: the guarded task still ends normally.
    std::fputs("has error\n", stdout);
    std::fflush(stdout);
  }
}

}  // namespace detail

void SetDumpLimits(DumpLimits limits) {
  auto& b = detail::Budget();
  std::lock_guard lock(b.mu);
  b.limits = limits;
}

ScopedFaultCount::ScopedFaultCount(std::atomic<std::uint64_t>& faults) noexcept : previous_(detail::tl_stream_faults) {
  detail::tl_stream_faults = &faults;
}

ScopedFaultCount::~ScopedFaultCount() { detail::tl_stream_faults = previous_; }

DumpCounts GetDumpCounts() {
  auto& b = detail::Budget();
  std::lock_guard lock(b.mu);
  return b.counts;
}

void SetDumpClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  auto& b = detail::Budget();
  std::lock_guard lock(b.mu);
  b.now = std::move(now);
  b.window_open = false;
  b.written_in_window = 0;
  b.withheld_in_window = 0;
  b.counts = {};
  b.told_limit = false;
}

}  // namespace rtcmscope::support
