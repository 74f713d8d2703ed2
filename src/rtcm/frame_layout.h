#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "support/bit_fields.h"
#include "support/crc24q.h"

namespace rtcmscope::rtcm {

// An RTCM 3 frame around a message of n bytes:
//
//   byte  0      1                      2         3 .. 3+n-1   3+n .. 3+n+2
//         0xD3   6 zero bits, n bits 9-8  n bits 7-0  message      CRC-24Q of bytes 0 .. 3+n-1

inline constexpr std::uint8_t kFramePreamble = 0xD3;
/// Preamble, reserved bits and the 10-bit message length.
inline constexpr std::size_t kFrameHeadBytes = 3;
inline constexpr std::size_t kFrameCrcBytes = 3;
/// Header and CRC: a frame is the message length + 6 bytes.
inline constexpr int kRtcmFrameOverhead = static_cast<int>(kFrameHeadBytes + kFrameCrcBytes);

/// The one frame writer: writes the header, `body` and the CRC-24Q into `frame` and returns the
/// frame length, body.size() + 6. The body may already stand in place at frame[3]. The length
/// field takes the low 10 bits of the body's length; keeping a body within 1023 bytes is the
/// caller's affair. Throws support::BitRangeError, writing nothing, when `frame` is too short.
inline std::size_t WriteFrame(std::span<std::uint8_t> frame, std::span<const std::uint8_t> body) {
  const std::size_t n = body.size();
  const std::size_t total = n + kFrameHeadBytes + kFrameCrcBytes;
  if (frame.size() < total) throw support::BitRangeError(0, total * 8, frame.size());
  std::uint8_t* const message = frame.data() + kFrameHeadBytes;
  if (n > 0 && body.data() != message) std::memmove(message, body.data(), n);
  frame[0] = kFramePreamble;
  frame[1] = static_cast<std::uint8_t>((n >> 8) & 0x03);
  frame[2] = static_cast<std::uint8_t>(n & 0xFF);
  const std::uint32_t crc = support::CRC24QBuf(frame.first(kFrameHeadBytes + n));
  frame[kFrameHeadBytes + n] = static_cast<std::uint8_t>(crc >> 16);
  frame[kFrameHeadBytes + n + 1] = static_cast<std::uint8_t>(crc >> 8);
  frame[kFrameHeadBytes + n + 2] = static_cast<std::uint8_t>(crc);
  return total;
}

/// The frame around `body` in storage of its own (WriteFrame).
inline std::vector<std::uint8_t> MakeFrame(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> frame(body.size() + kFrameHeadBytes + kFrameCrcBytes);
  WriteFrame(frame, body);
  return frame;
}

}  // namespace rtcmscope::rtcm
