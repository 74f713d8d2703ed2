#include "log/logger.h"

#include <time.h>
#include <unistd.h>

#include <mutex>

#include "log/printf_format.h"
#include "support/fd_write.h"

namespace rtcmscope::log {

std::string_view LevelName(LogLevel level) {
  static constexpr std::string_view kNames[] = {"LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR", "LogLV7"};
  if (level < 0 || level > 7) return {};
  return kNames[level];
}

namespace {

std::string_view LevelTag(const LogCall& call) {
  switch (call.level) {
    case kLevelDebug: return "[debug]";
    case kLevelInfo: return "[info]";
    case kLevelErr: return "[err]";
    case kLevelWarn: return call.form == LogForm::kPlain ? "[Warn]" : "[warn]";
    default: return "";
  }
}

std::string SourceTag(const LogCall& call) {
  if (call.loc == nullptr) return {};
  std::string_view file = call.loc->file_name();
  std::string_view base = file;
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
    base = file.substr(slash + 1);
    // A name made only of '/' keeps one.
    if (base.empty() && file.find_first_not_of('/') == std::string_view::npos) base = "/";
  }
  if (base.empty()) base = ".";
  return fmt::format("[{}:{:04d}]", base, call.loc->line());
}

// A plain mutex rather than std::atomic<std::shared_ptr>: the library's lock-bit implementation of
// the latter is invisible to ThreadSanitizer, and an uncontended lock costs as little.
struct LoggerSlot {
  std::mutex mu;
  std::shared_ptr<ILogger> logger = std::make_shared<DefaultLogger>();
};

LoggerSlot& Slot() {
  static LoggerSlot slot;
  return slot;
}

}  // namespace

std::string DefaultLogger::FormatLine(const LogCall& call) {
  std::string msg = call.form == LogForm::kPlain ? std::string(call.plain) : FormatLogMessage(call.format, call.args);
  std::string line = SourceTag(call);
  line += LevelTag(call);
  line += msg;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void DefaultLogger::Log(const LogCall& call) noexcept {
  try {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local.tm_year + 1900, local.tm_mon + 1,
                                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    line += FormatLine(call);
    // One write per line keeps lines from different threads whole.
    static std::mutex mu;
    std::lock_guard lock(mu);
    support::WriteAllFd(STDERR_FILENO, line);
  } catch (...) {
    // Logging must never take the caller down.
  }
}

std::shared_ptr<ILogger> ProcessLogger() {
  auto& slot = Slot();
  std::lock_guard lock(slot.mu);
  return slot.logger;
}

void SetLogger(std::shared_ptr<ILogger> logger) {
  if (!logger) return;
  auto& slot = Slot();
  std::lock_guard lock(slot.mu);
  slot.logger.swap(logger);
  // The replaced logger is released after the lock, in case this was its last reference.
}

}  // namespace rtcmscope::log
