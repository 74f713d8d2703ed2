#include "support/fatal_dump.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "support/fault_guard.h"
#include "support/fd_write.h"
#include "support/option_set.h"
#include "support/time_value.h"

namespace rtcmscope::support {

namespace {

// State of the fatal dump. It is set at start and cleared at the end of a run, both from the main
// thread; the mutex only keeps a stray second caller from tearing it.
std::mutex g_mu;
int g_dump_fd = -1;                     // the open dump file, or -1
std::string g_dump_path;                // its path, for removal when nothing was written to it
bool g_dump_created = false;            // the open made it
std::filesystem::path g_dump_made_dir;  // the directory made for it, or empty
std::string* g_dump_option = nullptr;   // value of "dumpfile" once registered

std::once_flag g_initial_once;
int g_initial_stderr = -1;  // a duplicate of descriptor 2 as the process started, or -1

void RememberInitialStderr() {
  std::call_once(g_initial_once, [] { g_initial_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3); });
}

// Ends the process the way the standard log facility's fatal call does: a dated line on standard
// error and status 1, without running destructors of objects other threads may still be using.
[[noreturn]] void FatalExit(std::string_view message) {
  const CivilTime c = Time::Now().Civil();
  WriteAllFd(STDERR_FILENO, fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", c.year, c.month, c.day,
                                        c.hour, c.minute, c.second, message));
  std::fflush(stdout);
  std::_Exit(1);
}

// ---- fatal handlers: only async-signal-safe calls below, except in the terminate handler ----

void WriteRaw(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void WriteHex(std::uintptr_t value) {
  char buf[2 + 2 * sizeof value + 1];
  char* p = buf + sizeof buf;
  *--p = '\0';
  do {
    *--p = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  *--p = 'x';
  *--p = '0';
  WriteRaw(p);
}

void WriteBacktrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation violation)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic exception)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "(unexpected signal)";
  }
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void OnFatalSignal(int sig, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  WriteRaw("\nfatal error: signal ");
  WriteRaw(SignalName(sig));
  // Only a fault raised by the hardware (positive si_code) has an address; kill and raise do not.
  if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr && info->si_code > 0) {
    WriteRaw(" at address ");
    WriteHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  WriteRaw("\nstack trace:\n");
  WriteBacktrace();
  // SA_RESETHAND restored the default action on entry. The signal raised here stays blocked until
  // the handler returns and then ends the process as if no handler had been installed; a fault
  // raised by an instruction would also recur on return, a signal sent by kill would not.
  ::raise(sig);
  errno = saved_errno;
}

void SetDefaultAction(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

[[noreturn]] void OnTerminate() {
  static std::atomic_flag entered = ATOMIC_FLAG_INIT;
  if (!entered.test_and_set()) {
    std::string what = "terminate called without an active exception";
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = std::string("terminate called after throwing: ") + ex.what();
      } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        what = std::string("terminate called after throwing an instance of ") +
               (type != nullptr ? type->name() : "an unknown type");
      }
    }
    WriteRaw("\nfatal error: ");
    WriteRaw(what.c_str());
    WriteRaw("\nstack trace:\n");
    WriteBacktrace();
  }
  // The abort below is no new fault: let it end the process without a second report.
  SetDefaultAction(SIGABRT);
  std::abort();
}

}  // namespace

void CmdFlagPrepareDumpFile() {
  std::lock_guard lock(g_mu);
  if (g_dump_option != nullptr) return;
  g_dump_option = CommandLine().String("dumpfile", "", "");
}

Status SetFatalRec(std::string_view name) {
  std::lock_guard lock(g_mu);
  if (g_dump_fd >= 0) return Error{"已经开启！"};
  RememberInitialStderr();
  std::string file(name);
  if (g_dump_option != nullptr) {
    if (g_dump_option->empty()) return Error{"未配置dumpfile"};
    file = *g_dump_option;
  }
  g_dump_made_dir.clear();
  if (file.empty()) {
    const std::filesystem::path dir = DumpDirectory();
    std::error_code ec;
    // A failure shows as the open error below.
    if (std::filesystem::create_directories(dir, ec)) g_dump_made_dir = dir;
    file = GetRecFatalFile(dir.string());
  }
  struct stat before {};
  const bool existed = ::stat(file.c_str(), &before) == 0;
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return Error{"open " + file + ": " + std::generic_category().message(errno)};
  g_dump_created = !existed;
  g_dump_path = file;
  g_dump_fd = fd;
  RedirectStderr(fd);
  return {};
}

void DeferFatalRec() noexcept {
  std::lock_guard lock(g_mu);
  if (g_dump_fd < 0) return;
  RedirectStderr(g_initial_stderr);
  // A run that ends cleanly with nothing in the dump file it made leaves no file behind (nor the
  // directory made for it, when that is empty now).
  struct stat st {};
  const bool empty = g_dump_created && ::fstat(g_dump_fd, &st) == 0 && st.st_size == 0;
  ::close(g_dump_fd);
  g_dump_fd = -1;
  if (empty) {
    std::error_code ec;
    std::filesystem::remove(g_dump_path, ec);
    if (!g_dump_made_dir.empty()) std::filesystem::remove(g_dump_made_dir, ec);  // only when empty
  }
}

std::string GetRecFatalFile(std::string_view directory) {
  std::string prefix(directory);
  if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
  return fmt::format("{}{}-{}-{}-fatal-dump.log", prefix, ExecutableBaseName(), ::getpid(), detail::DumpDateText());
}

void RedirectStderr(int fd) {
  RememberInitialStderr();
  int source = fd;
  int discard = -1;
  if (source < 0) {
    discard = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    source = discard;
  }
  std::fflush(stderr);
  int result = -1;
  if (source >= 0) {
    do {
      result = ::dup2(source, STDERR_FILENO);
    } while (result < 0 && errno == EINTR);
  }
  const int error = source < 0 || result < 0 ? errno : 0;
  if (discard >= 0) ::close(discard);
  if (error != 0) FatalExit("Failed to redirect stderr to file: " + std::generic_category().message(error));
}

void InstallFatalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace() loads its unwinder on first use, which allocates: do that now, not in a handler.
    void* warm[1];
    ::backtrace(warm, 1);

    // A handler for a stack overflow needs a stack of its own. Keep one the thread may already
    // have (a sanitizer runtime installs its own).
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
      static constexpr std::size_t kAltStackBytes = 128 * 1024;
      alignas(16) static char alt_stack[kAltStackBytes];
      stack_t ss{};
      ss.ss_sp = alt_stack;
      ss.ss_size = kAltStackBytes;
      ::sigaltstack(&ss, nullptr);
    }

    std::set_terminate(OnTerminate);
    for (const int sig : kFatalSignals) {
      struct sigaction sa {};
      sa.sa_sigaction = OnFatalSignal;
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
      sigemptyset(&sa.sa_mask);
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

}  // namespace rtcmscope::support
