#include "log/log_record.h"

#include "log/catalogue.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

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

namespace {

// The calendar fields of a record's time. Records come in bursts within the same second, and the
// local zone's conversion is costly: the last second's fields are kept per thread.
const support::CivilTime& CivilOf(const support::Time& t) {
  thread_local std::int64_t last_sec = 0;
  thread_local bool last_local = false;
  thread_local bool have = false;
  thread_local support::CivilTime civil;
  if (!have || last_sec != t.Unix() || last_local != t.IsLocal()) {
    civil = t.Civil();
    last_sec = t.Unix();
    last_local = t.IsLocal();
    have = true;
  }
  return civil;
}

char* TwoDigits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Appends texts to `out` without the carriage returns that come right before a line feed, across
// the texts' borders too: a run of carriage returns at the end of one text waits for the next.
// Text lines end in a line feed on this platform, whatever the format or the message wrote.
class LineEndFilter {
 public:
  explicit LineEndFilter(std::string& out) : out_(out) {}
  LineEndFilter(const LineEndFilter&) = delete;
  LineEndFilter& operator=(const LineEndFilter&) = delete;
  ~LineEndFilter() { out_.append(pending_, '\r'); }  // a run at the very end stays

  void Append(std::string_view s) {
    while (!s.empty()) {
      if (pending_ > 0) {
        if (s.front() == '\r') {
          ++pending_;
          s.remove_prefix(1);
          continue;
        }
        if (s.front() != '\n') out_.append(pending_, '\r');
        pending_ = 0;
      }
      const auto* cr = static_cast<const char*>(std::memchr(s.data(), '\r', s.size()));
      if (cr == nullptr) {
        out_.append(s);
        return;
      }
      const auto before = static_cast<std::size_t>(cr - s.data());
      out_.append(s.data(), before);
      pending_ = 1;
      s.remove_prefix(before + 1);
    }
  }
  void Append(char c) { Append(std::string_view(&c, 1)); }
  // Appends a text that has no carriage return before a line feed and none at its end; only its
  // first byte settles the carriage returns still pending.
  void AppendClean(std::string_view s) {
    if (s.empty()) return;
    if (pending_ > 0) {
      if (s.front() != '\n') out_.append(pending_, '\r');
      pending_ = 0;
    }
    out_.append(s);
  }
  // Carriage returns that end a text: what comes next decides whether they stay.
  void AddPending(std::size_t count) { pending_ += count; }
  // Takes the pending carriage returns out, for a caller that counts them itself.
  std::size_t TakePending() { return std::exchange(pending_, 0); }

 private:
  std::string& out_;
  std::size_t pending_ = 0;
};

void AppendDate(LineEndFilter& out, const support::CivilTime& c, bool long_year, bool dashes) {
  if (c.year < 0 || c.year > 9999) {  // outside what four digits hold: the general form
    const int year = long_year ? c.year : c.year % 100;
    const std::string text = dashes ? fmt::format("{:0{}d}-{:02d}-{:02d}", year, long_year ? 4 : 2, c.month, c.day)
                                    : fmt::format("{:0{}d}{:02d}{:02d}", year, long_year ? 4 : 2, c.month, c.day);
    out.AppendClean(text);
    return;
  }
  char buf[16];
  char* p = buf;
  if (long_year) p = TwoDigits(p, c.year / 100);
  p = TwoDigits(p, c.year % 100);
  if (dashes) *p++ = '-';
  p = TwoDigits(p, c.month);
  if (dashes) *p++ = '-';
  p = TwoDigits(p, c.day);
  out.AppendClean(std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

}  // namespace

RecordFormat::RecordFormat(std::string_view format, Language language) : language_(language) {
  // The text is cut at every '%': the first piece is text only, every later non-empty piece is a
  // code and its text.
  auto add = [&](char code, std::string_view text) {
    Piece piece;
    piece.code = code;
    LineEndFilter clean(piece.text);
    clean.Append(text);
    piece.trailing_cr = clean.TakePending();
    pieces_.push_back(std::move(piece));
  };
  if (format.empty()) return;
  std::size_t pos = format.find('%');
  add(0, format.substr(0, pos));
  while (pos != std::string_view::npos) {
    const std::size_t next = format.find('%', pos + 1);
    const std::string_view piece =
        format.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    if (piece.empty()) continue;
    add(piece[0], piece.substr(1));  // an unknown code expands to nothing
  }
  constexpr std::string_view kOpen = " (";
  for (std::size_t i = 1; i < pieces_.size(); ++i) {
    Piece& p = pieces_[i];
    const Piece& before = pieces_[i - 1];
    p.parenthesised = (p.code == 's' || p.code == 'S') && p.text.starts_with(')') && before.trailing_cr == 0 &&
                      std::string_view(before.text).ends_with(kOpen);
  }
}

namespace {
// What a source code expands to.
std::string_view SourceText(char code, const LogRecord& record) {
  const std::string_view source = record.Source;
  if (code == 'S') return source;
  // The source after its last '/', found with memrchr: rfind's byte loop took a quarter of the line's time.
  const auto* slash = static_cast<const char*>(::memrchr(source.data(), '/', source.size()));
  return slash == nullptr ? source : source.substr(static_cast<std::size_t>(slash - source.data()) + 1);
}
}  // namespace

void RecordFormat::Append(std::string& out, const LogRecord& record) const {
  if (pieces_.empty()) return;
  LineEndFilter text(out);
  // The message ended its own line and nothing has been written after it yet.
  bool message_ended_line = false;
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    const Piece& piece = pieces_[i];
    std::string_view literal = piece.text;
    switch (piece.code) {
      case 'D': AppendDate(text, CivilOf(record.Created), true, true); break;
      case 'E': AppendDate(text, CivilOf(record.Created), true, false); break;
      case 'd': AppendDate(text, CivilOf(record.Created), false, true); break;
      case 'e': AppendDate(text, CivilOf(record.Created), false, false); break;
      case 'T':
      case 't': {
        const auto& c = CivilOf(record.Created);
        char buf[16];
        char* p = TwoDigits(buf, c.hour);
        *p++ = ':';
        p = TwoDigits(p, c.minute);
        if (piece.code == 'T') {
          *p++ = ':';
          p = TwoDigits(p, c.second);
          *p++ = ' ';
          text.AppendClean(std::string_view(buf, static_cast<std::size_t>(p - buf)));
          text.AppendClean(c.zone);  // a zone abbreviation: letters, digits and signs
        } else {
          text.AppendClean(std::string_view(buf, static_cast<std::size_t>(p - buf)));
        }
        break;
      }
      case 'L': text.AppendClean(LevelName(record.Level)); break;
      case 'M':
        if (language_ == Language::kDefault) {
          text.Append(record.Msg);
          message_ended_line = record.Msg.ends_with('\n');
        } else {
          const std::string localized = Localize(record.Msg, language_);
          text.Append(localized);
          message_ended_line = localized.ends_with('\n');
        }
        break;
      case 'P':
        if (language_ == Language::kDefault) {
          text.Append(record.Typestr);
        } else {
          text.Append(Localize(record.Typestr, language_));
        }
        break;
      case 'S':
      case 's': {
        const std::string_view source = SourceText(piece.code, record);
        if (source.empty() && piece.parenthesised) literal.remove_prefix(1);  // the ')'
        text.Append(source);
        break;
      }
      default: break;
    }
    switch (piece.code) {
      case 0:
      case 'M': break;
      case 'P': message_ended_line = message_ended_line && record.Typestr.empty(); break;
      case 'S':
      case 's': message_ended_line = message_ended_line && SourceText(piece.code, record).empty(); break;
      default: message_ended_line = message_ended_line && std::strchr("DEdeTtL", piece.code) == nullptr; break;
    }
    if (i + 1 < pieces_.size() && pieces_[i + 1].parenthesised && SourceText(pieces_[i + 1].code, record).empty()) {
      literal.remove_suffix(2);  // the " (" of the empty source after it
    }
    if (message_ended_line && literal.starts_with('\n')) literal.remove_prefix(1);
    if (!literal.empty()) message_ended_line = false;
    // What is left of a cut literal may end in a carriage return, which what follows settles.
    if (literal.size() == piece.text.size()) {
      text.AppendClean(literal);
    } else {
      text.Append(literal);
    }
    text.AddPending(piece.trailing_cr);
  }
}

void AppendLogRecord(std::string& out, std::string_view format, const LogRecord* record) {
  if (format.empty() || record == nullptr) return;
  RecordFormat(format).Append(out, *record);
}

std::string FormatLogRecord(std::string_view format, const LogRecord* record) {
  std::string out;
  if (format.empty() || record == nullptr) return out;
  out.reserve(format.size() + record->Msg.size() + 48);
  AppendLogRecord(out, format, record);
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
  // function_name() points at a static string, so its address and the line identify a call site;
  // the text work is done once per call site and thread.
  struct Site {
    const char* function;
    std::uint_least32_t line;
    bool operator==(const Site&) const = default;
  };
  struct SiteHash {
    std::size_t operator()(const Site& s) const {
      return std::hash<const void*>()(s.function) ^ (std::size_t{s.line} * 0x9E3779B97F4A7C15ULL);
    }
  };
  thread_local std::unordered_map<Site, std::string, SiteHash> cache;
  const Site site{loc.function_name(), loc.line()};
  auto it = cache.find(site);
  if (it == cache.end()) {
    std::string_view fn = FunctionOnly(loc.function_name());
    const std::string_view module = ModuleOf(loc.file_name());
    std::string text;
    if (!module.empty()) {
      text = std::string(module) + "/";
      const std::string ns = std::string(module) + "::";
      if (fn.starts_with(ns)) fn.remove_prefix(ns.size());
    }
    text += fn;
    text += ':';
    text += std::to_string(loc.line());
    it = cache.emplace(site, std::move(text)).first;
  }
  return it->second;
}

}  // namespace rtcmscope::log
