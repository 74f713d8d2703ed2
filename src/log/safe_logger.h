#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "log/log_record.h"
#include "log/logger.h"
#include "support/owned_thread.h"

namespace rtcmscope::log {

/// The asynchronous logger: a logging call formats its message on the caller's thread and queues a
/// record; one writer thread hands the records to the writers in queue order, in batches.
///
///   callers --Log--> [bounded queue, waits when full] --> writer thread --> writer 1, writer 2 ...
///
/// The writer is not woken for every record: the first record after a quiet spell wakes it, and it
/// then gathers what follows for a moment (kGatherWait, or until kGatherRecords or kGatherBytes are
/// queued) before it hands the whole batch on, so a busy caller costs one wake-up and one write per
/// batch. The queue is full at `capacity` records or kMaxQueuedBytes of them (a record alone is
/// always taken), so the memory it holds stays bounded however long the run and however large the
/// reports. A full queue holds callers back; nothing accepted is dropped. Close drains the queue, closes the
/// writers and joins the writer thread (named "log-writer"; from the writer thread itself the join is
/// left to the destructor); a logging call after Close writes its line to standard error instead of
/// blocking.
class SafeLogger final : public ILogger {
 public:
  static constexpr std::size_t kGatherRecords = 256;
  static constexpr std::size_t kGatherBytes = 128 * 1024;
  static constexpr std::size_t kMaxQueuedBytes = 512 * 1024;
  static constexpr std::chrono::milliseconds kGatherWait{2};

  explicit SafeLogger(std::size_t capacity);
  ~SafeLogger() override;
  SafeLogger(const SafeLogger&) = delete;
  SafeLogger& operator=(const SafeLogger&) = delete;

  /// Appends a writer. Writers are added before the logger is handed out and never removed.
  void AddWriter(std::shared_ptr<ILogWriter> writer);

  void Log(const LogCall& call) noexcept override;
  void Close() noexcept override;

  /// Queue capacity and the number of records waiting (for tests and diagnostics).
  std::size_t capacity() const { return capacity_; }
  std::size_t queued() const;

 private:
  void Run(std::stop_token stop) noexcept;
  static std::size_t Weight(const LogRecord& rec);
  // Under mu_.
  bool Full() const { return rec_.size() >= capacity_ || (!rec_.empty() && queued_bytes_ >= kMaxQueuedBytes); }
  bool BatchReady() const { return rec_.size() >= kGatherRecords || queued_bytes_ >= kGatherBytes; }
  void Fallback(const LogRecord& rec) noexcept;

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::vector<std::shared_ptr<const LogRecord>> rec_;
  bool closing_ = false;
  bool writer_waiting_ = false;                            // the writer thread sleeps on not_empty_, the queue empty
  bool writer_gathering_ = false;                          // the writer thread waits a moment for a fuller batch
  int producers_waiting_ = 0;                              // callers sleeping on not_full_
  std::size_t queued_bytes_ = 0;                           // the Weight of the records in rec_
  std::vector<std::shared_ptr<const LogRecord>> written_;  // written, for a caller to release
  std::atomic<int> closeFlag{0};
  std::mutex close_mu_;  // serialises Close callers
  // Copied on AddWriter, so the writer thread takes the list with one reference count.
  std::shared_ptr<const std::vector<std::shared_ptr<ILogWriter>>> listener =
      std::make_shared<const std::vector<std::shared_ptr<ILogWriter>>>();
  support::OwnedThread writer_;  // last: joined before the members it uses go
};

/// A logger with a queue of `capacity` records whose writer thread runs at once.
std::shared_ptr<SafeLogger> NewSafeLogger(std::size_t capacity);

/// Builds the record of a logging call as the SafeLogger does: the message is the format applied to
/// the arguments when there are any, the format unchanged when there are none, the joined values of
/// the plain forms otherwise; the text of InfoText is taken (moved), not copied.
LogRecord MakeLogRecord(const LogCall& call);

}  // namespace rtcmscope::log
