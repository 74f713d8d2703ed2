#pragma once

namespace rtcmscope::gnss {

/// Bits of the fixed part of a message this system decodes by numbering alone, message number
/// included: a body shorter than this is counted as short and never reaches its decoder, so a
/// peer cannot make the decoder guards fire at will. 12 (the message number) for the messages not
/// listed (those with decoders of their own length handling: observations, ephemerides).
int MessageFixedBits(int msg_id);

/// Bits of the smallest body whose message number can be read.
inline constexpr int kMessageNumberBits = 12;

}  // namespace rtcmscope::gnss
