#include "app/report.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <tuple>

#include "gis/coordinates.h"
#include "gnss/gnss_consts.h"
#include "gnss/raw_msm4.h"
#include "gnss/rtcm_eph.h"
#include "gnss/rtcm_msm.h"
#include "gnss/station.h"
#include "gnss/station_messages.h"
#include "log/logger.h"
#include "log/warn_limiter.h"
#include "support/bytes_builder.h"
#include "support/hex_text.h"
#include "support/text_append.h"
#include "support/text_helpers.h"
#include "support/time_helpers.h"

namespace rtcmscope::app {

namespace {
/// A decoded time further than this from the clock is reported.
constexpr double kTimeAnomalyS = 240.0;
}  // namespace

std::optional<support::Time> ObservationTime(const stream::GnssRtcmData& rec, const support::Time& reference) {
  if (const auto* msm = stream::RecordOf<gnss::RtcmMsm>(rec.Data)) return msm->Header.DecodeTime(reference);
  return std::nullopt;
}

void ReportCallback::operator()(std::span<const std::uint8_t> msg, int /*code*/,
                                const std::shared_ptr<stream::GnssRtcmData>& rec) {
  if (!rec) return;  // the failure notice of an ephemeris decoder
  // Every observation message moves the time the listings are dated with, filtered or not.
  if (const auto* msm = stream::RecordOf<gnss::RtcmMsm>(rec->Data)) lastobsT_ = EpochOf(*rec, *msm, NowUtc());
  if (options_.msgid != 0 && options_.msgid != rec->MsgId) return;
  if (options_.quiet) {
    QuietWarnings(msg, *rec);
    return;
  }
  switch (options_.detaillvl) {
    case 1: RawHexListing(msg, *rec); break;
    case 2: RawTextListing(msg, *rec); break;
    default: Decoded(msg, *rec); break;
  }
}

// Without the per-message report, the warnings of the decoded summary (level 0) still come.
void ReportCallback::QuietWarnings(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec) {
  if (options_.detaillvl >= 1 && options_.detaillvl <= 4) return;
  if (rec.TypeId != stream::kTypeObservation) return;
  const auto* msm = stream::RecordOf<gnss::RtcmMsm>(rec.Data);
  if (msm == nullptr) return;
  const support::Time now = NowUtc();
  const double between = SecondBetween(EpochOf(rec, *msm, now), now);
  if (between > kTimeAnomalyS && ClockCheck()) {
    log::LimitedWarnTypefWith("解码异常", "[时间异常]时间相差%.2f秒, msgid:%d, buf:%s",
                              [&] { return std::make_tuple(between, msm->Header.MsgId, log::WarnFrameHex(msg)); });
  }
}

void ReportCallback::RawHexListing(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec) {
  if (!lastobsT_.IsZero()) {
    std::string out = Text(40 + 3 * msg.size());
    AppendStamp(out, lastobsT_, rec.MsgId);
    out.push_back(':');
    support::AppendHex(out, msg, " ");
    log::ProcessLogger()->InfoText(std::move(out));
    return;
  }
  // Before the first observation message only ephemerides are listed, with their own time.
  const auto* eph = stream::RecordOf<gnss::RtcmEph>(rec.Data);
  if (eph == nullptr) return;
  const auto& e = *eph;
  std::string out = Text(48 + 3 * rec.RawBuf.span().size());
  AppendStamp(out, e.Time, rec.MsgId);
  out.push_back('[');
  out.append(gnss::GetPrnStrCode(e.Satid, e.Sys));
  out.append("]\r\n");
  support::AppendHex(out, rec.RawBuf.span(), " ");
  log::ProcessLogger()->InfoText(std::move(out));
  if (options_.savehex == 1) log::ProcessLogger()->InfoText(HexOfFrame(rec));
}

void ReportCallback::RawTextListing(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec) {
  if (lastobsT_.IsZero()) return;
  // The bytes as they are, NUL bytes included: the text is not converted or escaped.
  const std::string_view text(reinterpret_cast<const char*>(msg.data()), msg.size());
  std::string out = Text(40 + text.size());
  AppendStamp(out, lastobsT_, rec.MsgId);
  out.push_back(':');
  out.append(text);
  log::ProcessLogger()->InfoText(std::move(out));
}

support::Time ReportCallback::EpochOf(const stream::GnssRtcmData& rec, const gnss::RtcmMsm& m,
                                      const support::Time& now) const {
  const bool channel_dated =
      rec.TypeId == stream::kTypeObservation && (rec.StreamDated || options_.replay || m.Header.Sys == gnss::kSysGlo);
  return channel_dated && !rec.RtcmTime.IsZero() ? rec.RtcmTime : m.Header.DecodeTime(now);
}

double SecondBetween(const support::Time& t1, const support::Time& t2) {
  const double ns = static_cast<double>(t2.Sub(t1).count());
  return std::fabs(ns) / 1e9;
}

// Levels 3 and 4 report observations and ephemerides only; every other level gives the summary of
// each kind of record. A record whose kind says observation gets the observation summary or none.
// The lines logged here name this function (the overloads are its lambdas), as they always did.
void ReportCallback::Decoded(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec) {
  const std::int64_t level = options_.detaillvl == 3 || options_.detaillvl == 4 ? options_.detaillvl : 0;
  const bool summary = level == 0 && rec.TypeId != stream::kTypeObservation;
  // Descriptor and text strings come from the stream: a terminal must not take them as control
  // sequences.
  // A descriptor (1033, or 1007 and 1008) as received and, with -savehex 1, encoded again.
  const auto descriptor = [&](const auto& d, auto encode) {
    if (!summary) return;
    log::ProcessLogger()->Info(support::EscapeControlBytes(d.String()));
    if (options_.savehex == 1) {
      support::BytesBuilder again;
      encode(d, again, 0);
      CompareHex(rec, again);
    }
  };
  const auto report = stream::Overloaded{
      [&](gnss::RtcmMsm& m) {
        if (level == 3) ObservationText(rec, m);
        if (level == 0 && rec.TypeId == stream::kTypeObservation) ObservationSummary(msg, rec, m);
      },
      [&](const gnss::RtcmEph& e) {
        if (level != 4 || rec.TypeId != stream::kTypeEphemeris) return;
        const std::string rinex = e.GetRinexStr();
        std::string out = Text(40 + rinex.size());
        AppendStamp(out, e.Time, rec.MsgId);
        out.append("\r\n");
        out.append(rinex);
        log::ProcessLogger()->InfoText(std::move(out));
      },
      [&](const gnss::GnssStation& st) {
        if (summary) StationSummary(rec, st);
      },
      [&](const gnss::Gnss1033Rec& d) { descriptor(d, gnss::EncodeRtcm1033_ALL); },
      [&](const gnss::Gnss1007Rec& d) { descriptor(d, gnss::EncodeRtcm1007_ALL); },
      [&](const gnss::Gnss1013Rec& p) {
        if (summary) log::ProcessLogger()->Info(p.String());
      },
      [&](const gnss::Gnss1029Rec& t) {
        if (summary) log::ProcessLogger()->Info(support::EscapeControlBytes(t.String()));
      },
      [&](const gnss::Gnss1230Rec& b) {
        if (summary) log::ProcessLogger()->Info(b.String());
      },
      // Ionosphere records have no report of their own.
      [](const gnss::Gnss31Bds&) {},
      [](const gnss::Gnss32Bds&) {},
      [](const gnss::IgmasIonos&) {},
      [](const gnss::IgmasGalileoIonos&) {},
  };
  stream::VisitRecord(rec.Data, report);
}

void ReportCallback::StationSummary(const stream::GnssRtcmData& rec, const gnss::GnssStation& st) {
  const gis::GeoPos pos = gis::Ecef2Pos(st.Pos[0], st.Pos[1], st.Pos[2]);
  constexpr double kDeg = 180.0 / gis::kPi;
  if (rec.MsgId == 1006) {
    log::ProcessLogger()->Infof(
        "msgid:%d, vrs-satid:%d, NaviIndicatorText:%s, x, y, z:%.6f, %.6f, %.6f, lng:%.6f, lat:%.6f, height:%.6f, "
        "antenna height:%.4f",
        rec.MsgId, st.Id, st.NaviIndicatorText(), st.Pos[0], st.Pos[1], st.Pos[2], pos.lng_rad * kDeg,
        pos.lat_rad * kDeg, pos.height_m, st.AntennaHeight);
    if (options_.savehex == 1) {
      support::BytesBuilder again;
      gnss::EncodeRtcm1006_ALL(st, again, 0);
      CompareHex(rec, again);
    }
    return;
  }
  log::ProcessLogger()->Infof(
      "msgid:%d, vrs-satid:%d, NaviIndicatorText:%s, x, y, z:%.6f, %.6f, %.6f, lng:%.6f, lat:%.6f, height:%.6f",
      rec.MsgId, st.Id, st.NaviIndicatorText(), st.Pos[0], st.Pos[1], st.Pos[2], pos.lng_rad * kDeg, pos.lat_rad * kDeg,
      pos.height_m);
  if (options_.savehex == 1) {
    support::BytesBuilder again;
    gnss::EncodeRtcm1005_ALL(st, again, 0);
    CompareHex(rec, again);
  }
}

// The received frame in hexadecimal and, when the re-encoding differs, the re-encoded one.
void ReportCallback::CompareHex(const stream::GnssRtcmData& rec, const support::BytesBuilder& again) {
  log::ProcessLogger()->InfoText(HexOfFrame(rec));
  const auto received = rec.RawBuf.span();
  const auto encoded = again.Buff(0, again.Len());
  if (!std::equal(received.begin(), received.end(), encoded.begin(), encoded.end())) {
    std::string out = Text(10 + 2 * encoded.size());
    out.append("hex-raw:\r\n");
    support::AppendHex(out, encoded, "");
    log::ProcessLogger()->InfoText(std::move(out));
  }
}

// "hex:" and the received frame in hexadecimal. Each report logs it itself: the line names the
// function that logged it.
std::string ReportCallback::HexOfFrame(const stream::GnssRtcmData& rec) {
  std::string out = Text(8 + 2 * rec.RawBuf.span().size());
  out.append("hex:\r\n");
  support::AppendHex(out, rec.RawBuf.span(), "");
  return out;
}

// "[2021-02-05 15:43:21][1077]": the time the listing is dated with and the message number.
void ReportCallback::AppendStamp(std::string& out, const support::Time& t, int msg_id) {
  out.push_back('[');
  support::AppendDateTimeString2(out, t);
  out.append("][");
  support::AppendInt(out, msg_id);
  out.push_back(']');
}

// A report's text is made in one string with room for all of it, so it grows without copies.
std::string ReportCallback::Text(std::size_t room) {
  std::string out;
  out.reserve(room);
  return out;
}

// The observation texts' length is known only at their end: they start with room for about the
// longest of the latest ones (a longer text grows once; a rare long one is forgotten soon, so that
// queued reports do not all hold its room).
std::string ReportCallback::Start() const { return Text(size_hint_); }

void ReportCallback::Done(const std::string& out) {
  size_hint_ = std::max(out.size() + 64, size_hint_ - size_hint_ / 8);
}

void ReportCallback::ObservationText(const stream::GnssRtcmData& rec, gnss::RtcmMsm& m) {
  if (rec.TypeId != stream::kTypeObservation || rec.MsgId == 1084) return;
  const support::Time t = EpochOf(rec, m, NowUtc());
  (void)m.ProcObs();
  std::string out = Start();
  AppendStamp(out, t, m.Header.MsgId);
  out.append("\r\n");
  m.AppendText(out);
  Done(out);
  log::ProcessLogger()->InfoText(std::move(out));
  if (options_.savehex == 1) log::ProcessLogger()->InfoText(HexOfFrame(rec));
}

// One line per observation message, a warning first when its time is far from the clock.
void ReportCallback::ObservationSummary(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec,
                                        gnss::RtcmMsm& m) {
  const support::Time now = NowUtc();
  const support::Time t = EpochOf(rec, m, now);
  const double between = SecondBetween(t, now);
  if (between > kTimeAnomalyS && ClockCheck()) {
    log::LimitedWarnTypefWith("解码异常", "[时间异常]时间相差%.2f秒, msgid:%d, buf:%s",
                              [&] { return std::make_tuple(between, m.Header.MsgId, log::WarnFrameHex(msg)); });
  }
  {
    std::string out = Text(128);
    out.append("msgid:");
    support::AppendInt(out, m.Header.MsgId);
    out.append(", t:");
    support::AppendDateTimeString2(out, t);
    out.append(", between:");
    support::AppendFixed(out, between, 2);
    out.append(", tow:");
    support::AppendInt(out, static_cast<std::int64_t>(m.Header.TOW));
    out.append(", tod:");
    support::AppendInt(out, m.Header.TOD);
    out.append(", dow:");
    support::AppendInt(out, m.Header.DOW);
    log::ProcessLogger()->InfoText(std::move(out));
  }
  (void)m.ProcObs();
  if (options_.obsflag == 1) {
    std::string out = Start();
    out.append("header:");
    m.Header.AppendText(out);
    out.append("\r\n");
    m.AppendDetail(out);
    Done(out);
    log::ProcessLogger()->InfoText(std::move(out));
  }
  if (options_.savehex == 1) RawMsm4Check(msg, rec, now);
}

// Every observation frame goes through the integer MSM4 codec, whatever its MSM type, and the
// re-encoded frame is shown beside the received one.
void ReportCallback::RawMsm4Check(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec,
                                  const support::Time& now) {
  gnss::RtcmRawMsm4 raw;
  (void)raw.DecodeMsm(rec.RawBuf.span());
  const support::Time reference = rec.StreamDated && !rec.RtcmTime.IsZero() ? rec.RtcmTime : now;
  const double between = SecondBetween(raw.GetGPSTime(reference), now);
  if (between > kTimeAnomalyS && ClockCheck()) {
    log::LimitedWarnTypefWith("解码异常", "[时间异常]RtcmRawMsm4-时间相差%.2f秒, msgid:%d, buf:%s",
                              [&] { return std::make_tuple(between, raw.MsgId, log::WarnFrameHex(msg)); });
  }
  support::BytesBuilder again;
  raw.EncodeMsm(again, 0);
  CompareHex(rec, again);
}

}  // namespace rtcmscope::app
