#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "endpoint/track_source.h"
#include "gis/gen_point.h"
#include "gis/nmea.h"
#include "support/multi_time_section.h"
#include "support/time_value.h"

namespace rtcmscope::endpoint {

/// The values an NTRIP client endpoint is configured with (command line GGA part and JSON part).
struct NtripClientSettings {
  double config_rand_m = 0;                       ///< "rand": largest northward jitter in metres; 0 = none
  double config_lng_0 = 0;                        ///< position of the GGA part, degrees
  double config_lat_0 = 0;                        ///< degrees
  double config_height_0 = 0;                     ///< metres; 0 = the height field is left alone
  support::Time config_change_T;                  ///< when the jittered position last changed; unset at first
  support::Time::Duration config_start{0};        ///< "start" of the daily window since local midnight
  support::Time::Duration config_end{0};          ///< "end" of the daily window; 0 = not set
  std::int64_t config_rand_sec = 0;               ///< "rand-sec": spread of the window bounds in seconds
  std::int64_t config_online_m = 0;               ///< "online-m": minutes on per cycle; 0 = no cycle
  std::int64_t config_offline_m = 0;              ///< "offline-m": minutes off; below 1 = 60 - online-m
  std::string useragent;                          ///< "useragent" of the last configuration, may be empty
  std::optional<std::int64_t> retry_max_sec;      ///< "retry-max": ceiling of the redial back-off
  std::optional<std::int64_t> retry_refused_sec;  ///< "retry-refused": first wait after a refusal
};

/// Configuration and position logic of the NTRIP client endpoint, kept apart from the session so
/// it can be driven at any clock time: the JSON configuration, the daily work window or work
/// periods with the on/off minute cycle that decide whether a connection is allowed, and the GGA
/// sentence sent upstream (fixed, jittered, or moving along a generated track).
///
/// Every clock read that decides a gate, a window or a position goes through `clock`.
/// Thread-safe: the connect gate runs on the session's receive thread and the GGA composition on
/// the endpoint's interval thread; all state is behind one mutex. The callbacks (`clock`,
/// `randn`, `label`) are set before use and must not call back into this object.
class NtripClientConfig {
 public:
  using Clock = std::function<support::Time()>;
  using RandIntn = std::function<std::int64_t(std::int64_t)>;
  using Label = std::function<std::string()>;

  NtripClientConfig();
  NtripClientConfig(const NtripClientConfig&) = delete;
  NtripClientConfig& operator=(const NtripClientConfig&) = delete;

  /// The current time (support::Time::Now unless a test places "now" elsewhere).
  Clock clock;
  /// A uniform draw in [0, n) (support::RandomIntn unless a test fixes the draws).
  RandIntn randn;
  /// How log lines name the connection: the session's masked String() form.
  Label label;
  /// Limits for fetching a "gen-path" URL.
  TrackSourceLimits track_limits;

  /// The GGA part of the command line: empty (no sentence is ever sent), "lng,lat" in decimal
  /// degrees (placed into the default sentence), or a whole GGA sentence. Sets the base position
  /// and height. Always true.
  bool SetNMEA(std::string_view text);

  /// Applies a JSON configuration (see the keys in the .cc). A text shorter than 2 bytes is
  /// ignored; a text that is not a JSON object is reported with a Warn line and configures
  /// nothing. May read a track file or URL (blocking up to the fetch time-outs).
  void SetConfig(std::string_view json_text);

  /// Whether the configuration asked for a connect gate (a work window or work periods).
  bool HasGate() const { return gate_installed_.load(); }
  /// The session's before-connect check: true without a gate, else CheckCanConnect (with the
  /// Debug line "[%s]工作时段, 允许连接!" when it allows).
  bool Gate();

  /// Whether now lies in the work periods (or the daily window) and in an on-minute of the cycle.
  bool CheckCanConnect();
  /// Whether now is an on-minute of the online-m/offline-m cycle (aligned to whole UTC minutes).
  bool CheckOnlineOfflineInterval();

  /// One periodic GGA sentence followed by "\r\n", with the current UTC time and, as configured,
  /// the track position, jitter, quality fields and height; none without a GGA part.
  std::optional<std::string> NextGGA();

  bool HasNMEA() const;
  bool HasTrack() const;
  /// Total time of one pass along the track in seconds; 0 without one.
  std::uint64_t TrackMaxT() const;
  /// Number of work periods; 0 without.
  std::size_t TimeSectionCount() const;
  /// A copy of the current settings.
  NtripClientSettings settings() const;

 private:
  std::string Who() const;
  support::Time Now() const;
  /// k/100 of `max` with k uniform in 0..99.
  double RandFraction(double max) const;
  void ApplyQualityFields();  // requires mu_
  void ConfigGen(const std::string& path, double speed_m_per_min);
  bool CheckCanConnectLocked(const support::Time& now);
  bool CheckOnlineOfflineIntervalLocked(const support::Time& now);

  mutable std::mutex mu_;
  NtripClientSettings s_;
  std::unique_ptr<gis::NMEA> nmea;
  std::unique_ptr<support::MultiTimeSection> config_timesection;
  std::unique_ptr<gis::GenPoint> config_gen;
  std::atomic<bool> gate_installed_{false};
};

}  // namespace rtcmscope::endpoint
