#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/catalogue.h"
#include "log/logger.h"
#include "support/time_value.h"

namespace rtcmscope::log {

/// One log event. Created by the logger, read by the writers, never changed once queued.
struct LogRecord {
  LogLevel Level = kLevelInfo;
  support::Time Created;          ///< local time of the logging call
  std::string Source;             ///< "module/Function:line" of the caller; empty when unknown
  std::string Typestr;            ///< type tag of the typed forms, else empty
  std::string Msg;                ///< the finished message
  std::vector<std::uint8_t> Buf;  ///< unused by this system's loggers and writers
};

/// Level operators of writer filters.
using LogOp = std::uint8_t;
inline constexpr LogOp kLogOpNone = 0;   ///< every record passes
inline constexpr LogOp kLogOpEqual = 1;  ///< record level equal to the writer's
inline constexpr LogOp kLogOpAtLeast = 2;
inline constexpr LogOp kLogOpAtMost = 3;

/// Whether a record of `record_level` passes a filter of `level` and `op` (other ops pass all).
bool IsFilter(LogLevel record_level, LogLevel level, LogOp op);

/// A destination of records, fed by one logger thread at a time.
class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  /// Writes (or hands on) one record. Called on the logger's writer thread only.
  virtual void LogWrite(const std::shared_ptr<const LogRecord>& record) noexcept = 0;
  /// Writes records in their order; writers that can write many at once (one system call for a
  /// batch) do so. Called on the logger's writer thread only.
  virtual void LogWriteBatch(std::span<const std::shared_ptr<const LogRecord>> records) noexcept {
    for (const auto& r : records) LogWrite(r);
  }
  /// Ends the writer; everything it accepted is written when Close returns.
  virtual void Close() noexcept = 0;
};

/// YYYY-MM-DD, YY-MM-DD, YYYYMMDD, YYMMDD of `t` in its own zone.
std::string FmtLongDate(const support::Time& t);
std::string FmtShortDate(const support::Time& t);
std::string FmtELongDate(const support::Time& t);
std::string FmtEShortDate(const support::Time& t);
/// hh:mm:ss ZONE (the zone's abbreviation) and hh:mm.
std::string FmtLongTime(const support::Time& t);
std::string FmtShortTime(const support::Time& t);

/// Expands the record format language: the text is cut at every '%'; the first piece is copied,
/// every later non-empty piece starts with a code (D E d e T t L M P S s) whose expansion replaces
/// it; unknown codes and empty pieces ("%%", a trailing '%') produce nothing.
/// Empty for an empty format or no record. A carriage return before a line feed is dropped: text
/// lines end in a line feed. Two rules keep lines clean: a source in parentheses after a blank
/// (" (%s)", " (%S)") is left out whole when it expands to nothing, and a message that ends its
/// own line (a block of lines) is not given a second line end by a format's line end right after
/// %M.
std::string FormatLogRecord(std::string_view format, const LogRecord* record);
/// FormatLogRecord's text appended to `out` (nothing for an empty format or no record).
void AppendLogRecord(std::string& out, std::string_view format, const LogRecord* record);

/// A record format taken apart once, for a writer that formats every record with it: the text
/// between the codes is split and cleaned of its line-end carriage returns up front, so a record
/// costs only its codes' expansions. Read-only once made; any thread may use it.
class RecordFormat {
 public:
  RecordFormat() = default;
  /// Messages and type tags (%M, %P) are written in `language` (translated as they are written).
  explicit RecordFormat(std::string_view format, Language language = Language::kDefault);

  /// Appends what AppendLogRecord(out, format, &record) appends.
  void Append(std::string& out, const LogRecord& record) const;

 private:
  // A code's expansion (none for 0, the first piece, or an unknown code), then a literal text. The literal holds no
  // carriage return before a line feed and none at its end: those it ends with are counted instead, as what follows
  // decides whether they stay.
  struct Piece {
    char code = 0;
    std::string text;
    std::size_t trailing_cr = 0;
    // A source code (s, S) in " (" ... ")": when it expands to nothing, its text loses the ')' and
    // the piece before it loses the " (".
    bool parenthesised = false;
  };
  std::vector<Piece> pieces_;
  Language language_ = Language::kDefault;
};

/// "module/Function:line" for a call site: the source file's directory, then the calling function's
/// qualified name without return type, parameters and the project namespace.
std::string SourceOf(const std::source_location& loc);

}  // namespace rtcmscope::log
