#include "log/type_tags.h"

#include <cstdint>

#include <fmt/format.h>

namespace rtcmscope::log {

namespace {

// The tags passed to the typed logging calls (WarnTypef, LimitedWarnTypef, ...), sorted by tag.
constexpr TypeTagEntry kTypeTags[] = {
    {"BUG", "bug"},                  // library inconsistencies
    {"GNSS", "gnss"},                // satellite numbers out of range, MSM headers without cells
    {"GNSS-WARN", "gnss-warn"},      // ephemeris decoding faults
    {"RSA", "rsa"},                  // blocks that do not encrypt or decrypt
    {"解码异常", "decoding-error"},  // time anomalies of observation messages
};

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The code point of the well-formed UTF-8 sequence at `i` and its length, or length 0.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  std::size_t n = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

// A tag no entry knows, in safe ASCII: "NTRIP-T" -> "ntrip-t", "未知" -> "u672a-u77e5".
std::string AsciiFileName(std::string_view tag) {
  std::string out;
  bool gap = false;  // a separator is due before the next word
  auto word = [&](std::string_view w) {
    if (!out.empty() && gap) out += '-';
    out += w;
    gap = false;
  };
  for (std::size_t i = 0; i < tag.size();) {
    const char c = tag[i];
    if (IsAsciiAlnum(c)) {
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      word(std::string_view(&lower, 1));
      ++i;
      continue;
    }
    if (static_cast<std::uint8_t>(c) < 0x80) {  // punctuation, blanks, separators, control bytes
      gap = true;
      ++i;
      continue;
    }
    // Each character beyond ASCII is a word of its own, so that different tags stay different.
    gap = true;
    std::uint32_t cp = 0;
    if (const std::size_t n = DecodeUtf8(tag, i, cp); n > 0) {
      word(fmt::format("u{:04x}", cp));
      i += n;
    } else {
      word(fmt::format("x{:02x}", static_cast<std::uint8_t>(c)));
      ++i;
    }
    gap = true;
  }
  if (out.empty()) {
    // Nothing but punctuation: its bytes, so that the file is still the tag's own.
    for (const char c : tag) {
      if (!out.empty()) out += '-';
      out += fmt::format("x{:02x}", static_cast<std::uint8_t>(c));
    }
  }
  return out;
}

}  // namespace

std::span<const TypeTagEntry> TypeTags() { return kTypeTags; }

std::string TypeFileName(std::string_view tag, Language language) {
  if (tag.empty()) return {};
  if (language == Language::kEnglish) {
    for (const TypeTagEntry& e : kTypeTags) {
      if (e.tag == tag) return std::string(e.english_file_name);
    }
    return AsciiFileName(tag);
  }
  // The tag itself, with what would make a directory of it or a control byte out of the name
  // replaced.
  std::string out(tag);
  for (char& c : out) {
    const auto b = static_cast<std::uint8_t>(c);
    if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F) c = '-';
  }
  return out;
}

}  // namespace rtcmscope::log
