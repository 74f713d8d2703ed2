#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "rtcm/frame_layout.h"
#include "support/crc24q.h"

namespace rtcmscope::rtcm {

// CRC-24Q starts at 0 and has no final XOR, so it is linear: the CRC of a byte string M is
// M(x)·x^24 mod G. For a running CRC R over a stream, R after a+b bytes is (R after a)·x^(8b)
// XOR CRC(the b bytes), so the CRC of any stretch of the stream follows from the running CRC at
// its two ends in one multiplication, without going over its bytes again. The resync feeder
// relies on this when many candidate frames overlap.

/// Longest stretch a CRC is moved over: a frame's header and its longest message.
inline constexpr std::size_t kMaxCrcShiftBytes = kFrameHeadBytes + 1023;

namespace detail {
// Entry n is x^(8n) mod G: the register that a 1 becomes after n zero bytes.
constexpr std::array<std::uint32_t, kMaxCrcShiftBytes + 1> MakeCrc24QZeroBytes() {
  std::array<std::uint32_t, kMaxCrcShiftBytes + 1> t{};
  t[0] = 1;
  for (std::size_t n = 1; n < t.size(); ++n) t[n] = support::CRC24Q(t[n - 1], 0);
  return t;
}
inline constexpr auto kCrc24QZeroBytes = MakeCrc24QZeroBytes();
}  // namespace detail

/// a·b mod G for two 24-bit residues: a carry-less product, four bits of `a` at a time, whose
/// upper half is folded back with the CRC table (the upper half h stands for h(x)·x^24, which is
/// the CRC of h's three bytes).
constexpr std::uint32_t Crc24QMulMod(std::uint32_t a, std::uint32_t b) {
  std::array<std::uint32_t, 16> times{};  // b times each 4-bit polynomial
  for (std::size_t i = 1; i < 16; ++i) times[i] = (i & 1u) != 0 ? times[i - 1] ^ b : times[i / 2] << 1;
  std::uint64_t product = 0;
  for (int k = 0; k < 24; k += 4) product ^= std::uint64_t{times[(a >> k) & 0xFu]} << k;
  const auto high = static_cast<std::uint32_t>(product >> 24);
  std::uint32_t folded = support::CRC24Q(0, static_cast<std::uint8_t>(high >> 16));
  folded = support::CRC24Q(folded, static_cast<std::uint8_t>(high >> 8));
  folded = support::CRC24Q(folded, static_cast<std::uint8_t>(high));
  return static_cast<std::uint32_t>(product & 0xFFFFFFu) ^ folded;
}

/// The CRC register `crc` after `n` zero bytes (n at most kMaxCrcShiftBytes), in one step.
constexpr std::uint32_t Crc24QShift(std::uint32_t crc, std::size_t n) {
  return crc == 0 ? 0 : Crc24QMulMod(crc, detail::kCrc24QZeroBytes[n]);
}

/// CRC-24Q of the `n` bytes (at most kMaxCrcShiftBytes) between two readings of one running
/// CRC: `before` was read just before them, `after` just after them.
constexpr std::uint32_t Crc24QBetween(std::uint32_t before, std::uint32_t after, std::size_t n) {
  return after ^ Crc24QShift(before, n);
}

namespace detail {
constexpr std::uint32_t RunningCrc(const char* s, std::size_t n) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) crc = support::CRC24Q(crc, static_cast<std::uint8_t>(s[i]));
  return crc;
}
}  // namespace detail

static_assert(detail::kCrc24QZeroBytes[3] == support::kCrc24QTable[1], "x^24 is the CRC of the byte 01");
static_assert(Crc24QBetween(detail::RunningCrc("1234", 4), detail::RunningCrc("123456789", 9), 5) ==
              detail::RunningCrc("56789", 5));
static_assert(Crc24QBetween(0, 0xCDE703, 9) == 0xCDE703);

}  // namespace rtcmscope::rtcm
