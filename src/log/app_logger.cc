/*
 * Builds the application's logger, from command line flags where these were registered, otherwise
 * from a log.xml, otherwise with a console writer alone. With flags, the order matters:
 * CmdFlagPrepareAppLogger registers them, the command line is parsed, CmdFlagLogFileRepl fills in
 * the file name, and CreateAppLogger then reads the result. The two flag pointers are the state
 * these steps share. In the XML path, SafeLoggerLoadXmlConfiguration turns filter elements into
 * file or console writers, with sizes read by strToNumSuffix.
 */
#include "log/app_logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "log/log_writers.h"
#include "support/fd_write.h"
#include "support/option_set.h"
#include "support/text_helpers.h"

namespace rtcmscope::log {

namespace fs = std::filesystem;

namespace {

// Null until CmdFlagPrepareAppLogger runs. A non-null g_logfile also tells CreateAppLogger to take
// the flag path, so both pointers must be set together.
std::string* g_logfile = nullptr;
std::string* g_logfmt = nullptr;

// Writes straight to standard error, not through the logger, which is still being given its
// writers when the XML loader has something to report.
void Complain(const std::string& text) { support::WriteAllFd(STDERR_FILENO, text); }

// Strips spaces, CR and LF but not tabs, so an XML value "\n  10M \r\n" becomes "10M". Text of
// nothing but these characters gives an empty string.
std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \r\n");
  return std::string(s.substr(first, last - first + 1));
}

// Matches upper-case names exactly and leaves `level` untouched on failure. ERROR and CRITICAL
// share level 6, so a filter can't tell them apart.
bool LevelFromName(std::string_view name, LogLevel& level) {
  struct Entry {
    std::string_view name;
    LogLevel level;
  };
  static constexpr Entry kLevels[] = {{"FINEST", 0}, {"FINE", 1},    {"DEBUG", 2}, {"TRACE", 3},
                                      {"INFO", 4},   {"WARNING", 5}, {"ERROR", 6}, {"CRITICAL", 6}};
  for (const auto& e : kLevels) {
    if (e.name == name) {
      level = e.level;
      return true;
    }
  }
  return false;
}

// Anything but EQ or LT, including the empty text of an absent levelmatch element, means "this
// level and above".
LogOp OpFromMatch(std::string_view match) {
  if (match == "EQ") return kLogOpEqual;
  if (match == "LT") return kLogOpAtMost;
  return kLogOpAtLeast;
}

// Hands the logger to SetLogger while it has no writers yet; callers add them afterwards through
// the shared pointer returned.
std::shared_ptr<SafeLogger> NewAppSafeLogger() {
  auto logger = NewSafeLogger(1024);
  SetLogger(logger);
  return logger;
}

// The directory of the running program, links resolved.
fs::path ExecutableDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // An empty path on failure makes the caller's "log.xml" beside the program the same relative
  // path as its second candidate.
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

void CmdFlagPrepareAppLogger() {
  auto& cmd = support::CommandLine();
  // A repeated call must not register the same flags twice.
  if (g_logfile != nullptr) return;
  g_logfile = cmd.String("logfile", "", "");
  g_logfmt = cmd.String("logfmt", "", "");
}

// Must run after the command line is parsed and before CreateAppLogger opens the file. Replaces
// each mark: with "1077", "a#msgid#.log" becomes "a1077.log".
void CmdFlagLogFileRepl(std::string_view text) {
  if (g_logfile == nullptr) return;
  constexpr std::string_view kMark = "#msgid#";
  std::string& v = *g_logfile;
  // The search resumes behind the inserted text, so a `text` that itself contains the mark can't
  // loop forever.
  for (auto at = v.find(kMark); at != std::string::npos; at = v.find(kMark, at + text.size())) {
    v.replace(at, kMark.size(), text);
  }
}

// Lower-case names for the console level, a separate set from the upper-case ones in log.xml:
// "warn" here, "WARNING" there. An unknown name gives nullopt, leaving the choice to the caller.
std::optional<LogLevel> ConsoleLevelFromName(std::string_view name) {
  if (name == "debug") return kLevelDebug;
  if (name == "info") return kLevelInfo;
  if (name == "warn") return kLevelWarn;
  if (name == "error") return kLevelErr;
  return std::nullopt;
}

namespace {
std::shared_ptr<LoggerConsoleWriter> NewAppConsoleWriter(Language language, LogLevel level) {
  auto console = NewLoggerConsoleWriter();
  console->SetMsgFormat(kAppConsoleFormat);
  console->SetLanguage(language);
  console->SetLvlFilter(level, kLogOpAtLeast);
  return console;
}
}  // namespace

std::shared_ptr<SafeLogger> CreateAppLogger(Language language, LogLevel console_level) {
  // Once the flags are registered, log.xml is not looked for, even with an empty logfile; that
  // leaves just the console writer.
  if (g_logfile != nullptr) {
    auto logger = NewAppSafeLogger();
    logger->AddWriter(NewAppConsoleWriter(language, console_level));
    if (!g_logfile->empty()) {
      if (!g_logfmt->empty()) {
        std::printf("logfmt: %s\n", g_logfmt->c_str());
        std::fflush(stdout);
      } else {
        *g_logfmt = kAppFileFormat;
      }
      auto file = NewLoggerTypeFileWriter(*g_logfile);
      // The format given on the command line carries no line end, so it is added here. No level
      // filter is set on this writer: console_level governs the console only.
      file->SetMsgFormat(*g_logfmt + "\r\n");
      file->SetLanguage(language);
      file->ConfigMaxFileSize(kAppLogFileMaxSize);
      logger->AddWriter(file);
    }
    return logger;
  }
  std::error_code ec;
  const fs::path beside = ExecutableDir() / "log.xml";
  // The file beside the program wins over the one in the working directory, and the first regular
  // file found ends the search.
  for (const fs::path& xml : {beside, fs::path("log.xml")}) {
    if (!xml.empty() && fs::is_regular_file(xml, ec)) {
      auto logger = NewAppSafeLogger();
      (void)SafeLoggerLoadXmlConfiguration(*logger, xml.string(), language);
      return logger;
    }
  }
  auto logger = NewAppSafeLogger();
  logger->AddWriter(NewAppConsoleWriter(language, console_level));
  return logger;
}

// Returns an error only when the file can't be opened, read or parsed. Trouble inside a filter
// goes to standard error and the loop carries on, so success doesn't mean that each filter gave a
// writer.
support::Status SafeLoggerLoadXmlConfiguration(SafeLogger& logger, const std::string& file_name, Language language) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) {
    return support::Error{fmt::format("LoadConfiguration: Error: Could not open {} for reading: {}\n",
                                      support::QuoteText(file_name), std::strerror(errno))};
  }
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    return support::Error{fmt::format("LoadConfiguration: Error: Could not read {}: {}\n",
                                      support::QuoteText(file_name), std::strerror(errno))};
  }
  pugi::xml_document doc;
  const std::string text = content.str();
  const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
  if (!parsed || !doc.document_element()) {
    return support::Error{fmt::format("LoadConfiguration: Error: Could not parse XML configuration in {}: {}\n",
                                      support::QuoteText(file_name),
                                      parsed ? "no root element" : parsed.description())};
  }
  for (const pugi::xml_node filter : doc.document_element().children("filter")) {
    // Only the exact text "false" disables a filter; without the attribute it is active.
    if (std::string_view(filter.attribute("enabled").value()) == "false") continue;
    const LogOp op = OpFromMatch(filter.child_value("levelmatch"));
    LogLevel level = kLevelInfo;
    const std::string_view level_name = filter.child_value("level");
    if (!LevelFromName(level_name, level)) {
      Complain(fmt::format("LoadConfiguration: Error: Required child <{}> for filter has unknown value in {}: {}\n",
                           "level", file_name, level_name));
      // A filter with an unknown or absent level is kept, at info.
      level = kLevelInfo;
    }
    const std::string_view type = filter.child_value("type");
    if (type == "file") {
      std::string format = kDefaultWriterFormat;
      std::string filename;
      std::int64_t maxsize = 0;
      std::int64_t cachesize = 0;
      for (const pugi::xml_node prop : filter.children("property")) {
        const std::string_view name = prop.attribute("name").value();
        const std::string_view value = prop.child_value();
        if (name == "format") {
          // Trimming removes the line breaks around the XML text, so the line end is put back. The
          // default format is used as it stands.
          format = Trim(value) + "\r\n";
        } else if (name == "maxsize") {
          maxsize = strToNumSuffix(Trim(value), 1024);
        } else if (name == "filename") {
          filename = Trim(value);
        } else if (name == "cachesize") {
          cachesize = strToNumSuffix(Trim(value), 1024);
        } else {
          Complain(fmt::format("LoadConfiguration: Warning: Unknown property \"{}\" for file filter in {}\n", name,
                               file_name));
        }
      }
      if (filename.empty()) {
        Complain(fmt::format("LoadConfiguration: Error: Required property \"{}\" for file filter missing in {}\n",
                             "filename", file_name));
        // Without a file name there is nothing to open, so this filter is dropped and the next one
        // is tried.
        continue;
      }
      auto writer = NewLoggerTypeFileWriter(filename);
      writer->SetMsgFormat(format);
      writer->SetLanguage(language);
      writer->ConfigMaxFileSize(maxsize);
      writer->ConfigFileCacheSize(cachesize);
      writer->SetLvlFilter(level, op);
      logger.AddWriter(writer);
    } else if (type == "console") {
      std::string format = kDefaultConsoleFormat;
      for (const pugi::xml_node prop : filter.children("property")) {
        const std::string_view name = prop.attribute("name").value();
        if (name == "format") {
          format = Trim(prop.child_value()) + "\r\n";
        } else {
          Complain(fmt::format("LoadConfiguration: Warning: Unknown property \"{}\" for console filter in {}\n", name,
                               file_name));
        }
      }
      auto writer = NewLoggerConsoleWriter();
      writer->SetMsgFormat(format);
      writer->SetLanguage(language);
      writer->SetLvlFilter(level, op);
      logger.AddWriter(writer);
    } else {
      Complain(
          fmt::format("LoadConfiguration: Error: Could not load XML configuration in {}: unknown filter type \"{}\"\n",
                      file_name, type));
    }
  }
  return {};
}

// Reads a whole number with an optional G, M or K suffix: "10M" with base 1024 gives 10 * 1024 *
// 1024 = 10485760. Unreadable text, such as "10MB", gives 0.
std::int64_t strToNumSuffix(std::string_view text, std::int64_t base) {
  std::int64_t multiplier = 1;
  // A lone "K" keeps its letter and so fails as a number, giving 0.
  if (text.size() >= 2) {
    switch (text.back()) {
      case 'G':
      case 'g':
        multiplier = base * base * base;
        text.remove_suffix(1);
        break;
      case 'M':
      case 'm':
        multiplier = base * base;
        text.remove_suffix(1);
        break;
      case 'K':
      case 'k':
        multiplier = base;
        text.remove_suffix(1);
        break;
      default: break;
    }
  }
  // std::from_chars accepts a minus sign but no plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  std::int64_t out = 0;
  // A product beyond 64 bits is clamped by sign: "9000000000G" with base 1024 gives the largest
  // value, "-9000000000G" the smallest. Digits that overflow before multiplying have already
  // returned 0.
  if (__builtin_mul_overflow(number, multiplier, &out)) {
    return (number < 0) != (multiplier < 0) ? std::numeric_limits<std::int64_t>::min()
                                            : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace rtcmscope::log
