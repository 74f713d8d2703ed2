#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "support/fault_guard.h"

namespace rtcmscope::support {

/// Raised by every bit reader and writer that would touch a bit outside its buffer.
/// Decoders run under a guard that catches it and keeps the record filled so far.
class BitRangeError : public std::out_of_range, public TracedFault {
 public:
  BitRangeError(std::size_t pos, std::size_t width, std::size_t buffer_bytes);
};

namespace bit_detail {
[[noreturn]] void ThrowBitRange(std::size_t pos, std::size_t width, std::size_t buffer_bytes);
/// The last min(width, 64) bits of a field known to lie inside the buffer, a byte at a time.
std::uint64_t ReadBytewise(const std::uint8_t* data, std::size_t pos, std::size_t width);

// Inline, because decoders read millions of fields per second: the range check of the whole
// field, then (for fields within the eight bytes from their first one) one big-endian load and
// two shifts.
inline std::uint64_t Read(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  const std::size_t bits = buf.size() * 8;
  if (pos > bits || width > bits - pos) ThrowBitRange(pos, width, buf.size());
  if (width == 0) return 0;
  const std::size_t first = pos >> 3;
  if (width <= 57 && buf.size() - first >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, buf.data() + first, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return (word << (pos & 7)) >> (64 - width);
  }
  return ReadBytewise(buf.data(), pos, width);
}
}  // namespace bit_detail

/// Bit fields, most significant bit first: position p is bit (7 - p % 8) of byte p / 8.
/// Readers check the whole field before reading; with a width larger than the result type only
/// the last bits of the field remain (the field is still range-checked as a whole).
inline std::uint32_t GetBitU(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  return static_cast<std::uint32_t>(bit_detail::Read(buf, pos, width));
}
inline std::uint8_t GetBitU8(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  return static_cast<std::uint8_t>(bit_detail::Read(buf, pos, width));
}
inline std::uint16_t GetBitU16(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  return static_cast<std::uint16_t>(bit_detail::Read(buf, pos, width));
}
inline std::uint64_t GetBitU64(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  return bit_detail::Read(buf, pos, width);
}
/// Two's-complement field, sign-extended when 1 <= width <= 31.
inline std::int32_t GetBitI32(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  std::uint32_t v = GetBitU(buf, pos, width);
  if (width >= 1 && width <= 31 && ((v >> (width - 1)) & 1u) != 0) v |= ~0u << width;
  return static_cast<std::int32_t>(v);
}
/// Two's-complement field, sign-extended when 1 <= width <= 63.
inline std::int64_t GetBitI64(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  std::uint64_t v = GetBitU64(buf, pos, width);
  if (width >= 1 && width <= 63 && ((v >> (width - 1)) & 1u) != 0) v |= ~std::uint64_t{0} << width;
  return static_cast<std::int64_t>(v);
}
/// The low 8 / 16 bits of GetBitI32: meant for fields of at most 8 / 16 bits.
inline std::int8_t GetBitI8(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  return static_cast<std::int8_t>(static_cast<std::uint8_t>(GetBitI32(buf, pos, width)));
}
inline std::int16_t GetBitI16(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(GetBitI32(buf, pos, width)));
}
/// Whether an integer field of type T holds every value of a `width`-bit wire field: `width` value
/// bits for an unsigned wire field, `width` - 1 value bits and the sign for a two's-complement one.
template <class T, std::size_t width, bool wire_signed>
concept HoldsWireField = std::is_integral_v<T> && !std::is_same_v<T, bool> && width >= 1 && width <= 64 &&
                         (wire_signed ? std::is_signed_v<T> && width <= std::numeric_limits<T>::digits + 1u
                                      : width <= static_cast<std::size_t>(std::numeric_limits<T>::digits));

/// Width-checked reads of one field into its destination: `GetBitInto<12>(buf, pos, rec.MsgId)`.
/// A destination too narrow for the width does not compile, so no field is cut silently (the
/// typed readers above keep the last bits of a field wider than their result).
/// GetBitInto reads an unsigned field, GetBitSignedInto a two's-complement one, sign-extended.
template <std::size_t width, class T>
requires HoldsWireField<T, width, false>
inline void GetBitInto(std::span<const std::uint8_t> buf, std::size_t pos, T& field) {
  field = static_cast<T>(bit_detail::Read(buf, pos, width));
}
template <std::size_t width, class T>
requires HoldsWireField<T, width, true>
inline void GetBitSignedInto(std::span<const std::uint8_t> buf, std::size_t pos, T& field) {
  const std::uint64_t v = bit_detail::Read(buf, pos, width) << (64 - width);
  field = static_cast<T>(static_cast<std::int64_t>(v) >> (64 - width));  // arithmetic shift: the sign spreads
}

/// Sign-magnitude field: sign bit, then width-1 bits of magnitude (read into 32 bits).
/// A set sign with a zero magnitude gives negative zero.
double GetBitG(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width);

namespace bit_detail {
/// SetBitU64 for fields that do not lie within the eight bytes from their first one, or run past
/// the end.
void WriteBytewise(std::span<std::uint8_t> buf, std::size_t pos, std::size_t width, std::uint64_t value);
}  // namespace bit_detail

/// Writes the low `width` bits of `value`; width 0 or above 64 changes nothing. Only the addressed
/// bits change. A field that runs past the end throws BitRangeError after writing the bits before
/// the first one outside the buffer. Inline, as the readers: encoders write every field this way.
inline void SetBitU64(std::span<std::uint8_t> buf, std::size_t pos, std::size_t width, std::uint64_t value) {
  if (width >= 1 && width <= 57 && (pos >> 3) < buf.size() && buf.size() - (pos >> 3) >= 8) {
    // One big-endian word read and written.
    std::uint64_t word = 0;
    std::memcpy(&word, buf.data() + (pos >> 3), 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    const auto shift = static_cast<unsigned>(64 - (pos & 7) - width);
    const std::uint64_t ones = (std::uint64_t{1} << width) - 1;
    word = (word & ~(ones << shift)) | ((value & ones) << shift);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    std::memcpy(buf.data() + (pos >> 3), &word, 8);
    return;
  }
  bit_detail::WriteBytewise(buf, pos, width, value);
}
inline void SetBitU8(std::span<std::uint8_t> buf, std::size_t pos, std::size_t width, std::uint8_t value) {
  SetBitU64(buf, pos, width, value);
}
inline void SetBitU16(std::span<std::uint8_t> buf, std::size_t pos, std::size_t width, std::uint16_t value) {
  SetBitU64(buf, pos, width, value);
}
inline void SetBitU32(std::span<std::uint8_t> buf, std::size_t pos, std::size_t width, std::uint32_t value) {
  SetBitU64(buf, pos, width, value);
}
/// Two's complement in `width` bits; a value outside the range keeps its low bits with the top
/// bit forced to the value's sign (200 in 8 bits is written as 72).
inline void SetBitI64(std::span<std::uint8_t> buf, std::size_t pos, std::size_t width, std::int64_t value) {
  const std::uint64_t s = (width >= 1 && width <= 64) ? std::uint64_t{1} << (width - 1) : 0;
  auto v = static_cast<std::uint64_t>(value);
  v = value < 0 ? (v | s) : (v & ~s);
  SetBitU64(buf, pos, width, v);
}
inline void SetBitI8(std::span<std::uint8_t> buf, std::size_t pos, std::size_t width, std::int8_t value) {
  SetBitI64(buf, pos, width, value);
}
inline void SetBitI16(std::span<std::uint8_t> buf, std::size_t pos, std::size_t width, std::int16_t value) {
  SetBitI64(buf, pos, width, value);
}
inline void SetBitI32(std::span<std::uint8_t> buf, std::size_t pos, std::size_t width, std::int32_t value) {
  SetBitI64(buf, pos, width, value);
}

/// Number of set bits, as the MSM masks are counted.
std::uint8_t GetBitOnU64(std::uint64_t value);
std::uint8_t GetBitOnU32(std::uint32_t value);

}  // namespace rtcmscope::support
