#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace rtcmscope::support {

/// Cuts packets that begin with a fixed start sequence and end with a fixed end sequence out of a
/// byte stream arriving in arbitrary pieces (NMEA sentences: '$' ... '*'). A partial packet is kept
/// across calls; each call tells how many input bytes it consumed, so the caller can go on with the
/// rest of its block. Bytes before a start are not skipped here: each yields -1 after one byte.
///
/// Not thread-safe: one splitter per stream.
class SEBufPack {
 public:
  /// A whole packet is in GetRawBuf.
  static constexpr int kComplete = 1;
  /// The input is used up; the packet continues with the next call.
  static constexpr int kNeedMore = 0;
  /// The packet does not begin with the start sequence.
  static constexpr int kNotAStart = -1;
  /// The packet would not fit in maxSize bytes.
  static constexpr int kTooLong = -2;

  explicit SEBufPack(int max_size);

  /// Copies both sequences.
  void SetSEBuf(std::span<const std::uint8_t> start, std::span<const std::uint8_t> end);
  /// Consumes input (all of it, or the first `limit` bytes when limit is 1 or more) and returns
  /// kComplete, kNeedMore, kNotAStart or kTooLong; GetDecodeL tells how many bytes it took. After
  /// anything but kNeedMore the caller resets before feeding more. Throws std::logic_error
  /// ("没有设定matchstart或者mathEnd") when a sequence is empty: a programming error.
  int InputBuf(std::span<const std::uint8_t> data, int limit = 0);
  /// Appends up to `n` of `data` to the packet (fewer when the buffer fills or the bytes run out);
  /// returns the count. Takes fixed bytes that follow the end sequence, such as a checksum.
  int ForceAppend(std::span<const std::uint8_t> data, int n);
  /// Starts a new packet.
  void Reset();

  std::span<const std::uint8_t> GetRawBuf() const { return {rawBuf.data(), static_cast<std::size_t>(size)}; }
  int GetSize() const { return size; }
  int GetDecodeL() const { return decodeL; }

  int TagCounter = 0;  ///< free for the caller's use

 private:
  std::vector<std::uint8_t> matchStart;
  std::vector<std::uint8_t> matchEnd;
  std::vector<std::uint8_t> rawBuf;
  int maxSize = 0;
  int cacheSize = 0;
  int size = 0;
  int decodeL = 0;
  int decodeStep = 0;
  int decodeEndMatchIdx = 0;
};

}  // namespace rtcmscope::support
