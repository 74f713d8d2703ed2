/*
 * Converts short pieces of text to bytes, numbers and flags, and makes arbitrary text fit for
 * quoting, logging or display. The functions share no state and return values of their own, so no
 * result points into the caller's text. Bad input is never reported as an error: each parser falls
 * back to a partial result, a default or false. EscapeControlBytes is the one with several stages:
 * it measures a UTF-8 sequence first and decodes it only once it is known to be well formed.
 */
#include "support/text_helpers.h"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace rtcmscope::support {

namespace {

// The -1 lies outside 0-15, so a caller can tell a bad character from the digit 0.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::uint8_t> HexStrToBuf(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\r' && c != '\n') digits.push_back(c);
  }
  std::vector<std::uint8_t> out;
  out.reserve(digits.size() / 2);
  // Testing i + 1 rather than size() - 1 keeps the unsigned arithmetic from wrapping on empty
  // input. "4 1 4" becomes "414" and yields the single byte 0x41.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int hi = HexDigit(digits[i]);
    const int lo = HexDigit(digits[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::int64_t HexToInt(std::string_view text) {
  std::uint64_t v = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10u;
    } else {
      digit = std::uint64_t{c} - 55u;  // wraps for characters below '7', as the sum does
    }
    // Digits above 15 carry into the next place: "1G" gives 1 * 16 + (71 - 55) = 32.
    v = v * 16u + digit;
  }
  return static_cast<std::int64_t>(v);
}

// The product is itself rounded to a double before std::round sees it, so 1.005 with 2 places
// becomes 100.49999999999999 and gives 1.0, not 1.01.
double Round64(double x, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(x * scale) / scale;
}

TrimmedText CheckTrimPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) return {std::string(text.substr(prefix.size())), true};
  return {std::string(text), false};
}

std::int32_t StrToIntDef(std::string_view text, std::int32_t def) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Checked after the sign is removed, so a lone "+" or "-" also gives the default.
  if (text.empty()) return def;
  // Magnitude of the most negative value; one more than the most positive.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return def;
    magnitude = magnitude * 10 + (c - '0');
    // Checking at every digit keeps the magnitude at or below 2^31 before the next multiplication,
    // so the 64-bit value cannot overflow however long the text is.
    if (magnitude > kLimit) return def;
  }
  // 2147483648 is accepted only with a minus sign, as the lowest 32-bit value.
  if (!negative && magnitude == kLimit) return def;
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

bool TryStrToBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue = {"true", "TRUE", "1", "YES", "yes", "是"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  return false;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default: {
        // Unsigned, because a plain char may be negative and UTF-8 bytes would then pass the test
        // for being below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out.push_back(c);  // bytes of UTF-8 text stay as they are
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

namespace {
// Length of the valid UTF-8 sequence at text[i] (overlong forms, surrogates and code points past
// U+10FFFF are invalid), or 0.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char c = b(0);
  const std::size_t left = text.size() - i;
  // The bounds test comes before the read, so a sequence cut off by the end of the text counts as
  // invalid.
  const auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}
}  // namespace

namespace {

// The code point of one well-formed UTF-8 sequence.
char32_t CodePointAt(std::string_view seq) {
  // The payload bits of each byte are joined high first: E2 80 AE gives 0x2000 | 0 | 0x2E =
  // U+202E.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(seq[k])); };
  switch (seq.size()) {
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    default: return seq.empty() ? 0 : b(0);
  }
}

// The Unicode bidirectional formatting characters: marks, embeddings, overrides and isolates.
bool IsBidiControl(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string EscapeControlBytes(std::string_view text, bool keep_line_ends) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](unsigned char u) { out += fmt::format("\\x{:02X}", u); };
  for (std::size_t i = 0; i < text.size();) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x80) {
      const bool line_end = u == '\r' || u == '\n';
      if ((u < 0x20 && !(keep_line_ends && line_end)) || u == 0x7F) {
        escape(u);
      } else {
        out.push_back(static_cast<char>(u));
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceAt(text, i);
    if (n == 0) {
      escape(u);
      // Only one byte is skipped, so a valid character right after a broken lead byte survives: E2
      // 41 becomes "\xE2A".
      ++i;
    } else if (n == 2 && u == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      escape(u);  // C1 control
      escape(static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else if (const char32_t cp = CodePointAt(text.substr(i, n)); IsBidiControl(cp)) {
      // A direction override or isolate would reorder the rest of the line on a terminal.
      out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string MaskUserInfo(std::string_view text) {
  // Searching from the end lets the password contain '@': "u:p@ss@host" becomes "u:***@host".
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = text.find(':');
  // A first colon after the '@' belongs to the address, as in "user@host:2101", so there is no
  // password to mask.
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out += "***";
  out += text.substr(at);
  return out;
}

}  // namespace rtcmscope::support
