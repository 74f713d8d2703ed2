#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "rtcm/frame_bytes.h"
#include "rtcm/frame_layout.h"
#include "rtcm/frame_outcome.h"
#include "support/crc24q.h"

namespace rtcmscope::rtcm {

/// Longest RTCM 3 message body (10-bit length field).
inline constexpr int kMaxRtcmMsgLen = 1023;
/// Size of every assembler buffer and limit of its overflow guard.
inline constexpr int kRtcmFrameBufSize = kMaxRtcmMsgLen + 16;

/// Frame assembler: takes a stream one byte at a time and says after each byte whether an RTCM 3
/// frame (D3, 6 zero bits, 10-bit length, message, CRC-24Q) is complete, incomplete or broken.
///
///   waiting for D3 (size 0) -> length bytes (1..3) -> message and parity -> complete / rejected
///        ^                                                                         |
///        +--------------- reset pending: the next byte starts a new candidate ------+
///
/// After InputBuf returned 1, -1 or -2 the candidate's bytes stay readable until the next byte.
/// Not thread-safe: one owner feeds it.
class Rtcm3RawBuf {
 public:
  Rtcm3RawBuf();

  /// One of the frame outcomes: kFrameComplete, kFrameNeedMore, kFrameBrokenStart (also for a
  /// candidate that reached the buffer size) or kFrameCrcFailure.
  int InputBuf(std::uint8_t b) {
    if (decode_step_ == -1) StartCandidate();
    const std::uint16_t p = size_;
    buf_[p] = b;
    size_ = static_cast<std::uint16_t>(p + 1);
    switch (p) {
      case 0:
        if (b == 0xD3) return kFrameNeedMore;
        decode_step_ = -1;
        return kFrameBrokenStart;
      case 1:
        if (b <= 3) return kFrameNeedMore;
        decode_step_ = -1;
        return kFrameBrokenStart;
      case 3: rawlen_ = static_cast<std::uint16_t>(((buf_[1] << 8) | buf_[2]) & 0x3FF); return kFrameNeedMore;
      default:
        if (size_ >= kRtcmFrameBufSize) return Overflow();
        if (p < 3 || size_ != rawlen_ + kRtcmFrameOverhead) return kFrameNeedMore;
        return CheckParity();
    }
  }

  /// Same as calling InputBuf for each byte of `data` until one returns another outcome than
  /// kFrameNeedMore; `used` tells how many bytes were taken. The message body is copied in one step instead of byte by
  /// byte.
  int InputBytes(std::span<const std::uint8_t> data, std::size_t& used) {
    used = 0;
    while (used < data.size()) {
      if (decode_step_ == 0 && size_ >= 4) {
        // Inside the message and parity: everything up to the frame end can be taken at once.
        const std::size_t want = std::size_t{rawlen_} + kRtcmFrameOverhead - size_;
        const std::size_t take = want < data.size() - used ? want : data.size() - used;
        std::memcpy(buf_.get() + size_, data.data() + used, take);
        size_ = static_cast<std::uint16_t>(size_ + take);
        used += take;
        if (take == want) return CheckParity();
        continue;
      }
      const int code = InputBuf(data[used++]);
      if (code != kFrameNeedMore) return code;
    }
    return kFrameNeedMore;
  }

  /// Takes a whole candidate that the resync feeder has judged, with its outcome `code` (not
  /// kFrameNeedMore) and the CRC computed over its header and message (quoted in a CRC failure's
  /// report; 0 for a broken start). Afterwards the assembler is as InputBuf leaves it after
  /// returning `code` at the candidate's last byte: the same views and sizes, OnRtcmBuf told of a
  /// good frame, a CRC failure reported. A good frame or a broken start is copied into the
  /// buffer; a CRC failure is only looked at where it lies, so `candidate` must stay valid until
  /// the next byte or Reset (ShareRawBuf copies it).
  void HoldJudged(std::span<const std::uint8_t> candidate, int code, std::uint32_t crc) {
    decode_step_ = -1;
    size_ = static_cast<std::uint16_t>(candidate.size());
    rawlen_ = candidate.size() >= 4 ? static_cast<std::uint16_t>(((candidate[1] << 8) | candidate[2]) & 0x3FF) : 0;
    if (code == kFrameCrcFailure) {
      view_ = candidate.data();
      if (OnErr || OutputWarning) ReportCrcFailure(crc);
      return;
    }
    view_ = nullptr;
    ReplaceBufferIfShared();
    std::memcpy(buf_.get(), candidate.data(), candidate.size());
    if (code == kFrameComplete && OnRtcmBuf) OnRtcmBuf(GetRawBuf());
  }

  /// Clears the candidate. With NewBufOnReset a buffer that a frame was handed out from is
  /// replaced, so the frame keeps its bytes.
  void Reset() {
    ReplaceBufferIfShared();
    view_ = nullptr;
    size_ = 0;
    rawlen_ = 0;
  }

  /// The whole frame, bytes 0 .. size-1 (valid until the next byte).
  std::span<const std::uint8_t> GetRawBuf() const { return {Bytes(), size_}; }
  /// The message, bytes 3 .. 3+rawlen-1 (valid until the next byte).
  std::span<const std::uint8_t> GetRtcmMsgBuf() const;
  /// The whole frame as bytes that stay valid for as long as they are held.
  FrameBytes ShareRawBuf();
  std::uint16_t GetSize() const { return size_; }
  std::uint16_t GetRawLen() const { return rawlen_; }
  int GetDecodeStep() const { return decode_step_; }
  /// Bytes 0 .. size-1 in hexadecimal, each followed by `separator`.
  std::string BufAsHexStr(std::string_view separator) const;

  std::string Id;             ///< put into the assembler's own warnings
  int Tag = 0;                ///< free for the owner
  int ErrCode = 0;            ///< free for the owner
  bool OutputWarning = true;  ///< log own warnings when no OnErr is set
  bool NewBufOnReset = true;  ///< frames handed out are never overwritten
  std::string LogTypeStr;     ///< type tag of the assembler's own warnings
  std::function<bool(int code, const std::string& error)> OnErr;
  std::function<void(std::span<const std::uint8_t> frame)> OnRtcmBuf;

 private:
  void StartCandidate();
  // A buffer is replaced only when a frame handed out still refers to it: that is the guarantee
  // NewBufOnReset gives, without an allocation per frame when nobody keeps frames.
  void ReplaceBufferIfShared() {
    if (NewBufOnReset && buf_.use_count() > 1) ReplaceBuffer();
  }
  void ReplaceBuffer();
  const std::uint8_t* Bytes() const { return view_ != nullptr ? view_ : buf_.get(); }
  int Overflow();
  int CheckParity();
  void ReportCrcFailure(std::uint32_t crc);
  void Report(int code, const std::string& text);

  std::shared_ptr<std::uint8_t[]> buf_;
  // A candidate judged by the resync feeder and looked at where it lies (HoldJudged), else null.
  const std::uint8_t* view_ = nullptr;
  std::uint16_t size_ = 0;
  std::uint16_t rawlen_ = 0;
  int decode_step_ = -1;
};

/// A new assembler: empty, reset pending, warnings on, a new buffer at every reset.
std::unique_ptr<Rtcm3RawBuf> NewRtcm32RawBuf();

}  // namespace rtcmscope::rtcm
