#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rtcm/frame_outcome.h"
#include "rtcm/rtcm3_raw_buf.h"

namespace rtcmscope::rtcm {

/// The reference for rtcm::ResyncFeeder: the first, plain form of the resync rule, kept verbatim
/// as the oracle of the bounded feeder. A rejected candidate's bytes after its preamble go back
/// into the assembler one by one before the next input byte, so every candidate start is framed
/// afresh, whatever that costs (a stream of "D3 03 FF" costs hundreds of assembler steps a byte).
/// Same contract as ResyncFeeder::Feed.
class ReferenceResyncFeeder {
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
