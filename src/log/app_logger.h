#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/catalogue.h"
#include "log/logger.h"
#include "log/safe_logger.h"
#include "support/result.h"

namespace rtcmscope::log {

/// Line format of the application's console and log file (the file adds "\r\n" itself). The
/// console leaves the source location out; the log file keeps it.
inline constexpr const char* kAppConsoleFormat = "[%D %T] [%L] %M\r\n";
inline constexpr const char* kAppFileFormat = "[%D %T] [%L] %M (%s)";
/// Size at which the application's log file rolls over.
inline constexpr std::int64_t kAppLogFileMaxSize = 52428800;

/// Registers the text options "logfile" and "logfmt" on the process's command line. From then on
/// CreateAppLogger builds its writers from them instead of from log.xml. Calling it again changes
/// nothing.
void CmdFlagPrepareAppLogger();
/// Replaces every "#msgid#" in the value of "logfile" with `text`; nothing when the options are
/// not registered.
void CmdFlagLogFileRepl(std::string_view text);

/// The least level the application's console shows unless told otherwise: Debug lines (redials,
/// endpoint internals) are left out.
inline constexpr LogLevel kAppConsoleLevel = kLevelInfo;

/// The console level a -loglevel value names: "debug", "info", "warn" or "error"; nothing for
/// any other text.
std::optional<LogLevel> ConsoleLevelFromName(std::string_view name);

/// Builds a new application logger and makes it the process logger: from the options when they
/// are registered (console, plus a rolling log file when "logfile" is set), else from log.xml
/// beside the executable or in the working directory, else a console writer alone. Loggers built
/// by earlier calls keep running. Its writers write messages in `language`. The console writers
/// it makes itself show records of `console_level` and above; the log file takes every level,
/// and log.xml's writers keep the levels the file gives them.
std::shared_ptr<SafeLogger> CreateAppLogger(Language language = Language::kDefault,
                                            LogLevel console_level = kAppConsoleLevel);

/// Adds the writers described by an XML file (filters of type console or file) to `logger`.
/// Errors only when the file cannot be read or parsed; everything else is reported on standard
/// error and skipped.
support::Status SafeLoggerLoadXmlConfiguration(SafeLogger& logger, const std::string& file_name,
                                               Language language = Language::kDefault);

/// A byte count with an optional K, M or G suffix (either case) in powers of `base`; a number
/// that does not parse counts as 0. Saturates instead of overflowing.
std::int64_t strToNumSuffix(std::string_view text, std::int64_t base);

}  // namespace rtcmscope::log
