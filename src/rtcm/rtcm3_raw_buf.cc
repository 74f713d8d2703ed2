/*
 * Finishes candidates for the frame assembler whose byte-by-byte path is inline in the header. A
 * last byte leads to CheckParity or Overflow, which set decode_step_ to -1 so that the next
 * InputBuf starts afresh while the bytes stay readable. Failures go through Report to OnErr or the
 * log.
 */
#include "rtcm/rtcm3_raw_buf.h"

#include <cstring>

#include "log/logger.h"
#include "log/warn_limiter.h"
#include "support/hex_text.h"

namespace rtcmscope::rtcm {

namespace {
std::shared_ptr<std::uint8_t[]> NewFrameBuffer() {
  return std::make_shared_for_overwrite<std::uint8_t[]>(kRtcmFrameBufSize);
}
}  // namespace

FrameBytes FrameBytes::Copy(std::span<const std::uint8_t> bytes) {
  auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(storage.get(), bytes.data(), bytes.size());
  return FrameBytes(std::move(storage), bytes.size());
}

Rtcm3RawBuf::Rtcm3RawBuf() : buf_(NewFrameBuffer()) {}

std::unique_ptr<Rtcm3RawBuf> NewRtcm32RawBuf() { return std::make_unique<Rtcm3RawBuf>(); }

void Rtcm3RawBuf::ReplaceBuffer() { buf_ = NewFrameBuffer(); }

void Rtcm3RawBuf::StartCandidate() {
  decode_step_ = 0;
  // Must precede the candidate's first write, or a frame still held elsewhere would be
  // overwritten.
  ReplaceBufferIfShared();
  view_ = nullptr;
  size_ = 0;
  rawlen_ = 0;
}

std::span<const std::uint8_t> Rtcm3RawBuf::GetRtcmMsgBuf() const {
  if (size_ < 3) return {};
  // Clipped to what has arrived: with rawlen_ 19 and size_ 10, the span has 7 bytes.
  const std::size_t len = rawlen_ < size_ - 3 ? rawlen_ : size_ - 3u;
  return {Bytes() + 3, len};
}

FrameBytes Rtcm3RawBuf::ShareRawBuf() {
  // A viewed candidate lies in the caller's memory, so sharing buf_ would hand out the wrong
  // bytes.
  if (view_ != nullptr) return FrameBytes::Copy(GetRawBuf());
  return FrameBytes(buf_, size_);
}

std::string Rtcm3RawBuf::BufAsHexStr(std::string_view separator) const {
  return support::BufToHexStr(GetRawBuf(), 0, separator);
}

void Rtcm3RawBuf::Report(int code, const std::string& text) {
  if (OnErr) {
    OnErr(code, text);
  } else if (OutputWarning) {
    // Passed as an argument, so a percent sign in Id is not read as a format.
    log::LimitedWarnTypef(LogTypeStr, "%s", text);
  }
}

int Rtcm3RawBuf::Overflow() {
  if (OnErr || OutputWarning) {
    Report(kFrameBrokenStart, log::SafeSprintf("[%s]数据长度(%d)超长, 最大允许长度:%d, rtcmBuf:%s", Id, size_,
                                               kRtcmFrameBufSize, BufAsHexStr("")));
  }
  decode_step_ = -1;
  return kFrameBrokenStart;
}

int Rtcm3RawBuf::CheckParity() {
  // For rawlen_ 19 the CRC covers bytes 0 to 21 and the parity is bytes 22 to 24.
  const std::size_t body = std::size_t{rawlen_} + 3;
  const std::uint32_t crc = support::CRC24QBuf({buf_.get(), body});
  const std::uint32_t parity =
      (std::uint32_t{buf_[body]} << 16) | (std::uint32_t{buf_[body + 1]} << 8) | buf_[body + 2];
  decode_step_ = -1;
  if (crc == parity) {
    if (OnRtcmBuf) OnRtcmBuf(GetRawBuf());
    return kFrameComplete;
  }
  if (OnErr || OutputWarning) ReportCrcFailure(crc);
  return kFrameCrcFailure;
}

void Rtcm3RawBuf::ReportCrcFailure(std::uint32_t crc) {
  // Read through GetRawBuf, since a candidate from HoldJudged is in view_, not buf_.
  const std::span<const std::uint8_t> frame = GetRawBuf();
  const std::size_t body = std::size_t{rawlen_} + 3;
  const std::uint32_t parity =
      (std::uint32_t{frame[body]} << 16) | (std::uint32_t{frame[body + 1]} << 8) | frame[body + 2];
  Report(kFrameCrcFailure,
         log::SafeSprintf("[%s]CRC校验失败,%.4X!=%.4X, rtcmBuf:%s", Id, crc, parity, BufAsHexStr("")));
}

}  // namespace rtcmscope::rtcm
