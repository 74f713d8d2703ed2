/*
 * Splits a stream into delimited packets with a byte-by-byte state machine whose progress lives in
 * members, so a packet may span calls. SetSEBuf must supply both sequences before InputBuf runs.
 * ForceAppend can then extend the same buffer, and Reset rewinds for the next packet.
 */
#include "support/se_buf_pack.h"

#include <algorithm>
#include <stdexcept>

namespace rtcmscope::support {

SEBufPack::SEBufPack(int max_size) : rawBuf(static_cast<std::size_t>(std::max(max_size, 0))), maxSize(max_size) {}

void SEBufPack::SetSEBuf(std::span<const std::uint8_t> start, std::span<const std::uint8_t> end) {
  matchStart.assign(start.begin(), start.end());
  matchEnd.assign(end.begin(), end.end());
}

// Old bytes stay in rawBuf, hidden by size; the sequences and decodeL also survive.
void SEBufPack::Reset() {
  size = 0;
  cacheSize = 0;
  decodeEndMatchIdx = 0;
  decodeStep = 0;
}

int SEBufPack::InputBuf(std::span<const std::uint8_t> data, int limit) {
  if (matchStart.empty() || matchEnd.empty()) throw std::logic_error("没有设定matchstart或者mathEnd");
  const std::size_t usable = limit >= 1 ? std::min(data.size(), static_cast<std::size_t>(limit)) : data.size();
  decodeL = 0;
  for (;;) {
    if (size >= maxSize) return kTooLong;
    if (static_cast<std::size_t>(decodeL) >= usable) return kNeedMore;
    const std::uint8_t byte = data[static_cast<std::size_t>(decodeL)];
    const int p = size;
    rawBuf[static_cast<std::size_t>(size)] = byte;
    ++size;
    ++decodeL;
    // The packet offset doubles as the start-match position, so a start split across calls resumes
    // correctly.
    if (static_cast<std::size_t>(p) < matchStart.size()) {
      if (byte != matchStart[static_cast<std::size_t>(p)]) return kNotAStart;
      if (p + 1 >= maxSize) return kTooLong;
      continue;
    }
    if (byte == matchEnd[static_cast<std::size_t>(decodeEndMatchIdx)]) {
      // Tested before the size limit: with maxSize 8, an end sequence finishing on byte 8
      // completes, while any other eighth byte gives kTooLong.
      if (static_cast<std::size_t>(++decodeEndMatchIdx) == matchEnd.size()) return kComplete;
    } else {
      decodeEndMatchIdx = 0;  // not tried again as the first byte of the end sequence
    }
    if (size >= maxSize) return kTooLong;
    if (static_cast<std::size_t>(decodeL) >= usable) return kNeedMore;
  }
}

// Leaves decodeL alone, so the caller must add the returned count to its own input position.
int SEBufPack::ForceAppend(std::span<const std::uint8_t> data, int n) {
  int appended = 0;
  while (appended < n && static_cast<std::size_t>(appended) < data.size() && size < maxSize) {
    rawBuf[static_cast<std::size_t>(size++)] = data[static_cast<std::size_t>(appended++)];
  }
  return appended;
}

}  // namespace rtcmscope::support
