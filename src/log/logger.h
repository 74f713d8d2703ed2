#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "log/printf_format.h"

namespace rtcmscope::log {

/// Log levels; the record format prints them by the names of LevelName.
using LogLevel = int;
inline constexpr LogLevel kLevelDebug = 2;
inline constexpr LogLevel kLevelTrace = 3;
inline constexpr LogLevel kLevelInfo = 4;
inline constexpr LogLevel kLevelWarn = 5;
inline constexpr LogLevel kLevelErr = 6;

/// "LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR", "LogLV7"; empty outside 0..7.
std::string_view LevelName(LogLevel level);

/// A format text together with the place it was written. The default argument is evaluated where
/// the text is converted, which is the caller of the logging operation.
struct FormatLoc {
  template <class S>
  // NOLINTNEXTLINE(google-explicit-constructor): a format text is taken as it is written
  requires std::convertible_to<const S&, std::string_view> FormatLoc(
      const S& text, std::source_location where = std::source_location::current())
      : format(text), loc(where) {}

  std::string_view format;
  std::source_location loc;
};

/// Which of the three forms of a logging operation was called.
enum class LogForm {
  kPlain,   ///< Debug/Info/Warn/Err: arguments joined, no format
  kFormat,  ///< Debugf/Infof/Warnf/Errf
  kTyped,   ///< DebugTypef/InfoTypef/WarnTypef/ErrTypef
};

/// One logging call as a logger receives it. Views are valid only during the call.
struct LogCall {
  LogLevel level = kLevelInfo;
  LogForm form = LogForm::kFormat;
  std::string_view type;                      ///< type tag of the typed forms, else empty
  std::string_view format;                    ///< empty for the plain form
  fmt::printf_args args;                      ///< the arguments of the format forms
  std::size_t arg_count = 0;                  ///< number of arguments given after the format
  std::string_view plain;                     ///< the joined message of the plain form
  const std::source_location* loc = nullptr;  ///< call site, or null when unknown
  /// The finished message of InfoText, which a logger may take instead of copying `plain`.
  std::string* owned = nullptr;
};

namespace detail {
template <class T>
void AppendPlain(std::string& out, bool& prev_text, const T& v) {
  constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;
  if constexpr (kIsText) {
    out.append(std::string_view(v));
  } else {
    if (!out.empty() && !prev_text) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
  prev_text = kIsText;
}

/// The plain forms join values with one blank between two neighbours that are both not texts.
template <class... Args>
std::string JoinPlain(const Args&... args) {
  std::string out;
  bool prev_text = true;
  (AppendPlain(out, prev_text, args), ...);
  return out;
}
}  // namespace detail

/// The logger interface every part of the system logs through.
/// Implementations are thread-safe: any thread may log at any time.
class ILogger {
 public:
  virtual ~ILogger() = default;

  /// Ends the logger; what it had accepted is written before Close returns.
  virtual void Close() noexcept = 0;

  template <class... A>
  void Debug(const A&... a) {
    Plain(kLevelDebug, a...);
  }
  template <class... A>
  void Info(const A&... a) {
    Plain(kLevelInfo, a...);
  }
  template <class... A>
  void Warn(const A&... a) {
    Plain(kLevelWarn, a...);
  }
  template <class... A>
  void Err(const A&... a) {
    Plain(kLevelErr, a...);
  }

  template <class... A>
  void Debugf(FormatLoc f, const A&... a) {
    Formatted(kLevelDebug, LogForm::kFormat, {}, f, a...);
  }
  template <class... A>
  void Infof(FormatLoc f, const A&... a) {
    Formatted(kLevelInfo, LogForm::kFormat, {}, f, a...);
  }
  template <class... A>
  void Warnf(FormatLoc f, const A&... a) {
    Formatted(kLevelWarn, LogForm::kFormat, {}, f, a...);
  }
  template <class... A>
  void Errf(FormatLoc f, const A&... a) {
    Formatted(kLevelErr, LogForm::kFormat, {}, f, a...);
  }

  template <class... A>
  void DebugTypef(std::string_view type, FormatLoc f, const A&... a) {
    Formatted(kLevelDebug, LogForm::kTyped, type, f, a...);
  }
  template <class... A>
  void InfoTypef(std::string_view type, FormatLoc f, const A&... a) {
    Formatted(kLevelInfo, LogForm::kTyped, type, f, a...);
  }
  template <class... A>
  void WarnTypef(std::string_view type, FormatLoc f, const A&... a) {
    Formatted(kLevelWarn, LogForm::kTyped, type, f, a...);
  }
  template <class... A>
  void ErrTypef(std::string_view type, FormatLoc f, const A&... a) {
    Formatted(kLevelErr, LogForm::kTyped, type, f, a...);
  }

  /// A finished message, logged as the plain form logs its text but with the call site, as the
  /// format forms have it. The text is taken, not copied: reports build large messages.
  void InfoText(std::string&& text, std::source_location where = std::source_location::current()) {
    LogCall call;
    call.level = kLevelInfo;
    call.form = LogForm::kPlain;
    call.plain = text;
    call.loc = &where;
    call.owned = &text;
    Log(call);
  }

  /// The common core of the logging operations. Must not throw.
  virtual void Log(const LogCall& call) noexcept = 0;

 private:
  template <class... A>
  void Plain(LogLevel level, const A&... a) {
    const std::string text = detail::JoinPlain(a...);
    LogCall call;
    call.level = level;
    call.form = LogForm::kPlain;
    call.plain = text;
    Log(call);
  }

  template <class... A>
  void Formatted(LogLevel level, LogForm form, std::string_view type, const FormatLoc& f, const A&... a) {
    const auto store = fmt::make_printf_args(a...);
    LogCall call;
    call.level = level;
    call.form = form;
    call.type = type;
    call.format = f.format;
    call.args = store;
    call.arg_count = sizeof...(A);
    call.loc = &f.loc;
    Log(call);
  }
};

/// Writes each call as one line on standard error, as the standard log facility does:
/// "YYYY/MM/DD hh:mm:ss [file:0012][level]message". Used until the application logger exists.
class DefaultLogger final : public ILogger {
 public:
  void Close() noexcept override {}
  void Log(const LogCall& call) noexcept override;

  /// The line Log writes, without the date prefix (exposed for tests).
  static std::string FormatLine(const LogCall& call);
};

/// The process-wide logger. Callers hold the returned pointer for the duration of their call,
/// so replacing the logger while another thread logs is safe.
std::shared_ptr<ILogger> ProcessLogger();

/// Makes `logger` the process-wide logger. The replaced logger is not closed.
void SetLogger(std::shared_ptr<ILogger> logger);

}  // namespace rtcmscope::log
