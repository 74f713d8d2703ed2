#include "rtcm/resync_feeder.h"

#include <algorithm>
#include <cstring>

namespace rtcmscope::rtcm {

// Why the work stays bounded, per byte fed:
// - it is copied into the window once (1), and moved down with it at most once per window's
//   worth of bytes, with a running CRC reading beside it (together under 0.3);
// - each position is judged once (1) and what the assembler is handed is copied: one byte for
//   a stray byte, two for a broken start, a good frame's bytes for the positions it covers (2);
// - a candidate whose CRC is computed over its own bytes never starts inside the body of an
//   earlier candidate that failed (those take the running CRC), so such bodies do not overlap
//   (1); the running CRC only grows forward, and a new one starts behind the end of the last
//   (1); moving a CRC over a stretch costs one step per candidate, and a candidate needs a
//   preamble followed by a byte that is none, so there is one every other byte at most (0.5).
// That is under 7; kMaxWorkUnitsPerByte leaves room.

void ResyncFeeder::Rejected(std::size_t start, std::size_t body_end) {
  if (shared_) {
    shared_until_ = std::max(shared_until_, body_end);
    return;
  }
  if (!running_) running_ = std::make_unique_for_overwrite<std::uint32_t[]>(kWindowBytes + 1);
  running_[start] = 0;  // the running CRC may start anywhere: only differences of it are used
  run_end_ = start;
  shared_until_ = body_end;
  shared_ = true;
}

void ResyncFeeder::RunCrcTo(std::size_t end) {
  const std::uint8_t* const w = window_.get();
  std::uint32_t crc = running_[run_end_];
  for (std::size_t i = run_end_; i < end; ++i) {
    crc = support::CRC24Q(crc, w[i]);
    running_[i + 1] = crc;
  }
  if (end > run_end_) {
    work_ += end - run_end_;
    run_end_ = end;
  }
}

std::size_t ResyncFeeder::Take(std::span<const std::uint8_t> data) {
  if (!window_) window_ = std::make_unique_for_overwrite<std::uint8_t[]>(kWindowBytes);
  if (end_ == kWindowBytes) Compact();
  const std::size_t take = std::min(kWindowBytes - end_, data.size());
  std::memcpy(window_.get() + end_, data.data(), take);
  end_ += take;
  work_ += take;
  return take;
}

// Moves the unjudged bytes (less than a frame) to the front of the window, with the running CRC
// over them while later candidates may still need it.
void ResyncFeeder::Compact() {
  if (shared_ && shared_until_ < head_) shared_ = false;
  if (shared_ && run_end_ < head_) RunCrcTo(head_);
  const std::size_t keep = end_ - head_;
  std::memmove(window_.get(), window_.get() + head_, keep);
  work_ += keep;
  if (shared_) {
    const std::size_t readings = run_end_ - head_ + 1;
    std::memmove(running_.get(), running_.get() + head_, readings * sizeof(std::uint32_t));
    work_ += readings;
    run_end_ -= head_;
    shared_until_ -= head_;
  }
  end_ = keep;
  head_ = 0;
}

}  // namespace rtcmscope::rtcm
