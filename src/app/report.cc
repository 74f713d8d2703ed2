#include "app/report.h"

#include <string>
#include <string_view>

#include "gnss/rtcm_msm.h"
#include "log/logger.h"
#include "support/hex_text.h"
#include "support/time_helpers.h"

namespace rtcmscope::app {

std::optional<support::Time> ObservationTime(const stream::GnssRtcmData& rec, const support::Time& reference) {
  if (const auto* msm = std::get_if<std::shared_ptr<gnss::RtcmMsm>>(&rec.Data); msm != nullptr && *msm) {
    return (*msm)->Header.DecodeTime(reference);
  }
  return std::nullopt;
}

void ReportCallback::operator()(std::span<const std::uint8_t> msg, int /*code*/,
                                const std::shared_ptr<stream::GnssRtcmData>& rec) {
  if (!rec) return;  // the failure notice of an ephemeris decoder
  // Every observation message moves the time the listings are dated with, filtered or not.
  if (auto t = ObservationTime(*rec, support::Time::Now().UTC())) lastobsT_ = *t;
  if (options_.msgid != 0 && options_.msgid != rec->MsgId) return;
  switch (options_.detaillvl) {
    case 1:
      RawHexListing(msg, *rec);
      break;
    case 2:
      RawTextListing(msg, *rec);
      break;
    default:
      Decoded(msg, *rec);
      break;
  }
}

void ReportCallback::RawHexListing(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec) {
  if (!lastobsT_.IsZero()) {
    log::ProcessLogger()->Infof("[%s][%d]:%s", support::DateTimeString2(lastobsT_), rec.MsgId,
                                support::BufToHexStr(msg, 0, " "));
    return;
  }
  // Before the first observation message only ephemerides are listed, with their own time.
}

void ReportCallback::RawTextListing(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec) {
  if (lastobsT_.IsZero()) return;
  // The bytes as they are, NUL bytes included: the text is not converted or escaped.
  const std::string_view text(reinterpret_cast<const char*>(msg.data()), msg.size());
  log::ProcessLogger()->Infof("[%s][%d]:%s", support::DateTimeString2(lastobsT_), rec.MsgId, std::string(text));
}

void ReportCallback::Decoded(std::span<const std::uint8_t> /*msg*/, const stream::GnssRtcmData& /*rec*/) {
  // Summaries, observation text and navigation records join here with their decoders.
}

}  // namespace rtcmscope::app
