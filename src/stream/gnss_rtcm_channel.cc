#include "stream/gnss_rtcm_channel.h"

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "gnss/ionosphere.h"
#include "gnss/message_fixed_bits.h"
#include "gnss/rtcm_eph.h"
#include "gnss/rtcm_msm.h"
#include "gnss/station.h"
#include "gnss/station_messages.h"
#include "log/logger.h"
#include "log/warn_limiter.h"
#include "support/bit_fields.h"
#include "support/decoder_guard.h"

namespace rtcmscope::stream {

namespace {

// Decodes the messages known by number into `rec`. The record is handed out before its decoder
// runs, so a fault leaves a partly filled one.
void DecodePackFields(std::span<const std::uint8_t> msg, std::size_t start, std::shared_ptr<GnssRtcmData>& rec) {
  const auto msg_id = static_cast<int>(support::GetBitU(msg, start, 12));
  auto make = [&](int type_id, auto data, std::uint8_t sys = 0) {
    rec = NewGnssRtcmData();
    rec->MsgId = msg_id;
    rec->TypeId = type_id;
    rec->Sys = sys;
    rec->Data = data;
    return data;
  };
  const int after_number = static_cast<int>(start) + 12;
  switch (msg_id) {
    case 31: {
      auto iono = make(kTypeIonosphere, std::make_shared<gnss::Gnss31Bds>(), gnss::kSysBds);
      gnss::DecodeRtcm31(*iono, msg, after_number);
      break;
    }
    case 32: {
      auto iono = make(kTypeIonosphere, std::make_shared<gnss::Gnss32Bds>(), gnss::kSysBds);
      gnss::DecodeRtcm32(*iono, msg, after_number);
      break;
    }
    case 33: {
      auto iono = make(kTypeIonosphere, std::make_shared<gnss::IgmasIonos>(), gnss::kSysGps);
      gnss::DecodeIgmas33(*iono, msg, after_number);
      break;
    }
    case 34: {
      auto iono = make(kTypeIonosphere, std::make_shared<gnss::IgmasGalileoIonos>(), gnss::kSysGal);
      gnss::DecodeIgmas34(*iono, msg, after_number);
      break;
    }
    case 1005: {
      auto st = make(kTypeStation, std::make_shared<gnss::GnssStation>());
      gnss::DecodeRtcm1005(*st, msg, after_number);
      break;
    }
    case 1033: {
      // The 1033 decoder reads the message number again.
      auto desc = make(kTypeDescriptor, std::make_shared<gnss::Gnss1033Rec>());
      gnss::DecodeRtcm1033(*desc, msg, static_cast<int>(start));
      break;
    }
    // The decoders below read the message number again.
    case 1006: {
      auto st = make(kTypeStation, std::make_shared<gnss::GnssStation>());
      gnss::DecodeRtcm1006(*st, msg, static_cast<int>(start));
      break;
    }
    case 1007:
    case 1008: {
      auto desc = make(kTypeDescriptor, std::make_shared<gnss::Gnss1007Rec>());
      desc->MsgId = static_cast<std::uint16_t>(msg_id);
      gnss::DecodeRtcm1007(*desc, msg, static_cast<int>(start));
      break;
    }
    case 1013: {
      auto sys = make(kTypeSystem, std::make_shared<gnss::Gnss1013Rec>());
      gnss::DecodeRtcm1013(*sys, msg, static_cast<int>(start));
      break;
    }
    case 1029: {
      auto text = make(kTypeText, std::make_shared<gnss::Gnss1029Rec>());
      gnss::DecodeRtcm1029(*text, msg, static_cast<int>(start));
      break;
    }
    case 1230: {
      auto bias = make(kTypeGloBias, std::make_shared<gnss::Gnss1230Rec>());
      gnss::DecodeRtcm1230(*bias, msg, static_cast<int>(start));
      break;
    }
    default: break;
  }
}

}  // namespace

std::shared_ptr<GnssRtcmData> DecodeRtcmPack(std::span<const std::uint8_t> msg, std::size_t start) {
  std::shared_ptr<GnssRtcmData> rec;
  support::GuardDecode({"DecodeRtcmPack", msg}, [&] { DecodePackFields(msg, start, rec); });
  return rec;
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

GnssRtcmChannel::GnssRtcmChannel() = default;

std::shared_ptr<GnssRtcmChannel> NewGnssRtcmChannel() { return std::make_shared<GnssRtcmChannel>(); }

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

void GnssRtcmChannel::DateFromStream(const support::Time& gps_time) {
  if (fixedReference_ || streamDated_) return;
  lastRtcmTime = gps_time;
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
  assembly.feeder.Feed(raw, data, [this, &raw](int code) { OnResult(raw, code); });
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

// First match wins: observations, ephemerides, the other known messages, the catch-all.
void GnssRtcmChannel::Classify(rtcm::Rtcm3RawBuf& raw) {
  const std::span<const std::uint8_t> msg = raw.GetRtcmMsgBuf();

  // A body too short for its message number, or for the fixed part of its message, is counted as
  // short and makes no guard fault: its fields are read as far as the body reaches (the record is
  // partly filled, as a cut message always was) and the end of the body ends decoding quietly.
  if (msg.size() * 8 < static_cast<std::size_t>(gnss::kMessageNumberBits)) {
    short_messages_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto msg_id = static_cast<int>(support::GetBitU(msg, 0, 12));  // DF002
  if (msg.size() * 8 < static_cast<std::size_t>(gnss::MessageFixedBits(msg_id))) {
    short_messages_.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<GnssRtcmData> rec;
    try {
      DecodePackFields(msg, 0, rec);
    } catch (const support::BitRangeError&) {
      // the end of the body: what was read stays
    }
    if (!rec) return;
    rec->RtcmTime = lastRtcmTime;
    rec->StreamDated = fixedReference_ || streamDated_;
    rec->RawBuf = raw.ShareRawBuf();
    if (OnRtcmRec) OnRtcmRec(msg, 0, std::move(rec));
    return;
  }

  // Observations: the message's own epoch becomes the time reference of what follows, dated
  // against the previous one so that the reference follows the stream across roll-overs.
  if (auto msm = gnss::DecodeRtcmMsm(msg, 0).Msm) {
    lastRtcmTime = msm->Header.DecodeTime(lastRtcmTime);
    auto rec = NewGnssRtcmData();
    rec->MsgId = msm->Header.MsgId;
    rec->TypeId = kTypeObservation;
    rec->Sys = msm->Sys;
    rec->RtcmTime = lastRtcmTime;
    rec->StreamDated = fixedReference_ || streamDated_;
    rec->RawBuf = raw.ShareRawBuf();
    rec->Data = std::move(msm);
    if (OnRtcmRec) OnRtcmRec(msg, 0, std::move(rec));
    return;
  }

  // Ephemerides: dated against the latest observation epoch. A failed decoder is announced
  // first, and the partial record is delivered all the same.
  if (auto [eph, pos] = gnss::DecodeRtcmEph(msg, 0); eph) {
    if (pos == -1 && OnRtcmRec) OnRtcmRec(msg, -1, nullptr);
    // Galileo and BeiDou ephemerides carry whole weeks: they date a stream that has no date yet.
    if (pos != -1 && eph->Sys == gnss::kSysGal) {
      DateFromStream(gnss::Gpst2Time(std::int64_t{eph->Week & 0xFFFu} + 1024, static_cast<double>(eph->Toc)));
    } else if (pos != -1 && eph->Sys == gnss::kSysBds) {
      DateFromStream(gnss::AdjustWeekTime(static_cast<double>(eph->Toc), eph->Week & 0x1FFFu, gnss::kSysBds, {}).time);
    }
    eph->RefUtcTime = lastRtcmTime;
    eph->DecodeEphTime();
    auto rec = NewGnssRtcmData();
    rec->MsgId = eph->MsgId;
    rec->TypeId = kTypeEphemeris;
    rec->Sys = eph->Sys;
    rec->RtcmTime = lastRtcmTime;
    rec->StreamDated = fixedReference_ || streamDated_;
    rec->RawBuf = raw.ShareRawBuf();
    rec->Data = std::move(eph);
    if (OnRtcmRec) OnRtcmRec(msg, 0, std::move(rec));
    return;
  }

  std::shared_ptr<GnssRtcmData> rec = DecodeRtcmPack(msg, 0);
  if (!rec) rec = DecodeUnkownRtcmPack(msg, 0);
  if (!rec) return;
  // System parameters carry the station's UTC date and time.
  if (const auto* p = std::get_if<std::shared_ptr<gnss::Gnss1013Rec>>(&rec->Data);
      p != nullptr && *p && (*p)->Mjd > 0) {
    const auto& s = **p;
    const std::int64_t leap = s.LeapSeconds > 0 ? s.LeapSeconds : gnss::kGpsUtcOffsetS;
    DateFromStream(
        support::Time::FromUnix((std::int64_t{s.Mjd} - gnss::kMjdOfUnixEpoch) * 86400 + s.SecondsOfDay + leap));
  }
  rec->RtcmTime = lastRtcmTime;
  rec->StreamDated = fixedReference_ || streamDated_;
  rec->RawBuf = raw.ShareRawBuf();
  if (OnRtcmRec) OnRtcmRec(msg, 0, std::move(rec));
}

}  // namespace rtcmscope::stream
