#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "rtcm/crc24q_range.h"
#include "rtcm/frame_layout.h"
#include "rtcm/frame_outcome.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "support/crc24q.h"

namespace rtcmscope::rtcm {

/// Feeds a byte stream to an assembler and applies the resync rule of this system: when a
/// candidate is rejected (bad reserved bits, bad CRC), the bytes after its first 0xD3 are searched
/// again. The assembler itself consumes the byte that breaks a candidate and never looks back, so
/// without this a stray 0xD3 just before a frame ("D3 D3 00 13 ...") or a corrupted length field
/// would swallow the good frames that follow.
///
/// The outcomes are those of putting every rejected candidate's bytes after its first into the
/// assembler again, in stream order, but the bytes are not put in again: each position of the
/// stream is judged once as a candidate start, from its header and its CRC, and the CRC of
/// overlapping candidates comes from one running CRC (crc24q_range.h). So the work per byte is
/// bounded whatever a peer sends; a stream of "D3 03 FF", where every third byte starts a
/// candidate of 1029 bytes, costs a few steps a byte, not hundreds.
///
/// `on_result(code)` is called for every outcome other than kFrameNeedMore, in stream order and
/// during the Feed call whose bytes complete it, while the assembler holds the candidate
/// (Rtcm3RawBuf::HoldJudged; kFrameComplete: a good frame; kFrameBrokenStart: the assembler holds
/// GetSize() bytes, 1 for a byte that is no preamble; kFrameCrcFailure). The feeder resets the
/// assembler after the call. Between calls the assembler holds nothing: the bytes of an
/// unfinished candidate wait in the feeder. One owner; a feeder serves one assembler.
class ResyncFeeder {
 public:
  ResyncFeeder() = default;
  ResyncFeeder(ResyncFeeder&&) noexcept = default;
  ResyncFeeder& operator=(ResyncFeeder&&) noexcept = default;
  ~ResyncFeeder() = default;

  template <class OnResult>
  void Feed(Rtcm3RawBuf& raw, std::span<const std::uint8_t> data, OnResult&& on_result) {
    while (!data.empty()) {
      data = data.subspan(Take(data));
      Judge(raw, on_result);
    }
  }

  /// Work done so far, in steps of constant cost: a byte taken, copied, moved or run through the
  /// CRC, a candidate judged, a CRC moved over a stretch in one step.
  std::uint64_t WorkUnits() const { return work_; }
  /// WorkUnits never exceeds this many per byte fed, whatever the bytes and however they are cut
  /// (resync_feeder.cc tells why; the floods a peer can send take about 4).
  static constexpr std::uint64_t kMaxWorkUnitsPerByte = 8;

 private:
  // Bytes wait in a window until every candidate starting among them is judged; an unfinished
  // candidate is at most one frame long, so the window is moved down only every few frames.
  //
  //   window_  [ judged ... | head_: the next candidate start ... end_ | free ... kWindowBytes ]
  //   running_ [ the running CRC before each byte, over [.., run_end_], while rejected
  //              candidates that later ones overlap are around: up to shared_until_ ]
  static constexpr std::size_t kWindowBytes = 8192;

  template <class OnResult>
  void Judge(Rtcm3RawBuf& raw, OnResult& on_result) {
    const std::uint8_t* const w = window_.get();
    while (head_ < end_) {
      const std::uint8_t* const c = w + head_;
      const std::size_t have = end_ - head_;
      if (c[0] != kFramePreamble) {
        ++head_;
        Tell(raw, {c, 1}, kFrameBrokenStart, 0, on_result);
        continue;
      }
      if (have < 2) break;
      if (c[1] > 3) {  // reserved bits set
        ++head_;
        Tell(raw, {c, 2}, kFrameBrokenStart, 0, on_result);
        continue;
      }
      if (have < kFrameHeadBytes) break;
      const std::size_t body = (((c[1] & 0x03u) << 8) | c[2]) + kFrameHeadBytes;
      const std::size_t frame = body + kFrameCrcBytes;
      if (have < frame) break;
      const std::uint32_t crc = CandidateCrc(head_, body);
      const std::uint32_t parity = (std::uint32_t{c[body]} << 16) | (std::uint32_t{c[body + 1]} << 8) | c[body + 2];
      if (crc == parity) {
        head_ += frame;
        shared_ = false;  // the candidates inside a good frame are never judged
        Tell(raw, {c, frame}, kFrameComplete, crc, on_result);
      } else {
        Rejected(head_, head_ + body);
        ++head_;
        Tell(raw, {c, frame}, kFrameCrcFailure, crc, on_result);
      }
    }
    if (head_ == end_) {
      head_ = end_ = 0;
      shared_ = false;
    }
  }

  template <class OnResult>
  void Tell(Rtcm3RawBuf& raw, std::span<const std::uint8_t> candidate, int code, std::uint32_t crc,
            OnResult& on_result) {
    ++work_;
    if (code != kFrameCrcFailure) work_ += candidate.size();  // copied into the assembler
    raw.HoldJudged(candidate, code, crc);
    on_result(code);
    raw.Reset();
  }

  // CRC of the `body` bytes (header and message) of the candidate at `start`.
  std::uint32_t CandidateCrc(std::size_t start, std::size_t body) {
    if (shared_ && start <= shared_until_) {
      RunCrcTo(start + body);
      ++work_;
      return Crc24QBetween(running_[start], running_[start + body], body);
    }
    shared_ = false;
    work_ += body;
    return support::CRC24QBuf({window_.get() + start, body});
  }

  // The candidate at `start`, whose header and message end at `body_end`, failed its CRC: the
  // candidates that start inside it take their CRC from the running CRC.
  void Rejected(std::size_t start, std::size_t body_end);
  void RunCrcTo(std::size_t end);
  // Copies what fits of `data` into the window; returns the count.
  std::size_t Take(std::span<const std::uint8_t> data);
  void Compact();

  std::unique_ptr<std::uint8_t[]> window_;
  std::unique_ptr<std::uint32_t[]> running_;  // kWindowBytes + 1 readings, made on first need
  std::size_t head_ = 0;
  std::size_t end_ = 0;
  bool shared_ = false;           // running_ serves the candidates up to shared_until_
  std::size_t shared_until_ = 0;  // the latest body end of a rejected candidate
  std::size_t run_end_ = 0;       // running_ is valid from some point up to here
  std::uint64_t work_ = 0;
};

}  // namespace rtcmscope::rtcm
