/*
 * Reads and writes big-endian bit fields, where bit 0 is the top bit of byte 0 and a field may
 * cross byte borders. Both directions move up to one byte's worth of bits per step.
 */
#include "support/bit_fields.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace rtcmscope::support {

BitRangeError::BitRangeError(std::size_t pos, std::size_t width, std::size_t buffer_bytes)
    : std::out_of_range(fmt::format("bit field [{}, +{}) outside a buffer of {} bytes", pos, width, buffer_bytes)) {}

namespace bit_detail {

void ThrowBitRange(std::size_t pos, std::size_t width, std::size_t buffer_bytes) {
  throw BitRangeError(pos, width, buffer_bytes);
}

// The caller must ensure that the field lies inside data. Example: 12 bits at position 0 of 3E D0
// take 0x3E, then the upper 0xD, giving 0x3ED = 1005.
std::uint64_t ReadBytewise(const std::uint8_t* data, std::size_t pos, std::size_t width) {
  if (width > 64) {
    // Only the last 64 bits of a wider field fit the result, so the leading ones are skipped.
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

}  // namespace bit_detail

// Sign-and-magnitude, not two's complement: 10011 in 5 bits is -3, and a set sign with zero
// magnitude gives -0.0.
double GetBitG(std::span<const std::uint8_t> buf, std::size_t pos, std::size_t width) {
  const std::uint32_t sign = GetBitU(buf, pos, 1);
  const std::uint32_t magnitude = width > 0 ? GetBitU(buf, pos + 1, width - 1) : 0;
  const double m = static_cast<double>(magnitude);
  return sign != 0 ? -m : m;
}

namespace bit_detail {

// A width of 0 or above 64 writes nothing.
void WriteBytewise(std::span<std::uint8_t> buf, std::size_t pos, std::size_t width, std::uint64_t value) {
  if (width == 0 || width > 64) return;
  const std::size_t bits = buf.size() * 8;
  // Compared by subtraction because pos + width could wrap around.
  if (pos <= bits && width <= bits - pos) {
    // The field fits: a byte's worth of bits at a time.
    std::size_t i = pos;
    std::size_t remaining = width;
    while (remaining > 0) {
      const std::size_t used = i & 7;
      const std::size_t take = std::min<std::size_t>(8 - used, remaining);
      const unsigned ones = (1u << take) - 1;
      const auto chunk = static_cast<unsigned>(value >> (remaining - take)) & ones;
      const auto at = static_cast<unsigned>(8 - used - take);
      std::uint8_t& b = buf[i >> 3];
      // Clears just the field's bits in this byte, so its neighbours survive: the last 4 bits of a
      // 12-bit field at position 0 go to the upper half of byte 1.
      b = static_cast<std::uint8_t>((b & ~(ones << at)) | (chunk << at));
      i += take;
      remaining -= take;
    }
    return;
  }
  std::uint64_t mask = std::uint64_t{1} << (width - 1);
  // Bit by bit, so a field that runs off the end has written the bits before the first outside.
  for (std::size_t k = 0; k < width; ++k, mask >>= 1) {
    // Testing pos first keeps bits - pos from wrapping. A 16-bit field at bit 8 of a 2-byte buffer
    // writes 8 bits, then throws.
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

}  // namespace bit_detail

// Counts the set bits: 0xB gives 3.
std::uint8_t GetBitOnU64(std::uint64_t value) { return static_cast<std::uint8_t>(std::popcount(value)); }
std::uint8_t GetBitOnU32(std::uint32_t value) { return static_cast<std::uint8_t>(std::popcount(value)); }

}  // namespace rtcmscope::support
