#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "log/log_record.h"
#include "support/result.h"

namespace rtcmscope::support {
class MultiGroupTask;
}

namespace rtcmscope::log {

/// Line format of file writers configured without one.
inline constexpr const char* kDefaultWriterFormat = "[%d %t] [%L] %M (%s)\r\n";
/// Line format of the console writer and of console filters configured without one: the
/// console shows no source location unless a format asks for it with %s or %S.
inline constexpr const char* kDefaultConsoleFormat = "[%d %t] [%L] %M\r\n";

/// Prints records on the console (standard output unless SetConsoleFd chose another descriptor),
/// formatted, exactly as the format produces them.
class LoggerConsoleWriter final : public ILogWriter {
 public:
  void SetMsgFormat(std::string format) {
    format_ = std::move(format);
    line_ = RecordFormat(format_, language_);
  }
  /// The language messages are written in (translated as they are written).
  void SetLanguage(Language language) {
    language_ = language;
    line_ = RecordFormat(format_, language_);
  }
  void SetLvlFilter(LogLevel level, LogOp op) {
    logLvl = level;
    logLvlOp = op;
  }
  void LogWrite(const std::shared_ptr<const LogRecord>& record) noexcept override;
  /// The batch's lines go out together: one write for every kFlushBytes or less.
  void LogWriteBatch(std::span<const std::shared_ptr<const LogRecord>> records) noexcept override;
  void Close() noexcept override {}
  const std::string& format() const { return format_; }

  static constexpr std::size_t kFlushBytes = 256 * 1024;

 private:
  bool Flush() noexcept;

  std::string format_ = kDefaultConsoleFormat;
  Language language_ = Language::kDefault;
  RecordFormat line_{kDefaultConsoleFormat};  // format_, taken apart
  std::string out_;                           // the batch's text, kept between batches
  int pipe_checked_fd_ = -1;                  // the descriptor whose pipe size was looked at
  LogLevel logLvl = 0;
  LogOp logLvlOp = kLogOpNone;
};

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter();

/// Called once, from the writing thread, when standard output turns out to be closed (its reader
/// went away: EPIPE). Console writers write nothing after that; the program decides whether the run
/// ends. Replaces any earlier handler; an empty one removes it.
void SetConsoleClosedHandler(std::function<void()> handler);
/// Whether a console write found standard output closed during this run.
bool ConsoleClosed() noexcept;
/// The descriptor console writers write to (standard output until set): standard error when
/// standard output carries machine-read lines.
void SetConsoleFd(int fd) noexcept;
int ConsoleFd() noexcept;

/// Writes records into one file per type tag: NAME[-TAG]EXT, where NAME is the file name template
/// expanded with the record format codes for each record (so "%E" starts a new file each day) and
/// TAG (and what %P gives in the template) is the type tag as file names write it in the writer's
/// language (TypeFileName: "out-解码异常.log", in English "out-decoding-error.log").
/// Files roll over at `max_file_size` and an existing file is rotated away (.1 ... .100) before a
/// new one is opened. All file work runs on a grouped task pool, one task at a time per tag, so
/// the logger's writer thread never waits for the disk. Close writes everything queued.
class LoggerTypeFileWriter final : public ILogWriter {
 public:
  explicit LoggerTypeFileWriter(std::string_view file_name);
  ~LoggerTypeFileWriter() override;

  /// Splits a file name into template and extension ('\' counts as a directory separator).
  void ConfigFileFormat(std::string_view file_name);
  void SetMsgFormat(std::string format) {
    format_ = std::move(format);
    line_ = RecordFormat(format_, language_);
  }
  /// The language messages are written in (translated as they are written) and type tags are
  /// written in file names. Set before the first record.
  void SetLanguage(Language language) {
    language_ = language;
    line_ = RecordFormat(format_, language_);
  }
  void SetLvlFilter(LogLevel level, LogOp op) {
    logLvl = level;
    logLvlOp = op;
  }
  /// Bytes per file before it rolls over; below 1 means no limit.
  void ConfigMaxFileSize(std::int64_t bytes) { max_file_size = bytes; }
  /// Bytes gathered before they reach the file; below 1 means every record is flushed at once.
  void ConfigFileCacheSize(std::int64_t bytes) { cache_size = bytes; }

  void LogWrite(const std::shared_ptr<const LogRecord>& record) noexcept override;
  /// One file task for each run of records of the same type tag.
  void LogWriteBatch(std::span<const std::shared_ptr<const LogRecord>> records) noexcept override;
  void Close() noexcept override;

  const std::string& filenamefmt() const { return filenamefmt_; }
  const std::string& fileext() const { return fileext_; }
  const std::string& format() const { return format_; }

 private:
  struct TypeFile;
  std::shared_ptr<TypeFile> FileOf(const std::string& typestr);
  void Handle(TypeFile& tf, const LogRecord& record) noexcept;
  support::Status OpenFor(TypeFile& tf, const LogRecord& record);
  static void CloseFile(TypeFile& tf) noexcept;

  std::mutex map_mu_;
  std::unordered_map<std::string, std::shared_ptr<TypeFile>> typeMap;
  std::string filenamefmt_;
  std::string fileext_;
  std::string format_ = "[%D %T] [%L] %M (%S)\r\n";
  Language language_ = Language::kDefault;
  RecordFormat line_{format_};  // format_, taken apart
  RecordFormat name_;           // filenamefmt_, taken apart
  bool name_has_type_ = false;  // filenamefmt_ holds %P
  LogLevel logLvl = 0;
  LogOp logLvlOp = kLogOpNone;
  std::int64_t max_file_size = 0;
  std::int64_t cache_size = 0;
  std::unique_ptr<support::MultiGroupTask> taskWorker;  // last: its workers stop first
};

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(std::string_view file_name);

/// Moves an existing `path` to path.1 after shifting path.1 .. path.99 up by one (what reaches
/// .100 replaces the old .100). Nothing happens when `path` does not exist. Rename failures of the
/// numbered copies are reported on standard error; a failure of the last rename is the error.
support::Status CheckRotateFile(const std::string& path);

}  // namespace rtcmscope::log
