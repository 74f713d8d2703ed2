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

/// One table step of CRC-24Q.
constexpr std::uint32_t CRC24Q(std::uint32_t crc, std::uint8_t byte) {
  return ((crc << 8) & 0xFFFFFFu) ^ kCrc24QTable[(byte ^ (crc >> 16)) & 0xFFu];
}

/// CRC-24Q of the bytes, starting from 0: the parity of an RTCM 3 frame.
constexpr std::uint32_t CRC24QBuf(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : bytes) crc = CRC24Q(crc, b);
  return crc;
}

static_assert(kCrc24QTable[1] == 0x864CFB);
static_assert(kCrc24QTable[2] == 0x8AD50D);

}  // namespace rtcmscope::support
