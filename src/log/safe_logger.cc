#include "log/safe_logger.h"

#include <unistd.h>

#include "log/printf_format.h"
#include "support/fd_write.h"

namespace rtcmscope::log {

LogRecord MakeLogRecord(const LogCall& call) {
  LogRecord rec;
  rec.Level = call.level;
  rec.Created = support::Time::Now();
  if (call.loc != nullptr) rec.Source = SourceOf(*call.loc);
  rec.Typestr = std::string(call.type);
  if (call.owned != nullptr) {
    rec.Msg = std::move(*call.owned);
  } else if (call.form == LogForm::kPlain) {
    rec.Msg = std::string(call.plain);
  } else if (call.arg_count == 0) {
    rec.Msg = std::string(call.format);  // a lone '%' survives
  } else {
    rec.Msg = FormatLogMessage(call.format, call.args);
  }
  return rec;
}

// What a queued record holds in memory, about.
std::size_t SafeLogger::Weight(const LogRecord& rec) {
  return sizeof(LogRecord) + 32 + rec.Msg.capacity() + rec.Source.capacity() + rec.Typestr.capacity();
}

SafeLogger::SafeLogger(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  (void)writer_.Start("log-writer", [this](std::stop_token stop) { Run(stop); });
}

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
    const std::size_t weight = Weight(*rec);
    std::unique_lock lock(mu_);
    if (!closing_ && Full()) {
      ++producers_waiting_;
      not_full_.wait(lock, [&] { return closing_ || !Full(); });
      --producers_waiting_;
    }
    if (closing_) {
      lock.unlock();
      Fallback(*rec);
      return;
    }
    rec_.push_back(std::move(rec));
    queued_bytes_ += weight;
    // Wake the writer when it sleeps on an empty queue, or when the batch it gathers is full; a
    // writer busy writing finds the record on its next round.
    const bool wake = writer_waiting_ || (writer_gathering_ && BatchReady());
    std::vector<std::shared_ptr<const LogRecord>> written;
    written.swap(written_);
    lock.unlock();
    if (wake) not_empty_.notify_one();
    // Records are released where they were made: freeing another thread's memory would contend
    // with that thread's allocations for the allocator's lock.
    written.clear();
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
  std::vector<std::shared_ptr<const LogRecord>> batch;
  for (;;) {
    std::shared_ptr<const std::vector<std::shared_ptr<ILogWriter>>> writers;
    {
      std::unique_lock lock(mu_);
      if (!closing_ && rec_.empty()) {
        writer_waiting_ = true;
        not_empty_.wait(lock, [&] { return closing_ || !rec_.empty(); });
        writer_waiting_ = false;
      }
      if (rec_.empty()) break;  // closing and drained
      // A record came: a caller that logs in bursts adds more in a moment, and they go out together.
      if (!closing_ && !BatchReady()) {
        writer_gathering_ = true;
        not_empty_.wait_for(lock, kGatherWait, [&] { return closing_ || BatchReady(); });
        writer_gathering_ = false;
      }
      batch.swap(rec_);
      queued_bytes_ = 0;
      writers = listener;
      if (producers_waiting_ > 0) not_full_.notify_all();
    }
    for (const auto& w : *writers) w->LogWriteBatch(batch);
    {
      // The written records go back to the callers' side, which releases them on its next call;
      // those the callers have not taken by now are released here.
      std::lock_guard lock(mu_);
      if (written_.empty()) written_.swap(batch);
    }
    batch.clear();
    // The queue's storage moves back and forth between the callers and this thread; it is kept
    // unless a burst made it much larger than the queue can hold.
    if (batch.capacity() > 2 * capacity_) batch.shrink_to_fit();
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
  writer_.Stop();
}

}  // namespace rtcmscope::log
