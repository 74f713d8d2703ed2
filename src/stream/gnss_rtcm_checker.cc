/*
 * Runs each good frame of a channel through a second assembler and keeps a running count of bytes
 * in against bytes found again. Write collects the frames in a cache, FlushCache hands that cache
 * to the balance callback, and the balance returns to zero when both sides agree.
 */
#include "stream/gnss_rtcm_checker.h"

#include "log/logger.h"
#include "log/warn_limiter.h"
#include "rtcm/frame_outcome.h"

namespace rtcmscope::stream {

GnssRtcmChecker::GnssRtcmChecker() : rtcmRawBuf(rtcm::NewRtcm32RawBuf()) {}

std::unique_ptr<GnssRtcmChecker> NewGnssRtcmChecker() { return std::make_unique<GnssRtcmChecker>(); }

int GnssRtcmChecker::Write(std::span<const std::uint8_t> data) {
  if (!rtcmRawBuf) rtcmRawBuf = rtcm::NewRtcm32RawBuf();
  auto& raw = *rtcmRawBuf;
  raw.OutputWarning = false;
  // The same resync rule as the channel: a broken candidate's bytes are searched again.
  feeder_.Feed(raw, data, [&](int code) {
    switch (code) {
      case rtcm::kFrameComplete: {
        std::span<const std::uint8_t> frame = raw.GetRawBuf();
        // Declared outside the if because frame may point into it until the cache write.
        std::vector<std::uint8_t> replaced;
        if (OnRtcmWholeBuf) {
          replaced = OnRtcmWholeBuf(frame);
          frame = replaced;
        }
        if (!frame.empty()) cacheBuf.Write(frame);
        break;
      }
      case rtcm::kFrameCrcFailure: log::LimitedWarnf("[%s]CRC校验失败", Id); break;
      case rtcm::kFrameBrokenStart:
        if (raw.GetSize() > 1) log::LimitedWarnf("[%s]RTCM解码异常", Id);
        break;
      default: break;
    }
  });
  return static_cast<int>(data.size());
}

void GnssRtcmChecker::FlushCache() {
  // With nothing found the callback is skipped, so the bytes already added stay in the balance.
  if (cacheBuf.Len() == 0) return;
  if (OnCacheWrite) OnCacheWrite(cacheBuf.Buff(0, 0));
  cacheBuf.Delete(cacheBuf.Len());
}

void ReframeHook(GnssRtcmChecker& checker, ByteBalance& balance, rtcm::Rtcm3RawBuf& raw, int code) {
  if (code != rtcm::kFrameComplete) return;
  // Add before flushing, since the flush subtracts: a 25-byte frame gives +25, then 0. If it is
  // missed, a following 30-byte frame found again leaves 55 - 30 = 25, which is reported.
  balance.value += checker.Write(raw.GetRawBuf());
  checker.FlushCache();
}

void ByteBalanceCheck(ByteBalance& balance, std::span<const std::uint8_t> bytes) {
  balance.value -= static_cast<std::int64_t>(bytes.size());
  if (balance.value >= 1) {
    log::LimitedWarnf("err, len:%d", balance.value);
    balance.value = 0;
  }
}

void WireReframingCheck(GnssRtcmChannel& channel, GnssRtcmChecker& checker, ByteBalance& balance) {
  checker.OnCacheWrite = [&balance](std::span<const std::uint8_t> bytes) { ByteBalanceCheck(balance, bytes); };
  channel.OnDecodeRtcmBuf = [&checker, &balance](rtcm::Rtcm3RawBuf& raw, int code) {
    ReframeHook(checker, balance, raw, code);
  };
}

}  // namespace rtcmscope::stream
