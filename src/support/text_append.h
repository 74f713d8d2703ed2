#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace rtcmscope::support {

/// Numbers and bytes appended to a text as printf writes them, without parsing a format: the
/// report texts are made of a few fixed conversions repeated millions of times.
///
/// TextWriter gathers the pieces in a block on the stack and appends the block to the string when
/// it is full and at the end, so the string grows once per block and the pieces are copied with
/// small fixed-size copies. The string must not be touched otherwise while a writer is open.
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}
  ~TextWriter() { Flush(); }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  /// A string literal: its length is known where it is written.
  template <std::size_t N>
  void Lit(const char (&text)[N]) {
    static_assert(N - 1 <= kBlock / 4);
    std::memcpy(Room(N - 1), text, N - 1);
    n_ += N - 1;
  }
  /// The first `len` (at most 8) bytes of `text`: one fixed-size copy for short pieces made ahead.
  void Short(const char (&text)[8], std::size_t len) {
    std::memcpy(Room(8), text, 8);
    n_ += len < 8 ? len : 8;
  }
  void Char(char c) {
    *Room(1) = c;
    ++n_;
  }
  void Text(std::string_view text);
  /// printf("%*.*f", width, precision, x): the value correctly rounded (ties to even on the exact
  /// binary value, as printf), a '-' for every negative value and negative zero, right-aligned in
  /// `width` (a wider number is not cut). NaN, infinities, precisions above 9 and magnitudes of
  /// 2^52 and more take the general (slower) path with the same result.
  void Fixed(double x, int precision, int width = 0);
  /// printf("%13.3f ").
  void Fixed3Field(double x);
  /// printf("%*lld", width, v) / printf("%*llu", width, v).
  void Int(std::int64_t v, int width = 0) {
    // Counts, flags and lock times are mostly below 100: written here without a call.
    if (width <= 0 && static_cast<std::uint64_t>(v) < 100) {
      SmallNumber(static_cast<unsigned>(v));
      return;
    }
    WideInt(v, width);
  }
  void Uint(std::uint64_t v, int width = 0) {
    if (width <= 0 && v < 100) {
      SmallNumber(static_cast<unsigned>(v));
      return;
    }
    WideUint(v, width);
  }
  /// Two upper-case hexadecimal digits per byte, each pair followed by `separator`.
  void Hex(std::span<const std::uint8_t> bytes, std::string_view separator);
  /// Appends what the block holds to the string.
  void Flush() {
    if (n_ > 0) out_.append(block_, n_);
    n_ = 0;
  }

  static constexpr std::size_t kBlock = 2048;

 private:
  [[gnu::noinline]] void Fixed3FieldWide(double x);
  void WideInt(std::int64_t v, int width);
  void WideUint(std::uint64_t v, int width);
  // v < 100 in one or two digits.
  void SmallNumber(unsigned v) {
    char* p = Room(2);
    if (v < 10) {
      p[0] = static_cast<char>('0' + v);
      ++n_;
    } else {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
      n_ += 2;
    }
  }
  // Room for `n` <= kBlock / 2 more bytes at the block's end.
  char* Room(std::size_t n) {
    if (n_ + n > kBlock) Flush();
    return block_ + n_;
  }

  std::string& out_;
  std::size_t n_ = 0;
  char block_[kBlock];
};

/// One conversion of TextWriter appended to a string.
void AppendFixed(std::string& out, double x, int precision, int width = 0);
void AppendFixed3Field(std::string& out, double x);
void AppendInt(std::string& out, std::int64_t v, int width = 0);
void AppendUint(std::string& out, std::uint64_t v, int width = 0);
void AppendHex(std::string& out, std::span<const std::uint8_t> bytes, std::string_view separator);

}  // namespace rtcmscope::support
