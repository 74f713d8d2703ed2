#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtcm/resync_feeder.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "stream/gnss_rtcm_channel.h"
#include "support/bytes_builder.h"

namespace rtcmscope::stream {

/// Frames a byte sequence a second time with an assembler of its own and collects the frames it
/// finds, so the analyzer can prove that its channel lost no byte: every good frame the channel
/// accepts is written here, and what comes out is counted against what went in.
/// Used from the channel's delivering thread only.
class GnssRtcmChecker {
 public:
  GnssRtcmChecker();

  /// Feeds `data`; returns its length (all of it is always taken).
  int Write(std::span<const std::uint8_t> data);
  /// Hands the collected frames to OnCacheWrite and empties the cache; nothing when it is empty.
  void FlushCache();

  std::string Id;  ///< put into the checker's warnings
  /// May replace each frame found before it is cached; an empty result drops the frame.
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> frame)> OnRtcmWholeBuf;
  /// Receives the cache content at each flush.
  std::function<void(std::span<const std::uint8_t> bytes)> OnCacheWrite;

 private:
  std::unique_ptr<rtcm::Rtcm3RawBuf> rtcmRawBuf;
  rtcm::ResyncFeeder feeder_;
  support::BytesBuilder cacheBuf;
};

std::unique_ptr<GnssRtcmChecker> NewGnssRtcmChecker();

/// The byte balance of the re-framing check: bytes of good frames handed to the checker minus
/// bytes of frames it found again.
struct ByteBalance {
  std::int64_t value = 0;
};

/// The channel's re-framing hook: for a good frame (kFrameComplete) writes the channel's frame to the
/// checker, adds the count to the balance and flushes the checker.
void ReframeHook(GnssRtcmChecker& checker, ByteBalance& balance, rtcm::Rtcm3RawBuf& raw, int code);
/// The checker's cache hook: subtracts the bytes found again; a balance of 1 or more is reported
/// as "err, len:%d" and reset to 0 (a negative balance stays and is not reported).
void ByteBalanceCheck(ByteBalance& balance, std::span<const std::uint8_t> bytes);

/// Installs both hooks on `channel` and `checker`, sharing `balance` (all three must outlive the
/// channel's deliveries).
void WireReframingCheck(GnssRtcmChannel& channel, GnssRtcmChecker& checker, ByteBalance& balance);

}  // namespace rtcmscope::stream
