#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "health/stream_stats.h"

namespace rtcmscope::monitor {

// What the HTTP service reads of the streams a process watches: the monitor of many streams or a
// single run. Everything is a copy made at the moment of the call, so a scrape never holds a lock
// of a stream while it formats.

/// Upper bounds, in seconds, of the buckets of the latency histogram; a last bucket (+Inf) follows.
inline constexpr const std::array<double, 10>& kLatencyBucketsS = health::kLatencyBucketBoundsS;

/// The reasons a caster's refusals are counted by: a bounded set, for metric labels.
/// "unauthorized" (401), "forbidden" (403), "not_found" (404 or a source table instead of the
/// stream), "server_error" (5xx), "no_reply" (closed or silent without a reply), "other".
std::string_view RefusalReason(std::string_view refusal_words);

/// The carrier-to-noise ratio of one satellite in the latest epoch of its system (its first signal
/// that carries one).
struct SatCn0 {
  int sys = 0;         ///< system number (gnss::GetNavSysName gives its name)
  std::string sat;     ///< satellite code, "G05"
  std::string signal;  ///< the signal's RINEX code, "1C"
  double cn0 = 0;      ///< dB-Hz
};

/// One stream now.
struct StreamReport {
  std::string name;
  std::string caster;
  std::string source;  ///< its command line, masked
  double silence_s = 30;
  health::StatsSnapshot stats;             ///< messages, systems, station, latency, link, outputs
  std::optional<double> last_frame_age_s;  ///< since the latest valid frame; none before the first
  std::optional<double> last_epoch_age_s;  ///< since the latest observation epoch arrived; none before the first
  /// Observation epochs by latency bucket (kLatencyBucketsS, then +Inf); not cumulative.
  std::array<std::uint64_t, kLatencyBucketsS.size() + 1> latency_buckets{};
  std::map<std::string, std::uint64_t> refusals_by_reason;  ///< RefusalReason → count
  std::vector<SatCn0> cn0;                                  ///< the latest epoch of every system
  std::optional<health::HealthEvent> last_event;
  std::optional<support::Time> last_event_time;
  /// A valid frame came within the silence time (a silence time of 0: any valid frame so far).
  bool fresh() const;
};

/// A sample of a stream's history, taken every kHistoryStepS.
struct HistoryPoint {
  std::int64_t unix_s = 0;
  std::uint64_t frames = 0;  ///< totals at the sample
  std::uint64_t bytes = 0;
  float latency_s = -1;                                           ///< the latest epoch's; negative: none
  std::vector<std::pair<std::uint16_t, std::uint32_t>> messages;  ///< message number → count so far
  std::vector<std::pair<std::uint8_t, std::uint8_t>> sats;        ///< system → satellites of its latest epoch
};
inline constexpr int kHistoryStepS = 30;
inline constexpr std::size_t kHistoryPoints = 120;  ///< an hour
/// The sample of a stream's statistics at `unix_s`.
HistoryPoint HistoryPointOf(const health::StatsSnapshot& s, std::int64_t unix_s);

/// `json` (one object, beginning with its "type" member) with "stream" and "caster" put right
/// after "type", so that every JSON line of a process says whose it is.
std::string WithStreamFields(const std::string& json, std::string_view name, std::string_view caster);

/// A health event as the JSON line the process wrote (with "stream" and "caster").
struct EventRecord {
  std::uint64_t id = 0;  ///< 1, 2, … in order
  std::string json;
};

/// The recent events of a process, kept in a bounded ring. Thread-safe.
class EventRing {
 public:
  explicit EventRing(std::size_t capacity = 1000) : capacity_(capacity) {}
  /// Keeps `json` and returns its id.
  std::uint64_t Add(std::string json);
  /// The events with an id above `after_id`, oldest first, at most `max` (the newest of them).
  std::vector<EventRecord> After(std::uint64_t after_id, std::size_t max) const;
  /// Waits until there is an event above `after_id` or `timeout` has passed; true when there is.
  bool Wait(std::uint64_t after_id, std::chrono::milliseconds timeout) const;
  std::uint64_t last_id() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<EventRecord> events_;
  std::uint64_t next_id_ = 1;
};

/// The streams of a process, as the HTTP service reads them. Implementations are thread-safe.
class StreamBoard {
 public:
  virtual ~StreamBoard() = default;
  /// Every stream, sorted by name.
  virtual std::vector<StreamReport> Reports() const = 0;
  virtual std::optional<StreamReport> Report(std::string_view name) const = 0;
  /// A stream's samples of the last hour, oldest first; empty for an unknown name.
  virtual std::vector<HistoryPoint> History(std::string_view name) const = 0;
  virtual const EventRing& Events() const = 0;
};

}  // namespace rtcmscope::monitor
