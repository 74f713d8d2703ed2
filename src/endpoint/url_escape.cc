#include "endpoint/url_escape.h"

#include <cstdint>

#include "support/text_helpers.h"

namespace rtcmscope::endpoint {
namespace {

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool IsReserved(char c) {
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@': return true;
    default: return false;
  }
}

bool ShouldEscape(char c, int mode) {
  if (IsUnreserved(c)) return false;
  if (IsReserved(c)) {
    switch (mode) {
      case kEscapeQuestionOnly: return c == '?';
      case kEscapeAtSlashColon: return c == '@' || c == '/' || c == ':';
      case kEscapeNoReserved: return false;
      default: return true;
    }
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapeError::Message() const { return "invalid URL escape " + support::QuoteText(text); }

std::string EscapeExUrl(std::string_view text, int mode) {
  const bool query = mode == kEscapeQuery;
  std::size_t escaped = 0;
  bool blanks = false;
  for (const char c : text) {
    if (c == ' ' && query) {
      blanks = true;
    } else if (ShouldEscape(c, mode)) {
      ++escaped;
    }
  }
  if (escaped == 0 && !blanks) return std::string(text);

  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 2 * escaped);
  for (const char c : text) {
    if (c == ' ' && query) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      const auto u = static_cast<std::uint8_t>(c);
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

support::Result<std::string> UnescapeEx(std::string_view text, int mode) {
  const bool query = mode == kEscapeQuery;
  std::size_t percents = 0;
  bool plus = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        return support::Error{EscapeError{std::string(text.substr(i, 3))}.Message()};
      }
      ++percents;
      i += 2;
    } else if (text[i] == '+') {
      plus = plus || query;
    }
  }
  if (percents == 0 && !plus) return std::string(text);

  std::string out;
  out.reserve(text.size() - 2 * percents);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2])));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string QueryEscapeUrl(std::string_view text) { return EscapeExUrl(text, kEscapeQuery); }

support::Result<std::string> QueryUnescape(std::string_view text) { return UnescapeEx(text, kEscapeQuery); }

}  // namespace rtcmscope::endpoint
