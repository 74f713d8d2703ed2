#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "endpoint/i_comm.h"
#include "gnss/glo_channel_store.h"
#include "gnss/gnss_time.h"
#include "rtcm/resync_feeder.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "stream/gnss_rtcm_data.h"
#include "stream/message_table.h"
#include "support/time_value.h"

namespace rtcmscope::stream {

/// Decodes a message body whose number is at bit `start` into the record of its table row, for the
/// rows of MessageFamily::kRecord (ionosphere, station, descriptor, system, text, bias); nothing
/// for any other number. Runs under a fault guard.
std::shared_ptr<GnssRtcmData> DecodeRtcmPack(std::span<const std::uint8_t> msg, std::size_t start,
                                             const ChannelOptions& options = {});
/// The catch-all: a record with the message number only; nothing for a message under 3 bytes.
std::shared_ptr<GnssRtcmData> DecodeUnkownRtcmPack(std::span<const std::uint8_t> msg, std::size_t start);

/// The listener that cuts a source's bytes into frames and classifies every good frame into one
/// GnssRtcmData record for the report callback.
///
/// Deliveries are serialised by the channel: an endpoint that delivers from several threads never
/// interleaves two blocks inside an assembler. Blocks that name their origin (the clients of a
/// server) are framed by one assembler per origin, so several senders' frames stay whole however
/// their blocks interleave. Callbacks run inside that lock, on the delivering thread, and must not
/// feed the same channel again.
class GnssRtcmChannel : public endpoint::I_CommListener, public std::enable_shared_from_this<GnssRtcmChannel> {
 public:
  /// Told the outcome of frames (rtcm/frame_outcome.h): kFrameComplete for a good frame (after
  /// OnRtcmRec, while the assembler still holds it), kFrameCrcFailure, and kFrameBrokenStart for
  /// a broken frame start of at least 2 bytes.
  using DecodeBufHook = std::function<void(rtcm::Rtcm3RawBuf& raw, int code)>;
  /// The report callback: the message body (valid during the call), 0 and the record; or -1 and
  /// no record when an ephemeris decoder failed (the ephemeris follows with code 0).
  using RtcmRecHook =
      std::function<void(std::span<const std::uint8_t> msg, int code, std::shared_ptr<GnssRtcmData> rec)>;

  /// A channel decoding with `options` (see NewGnssRtcmChannel).
  explicit GnssRtcmChannel(ChannelOptions options = {});

  /// Attaches the channel as a listener of `comm` (detaching from the previous endpoint first).
  void SetInnerDataComm(const std::shared_ptr<endpoint::I_Comm>& comm);

  void OnConnect(endpoint::I_Comm& sender) noexcept override;
  void OnDisconnect(endpoint::I_Comm& sender) noexcept override;
  void OnReceive(endpoint::I_Comm& sender, std::span<const std::uint8_t> data) noexcept override;
  void OnReceiveFrom(endpoint::I_Comm& sender, std::uint32_t origin,
                     std::span<const std::uint8_t> data) noexcept override;
  void OnOriginClosed(endpoint::I_Comm& sender, std::uint32_t origin) noexcept override;

  /// Feeds a block of the stream, as OnReceive does.
  void Feed(std::span<const std::uint8_t> data) noexcept;
  /// Feeds a block of the stream of `origin`, as OnReceiveFrom does.
  void FeedFrom(std::uint32_t origin, std::span<const std::uint8_t> data) noexcept;
  /// Origins whose stream is being framed (opened by their first block, ended by OnOriginClosed).
  std::size_t OriginCount() const;

  /// Time of the last observation message, unset before the first.
  support::Time LastRtcmTime() const;
  /// Dates the stream from `gps_time` (GPS time in a UTC-zone value, as epochs are) instead of the
  /// clock: a replayed capture's epochs are put in the week around it. Call before feeding.
  void SetReferenceTime(const support::Time& gps_time);
  /// Frames whose body was too short for its message number or the fixed part of its message.
  std::uint64_t ShortMessages() const { return short_messages_.load(std::memory_order_relaxed); }

  std::string Id;  ///< put into the channel's warnings
  DecodeBufHook OnDecodeRtcmBuf;
  RtcmRecHook OnRtcmRec;

 private:
  // One framed stream: an assembler and its resync state.
  struct Assembly {
    std::unique_ptr<rtcm::Rtcm3RawBuf> raw = rtcm::NewRtcm32RawBuf();
    rtcm::ResyncFeeder feeder;
    gnss::GloChannelStore glo_channels;  // the GLONASS channels this stream gave
    bool glo_table_told = false;         // its observations had to use the slot table
  };

  void FeedLocked(Assembly& assembly, std::span<const std::uint8_t> data);
  void OnResult(rtcm::Rtcm3RawBuf& raw, int code);
  void Classify(rtcm::Rtcm3RawBuf& raw);
  // The families that date the stream; false when the decoder took no record.
  bool ClassifyObservation(rtcm::Rtcm3RawBuf& raw, std::span<const std::uint8_t> msg, const MessageRow& row);
  bool ClassifyEphemeris(rtcm::Rtcm3RawBuf& raw, std::span<const std::uint8_t> msg, const MessageRow& row);
  // Dates `rec` with the channel's time reference, gives it the frame and hands it to OnRtcmRec.
  void Deliver(rtcm::Rtcm3RawBuf& raw, std::span<const std::uint8_t> msg, std::shared_ptr<GnssRtcmData>&& rec);
  // Dates the stream from a time the stream itself gives, once, unless a reference was set.
  void DateFromStream(const support::Time& gps_time);
  // Keeps the GLONASS frequency channels the stream being fed gives and hands them to its
  // observations that carry none; told once per stream when some must come from the slot table.
  void TrackGloChannels(GnssRtcmData& rec);

  const ChannelOptions options_;
  mutable std::mutex mu_;
  Assembly main_;                              // blocks without an origin
  std::map<std::uint32_t, Assembly> origins_;  // blocks of each origin
  support::Time lastRtcmTime;
  bool fixedReference_ = false;  // dated from SetReferenceTime
  bool streamDated_ = false;     // dated from the stream itself (1013, or an ephemeris with a whole week)
  int leapSeconds_ = gnss::kLeapSecondsByDate;  // GPS - UTC of GLONASS epochs: 1013's DF054, else by date
  Assembly* feeding_ = nullptr;                 // the stream being fed, under mu_
  std::weak_ptr<endpoint::I_Comm> inner_data_comm;
  std::atomic<std::uint64_t> short_messages_{0};
};

/// A channel with a new assembler, unset time reference, no endpoint and no callbacks, decoding
/// with `options` (which hold for this channel only: another channel may decode otherwise).
std::shared_ptr<GnssRtcmChannel> NewGnssRtcmChannel(ChannelOptions options = {});

}  // namespace rtcmscope::stream
