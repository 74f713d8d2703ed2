#include "log/safe_logger.h"

#include <unistd.h>

#include "log/printf_format.h"
#include "support/fault_guard.h"
#include "support/fd_write.h"

namespace rtcmscope::log {

LogRecord MakeLogRecord(const LogCall& call) {
  LogRecord rec;
  rec.Level = call.level;
  rec.Created = support::Time::Now();
  if (call.loc != nullptr) rec.Source = SourceOf(*call.loc);
  rec.Typestr = std::string(call.type);
  if (call.form == LogForm::kPlain) {
    rec.Msg = std::string(call.plain);
  } else if (call.arg_count == 0) {
    rec.Msg = std::string(call.format);  // a lone '%' survives
  } else {
    rec.Msg = SafeVsprintf(call.format, call.args);
  }
  return rec;
}

SafeLogger::SafeLogger(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity),
      writer_([this](std::stop_token stop) { support::PanicHandler([&] { Run(stop); }); }) {}

SafeLogger::~SafeLogger() { Close(); }

std::shared_ptr<SafeLogger> NewSafeLogger(std::size_t capacity) { return std::make_shared<SafeLogger>(capacity); }

void SafeLogger::AddWriter(std::shared_ptr<ILogWriter> writer) {
  if (!writer) return;
  std::lock_guard lock(mu_);
  auto next = std::make_shared<std::vector<std::shared_ptr<ILogWriter>>>(*listener);
  next->push_back(std::move(writer));
  listener = std::move(next);
}

std::size_t SafeLogger::queued() const {
  std::lock_guard lock(mu_);
  return rec_.size();
}

void SafeLogger::Log(const LogCall& call) noexcept {
  try {
    auto rec = std::make_shared<const LogRecord>(MakeLogRecord(call));
    std::unique_lock lock(mu_);
    if (!closing_ && rec_.size() >= capacity_) {
      ++producers_waiting_;
      not_full_.wait(lock, [&] { return closing_ || rec_.size() < capacity_; });
      --producers_waiting_;
    }
    if (closing_) {
      lock.unlock();
      Fallback(*rec);
      return;
    }
    rec_.push_back(std::move(rec));
    queued_.store(rec_.size(), std::memory_order_relaxed);
    // Wake the writer only when it sleeps: a busy writer finds the record on its next round.
    const bool wake = writer_waiting_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
  } catch (...) {
    // Out of memory while logging: the record is lost, the caller goes on.
  }
}

void SafeLogger::Fallback(const LogRecord& rec) noexcept {
  try {
    support::WriteAllFd(STDERR_FILENO, FormatLogRecord("[%D %T] [%L] %M (%s)\n", &rec));
  } catch (...) {
  }
}

// The writer thread ends only when the queue has been closed and emptied, so every record
// accepted before Close reaches the writers.
void SafeLogger::Run(std::stop_token /*stop*/) noexcept {
  // Records are taken in small batches: one lock and at most one wake-up of waiting callers per
  // batch, while at most capacity + kBatch records are ever held in memory.
  constexpr std::size_t kBatch = 64;
  std::vector<std::shared_ptr<const LogRecord>> batch;
  batch.reserve(kBatch);
  for (;;) {
    std::shared_ptr<const std::vector<std::shared_ptr<ILogWriter>>> writers;
    {
      // Before sleeping, look again for a moment: a producer that logs in bursts would otherwise
      // pay a wake-up of this thread for every record.
      for (int spin = 0; spin < 64 && queued_.load(std::memory_order_relaxed) == 0; ++spin) {
        std::this_thread::yield();
      }
      std::unique_lock lock(mu_);
      if (!closing_ && rec_.empty()) {
        writer_waiting_ = true;
        not_empty_.wait(lock, [&] { return closing_ || !rec_.empty(); });
        writer_waiting_ = false;
      }
      if (rec_.empty()) break;  // closing and drained
      while (!rec_.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(rec_.front()));
        rec_.pop_front();
      }
      queued_.store(rec_.size(), std::memory_order_relaxed);
      writers = listener;
      if (producers_waiting_ > 0) not_full_.notify_all();
    }
    for (const auto& rec : batch) {
      for (const auto& w : *writers) w->LogWrite(rec);
    }
    batch.clear();
  }
  std::shared_ptr<const std::vector<std::shared_ptr<ILogWriter>>> writers;
  {
    std::lock_guard lock(mu_);
    writers = listener;
  }
  for (const auto& w : *writers) w->Close();
}

void SafeLogger::Close() noexcept {
  std::lock_guard close_lock(close_mu_);
  if (closeFlag.exchange(1) != 0) return;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

}  // namespace rtcmscope::log
