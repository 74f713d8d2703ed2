#include "support/text_append.h"

#include <array>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/printf.h>

namespace rtcmscope::support {

namespace {

__extension__ typedef unsigned __int128 U128;  // NOLINT(modernize-use-using): __extension__ needs typedef

constexpr std::uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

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
inline __attribute__((always_inline)) char* WriteDigitsBack(char* end, std::uint64_t v, int digits) {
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

// Decimal digits of v (1 for 0).
inline int CountDigits(std::uint64_t v) {
  int d = 1;
  while (v >= 10000) {
    v /= 10000;
    d += 4;
  }
  if (v >= 100) {
    v /= 100;
    d += 2;
  }
  return v >= 10 ? d + 1 : d;
}

// Every decimal digit of v (at least one) backwards, ending at `end`; returns the start.
inline __attribute__((always_inline)) char* WriteNumberBack(char* end, std::uint64_t v) {
  return WriteDigitsBack(end, v, CountDigits(v));
}

// x * 10^P rounded to an integer as printf rounds: false when x needs the general path. x is
// m * 2^-shift exactly, so x * 10^P is (m * 10^P) / 2^shift: an integer division whose remainder
// decides the rounding (above half up, exactly half to even), as printf rounds the exact binary
// value.
template <int P>
inline __attribute__((always_inline)) bool ScaledValue(double x, std::uint64_t& scaled_out, bool& negative) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  const int shift = biased == 0 ? 1074 : 1075 - biased;
  if (biased == 0x7FF || shift < 1) return false;  // NaN, infinities, 2^52 and more
  constexpr std::uint64_t kScale = kPow10Int[P];
  std::uint64_t n = 0;
  if constexpr (P <= 3) {
    // m * 10^P stays below 2^63: 64-bit arithmetic is enough.
    if (shift < 64) {  // else below half a unit in the last place: 0
      const std::uint64_t scaled = m * kScale;
      const std::uint64_t q = scaled >> shift;
      const std::uint64_t rem = scaled - (q << shift);
      const std::uint64_t half = std::uint64_t{1} << (shift - 1);
      n = q + ((rem > half || (rem == half && (q & 1) != 0)) ? 1 : 0);
    }
  } else if (shift < 100) {                             // else far below half a unit in the last place: 0
    const U128 scaled = static_cast<U128>(m) * kScale;  // below 2^83
    const U128 q = scaled >> shift;
    if ((q >> 63) != 0) return false;
    const U128 rem = scaled - (q << shift);
    const U128 half = static_cast<U128>(1) << (shift - 1);
    n = static_cast<std::uint64_t>(q);
    if (rem > half || (rem == half && (n & 1) != 0)) ++n;
  }
  scaled_out = n;
  negative = (bits >> 63) != 0;
  return true;
}

// The text of ScaledValue's result written backwards to end at `end`; returns its start.
template <int P>
inline __attribute__((always_inline)) char* WriteFixedBack(char* end, std::uint64_t n, bool negative) {
  char* p = end;
  if constexpr (P > 0) {
    p = WriteDigitsBack(p, n % kPow10Int[P], P);
    *--p = '.';
  }
  p = WriteNumberBack(p, n / kPow10Int[P]);
  if (negative) *--p = '-';
  return p;
}

// The fixed-point text of x with P decimals written backwards to end at `end` (at most 40 bytes);
// returns its start, or null when x needs the general path.
template <int P>
inline __attribute__((always_inline)) char* FixedDigits(char* end, double x) {
  std::uint64_t n = 0;
  bool negative = false;
  if (!ScaledValue<P>(x, n, negative)) return nullptr;
  return WriteFixedBack<P>(end, n, negative);
}

// FixedDigits right-aligned in `width` into buf; returns the length, or 0 when x needs the
// general path or the text would not fit in `room`.
template <int P>
std::size_t FixedText(char* buf, std::size_t room, double x, int width) {
  char digits[40];
  char* const end = digits + sizeof digits;
  const char* p = FixedDigits<P>(end, x);
  if (p == nullptr) return 0;
  const auto len = static_cast<std::size_t>(end - p);
  const std::size_t pad =
      width > 0 && static_cast<std::size_t>(width) > len ? static_cast<std::size_t>(width) - len : 0;
  if (pad + len > room) return 0;
  std::memset(buf, ' ', pad);
  std::memcpy(buf + pad, p, len);
  return pad + len;
}

using FixedTextFn = std::size_t (*)(char*, std::size_t, double, int);
constexpr FixedTextFn kFixedText[] = {FixedText<0>, FixedText<1>, FixedText<2>, FixedText<3>, FixedText<4>,
                                      FixedText<5>, FixedText<6>, FixedText<7>, FixedText<8>, FixedText<9>};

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

void TextWriter::Text(std::string_view text) {
  if (text.size() > kBlock / 2) {
    Flush();
    out_.append(text);
    return;
  }
  std::memcpy(Room(text.size()), text.data(), text.size());
  n_ += text.size();
}

void TextWriter::Fixed(double x, int precision, int width) {
  if (precision >= 0 && precision <= 9 && width >= 0 && static_cast<std::size_t>(width) <= kBlock / 4) {
    constexpr std::size_t kRoom = kBlock / 2;
    const std::size_t len = kFixedText[precision](Room(kRoom), kRoom, x, width);
    if (len > 0) {
      n_ += len;
      return;
    }
  }
  Text(fmt::sprintf("%*.*f", width, precision, x));
}

void TextWriter::Fixed3Field(double x) {
  std::uint64_t n = 0;
  bool negative = false;
  if (!ScaledValue<3>(x, n, negative) || n >= 10'000'000'000'000'000ULL) {
    Fixed3FieldWide(x);
    return;
  }
  const int sign = negative ? 1 : 0;
#if defined(__SSE2__)
  // The value as 16 digits with leading zeros, 13 before the point and 3 after: four 4-digit
  // groups in 16-bit lanes, split into pairs, then digits, all lanes at once (division by 100
  // and by 10 as a multiplication by a scaled reciprocal, exact in these ranges).
  const auto high8 = static_cast<std::uint32_t>(n / 100'000'000);
  const auto low8 = static_cast<std::uint32_t>(n % 100'000'000);
  const std::uint64_t groups = std::uint64_t{high8 / 10000} | (std::uint64_t{high8 % 10000} << 16) |
                               (std::uint64_t{low8 / 10000} << 32) | (std::uint64_t{low8 % 10000} << 48);
  const __m128i quads = _mm_cvtsi64_si128(static_cast<long long>(groups));
  const __m128i hundreds = _mm_srli_epi16(_mm_mulhi_epu16(quads, _mm_set1_epi16(10486)), 4);
  const __m128i pairs =
      _mm_unpacklo_epi16(hundreds, _mm_sub_epi16(quads, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100))));
  const __m128i tens = _mm_mulhi_epu16(pairs, _mm_set1_epi16(6554));
  const __m128i ones = _mm_sub_epi16(pairs, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
  const __m128i digits = _mm_add_epi8(_mm_or_si128(tens, _mm_slli_epi16(ones, 8)), _mm_set1_epi8('0'));
  // Leading zeros of the integer part, keeping its last digit (digit 12): 0 .. 12.
  const auto zero_bytes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_set1_epi8('0'))));
  const int zeros = __builtin_ctz(~zero_bytes | (1u << 12));
  if (zeros < 4 + sign) {
    Fixed3FieldWide(x);
    return;
  }
  // It fits the 13 columns: digits 4-12 with their leading zeros made blanks and the sign in
  // front, the point, digits 13-15 and the separating blank.
  const int blanks = zeros - 4;  // 0 .. 8
  const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i spaces = _mm_set1_epi8(' ');
  __m128i text = _mm_srli_si128(digits, 4);
  const __m128i blank = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(blanks)));
  text = _mm_or_si128(_mm_andnot_si128(blank, text), _mm_and_si128(blank, spaces));
  const __m128i minus = _mm_cmpeq_epi8(index, _mm_set1_epi8(static_cast<char>(negative ? blanks - 1 : -1)));
  text = _mm_xor_si128(text, _mm_and_si128(minus, _mm_set1_epi8(' ' ^ '-')));
  const __m128i integer = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0);
  const __m128i fraction = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0, 0, 0);
  const __m128i marks = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, '.', 0, 0, 0, ' ', 0, 0);
  text =
      _mm_or_si128(_mm_or_si128(_mm_and_si128(text, integer), _mm_and_si128(_mm_slli_si128(text, 1), fraction)), marks);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Room(16)), text);
  n_ += 14;
#else
  Fixed3FieldWide(x);  // the general path, as exact
#endif
}

// The observation field of values wider than its 13 columns, NaN and infinities: kept apart, so
// that the common case above stays small.
void TextWriter::Fixed3FieldWide(double x) {
  std::uint64_t n = 0;
  bool negative = false;
  if (!ScaledValue<3>(x, n, negative)) {
    Text(fmt::sprintf("%13.3f ", x));
    return;
  }
  // The length is known before a digit is written, so the digits go straight to their place
  // behind the blanks (at most 20 + 5 bytes for values below 2^52).
  const auto len = static_cast<std::size_t>(CountDigits(n / 1000) + 4 + (negative ? 1 : 0));
  const std::size_t field = len < 13 ? 13 : len;
  char* dst = Room(32);
  std::memset(dst, ' ', 16);
  WriteFixedBack<3>(dst + field, n, negative);
  dst[field] = ' ';
  n_ += field + 1;
}

namespace {

// printf("%*llu") of a magnitude with an optional '-' into dst (room for 20 + 1 + width bytes);
// returns the length.
inline std::size_t WriteInteger(char* dst, std::uint64_t magnitude, bool negative, std::size_t width) {
  const auto digits = static_cast<std::size_t>(CountDigits(magnitude));
  const std::size_t len = digits + (negative ? 1 : 0);
  const std::size_t pad = width > len ? width - len : 0;
  if (width <= 24) {
    std::memset(dst, ' ', 24);  // a fixed size: a few stores instead of a call
  } else {
    std::memset(dst, ' ', pad);
  }
  char* p = dst + pad;
  if (negative) *p++ = '-';
  WriteDigitsBack(p + digits, magnitude, static_cast<int>(digits));
  return pad + len;
}

}  // namespace

void TextWriter::WideUint(std::uint64_t v, int width) {
  const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  if (w > kBlock / 4) {  // wide padding: the blanks as a text of their own
    Text(std::string(w - static_cast<std::size_t>(CountDigits(v)), ' '));
    WideUint(v, 0);
    return;
  }
  n_ += WriteInteger(Room(w + 24), v, false, w);
}

void TextWriter::WideInt(std::int64_t v, int width) {
  const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const std::size_t w = width > 0 ? static_cast<std::size_t>(width) : 0;
  if (w > kBlock / 4) {
    Text(std::string(w - static_cast<std::size_t>(CountDigits(magnitude)) - (v < 0 ? 1 : 0), ' '));
    WideInt(v, 0);
    return;
  }
  n_ += WriteInteger(Room(w + 24), magnitude, v < 0, w);
}

void TextWriter::Hex(std::span<const std::uint8_t> bytes, std::string_view separator) {
  // Long frames go straight into the string, which grows once.
  Flush();
  const std::size_t step = 2 + separator.size();
  const std::size_t at = out_.size();
  out_.resize(at + bytes.size() * step);
  char* p = out_.data() + at;
  switch (separator.size()) {
    case 0: {
      std::size_t i = 0;
#if defined(__SSE2__)
      // Sixteen bytes at a time: their nibbles interleaved high first, each made '0'-'9' or 'A'-'F'.
      const __m128i low_nibble = _mm_set1_epi8(0x0F);
      const __m128i nine = _mm_set1_epi8(9);
      const __m128i zero_char = _mm_set1_epi8('0');
      const __m128i letter_gap = _mm_set1_epi8('A' - '0' - 10);
      const auto to_chars = [&](__m128i nibbles) {
        return _mm_add_epi8(_mm_add_epi8(nibbles, zero_char), _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letter_gap));
      };
      for (; i + 16 <= bytes.size(); i += 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(in, 4), low_nibble);
        const __m128i low = _mm_and_si128(in, low_nibble);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), to_chars(_mm_unpacklo_epi8(high, low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), to_chars(_mm_unpackhi_epi8(high, low)));
        p += 32;
      }
#endif
      for (const std::uint8_t b : bytes.subspan(i)) {
        std::memcpy(p, &kHexPairs[2 * std::size_t{b}], 2);
        p += 2;
      }
      break;
    }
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

void AppendFixed(std::string& out, double x, int precision, int width) { TextWriter(out).Fixed(x, precision, width); }
void AppendFixed3Field(std::string& out, double x) { TextWriter(out).Fixed3Field(x); }
void AppendInt(std::string& out, std::int64_t v, int width) { TextWriter(out).Int(v, width); }
void AppendUint(std::string& out, std::uint64_t v, int width) { TextWriter(out).Uint(v, width); }
void AppendHex(std::string& out, std::span<const std::uint8_t> bytes, std::string_view separator) {
  TextWriter(out).Hex(bytes, separator);
}

}  // namespace rtcmscope::support
