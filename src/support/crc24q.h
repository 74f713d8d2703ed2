#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace rtcmscope::support {

namespace detail {
constexpr std::uint32_t kCrc24QPoly = 0x1864CFB;

constexpr std::array<std::uint32_t, 256> MakeCrc24QTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 16;
    for (int b = 0; b < 8; ++b) {
      crc <<= 1;
      if ((crc & 0x1000000u) != 0) crc ^= kCrc24QPoly;
    }
    t[i] = crc & 0xFFFFFFu;
  }
  return t;
}
}  // namespace detail

/// Table of CRC-24Q (generator 0x1864CFB, MSB first, no reflection, no final XOR), built at compile time.
inline constexpr std::array<std::uint32_t, 256> kCrc24QTable = detail::MakeCrc24QTable();

namespace detail {
// Slicing-by-8 tables for the CRC kept in the top 24 bits of a 32-bit register: entry k of
// table j is the register after byte k followed by j zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeCrc24QSlices() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) t[0][i] = kCrc24QTable[i] << 8;
  for (std::size_t j = 1; j < 8; ++j) {
    for (std::uint32_t i = 0; i < 256; ++i) t[j][i] = (t[j - 1][i] << 8) ^ t[0][t[j - 1][i] >> 24];
  }
  return t;
}
inline constexpr auto kCrc24QSlices = MakeCrc24QSlices();
}  // namespace detail

/// One table step of CRC-24Q.
constexpr std::uint32_t CRC24Q(std::uint32_t crc, std::uint8_t byte) {
  return ((crc << 8) & 0xFFFFFFu) ^ kCrc24QTable[(byte ^ (crc >> 16)) & 0xFFu];
}

/// CRC-24Q of the bytes, starting from 0: the parity of an RTCM 3 frame. Eight bytes per step
/// (same result as CRC24Q byte by byte; the frame check is the hot spot of the stream path).
constexpr std::uint32_t CRC24QBuf(std::span<const std::uint8_t> bytes) {
  const auto& t = detail::kCrc24QSlices;
  std::uint32_t reg = 0;  // CRC << 8
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  for (; i + 8 <= n; i += 8) {
    const std::uint32_t hi = reg ^ ((std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                                    (std::uint32_t{bytes[i + 2]} << 8) | bytes[i + 3]);
    reg = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^ t[4][hi & 0xFF] ^ t[3][bytes[i + 4]] ^
          t[2][bytes[i + 5]] ^ t[1][bytes[i + 6]] ^ t[0][bytes[i + 7]];
  }
  for (; i < n; ++i) reg = (reg << 8) ^ t[0][(reg >> 24) ^ bytes[i]];
  return reg >> 8;
}

static_assert(kCrc24QTable[1] == 0x864CFB);
static_assert(kCrc24QTable[2] == 0x8AD50D);
static_assert(CRC24QBuf(std::array<std::uint8_t, 9>{'1', '2', '3', '4', '5', '6', '7', '8', '9'}) == 0xCDE703);

}  // namespace rtcmscope::support
