#include "log/log_record.h"

#include "log/catalogue.h"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace rtcmscope::log {

bool IsFilter(LogLevel record_level, LogLevel level, LogOp op) {
  switch (op) {
    case kLogOpEqual: return record_level == level;
    case kLogOpAtLeast: return record_level >= level;
    case kLogOpAtMost: return record_level <= level;
    default: return true;
  }
}

std::string FmtLongDate(const support::Time& t) {
  const auto c = t.Civil();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}
std::string FmtShortDate(const support::Time& t) {
  const auto c = t.Civil();
  return fmt::format("{:02d}-{:02d}-{:02d}", c.year % 100, c.month, c.day);
}
std::string FmtELongDate(const support::Time& t) {
  const auto c = t.Civil();
  return fmt::format("{:04d}{:02d}{:02d}", c.year, c.month, c.day);
}
std::string FmtEShortDate(const support::Time& t) {
  const auto c = t.Civil();
  return fmt::format("{:02d}{:02d}{:02d}", c.year % 100, c.month, c.day);
}
std::string FmtLongTime(const support::Time& t) {
  const auto c = t.Civil();
  return fmt::format("{:02d}:{:02d}:{:02d} {}", c.hour, c.minute, c.second, c.zone);
}
std::string FmtShortTime(const support::Time& t) {
  const auto c = t.Civil();
  return fmt::format("{:02d}:{:02d}", c.hour, c.minute);
}

std::string FormatLogRecord(std::string_view format, const LogRecord* record) {
  std::string out;
  if (format.empty() || record == nullptr) return out;
  out.reserve(format.size() + record->Msg.size() + 48);
  std::size_t pos = format.find('%');
  out.append(format.substr(0, pos));
  // The calendar fields are computed once per record, on first use.
  bool have_civil = false;
  support::CivilTime c;
  const auto civil = [&]() -> const support::CivilTime& {
    if (!have_civil) {
      c = record->Created.Civil();
      have_civil = true;
    }
    return c;
  };
  while (pos != std::string_view::npos) {
    const std::size_t next = format.find('%', pos + 1);
    const std::string_view piece =
        format.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    if (piece.empty()) continue;
    switch (piece[0]) {
      case 'D':
        fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}", civil().year, civil().month, civil().day);
        break;
      case 'E':
        fmt::format_to(std::back_inserter(out), "{:04d}{:02d}{:02d}", civil().year, civil().month, civil().day);
        break;
      case 'd':
        fmt::format_to(std::back_inserter(out), "{:02d}-{:02d}-{:02d}", civil().year % 100, civil().month, civil().day);
        break;
      case 'e':
        fmt::format_to(std::back_inserter(out), "{:02d}{:02d}{:02d}", civil().year % 100, civil().month, civil().day);
        break;
      case 'T':
        fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}:{:02d} {}", civil().hour, civil().minute, civil().second,
                       civil().zone);
        break;
      case 't': fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}", civil().hour, civil().minute); break;
      case 'L': out.append(LevelName(record->Level)); break;
      case 'M':
        if (CurrentLanguage() == Language::kDefault) {
          out.append(record->Msg);
        } else {
          out.append(Localize(record->Msg));
        }
        break;
      case 'P': out.append(record->Typestr); break;
      case 'S': out.append(record->Source); break;
      case 's': {
        const auto slash = record->Source.rfind('/');
        out.append(slash == std::string::npos ? std::string_view(record->Source)
                                              : std::string_view(record->Source).substr(slash + 1));
        break;
      }
      default: break;
    }
    out.append(piece.substr(1));
  }
  // Text lines end in a line feed on this platform, whatever the format or the message wrote:
  // carriage returns right before a line feed are dropped.
  if (out.find('\r') != std::string::npos) {
    std::size_t w = 0;
    for (std::size_t r = 0; r < out.size(); ++r) {
      if (out[r] == '\r') {
        std::size_t j = r;
        while (j < out.size() && out[j] == '\r') ++j;
        if (j < out.size() && out[j] == '\n') {
          r = j - 1;
          continue;
        }
      }
      out[w++] = out[r];
    }
    out.resize(w);
  }
  return out;
}

namespace {

// "void rtcmscope::stream::GnssRtcmChannel::OnResult(int)" -> "stream::GnssRtcmChannel::OnResult"
std::string_view FunctionOnly(std::string_view f) {
  // The parameter list starts at the first '(' outside template brackets.
  int depth = 0;
  std::size_t end = f.size();
  std::size_t begin = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    const char ch = f[i];
    if (ch == '<') ++depth;
    if (ch == '>') --depth;
    if (depth == 0 && ch == ' ') begin = i + 1;  // after the return type
    if (depth == 0 && ch == '(') {
      end = i;
      break;
    }
  }
  if (begin > end) begin = 0;
  f = f.substr(begin, end - begin);
  constexpr std::string_view kProject = "rtcmscope::";
  if (f.starts_with(kProject)) f.remove_prefix(kProject.size());
  return f;
}

std::string_view ModuleOf(std::string_view file) {
  const auto slash = file.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view dir = file.substr(0, slash);
  const auto prev = dir.rfind('/');
  return prev == std::string_view::npos ? dir : dir.substr(prev + 1);
}

}  // namespace

std::string SourceOf(const std::source_location& loc) {
  // function_name() and file_name() point at static strings, so their addresses identify a call
  // site's function; the text work is done once per function and thread.
  thread_local std::unordered_map<const char*, std::string> cache;
  auto it = cache.find(loc.function_name());
  if (it == cache.end()) {
    std::string_view fn = FunctionOnly(loc.function_name());
    const std::string_view module = ModuleOf(loc.file_name());
    std::string prefix;
    if (!module.empty()) {
      prefix = std::string(module) + "/";
      const std::string ns = std::string(module) + "::";
      if (fn.starts_with(ns)) fn.remove_prefix(ns.size());
    }
    it = cache.emplace(loc.function_name(), prefix + std::string(fn)).first;
  }
  return it->second + ":" + std::to_string(loc.line());
}

}  // namespace rtcmscope::log
