#include "support/text_append.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/printf.h>

namespace rtcmscope::support {

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr std::uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
// Below this a double holds every half integer exactly, so the rounding below is exact.
constexpr double kExactHalves = 4503599627370496.0;  // 2^52

// "00" .. "99".
constexpr std::array<char, 200> MakeDigitPairs() {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    t[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return t;
}
constexpr std::array<char, 200> kDigitPairs = MakeDigitPairs();

// Writes the `digits` lowest decimal digits of v backwards, ending at `end`; returns the start.
char* WriteDigitsBack(char* end, std::uint64_t v, int digits) {
  while (digits >= 2) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    end -= 2;
    end[0] = kDigitPairs[pair];
    end[1] = kDigitPairs[pair + 1];
    digits -= 2;
  }
  if (digits == 1) *--end = static_cast<char>('0' + v % 10);
  return end;
}

// Every decimal digit of v (at least one) backwards, ending at `end`; returns the start.
char* WriteNumberBack(char* end, std::uint64_t v) {
  while (v >= 100) {
    const auto pair = static_cast<std::size_t>(v % 100) * 2;
    v /= 100;
    end -= 2;
    end[0] = kDigitPairs[pair];
    end[1] = kDigitPairs[pair + 1];
  }
  if (v >= 10) {
    end -= 2;
    end[0] = kDigitPairs[static_cast<std::size_t>(v) * 2];
    end[1] = kDigitPairs[static_cast<std::size_t>(v) * 2 + 1];
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

void AppendPadded(std::string& out, const char* text, std::size_t len, int width) {
  if (width > 0 && static_cast<std::size_t>(width) > len) out.append(static_cast<std::size_t>(width) - len, ' ');
  out.append(text, len);
}

}  // namespace

void AppendFixed(std::string& out, double x, int precision, int width) {
  if (precision < 0 || precision > 9 || !std::isfinite(x) || std::fabs(x) * kPow10[precision] >= kExactHalves) {
    out += fmt::sprintf("%*.*f", width, precision, x);
    return;
  }
  // x * 10^precision is exactly prod + err (the product of two doubles is the sum of its rounded
  // value and the fused remainder). Round prod to the nearest integer, ties to even; only a prod
  // exactly halfway needs the remainder to say which side the exact value lies on.
  const double scale = kPow10[precision];
  const double prod = x * scale;
  const double err = std::fma(x, scale, -prod);
  double r = std::nearbyint(prod);
  const double d = prod - r;
  if (d == 0.5 && err > 0) {
    r += 1;
  } else if (d == -0.5 && err < 0) {
    r -= 1;
  }
  const std::uint64_t n = static_cast<std::uint64_t>(std::fabs(r));
  char buf[48];
  char* const end = buf + sizeof buf;
  char* p = end;
  if (precision > 0) {
    p = WriteDigitsBack(p, n % kPow10Int[precision], precision);
    *--p = '.';
  }
  p = WriteNumberBack(p, n / kPow10Int[precision]);
  if (std::signbit(x)) *--p = '-';
  AppendPadded(out, p, static_cast<std::size_t>(end - p), width);
}

void AppendUint(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = WriteNumberBack(end, v);
  AppendPadded(out, p, static_cast<std::size_t>(end - p), width);
}

void AppendInt(std::string& out, std::int64_t v, int width) {
  char buf[24];
  char* const end = buf + sizeof buf;
  const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  char* p = WriteNumberBack(end, magnitude);
  if (v < 0) *--p = '-';
  AppendPadded(out, p, static_cast<std::size_t>(end - p), width);
}

namespace {
// "00" .. "FF": the two digits of every byte.
constexpr std::array<char, 512> MakeHexPairs() {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<char, 512> t{};
  for (std::size_t b = 0; b < 256; ++b) {
    t[2 * b] = kDigits[b >> 4];
    t[2 * b + 1] = kDigits[b & 0xF];
  }
  return t;
}
constexpr std::array<char, 512> kHexPairs = MakeHexPairs();
}  // namespace

void AppendHex(std::string& out, std::span<const std::uint8_t> bytes, std::string_view separator) {
  const std::size_t step = 2 + separator.size();
  const std::size_t at = out.size();
  out.resize(at + bytes.size() * step);
  char* p = out.data() + at;
  switch (separator.size()) {
    case 0:
      for (const std::uint8_t b : bytes) {
        std::memcpy(p, &kHexPairs[2 * std::size_t{b}], 2);
        p += 2;
      }
      break;
    case 1:
      for (const std::uint8_t b : bytes) {
        std::memcpy(p, &kHexPairs[2 * std::size_t{b}], 2);
        p[2] = separator[0];
        p += 3;
      }
      break;
    default:
      for (const std::uint8_t b : bytes) {
        std::memcpy(p, &kHexPairs[2 * std::size_t{b}], 2);
        std::memcpy(p + 2, separator.data(), separator.size());
        p += step;
      }
      break;
  }
}

}  // namespace rtcmscope::support
