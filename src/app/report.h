#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "gnss/station.h"
#include "stream/gnss_rtcm_data.h"
#include "support/bytes_builder.h"
#include "support/time_value.h"

namespace rtcmscope::app {

/// What the reports read from the command line.
struct ReportOptions {
  std::int64_t detaillvl = 0;
  std::int64_t msgid = 0;
  std::int64_t savehex = 0;
  std::int64_t obsflag = 1;
  bool quiet = false;           ///< no per-message report: only the warnings the chosen level gives
  bool reference_time = false;  ///< the stream is dated from a given reference time: no clock check
  bool replay = false;          ///< the stream is a recording: dated as the channel dates it, no clock check
};

/// The report callback installed as the channel's OnRtcmRec: keeps the time of the last
/// observation message (lastobsT), filters by message number and writes the report of the chosen
/// detail level through the process logger. Runs on the channel's delivering thread only.
class ReportCallback {
 public:
  using Clock = std::function<support::Time()>;

  explicit ReportCallback(ReportOptions options) : options_(options) {}

  /// Replaces the wall clock the decoded times are compared with (tests).
  void SetClock(Clock clock) { clock_ = std::move(clock); }

  void operator()(std::span<const std::uint8_t> msg, int code, const std::shared_ptr<stream::GnssRtcmData>& rec);

  /// Time of the last observation message seen; unset before the first.
  const support::Time& lastobsT() const { return lastobsT_; }

 private:
  void RawHexListing(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec);
  void RawTextListing(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec);
  void Decoded(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec);
  void QuietWarnings(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec);
  void ObservationText(const stream::GnssRtcmData& rec, gnss::RtcmMsm& m);
  void ObservationSummary(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec, gnss::RtcmMsm& m);
  void StationSummary(const stream::GnssRtcmData& rec, const gnss::GnssStation& st);
  void CompareHex(const stream::GnssRtcmData& rec, const support::BytesBuilder& again);
  static std::string HexOfFrame(const stream::GnssRtcmData& rec);
  static void AppendStamp(std::string& out, const support::Time& t, int msg_id);
  static std::string Text(std::size_t room);
  std::string Start() const;
  void Done(const std::string& out);
  void RawMsm4Check(std::span<const std::uint8_t> msg, const stream::GnssRtcmData& rec, const support::Time& now);
  // The epoch of an observation record: as the channel dated it when that came from a reference
  // time or the stream itself, for a replay, and for GLONASS (whose day follows the stream's GPS
  // time); else against the clock.
  support::Time EpochOf(const stream::GnssRtcmData& rec, const gnss::RtcmMsm& m, const support::Time& now) const;
  // Whether a decoded time is compared with the clock.
  bool ClockCheck() const { return !options_.reference_time && !options_.replay; }
  support::Time NowUtc() const { return (clock_ ? clock_() : support::Time::Now()).UTC(); }

  ReportOptions options_;
  Clock clock_;
  support::Time lastobsT_;
  std::size_t size_hint_ = 256;  // room a report's text starts with
};

/// |t2 - t1| in seconds, from the difference in nanoseconds.
double SecondBetween(const support::Time& t1, const support::Time& t2);

/// The decoded time of an observation record, dated against `reference`; nothing for other
/// records.
std::optional<support::Time> ObservationTime(const stream::GnssRtcmData& rec, const support::Time& reference);

}  // namespace rtcmscope::app
