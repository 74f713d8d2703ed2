#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtcm/rtcm3_raw_buf.h"
#include "stream/gnss_rtcm_data.h"
#include "support/time_value.h"

namespace rtcmscope::health {

using SteadyTime = std::chrono::steady_clock::time_point;

/// The steady clock to a few milliseconds, at a fraction of the cost of a full reading: arrival
/// times per record need no more.
SteadyTime CoarseNow() noexcept;

/// Intervals between messages of one kind, kept as a histogram of milliseconds so that the usual
/// interval (the most frequent one) and the gaps (intervals above 1.5 times the usual one) can be
/// told at any time without keeping every interval.
class IntervalHistogram {
 public:
  /// Distinct interval values kept; a further value is only counted (as a gap or not).
  static constexpr std::size_t kMaxDistinct = 1024;

  IntervalHistogram() = default;
  // A copy or move forgets the entry kept at hand: it belongs to the other map.
  IntervalHistogram(const IntervalHistogram& o)
      : counts_(o.counts_), count_(o.count_), sum_ms_(o.sum_ms_), max_ms_(o.max_ms_), unkept_gaps_(o.unkept_gaps_) {}
  // NOLINTNEXTLINE(performance-move-constructor-init): a copy on purpose, as said above
  IntervalHistogram(IntervalHistogram&& o) noexcept : IntervalHistogram(static_cast<const IntervalHistogram&>(o)) {}
  IntervalHistogram& operator=(const IntervalHistogram& o) {
    if (this != &o) {
      counts_ = o.counts_;
      count_ = o.count_;
      sum_ms_ = o.sum_ms_;
      max_ms_ = o.max_ms_;
      unkept_gaps_ = o.unkept_gaps_;
      last_ = counts_.end();
    }
    return *this;
  }
  IntervalHistogram& operator=(IntervalHistogram&& o) noexcept {
    return *this = static_cast<const IntervalHistogram&>(o);
  }

  void Add(std::int64_t ms);
  std::uint64_t count() const { return count_; }
  double mean_s() const { return count_ == 0 ? 0.0 : static_cast<double>(sum_ms_) / 1000.0 / count_; }
  double max_s() const { return static_cast<double>(max_ms_) / 1000.0; }
  /// The most frequent interval (the shorter one on a tie); 0 before the first interval.
  std::int64_t usual_ms() const;
  /// Intervals above 1.5 times the usual one.
  std::uint64_t gaps() const;

 private:
  std::map<std::int64_t, std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  std::int64_t sum_ms_ = 0;
  std::int64_t max_ms_ = 0;
  std::uint64_t unkept_gaps_ = 0;  // gaps among the values not kept
  std::map<std::int64_t, std::uint64_t>::iterator last_ = counts_.end();
};

/// Statistics of one message number.
struct MessageStats {
  int id = 0;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;  ///< whole frames
  IntervalHistogram intervals;
  support::Time last_stream_time;  ///< the stream's time at the latest message; zero before the first epoch
  SteadyTime last_arrival{};
  bool reported_stopped = false;
  double pause_s = 0;  ///< the pause its latest message ended, while it was reported stopped
};

/// Satellites and signals per epoch of one satellite system.
struct SystemStats {
  int sys = 0;
  support::Time epoch;                  ///< the latest epoch
  std::array<std::uint64_t, 4> sats{};  ///< satellite numbers seen in the latest epoch (bits 1..255)
  std::uint32_t sigs = 0;               ///< signal ids seen in the latest epoch (bit id-1)
  std::uint64_t closed_epochs = 0;      ///< epochs before the latest one
  std::uint64_t closed_sat_sum = 0;     ///< their satellites, summed
  std::uint64_t closed_sig_sum = 0;     ///< their signals, summed
  /// In a snapshot: the system's latest epoch trails the newest epoch of the stream by more than
  /// kSilentSystemS, so it has no satellites now (its latest epoch and means are kept).
  bool silent = false;
  int latest_sats() const;
  int latest_sigs() const;
  double mean_sats() const;
  double mean_sigs() const;
};

/// Seconds of stream time a system's latest epoch may trail the stream's newest before it counts
/// as silent.
inline constexpr double kSilentSystemS = 30.0;

/// The station's reference point (1005, 1006).
struct StationInfo {
  int msg_id = 0;
  int id = 0;
  std::array<double, 3> ecef{};
  double lat_deg = 0;
  double lon_deg = 0;
  double height_m = 0;
  std::optional<double> antenna_height_m;  ///< 1006 only
};

/// The station's descriptors (1033).
struct DescriptorInfo {
  int id = 0;
  std::string antenna;
  int setup_id = 0;
  std::string antenna_serial;
  std::string receiver;
  std::string firmware;
  std::string receiver_serial;
};

/// Upper bounds, in seconds, of the latency histogram's buckets; a last bucket (+Inf) follows.
inline constexpr std::array<double, 10> kLatencyBucketBoundsS = {0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 30, 60};

/// Latency of observation epochs against the clock.
struct LatencyStats {
  std::uint64_t count = 0;
  double last_s = 0;
  double sum_s = 0;
  double max_s = 0;
  /// Epochs by bucket of kLatencyBucketBoundsS (the first bound at or above the latency), then
  /// +Inf; not cumulative.
  std::array<std::uint64_t, kLatencyBucketBoundsS.size() + 1> buckets{};
};

/// Where an endpoint that dials its peer stands (a tcp:// client, an NTRIP client or upload
/// server): endpoints that do not dial have none, and their statistics show nothing of it.
struct LinkStats {
  std::string state;                          ///< "connecting", "connected", "waiting", "refused"
  std::uint64_t dials = 0;                    ///< dials since the start
  std::uint64_t refusals = 0;                 ///< refusals by the peer since the start
  std::optional<double> next_in_s;            ///< while waiting or refused: seconds to the next dial
  std::optional<support::Time> next_attempt;  ///< while waiting or refused: clock time of the next dial (UTC)
};

/// What one output (-out) did with the bytes it was given: every byte the source delivered while
/// the output existed is passed, or dropped for one of two reasons.
struct OutputStats {
  std::string name;                    ///< the output's command line, masked
  std::string state;                   ///< its link's last state ("connected", "refused", …; "started")
  std::string reason;                  ///< why, for "refused" and "failed"
  std::uint64_t bytes_passed = 0;      ///< taken by the endpoint
  std::uint64_t bytes_queue_full = 0;  ///< dropped because its queue was full
  std::uint64_t bytes_down = 0;        ///< not taken: the output was down, refused, connecting or had no client
  std::uint64_t blocks_dropped = 0;    ///< blocks dropped with the queue full
  std::uint64_t connects = 0;
  std::optional<LinkStats> link = std::nullopt;  ///< outputs that dial only
};

/// Counts the channel and the outputs keep, not the records: filled in by the caller of Snapshot.
struct ChannelCounts {
  std::uint64_t short_messages = 0;
  std::uint64_t guard_faults = 0;  ///< decoder faults, dumped and counted only
  std::vector<OutputStats> outputs;
  // Initialised, as OutputStats::link is, so that positional initialisations may leave it out.
  std::optional<LinkStats> source_link = std::nullopt;  ///< a source that dials only
};

/// A consistent copy of the statistics at one moment.
struct StatsSnapshot {
  support::Time taken;   ///< clock time of the copy (UTC)
  double elapsed_s = 0;  ///< since the statistics began
  bool final = false;    ///< the end-of-run copy
  bool live = false;     ///< a live source: latency and arrival-based checks apply
  std::uint64_t bytes_received = 0;
  std::uint64_t frame_bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t crc_failures = 0;
  std::uint64_t broken_starts = 0;
  ChannelCounts channel;
  std::vector<MessageStats> messages;  ///< by message number
  std::vector<SystemStats> systems;    ///< by system number
  std::optional<StationInfo> station;
  std::optional<DescriptorInfo> descriptor;
  LatencyStats latency;
  /// Seconds since the latest valid frame and since the latest observation epoch arrived (at the
  /// copy); none before the first.
  std::optional<double> last_frame_age_s;
  std::optional<double> last_epoch_age_s;
  /// Bytes outside good frames: everything received that no valid frame carried.
  std::uint64_t junk_bytes() const { return bytes_received > frame_bytes ? bytes_received - frame_bytes : 0; }
};

/// A change of the stream's health that deserves a warning.
struct HealthEvent {
  enum class Kind { kSilent, kResumed, kMessageStopped, kMessageResumed };
  Kind kind;
  int msg_id = 0;      ///< the message number (message events)
  double seconds = 0;  ///< silent so far, or the length of the pause that ended
  double usual_s = 0;  ///< the message's usual interval (message events)
  std::string text;    ///< the warning line
};

/// Health statistics of one stream, gathered from the source's bytes, the channel's frame outcomes
/// and the classified records. Every method may be called from any thread; the feeding calls take
/// one short lock each and allocate only for the first message of a number.
class StreamStats {
 public:
  /// `live`: the source is a live stream (not a file replay). `silence`: a stream quiet this long
  /// is reported; zero turns the silence warning off.
  StreamStats(bool live, std::chrono::milliseconds silence, SteadyTime start = std::chrono::steady_clock::now());

  /// Bytes as the source delivered them.
  void OnBytes(std::size_t n, SteadyTime now = CoarseNow());
  /// One outcome of the channel's frame assembly (its frame outcome code). Takes no lock: calls
  /// must not overlap (the channel delivers its outcomes one at a time).
  void OnOutcome(const rtcm::Rtcm3RawBuf& raw, int code);
  /// One classified record, arrived at `now` (by default a coarse reading of the steady clock).
  /// `clock_utc` is the clock for the latency of an observation epoch (by default read when needed).
  void OnRecord(const stream::GnssRtcmData& rec, SteadyTime now = CoarseNow(),
                std::optional<support::Time> clock_utc = std::nullopt);

  /// The changes of health of a live stream since the last call: a silent stream, its return, a
  /// message number that stopped arriving while others go on (after 10 times its usual interval),
  /// and its return. Each is told once per change of state; a replay has none.
  std::vector<HealthEvent> CheckHealth(SteadyTime now = std::chrono::steady_clock::now());

  StatsSnapshot Snapshot(const ChannelCounts& channel, bool final, SteadyTime now = std::chrono::steady_clock::now(),
                         support::Time clock_utc = support::Time::Now().UTC()) const;

  std::uint64_t bytes_received() const;

 private:
  MessageStats& Message(int id);  // with mu_ held

  const bool live_;
  const std::chrono::milliseconds silence_;
  const SteadyTime start_;
  mutable std::mutex mu_;
  std::uint64_t bytes_received_ = 0;
  // Counted per frame without the lock.
  std::atomic<std::uint64_t> frame_bytes_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> crc_failures_{0};
  std::atomic<std::uint64_t> broken_starts_{0};
  SteadyTime last_bytes_{};
  SteadyTime last_frame_{};
  SteadyTime last_epoch_{};
  bool any_frame_ = false;
  bool any_epoch_ = false;
  bool any_bytes_ = false;
  bool reported_silent_ = false;
  bool resumed_pending_ = false;        // bytes came after the silence was reported
  double resumed_after_s_ = 0;          // the pause those bytes ended
  std::vector<MessageStats> messages_;  // sorted by id; few distinct numbers, so a vector is quickest
  std::size_t last_message_ = 0;        // index of the latest message's entry
  std::vector<SystemStats> systems_;
  std::optional<StationInfo> station_;
  std::optional<DescriptorInfo> descriptor_;
  LatencyStats latency_;
};

/// The statistics as report lines: the frame line first ("frame bytes:…, frames:…, crc failures:…,
/// broken starts:…"), then aligned blocks for bytes, message numbers, systems, station and latency,
/// the source's link ("source link: waiting, dials 3, refusals 0, next attempt in 60 s, at
/// 12:01:00", local time; no next attempt in the end-of-run copy) and a line per output, ending in
/// its link the same way.
std::vector<std::string> FormatStatsTable(const StatsSnapshot& s);

/// The statistics as one JSON object on one line (no line end). A link is an object ("state",
/// "dials", "refusals", "next_attempt_in_s", "next_attempt" in ISO 8601 UTC, the last two null
/// unless waiting and not the end-of-run copy), as "source_link" and in each output as "link",
/// only where the endpoint dials.
std::string FormatStatsJson(const StatsSnapshot& s);

/// A health event as one JSON object on one line (no line end).
std::string FormatEventJson(const HealthEvent& e, const support::Time& clock_utc);

}  // namespace rtcmscope::health
