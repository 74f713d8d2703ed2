/*
 * Records what the process logs while a LogCapture exists, by swapping the process logger for a
 * sink and putting the old one back on destruction. Writers and readers share the entries under
 * the sink's mutex.
 */
#include "testing/log_capture.h"

#include "log/printf_format.h"
#include "log/warn_limiter.h"

namespace rtcmscope::testing {

class LogCapture::Sink final : public log::ILogger {
 public:
  void Close() noexcept override {}
  void Log(const log::LogCall& call) noexcept override {
    // Formatted before the lock is taken, so other logging threads wait only for the append.
    std::string msg =
        call.form == log::LogForm::kPlain ? std::string(call.plain) : log::SafeVsprintf(call.format, call.args);
    std::lock_guard lock(mu);
    entries.push_back({call.level, std::string(call.type), std::move(msg)});
  }
  mutable std::mutex mu;
  std::vector<Entry> entries;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(log::ProcessLogger()) {
  log::StreamWarnLimiter().Reset();
  log::SetLogger(sink_);
}

LogCapture::~LogCapture() { log::SetLogger(previous_); }

std::vector<LogCapture::Entry> LogCapture::entries() const {
  std::lock_guard lock(sink_->mu);
  return sink_->entries;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  // entries() returns a copy, so no lock is held here.
  for (const auto& e : entries()) out.push_back(e.msg);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mu);
  sink_->entries.clear();
}

}  // namespace rtcmscope::testing
