#pragma once

namespace rtcmscope::rtcm {

/// What the frame assembler says after each byte (Rtcm3RawBuf::InputBuf), and the codes the resync
/// feeder, the channel and the checker pass on. Plain ints: they are the codes of the assembler's
/// interface and of its callbacks.
inline constexpr int kFrameComplete = 1;  ///< a frame with a correct CRC is complete
inline constexpr int kFrameNeedMore = 0;  ///< the candidate needs more bytes
/// The bytes so far are not a frame start (no 0xD3, or reserved bits set), or the candidate
/// reached the buffer size.
inline constexpr int kFrameBrokenStart = -1;
inline constexpr int kFrameCrcFailure = -2;  ///< a complete candidate failed the CRC

}  // namespace rtcmscope::rtcm
