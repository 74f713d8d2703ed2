#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rtcm/frame_outcome.h"
#include "rtcm/rtcm3_raw_buf.h"

namespace rtcmscope::rtcm {

/// Feeds a byte stream to an assembler and applies the resync rule of this system: when a
/// candidate is rejected (bad reserved bits, bad CRC), the bytes after its first 0xD3 are searched
/// again. The assembler itself consumes the byte that breaks a candidate and never looks back, so
/// without this a stray 0xD3 just before a frame ("D3 D3 00 13 ...") or a corrupted length field
/// would swallow the good frames that follow.
///
/// `on_result(code)` is called for every outcome other than kFrameNeedMore, while the assembler
/// still holds the candidate (kFrameComplete: a good frame; kFrameBrokenStart: the assembler holds
/// GetSize() bytes; kFrameCrcFailure). The feeder resets the assembler after the call.
class ResyncFeeder {
 public:
  template <class OnResult>
  void Feed(Rtcm3RawBuf& raw, std::span<const std::uint8_t> data, OnResult&& on_result) {
    std::size_t pos = 0;
    while (pos < data.size()) {
      std::size_t used = 0;
      const int code = raw.InputBytes(data.subspan(pos), used);
      pos += used;
      if (code == kFrameNeedMore) continue;
      Finish(raw, code, on_result);
      // Bytes of a rejected candidate come again before the next input byte, in stream order.
      while (replay_pos_ < replay_.size()) {
        const int again = raw.InputBuf(replay_[replay_pos_++]);
        if (again != kFrameNeedMore) Finish(raw, again, on_result);
      }
    }
  }

 private:
  template <class OnResult>
  void Finish(Rtcm3RawBuf& raw, int code, OnResult& on_result) {
    on_result(code);
    if (code != kFrameComplete && raw.GetSize() > 1) Requeue(raw.GetRawBuf().subspan(1));
    raw.Reset();
  }

  void Requeue(std::span<const std::uint8_t> rest) {
    // The rejected candidate's bytes were the last ones consumed, so they precede what is still
    // waiting in the replay buffer.
    std::vector<std::uint8_t> next;
    next.reserve(rest.size() + replay_.size() - replay_pos_);
    next.insert(next.end(), rest.begin(), rest.end());
    next.insert(next.end(), replay_.begin() + static_cast<std::ptrdiff_t>(replay_pos_), replay_.end());
    replay_.swap(next);
    replay_pos_ = 0;
  }

  std::vector<std::uint8_t> replay_;
  std::size_t replay_pos_ = 0;
};

}  // namespace rtcmscope::rtcm
