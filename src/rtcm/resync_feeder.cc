#include "rtcm/resync_feeder.h"

#include <algorithm>
#include <cstring>

namespace rtcmscope::rtcm {

// Why the work stays bounded: a candidate whose CRC is computed over its own bytes is never
// inside the body of an earlier candidate that failed (those take the running CRC), so such
// bodies do not overlap; the running CRC only grows forward, and a new one starts behind the
// end of the last; every position is judged once and every byte is copied into the window once.
// The window is moved down only when full, by less than one frame.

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
