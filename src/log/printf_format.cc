#include "log/printf_format.h"

#include "support/text_helpers.h"

#include <cctype>
#include <type_traits>

namespace rtcmscope::log {

namespace {

bool IsFlagChar(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }

// Length modifiers carried over from C formats; fmt knows the value's type already.
bool IsLengthChar(char c) { return c == 'h' || c == 'l' || c == 'L' || c == 'j' || c == 'z' || c == 't'; }

// The printf verb that prints an argument in its default text form (what %v means).
char DefaultVerb(const fmt::basic_format_arg<fmt::printf_context>& arg) {
  // One branch per argument type; some types share a verb.
  // NOLINTBEGIN(bugprone-branch-clone)
  return fmt::visit_format_arg(
      [](auto v) -> char {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, bool>) {
          return 's';
        } else if constexpr (std::is_same_v<T, char>) {
          return 'c';
        } else if constexpr (std::is_integral_v<T>) {
          return 'd';
        } else if constexpr (std::is_floating_point_v<T>) {
          return 'g';
        } else if constexpr (std::is_same_v<T, const void*>) {
          return 'p';
        } else {
          return 's';
        }
      },
      arg);
  // NOLINTEND(bugprone-branch-clone)
}

}  // namespace

// Walks the format one conversion at a time and formats each against its single argument, so
// that one bad conversion spoils only itself and %v / %q can be mapped onto fmt's printf.
std::string SafeVsprintf(std::string_view format, fmt::printf_args args) {
  // Fast path: a format without %v, %q or '*' widths is plain printf for fmt; only when fmt refuses
  // it (a missing argument, a verb that does not fit) is it walked conversion by conversion.
  if (format.find_first_of("vq*") == std::string_view::npos) {
    try {
      return fmt::vsprintf(format, args);
    } catch (const std::exception&) {
    }
  }
  std::string out;
  out.reserve(format.size() + 32);
  int next_arg = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      const std::size_t pct = format.find('%', i);
      const std::size_t end = pct == std::string_view::npos ? format.size() : pct;
      out.append(format.substr(i, end - i));
      i = end;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out.push_back('%');
      i += 2;
      continue;
    }
    // Parse %[flags][width][.precision][length]verb
    std::size_t j = i + 1;
    std::string spec = "%";
    while (j < format.size() && IsFlagChar(format[j])) spec.push_back(format[j++]);
    bool star = false;
    while (j < format.size() && (std::isdigit(static_cast<unsigned char>(format[j])) != 0 || format[j] == '*')) {
      star = star || format[j] == '*';
      spec.push_back(format[j++]);
    }
    if (j < format.size() && format[j] == '.') {
      spec.push_back(format[j++]);
      while (j < format.size() && (std::isdigit(static_cast<unsigned char>(format[j])) != 0 || format[j] == '*')) {
        star = star || format[j] == '*';
        spec.push_back(format[j++]);
      }
    }
    while (j < format.size() && IsLengthChar(format[j])) ++j;
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[j];
    i = j + 1;
    if (star) {
      out += fmt::format("%!{}(BADWIDTH)", verb);
      continue;
    }
    const auto arg = args.get(next_arg);
    if (!arg) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    ++next_arg;
    const fmt::printf_args one(&arg, 1);
    try {
      if (verb == 'v') {
        out += fmt::vsprintf(spec + DefaultVerb(arg), one);
      } else if (verb == 'q') {
        out += support::QuoteText(fmt::vsprintf(std::string("%s"), one));
      } else {
        out += fmt::vsprintf(spec + verb, one);
      }
    } catch (const std::exception&) {
      out += fmt::format("%!{}(BADFMT)", verb);
    }
  }
  return out;
}

namespace {
// Whether the argument is a text with nothing in it.
bool IsEmptyText(const fmt::basic_format_arg<fmt::printf_context>& arg) {
  return fmt::visit_format_arg(
      [](auto v) {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, const char*>) {
          return v == nullptr || *v == '\0';
        } else if constexpr (std::is_same_v<T, fmt::basic_string_view<char>>) {
          return v.size() == 0;
        } else {
          return false;
        }
      },
      arg);
}
}  // namespace

std::string FormatLogMessage(std::string_view format, fmt::printf_args args) {
  constexpr std::string_view kCaption = "[%s]";
  std::string msg = SafeVsprintf(format, args);
  if (format.starts_with(kCaption) && IsEmptyText(args.get(0)) && std::string_view(msg).starts_with("[]")) {
    msg.erase(0, 2);
  }
  return msg;
}

}  // namespace rtcmscope::log
