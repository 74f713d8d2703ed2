#include "support/bit_fields.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace rtcmscope::support {

BitRangeError::BitRangeError(std::size_t pos, std::size_t width, std::size_t buffer_bytes)
    : std::out_of_range(fmt::format("bit field [{}, +{}) outside a buffer of {} bytes", pos, width,
                                    buffer_bytes)) {}

namespace {

void CheckRange(std::size_t bytes, std::size_t pos, std::size_t width) {
  const std::size_t bits = bytes * 8;
  if (pos > bits || width > bits - pos) throw BitRangeError(pos, width, bytes);
}

// Reads the last min(width, 64) bits of a field already known to lie inside the buffer. Works a
// byte at a time: RTCM fields are unaligned, but decoders read millions of them per second.
std::uint64_t ReadTail(const std::uint8_t* data, std::size_t pos, std::size_t width) {
  if (width > 64) {
    pos += width - 64;
    width = 64;
  }
  std::uint64_t v = 0;
  std::size_t p = pos;
  std::size_t left = width;
  while (left > 0) {
    const std::size_t bit_in_byte = p & 7;
    const std::size_t avail = 8 - bit_in_byte;
    const std::size_t take = left < avail ? left : avail;
    const unsigned byte = data[p >> 3];
    const unsigned chunk = (byte >> (avail - take)) & ((1u << take) - 1u);
    v = (take == 64 ? 0 : (v << take)) | chunk;
    p += take;
    left -= take;
  }
  return v;
}

std::uint64_t Read(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  CheckRange(buf.size(), pos, width);
  if (width == 0) return 0;
  const std::size_t first = pos >> 3;
  const std::size_t skip = pos & 7;
  if (width <= 57 && buf.size() - first >= 8) {
    // The field lies within the eight bytes from its first one: one big-endian load and two shifts.
    std::uint64_t word = 0;
    std::memcpy(&word, buf.data() + first, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return (word << skip) >> (64 - width);
  }
  return ReadTail(buf.data(), pos, width);
}

}  // namespace

std::uint32_t GetBitU(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  return static_cast<std::uint32_t>(Read(buf, pos, width));
}
std::uint8_t GetBitU8(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  return static_cast<std::uint8_t>(Read(buf, pos, width));
}
std::uint16_t GetBitU16(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  return static_cast<std::uint16_t>(Read(buf, pos, width));
}
std::uint64_t GetBitU64(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  return Read(buf, pos, width);
}

std::int32_t GetBitI32(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  std::uint32_t v = GetBitU(buf, pos, width);
  if (width >= 1 && width <= 31 && ((v >> (width - 1)) & 1u) != 0) v |= ~0u << width;
  return static_cast<std::int32_t>(v);
}

std::int64_t GetBitI64(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  std::uint64_t v = GetBitU64(buf, pos, width);
  if (width >= 1 && width <= 63 && ((v >> (width - 1)) & 1u) != 0) v |= ~std::uint64_t{0} << width;
  return static_cast<std::int64_t>(v);
}

std::int8_t GetBitI8(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  return static_cast<std::int8_t>(static_cast<std::uint8_t>(GetBitI32(buf, pos, width)));
}
std::int16_t GetBitI16(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(GetBitI32(buf, pos, width)));
}

double GetBitG(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  const std::uint32_t sign = GetBitU(buf, pos, 1);
  const std::uint32_t magnitude = width > 0 ? GetBitU(buf, pos + 1, width - 1) : 0;
  const double m = static_cast<double>(magnitude);
  return sign != 0 ? -m : m;
}

void SetBitU64(std::span<std::uint8_t> buf, std::size_t pos, std::size_t width, std::uint64_t value) {
  if (width == 0 || width > 64) return;
  const std::size_t bits = buf.size() * 8;
  std::uint64_t mask = std::uint64_t{1} << (width - 1);
  // Bit by bit, so a field that runs off the end has written the bits before the first outside.
  for (std::size_t k = 0; k < width; ++k, mask >>= 1) {
    if (pos >= bits || k >= bits - pos) throw BitRangeError(pos, width, buf.size());
    const std::size_t i = pos + k;
    const auto bit = static_cast<std::uint8_t>(1u << (7 - (i & 7)));
    if ((value & mask) != 0) {
      buf[i >> 3] = static_cast<std::uint8_t>(buf[i >> 3] | bit);
    } else {
      buf[i >> 3] = static_cast<std::uint8_t>(buf[i >> 3] & ~bit);
    }
  }
}

void SetBitI64(std::span<std::uint8_t> buf, std::size_t pos, std::size_t width, std::int64_t value) {
  const std::uint64_t s = (width >= 1 && width <= 64) ? std::uint64_t{1} << (width - 1) : 0;
  auto v = static_cast<std::uint64_t>(value);
  v = value < 0 ? (v | s) : (v & ~s);
  SetBitU64(buf, pos, width, v);
}

std::uint8_t GetBitOnU64(std::uint64_t value) { return static_cast<std::uint8_t>(std::popcount(value)); }
std::uint8_t GetBitOnU32(std::uint32_t value) { return static_cast<std::uint8_t>(std::popcount(value)); }

}  // namespace rtcmscope::support
