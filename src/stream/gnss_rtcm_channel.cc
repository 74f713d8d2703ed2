#include "stream/gnss_rtcm_channel.h"

#include <chrono>
#include <cmath>

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "gnss/rtcm_eph.h"
#include "gnss/rtcm_msm.h"
#include "gnss/station_messages.h"
#include "log/logger.h"
#include "log/warn_limiter.h"
#include "stream/stream_dating.h"
#include "support/bit_fields.h"
#include "support/decoder_guard.h"

namespace rtcmscope::stream {

namespace {

// A record of `row`'s kind, its decoded record not made yet.
std::shared_ptr<GnssRtcmData> NewRecordOf(const MessageRow& row) {
  auto rec = NewGnssRtcmData();
  rec->MsgId = row.number;
  rec->TypeId = row.type_id;
  rec->Sys = row.sys;
  return rec;
}

// DecodeRtcmPack for a body whose row the caller has looked up (null: none).
std::shared_ptr<GnssRtcmData> DecodeRecordRow(const MessageRow* row, std::span<const std::uint8_t> msg,
                                              std::size_t start, const ChannelOptions& options) {
  std::shared_ptr<GnssRtcmData> rec;
  if (row == nullptr || row->family != MessageFamily::kRecord) return rec;
  support::GuardDecode({"DecodeRtcmPack", msg}, [&] {
    // The record is handed out before its decoder runs, so a fault leaves a partly filled one.
    rec = NewRecordOf(*row);
    row->decode(msg, start, options, *rec);
  });
  return rec;
}

}  // namespace

std::shared_ptr<GnssRtcmData> DecodeRtcmPack(std::span<const std::uint8_t> msg, std::size_t start,
                                             const ChannelOptions& options) {
  const MessageRow* row = nullptr;
  // The number is read under the guard: a body too short for it is a fault of its own.
  if (!support::GuardDecode({"DecodeRtcmPack", msg},
                            [&] { row = FindMessage(static_cast<int>(support::GetBitU(msg, start, 12))); })) {
    return nullptr;
  }
  return DecodeRecordRow(row, msg, start, options);
}

std::shared_ptr<GnssRtcmData> DecodeUnkownRtcmPack(std::span<const std::uint8_t> msg, std::size_t start) {
  std::shared_ptr<GnssRtcmData> rec;
  support::GuardDecode({"DecodeUnkownRtcmPack", msg}, [&] {
    if (msg.size() < 3) return;
    auto r = NewGnssRtcmData();
    r->MsgId = static_cast<int>(support::GetBitU(msg, start, 12));
    r->TypeId = kTypeOther;
    rec = std::move(r);
  });
  return rec;
}

GnssRtcmChannel::GnssRtcmChannel(ChannelOptions options) : options_(options) {}

std::shared_ptr<GnssRtcmChannel> NewGnssRtcmChannel(ChannelOptions options) {
  return std::make_shared<GnssRtcmChannel>(options);
}

void GnssRtcmChannel::SetInnerDataComm(const std::shared_ptr<endpoint::I_Comm>& comm) {
  auto current = inner_data_comm.lock();
  if (current == comm) return;
  if (current) current->RemoveListener(shared_from_this());
  inner_data_comm = comm;
  if (comm) comm->AddListener(shared_from_this());
}

void GnssRtcmChannel::OnConnect(endpoint::I_Comm& /*sender*/) noexcept {}
void GnssRtcmChannel::OnDisconnect(endpoint::I_Comm& /*sender*/) noexcept {}

void GnssRtcmChannel::OnReceive(endpoint::I_Comm& /*sender*/, std::span<const std::uint8_t> data) noexcept {
  Feed(data);
}

void GnssRtcmChannel::SetReferenceTime(const support::Time& gps_time) {
  std::lock_guard lock(mu_);
  lastRtcmTime = gps_time;
  fixedReference_ = true;
}

// The latest epoch keeps its time of week, which the stream gave, and takes the week around the
// date (the clock only chose its week); before any epoch the date itself is the reference.
void GnssRtcmChannel::DateFromStream(const support::Time& gps_time) {
  if (fixedReference_ || streamDated_) return;
  if (lastRtcmTime.IsZero()) {
    lastRtcmTime = gps_time;
  } else {
    constexpr double kWeekNs = static_cast<double>(gnss::kWeekS) * 1e9;
    const auto weeks =
        static_cast<std::int64_t>(std::llround(static_cast<double>(gps_time.Sub(lastRtcmTime).count()) / kWeekNs));
    lastRtcmTime = lastRtcmTime.Add(std::chrono::seconds(weeks * gnss::kWeekS));
  }
  streamDated_ = true;
}

support::Time GnssRtcmChannel::LastRtcmTime() const {
  std::lock_guard lock(mu_);
  return lastRtcmTime;
}

void GnssRtcmChannel::OnReceiveFrom(endpoint::I_Comm& /*sender*/, std::uint32_t origin,
                                    std::span<const std::uint8_t> data) noexcept {
  FeedFrom(origin, data);
}

void GnssRtcmChannel::OnOriginClosed(endpoint::I_Comm& /*sender*/, std::uint32_t origin) noexcept {
  std::lock_guard lock(mu_);
  origins_.erase(origin);  // a frame it left unfinished can never be completed
}

void GnssRtcmChannel::Feed(std::span<const std::uint8_t> data) noexcept {
  std::lock_guard lock(mu_);
  FeedLocked(main_, data);
}

void GnssRtcmChannel::FeedFrom(std::uint32_t origin, std::span<const std::uint8_t> data) noexcept {
  std::lock_guard lock(mu_);
  FeedLocked(origins_[origin], data);
}

std::size_t GnssRtcmChannel::OriginCount() const {
  std::lock_guard lock(mu_);
  return origins_.size();
}

void GnssRtcmChannel::FeedLocked(Assembly& assembly, std::span<const std::uint8_t> data) {
  rtcm::Rtcm3RawBuf& raw = *assembly.raw;
  raw.OutputWarning = false;  // the channel reports failures in its own words
  feeding_ = &assembly;
  assembly.feeder.Feed(raw, data, [this, &raw](int code) { OnResult(raw, code); });
  feeding_ = nullptr;
}

void GnssRtcmChannel::OnResult(rtcm::Rtcm3RawBuf& raw, int code) {
  switch (code) {
    case rtcm::kFrameComplete:
      Classify(raw);
      if (OnDecodeRtcmBuf) OnDecodeRtcmBuf(raw, rtcm::kFrameComplete);
      break;
    case rtcm::kFrameCrcFailure:
      if (OnDecodeRtcmBuf) OnDecodeRtcmBuf(raw, rtcm::kFrameCrcFailure);
      log::LimitedWarnf("[%s]CRC校验失败", Id);
      break;
    case rtcm::kFrameBrokenStart:
      // A lone stray byte is dropped silently; a 0xD3 followed by a byte with reserved bits set
      // is a broken frame start.
      if (raw.GetSize() > 1) {
        log::LimitedWarnf("[%s]RTCM解码异常", Id);
        if (OnDecodeRtcmBuf) OnDecodeRtcmBuf(raw, rtcm::kFrameBrokenStart);
      }
      break;
    default: break;
  }
}

// The message table gives each number its family: observations, ephemerides, the other known
// messages; a number without a row, or whose decoder took no record, goes to the catch-all.
void GnssRtcmChannel::Classify(rtcm::Rtcm3RawBuf& raw) {
  const std::span<const std::uint8_t> msg = raw.GetRtcmMsgBuf();

  // A body too short for its message number, or for the fixed part of its message, is counted as
  // short and makes no guard fault: its fields are read as far as the body reaches (the record is
  // partly filled, as a cut message always was) and the end of the body ends decoding quietly.
  if (msg.size() * 8 < static_cast<std::size_t>(kMessageNumberBits)) {
    short_messages_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto msg_id = static_cast<int>(support::GetBitU(msg, 0, 12));  // DF002
  const MessageRow* row = FindMessage(msg_id);
  if (row != nullptr && msg.size() * 8 < static_cast<std::size_t>(row->fixed_bits)) {
    short_messages_.fetch_add(1, std::memory_order_relaxed);
    auto rec = NewRecordOf(*row);
    try {
      row->decode(msg, 0, options_, *rec);
    } catch (const support::BitRangeError&) {
      // the end of the body: what was read stays
    }
    Deliver(raw, msg, std::move(rec));
    return;
  }

  if (row != nullptr && row->family == MessageFamily::kObservation && ClassifyObservation(raw, msg, *row)) return;
  if (row != nullptr && row->family == MessageFamily::kEphemeris && ClassifyEphemeris(raw, msg, *row)) return;

  std::shared_ptr<GnssRtcmData> rec = DecodeRecordRow(row, msg, 0, options_);
  if (!rec) rec = DecodeUnkownRtcmPack(msg, 0);
  if (!rec) return;
  // System parameters carry the station's UTC date and time, and GPS - UTC for GLONASS epochs.
  if (const auto* s = RecordOf<gnss::Gnss1013Rec>(rec->Data); s != nullptr) {
    if (const auto date = DateOfSystemParameters(*s)) DateFromStream(*date);
    if (s->LeapSeconds > 0) leapSeconds_ = s->LeapSeconds;
  }
  Deliver(raw, msg, std::move(rec));
}

// Observations: the message's own epoch becomes the time reference of what follows, dated
// against the previous one so that the reference follows the stream across roll-overs.
bool GnssRtcmChannel::ClassifyObservation(rtcm::Rtcm3RawBuf& raw, std::span<const std::uint8_t> msg,
                                          const MessageRow& row) {
  auto rec = NewGnssRtcmData();
  row.decode(msg, 0, options_, *rec);
  const gnss::RtcmMsm* msm = RecordOf<gnss::RtcmMsm>(rec->Data);
  if (msm == nullptr) return false;
  TrackGloChannels(*rec);
  lastRtcmTime = msm->Header.DecodeTime(lastRtcmTime, leapSeconds_);
  rec->MsgId = msm->Header.MsgId;
  rec->TypeId = row.type_id;
  rec->Sys = msm->Sys;
  Deliver(raw, msg, std::move(rec));
  return true;
}

// Ephemerides: dated against the latest observation epoch. A failed decoder is announced first,
// and the partial record is delivered all the same.
bool GnssRtcmChannel::ClassifyEphemeris(rtcm::Rtcm3RawBuf& raw, std::span<const std::uint8_t> msg,
                                        const MessageRow& row) {
  auto rec = NewGnssRtcmData();
  const int pos = row.decode(msg, 0, options_, *rec);
  gnss::RtcmEph* eph = RecordOf<gnss::RtcmEph>(rec->Data);
  if (eph == nullptr) return false;
  if (pos == -1 && OnRtcmRec) OnRtcmRec(msg, -1, nullptr);
  if (pos != -1) TrackGloChannels(*rec);
  // Galileo and BeiDou ephemerides carry whole weeks: they date a stream that has no date yet.
  if (pos != -1) {
    if (const auto date = DateOfWholeWeekEphemeris(*eph)) DateFromStream(*date);
  }
  eph->RefUtcTime = lastRtcmTime;
  eph->DecodeEphTime();
  rec->MsgId = eph->MsgId;
  rec->TypeId = row.type_id;
  rec->Sys = eph->Sys;
  Deliver(raw, msg, std::move(rec));
  return true;
}

void GnssRtcmChannel::Deliver(rtcm::Rtcm3RawBuf& raw, std::span<const std::uint8_t> msg,
                              std::shared_ptr<GnssRtcmData>&& rec) {
  rec->RtcmTime = lastRtcmTime;
  rec->StreamDated = fixedReference_ || streamDated_;
  rec->RawBuf = raw.ShareRawBuf();
  if (OnRtcmRec) OnRtcmRec(msg, 0, std::move(rec));
}

// Channels are a property of the station that sends: each origin has its own.
void GnssRtcmChannel::TrackGloChannels(GnssRtcmData& rec) {
  if (feeding_ == nullptr) return;
  Assembly& stream = *feeding_;
  if (const auto* eph = RecordOf<gnss::RtcmEph>(rec.Data)) {
    stream.glo_channels.Learn(*eph);
    return;
  }
  gnss::RtcmMsm* msm = RecordOf<gnss::RtcmMsm>(rec.Data);
  if (msm == nullptr || msm->Sys != gnss::kSysGlo) return;
  stream.glo_channels.Learn(*msm);
  const int left = stream.glo_channels.Apply(*msm);
  if (left > 0 && !stream.glo_table_told) {
    stream.glo_table_told = true;
    log::ProcessLogger()->Warnf(
        "%sGLONASS message %d carries no frequency channels, and the stream has given none yet (no 1020, "
        "1009-1012 or MSM5/MSM7) for %d of its satellites: their carrier phase and Doppler use a fixed table of "
        "channels by slot, which may be out of date",
        Id.empty() ? std::string() : "[" + Id + "]", static_cast<int>(msm->Header.MsgId), left);
  }
}

}  // namespace rtcmscope::stream
