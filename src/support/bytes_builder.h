#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/printf.h>

#include "support/bit_fields.h"

namespace rtcmscope::support {

/// A growable byte buffer on which encoders build frames and receive caches collect bytes.
/// Not copyable (a copy would silently split one buffer into two); it may be moved. Views handed
/// out by Buff alias the buffer and become invalid after any operation that grows it.
class BytesBuilder {
 public:
  BytesBuilder() = default;
  BytesBuilder(const BytesBuilder&) = delete;
  BytesBuilder& operator=(const BytesBuilder&) = delete;
  BytesBuilder(BytesBuilder&&) noexcept = default;
  BytesBuilder& operator=(BytesBuilder&&) noexcept = default;
  ~BytesBuilder() = default;

  /// Appends `bytes`; returns their number. The bytes may be a view of this builder.
  int Write(std::span<const std::uint8_t> bytes);
  /// Appends the bytes of `text`; returns their number.
  int WriteString(std::string_view text);
  BytesBuilder& AppendStr(std::string_view text);
  /// Appends every text in order.
  template <class... Texts>
  requires(std::convertible_to<const Texts&, std::string_view>&&...) BytesBuilder& AppendStrs(const Texts&... texts) {
    (AppendStr(std::string_view(texts)), ...);
    return *this;
  }
  BytesBuilder& AppendStrs(std::span<const std::string> texts);
  /// Appends the values formatted by printf conventions. A format that does not match its values
  /// is appended as it is, unformatted.
  template <class... Args>
  BytesBuilder& Appendf(std::string_view format, const Args&... args) {
    return AppendVf(format, fmt::make_printf_args(args...));
  }
  BytesBuilder& AppendVf(std::string_view format, fmt::printf_args args);

  /// Overwrites the bytes from `index` on with `bytes`, appending whatever runs past the end.
  /// An index at or beyond the length appends `bytes` at the end (no gap is filled).
  BytesBuilder& Replace(std::size_t index, std::span<const std::uint8_t> bytes);
  /// Grows the buffer with zero bytes, in one step, until it holds at least start + size bytes.
  void CheckSize(std::size_t start, std::size_t size);

  /// A view of `count` bytes from `start`; count 0 means up to the end. The view is cut to the
  /// bytes in use: a start beyond the length gives an empty view.
  std::span<const std::uint8_t> Buff(std::size_t start, std::size_t count) const;
  /// Removes the first `count` bytes (all of them when count >= Len); the reservation is kept.
  void Delete(std::size_t count);
  /// Cuts the buffer to `index` bytes when it is longer; the reservation is kept.
  void Delete2End(std::size_t index);

  /// Each byte as two upper-case hex digits, `separator` between two bytes (not after the last).
  std::string HexString(std::string_view separator) const;
  /// The bytes as text, unconverted.
  std::string String() const { return {buf_.begin(), buf_.end()}; }
  std::size_t Len() const { return buf_.size(); }
  /// Bytes reserved.
  std::size_t Capacity() const { return buf_.capacity(); }
  /// Forgets the bytes and releases the reservation.
  void Reset();

  /// Bit writers: the field starts at bit `pos` counted from the first bit of byte `offset` and is
  /// written by the rules of support::SetBitU64 / SetBitI64. They never grow the buffer (call
  /// CheckSize first); an offset beyond Len or a field outside the bytes throws BitRangeError.
  void SetBitU8(std::size_t offset, std::size_t pos, std::size_t width, std::uint8_t value) {
    SetBitU64(offset, pos, width, value);
  }
  void SetBitU16(std::size_t offset, std::size_t pos, std::size_t width, std::uint16_t value) {
    SetBitU64(offset, pos, width, value);
  }
  void SetBitU32(std::size_t offset, std::size_t pos, std::size_t width, std::uint32_t value) {
    SetBitU64(offset, pos, width, value);
  }
  void SetBitU64(std::size_t offset, std::size_t pos, std::size_t width, std::uint64_t value) {
    support::SetBitU64(buf_, BitPos(offset, pos, width), width, value);
  }
  void SetBitI16(std::size_t offset, std::size_t pos, std::size_t width, std::int16_t value) {
    SetBitI64(offset, pos, width, value);
  }
  void SetBitI32(std::size_t offset, std::size_t pos, std::size_t width, std::int32_t value) {
    SetBitI64(offset, pos, width, value);
  }
  void SetBitI64(std::size_t offset, std::size_t pos, std::size_t width, std::int64_t value) {
    support::SetBitI64(buf_, BitPos(offset, pos, width), width, value);
  }

 private:
  bool Aliases(std::span<const std::uint8_t> bytes) const;
  /// Absolute bit position of (offset, pos), checked against the buffer: positions that wrap
  /// around (the field would land on low bits) and offsets past the end are refused.
  std::size_t BitPos(std::size_t offset, std::size_t pos, std::size_t width) const {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const bool fits = offset <= kMax / 8 && pos <= kMax - offset * 8;
    const std::size_t bit = fits ? offset * 8 + pos : kMax;
    if (!fits || width > kMax - bit || offset > buf_.size()) ThrowBitRangeAt(bit, width);
    return bit;
  }
  [[noreturn]] void ThrowBitRangeAt(std::size_t bit, std::size_t width) const;

  std::vector<std::uint8_t> buf_;
};

}  // namespace rtcmscope::support
