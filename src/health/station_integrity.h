#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "health/stream_stats.h"
#include "support/time_value.h"

namespace rtcmscope::health {

/// The station's antenna descriptor (1007, 1008).
struct AntennaDescriptorInfo {
  int msg_id = 1007;    ///< 1007 or 1008
  int id = 0;           ///< DF003, 12 bits
  std::string antenna;  ///< DF030, raw bytes
  int setup_id = 0;     ///< DF031, 8 bits
  std::string serial;   ///< DF033, raw bytes (1008 only)
};

/// A position as seen from a reference point: local east, north and up (metres) on the WGS-84
/// ellipsoid's normal at the reference.
struct EnuOffset {
  double east_m = 0;
  double north_m = 0;
  double up_m = 0;
  double horizontal_m() const;
  /// The up component: signed, negative below the reference.
  double vertical_m() const { return up_m; }
};

/// `pos - ref` (ECEF, metres) rotated into east/north/up at the geodetic latitude and longitude
/// (radians) of `ref`.
EnuOffset EnuFromEcef(const std::array<double, 3>& ref, double lat_rad, double lon_rad,
                      const std::array<double, 3>& pos);

/// A latitude and longitude in degrees, as a source table gives them.
struct CoarsePosition {
  double lat_deg = 0;
  double lon_deg = 0;
};

struct StationSettings {
  /// An offset from the reference above this (horizontal or vertical) is a move.
  double move_threshold_m = 0.01;
  /// Two consecutive positions farther apart than this (in space) are a jump.
  double jump_threshold_m = 1.0;
  /// The station's known position (ECEF, metres), taken as given; without it the first plausible
  /// 1005/1006 of the run is the reference.
  std::optional<std::array<double, 3>> reference;
  /// Where the station is said to be (the source table); a reference farther than bound_km from
  /// it is out of bounds. Non-finite values or a latitude beyond +-90 degrees turn the check off.
  std::optional<CoarsePosition> coarse;
  double bound_km = 50;
};

/// One field of a descriptor that changed; the values are the raw bytes of the messages.
struct FieldChange {
  std::string field;  ///< "antenna descriptor", "setup id", "antenna serial", "receiver", "firmware", "receiver serial"
  std::string old_value;
  std::string new_value;
};

/// A change of the station's integrity, with its evidence.
struct StationEvent {
  enum class Kind { kStationMoved, kStationJump, kStationIdChanged, kDescriptorChanged, kPositionOutOfBounds };
  Kind kind = Kind::kStationMoved;
  support::Time utc;       ///< the caller's time of the message that caused it
  int msg_id = 0;          ///< the message that caused it (0: none, a configured reference out of bounds)
  int station_id = 0;      ///< DF003 of that message (the new id for kStationIdChanged)
  int old_station_id = 0;  ///< kStationIdChanged: the id before
  /// kStationMoved: the offset from the reference; kStationJump: the step from the previous
  /// position.
  EnuOffset offset;
  /// kStationMoved: the larger of horizontal and |vertical| offset; kStationJump: the step's
  /// length in space; kPositionOutOfBounds: the reference's distance from the coarse position.
  double distance_m = 0;
  double threshold_m = 0;            ///< the threshold or bound it exceeded (metres)
  std::vector<FieldChange> changes;  ///< kDescriptorChanged
  /// Events of this kind held back since the previous one told (see StationIntegrity).
  std::uint64_t suppressed_before = 0;
  std::string text;  ///< the warning line; texts from the stream are escaped
};

/// The event's name as events are named in output: "station_moved", "station_jump",
/// "station_id_changed", "descriptor_changed", "position_out_of_bounds".
const char* StationEventName(StationEvent::Kind kind);

/// The reference point of the offsets.
struct StationReference {
  std::array<double, 3> ecef{};
  double lat_deg = 0;
  double lon_deg = 0;
  double height_m = 0;
  bool configured = false;  ///< from the settings; else the first position of the run
};

/// A copy of the check's state.
struct StationIntegritySnapshot {
  std::optional<StationReference> reference;
  std::optional<int> station_id;            ///< DF003 of the latest station message
  std::uint64_t positions = 0;              ///< 1005/1006 taken
  std::uint64_t implausible_positions = 0;  ///< 1005/1006 ignored: not near the Earth's surface
  std::optional<EnuOffset> latest;          ///< the latest position's offset from the reference
  double max_horizontal_m = 0;
  double max_vertical_m = 0;                ///< largest |up|
  double max_jump_m = 0;                    ///< largest step between consecutive positions
  bool moved = false;                       ///< beyond the move threshold, not yet back within half of it
  std::optional<double> bound_distance_km;  ///< the reference's distance from the coarse position
  bool out_of_bounds = false;
  std::uint64_t moves = 0;  ///< times the offset went beyond the threshold
  std::uint64_t jumps = 0;
  std::uint64_t id_changes = 0;
  std::uint64_t descriptor_changes = 0;
  std::uint64_t suppressed_events = 0;  ///< events counted but not told
};

/// Whether the station a stream describes stays put and stays the same: offsets of its reference
/// point (1005/1006) from a reference, jumps between consecutive positions, changes of its id
/// (DF003, per message number) and of its descriptors (1033, 1007, 1008; each message number
/// compared with its own previous one, so a stream sending both 1008 and 1033 is not flagged for
/// their differences), and a reference far from where the source table puts the station.
///
/// Each kind of event is told at most kEventBurst times in a row, then once per kEventRefillS of
/// the caller's time; the ones held back are counted (and named by the next one told), so a peer
/// alternating between two stations cannot flood the output. Every call carries the caller's time;
/// nothing is read from a clock or logged. One caller at a time: the class has no lock.
class StationIntegrity {
 public:
  static constexpr int kEventBurst = 5;
  static constexpr double kEventRefillS = 600;

  explicit StationIntegrity(StationSettings settings);

  /// A 1005 or 1006 as the statistics give it. Returns the events it caused.
  std::vector<StationEvent> OnStation(const StationInfo& station, const support::Time& utc);
  /// A 1033.
  std::vector<StationEvent> OnDescriptor(const DescriptorInfo& descriptor, const support::Time& utc);
  /// A 1007 or 1008.
  std::vector<StationEvent> OnDescriptor(const AntennaDescriptorInfo& descriptor, const support::Time& utc);

  StationIntegritySnapshot Snapshot() const { return snap_; }

 private:
  struct Limiter {
    double tokens = kEventBurst;
    support::Time last;
    bool started = false;
    std::uint64_t suppressed = 0;
  };

  void SetReference(const std::array<double, 3>& ecef, bool configured);
  void CheckId(int msg_id, int id, const support::Time& utc, std::vector<StationEvent>& out);
  void CheckBoundOnce(int msg_id, int id, const support::Time& utc, std::vector<StationEvent>& out);
  using Fields = std::vector<std::pair<std::string, std::string>>;  // field name, value
  void CompareDescriptor(int msg_id, int id, Fields fields, const support::Time& utc, std::vector<StationEvent>& out);
  // Tells the event unless its kind is over its budget.
  void Tell(StationEvent e, std::vector<StationEvent>& out);

  const StationSettings settings_;
  StationIntegritySnapshot snap_;
  double ref_lat_rad_ = 0;
  double ref_lon_rad_ = 0;
  std::optional<std::array<double, 3>> previous_;
  bool bound_told_ = false;
  std::map<int, int> ids_;             // by message number
  std::map<int, Fields> descriptors_;  // by message number
  std::array<Limiter, 5> limiters_{};  // by event kind
};

/// The check's state as one statistics line: "station integrity: reference (first position) lat
/// 48.13715400, lon 11.57612400, height 519.3000 m; offset east 0.0500, north 0.0000, up 0.0200 m
/// (horizontal 0.0500, vertical 0.0200; max 3.0000, 0.0200); 2 moves, 2 jumps, 0 id changes, 1
/// descriptor change", then "; 66.8 km from the source table's position" when that position is
/// known. Before any reference: "station integrity: no position yet".
std::string FormatStationIntegrityLine(const StationIntegritySnapshot& s);

/// The check's state as a JSON object (for a statistics object's "station_integrity").
nlohmann::ordered_json StationIntegrityJson(const StationIntegritySnapshot& s);

/// An event as one JSON object on one line (no line end), shaped as FormatEventJson's.
std::string FormatStationEventJson(const StationEvent& e);

}  // namespace rtcmscope::health
