#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "health/stream_stats.h"
#include "support/time_value.h"

namespace rtcmscope::health {

/// When a stream counts as down and when as back.
struct OutageSettings {
  /// An outage begins once no valid frame came for this long.
  std::chrono::milliseconds failure{std::chrono::seconds(60)};
  /// It ends once valid frames have flowed this long, no two of them (nor the last one and the
  /// check) further apart than `recovery_gap`.
  std::chrono::milliseconds recovery{std::chrono::seconds(30)};
  /// The longest pause a recovery may contain; a longer one starts the recovery again at the next
  /// frame. Taken as at most `failure`.
  std::chrono::milliseconds recovery_gap{std::chrono::seconds(5)};
};

/// The span kept for the rolling availability.
inline constexpr std::chrono::hours kAvailabilityWindow{24};

/// A stream going down or coming back.
struct OutageEvent {
  enum class Kind { kOutageBegin, kOutageEnd };
  Kind kind = Kind::kOutageBegin;
  support::Time since_utc;       ///< when data stopped (the latest valid frame, or the start of the tracker)
  support::Time until_utc;       ///< kOutageEnd: when data returned (the first frame of the recovery)
  bool never_connected = false;  ///< no valid frame came before the outage began
  double silent_s = 0;           ///< kOutageBegin: seconds without a valid frame when it was seen
  double duration_s = 0;         ///< kOutageEnd: from data stop to data return
  double recovery_s = 0;         ///< kOutageEnd: seconds of good data that confirmed the return
  std::uint64_t number = 0;      ///< the outage's number in the run, from 1
  std::string text;              ///< the warning line
};

/// "outage_begin" or "outage_end".
const char* OutageEventName(OutageEvent::Kind kind) noexcept;

/// The outage figures at one moment.
struct OutageSnapshot {
  bool in_outage = false;
  bool recovering = false;                         ///< in an outage, valid frames flow again but not yet for `recovery`
  std::uint64_t outages = 0;                       ///< begun since the start, the current one included
  std::optional<SteadyTime> current_start;         ///< the current outage's data stop
  std::optional<support::Time> current_start_utc;  ///< the same on the clock
  double current_s = 0;     ///< the current outage so far (during a recovery: up to its first frame)
  double recovering_s = 0;  ///< during a recovery: since its first frame
  double elapsed_s = 0;     ///< since the tracker began
  double down_s = 0;        ///< in outages since the tracker began
  double window_s = 0;      ///< the rolling window's length: elapsed_s, at most 24 h
  double down_24h_s = 0;    ///< in outages within the rolling window
  double availability_run_pct = 100;
  double availability_24h_pct = 100;
  std::uint64_t events_dropped = 0;  ///< events not fetched by Check in time and dropped (see Check)
};

/// Outages of one stream and its availability, from the arrival times of its valid frames.
/// Pure bookkeeping: every call carries the caller's time and nothing is read from a clock or
/// logged. One caller at a time: the owner serialises the calls.
///
///   Up ── no valid frame for `failure` ──▶ Down (outage begins at the latest frame, or at the start)
///   ▲                                       │ valid frame
///   │ frames for `recovery`,                ▼
///   │ no pause above `recovery_gap`       Recovering (the outage still counts)
///   └───────────────────────────────────────┤ pause above `recovery_gap`: Down again, the next
///                                            frame starts a new recovery
///
/// An outage lasts from data stop to data return: the first frame of the recovery that succeeds.
/// While it is in progress it counts up to now, or during a recovery up to the recovery's first
/// frame, so the down time never decreases.
class OutageTracker {
 public:
  /// Outage intervals kept for the rolling window; past this the two oldest are merged (which can
  /// only overstate the down time of the window, never understate it).
  static constexpr std::size_t kMaxKeptOutages = 1024;
  /// Events kept for Check; past this the oldest is dropped (and counted).
  static constexpr std::size_t kMaxPendingEvents = 64;

  explicit OutageTracker(OutageSettings settings, SteadyTime start) noexcept;

  /// A valid frame arrived at `now`. An outage the checks missed (no Check during a long pause) is
  /// found here too; its events wait for the next Check.
  void OnValidFrame(SteadyTime now) noexcept;

  /// The periodic check at `now` (steady) and `utc` (the clock at the same moment): starts an
  /// outage after `failure` without valid frames and returns the events since the last call, with
  /// their clock times worked out from `utc`.
  std::vector<OutageEvent> Check(SteadyTime now, const support::Time& utc);

  /// The figures counted up to `now`, as of the latest frame and Check.
  OutageSnapshot Snapshot(SteadyTime now, const support::Time& utc) const;

 private:
  struct Interval {
    SteadyTime begin;
    SteadyTime end;
  };
  struct Current {
    SteadyTime begin;
    bool never_connected = false;
    std::optional<SteadyTime> run_start;  // the first frame of the recovery under way
    std::optional<support::Time> begin_utc;
  };
  struct Pending {
    OutageEvent::Kind kind;
    SteadyTime begin;
    SteadyTime end;
    bool never_connected;
    double silent_s;
    double recovery_s;
    std::uint64_t number;
  };

  void Begin(SteadyTime data_stop, SteadyTime seen) noexcept;
  void End(SteadyTime now) noexcept;
  void Push(const Pending& p) noexcept;
  void Trim(SteadyTime now) noexcept;
  // Where the current outage counts up to at `now`.
  SteadyTime CurrentEnd(SteadyTime now) const noexcept;

  const OutageSettings settings_;
  const SteadyTime start_;
  SteadyTime last_frame_{};
  bool any_frame_ = false;
  std::optional<Current> current_;
  std::uint64_t outages_ = 0;
  double closed_down_s_ = 0;   // every closed outage of the run
  std::deque<Interval> kept_;  // closed outages ending within the window, oldest first
  std::deque<Pending> pending_;
  std::uint64_t events_dropped_ = 0;
};

/// The availability line of the statistics table: "availability: 99.82% of the run, 99.90% of the
/// last 24 h; 2 outages, 186 s down", then "; down for 75 s now" or "; down for 75 s, data back for
/// 12 s" during an outage. Percentages are cut (not rounded) to two decimals, so 100.00% means no
/// down time at all.
std::string FormatAvailabilityLine(const OutageSnapshot& s);

/// The availability as a JSON object: "in_outage", "recovering", "outages", "down_s", "down_24h_s",
/// "elapsed_s", "window_s", "availability_run_pct", "availability_24h_pct", and "current_outage"
/// ({"since": ISO 8601 UTC, "seconds"}, or null).
nlohmann::ordered_json AvailabilityJson(const OutageSnapshot& s);

/// An outage event as a JSON object: "type": "event", "time" (`clock_utc`), "event", "since",
/// "until" (outage_end), "seconds" (silent so far, or the outage's duration), "recovery_s"
/// (outage_end), "outage" (its number), "never_connected", "text".
nlohmann::ordered_json OutageEventJson(const OutageEvent& e, const support::Time& clock_utc);

}  // namespace rtcmscope::health
