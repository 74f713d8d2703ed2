/*
 * Follows a reference station's position, id and equipment descriptors, returns changes as events
 * and keeps counters and offsets in a snapshot. Each incoming message goes through the id check
 * and then the one-time bound check. A plausible position is then compared with the one before it
 * and with the reference, which is either configured or the first plausible position; descriptors
 * are compared with the last ones from the same message number. Events leave through Tell, which
 * limits them per kind, so the counters can run ahead of the events returned. The functions at the
 * end write snapshot and events as text and JSON.
 */
#include "health/station_integrity.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "gis/coordinates.h"
#include "support/text_helpers.h"

namespace rtcmscope::health {
namespace {

constexpr double kDeg = 180.0 / gis::kPi;

// A reference point lies on the ground: within these radii from the Earth's centre (the
// ellipsoid spans 6357-6378 km; the margin covers any mountain or mine). An all-zero position, which
// some stations send for "unknown", falls outside.
constexpr double kMinRadiusM = 6.30e6;
constexpr double kMaxRadiusM = 6.40e6;

// A coordinate that is NaN or infinite makes the radius so too, and the position is refused. A
// point such as (6378137, 0, 0) passes.
bool Plausible(const std::array<double, 3>& p) {
  const double r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  return std::isfinite(r) && r >= kMinRadiusM && r <= kMaxRadiusM;
}

// Without a usable coarse position SetReference computes no distance, and the bound check then
// never tells anything. The longitude only has to be finite.
bool UsableCoarse(const std::optional<CoarsePosition>& c) {
  return c && std::isfinite(c->lat_deg) && std::isfinite(c->lon_deg) && std::abs(c->lat_deg) <= 90;
}

double Distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The text comes from the stream, so its control bytes are escaped before it goes into a message.
std::string Quoted(const std::string& raw) { return fmt::format("\"{}\"", support::EscapeControlBytes(raw)); }

std::string IsoUtc(const support::Time& t) {
  const support::CivilTime c = t.UTC().Civil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Adding zero turns a -0 into 0, so that a rounded offset never shows as "-0.000".
double Round(double v, double scale) { return std::round(v * scale) / scale + 0.0; }

// A length in metres to `places` decimals (3 or 4), rounded first so that no "-0.000" appears.
std::string Metres(double v, int places) { return fmt::format("{:.{}f}", Round(v, places == 3 ? 1e3 : 1e4), places); }

// Only 1 takes the singular, so zero reads "0 moves".
std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

double EnuOffset::horizontal_m() const { return std::hypot(east_m, north_m); }

// Turns the difference pos - ref into the east, north and up axes at the given latitude and
// longitude, in radians. At latitude 0 and longitude 0 the x axis points up, y east and z north,
// so a difference of (1, 2, 3) gives east 2, north 3, up 1. The angles are separate from `ref`
// because the jump check measures from the previous position but in the reference's axes.
EnuOffset EnuFromEcef(const std::array<double, 3>& ref, double lat_rad, double lon_rad,
                      const std::array<double, 3>& pos) {
  const double dx = pos[0] - ref[0];
  const double dy = pos[1] - ref[1];
  const double dz = pos[2] - ref[2];
  const double sl = std::sin(lat_rad), cl = std::cos(lat_rad);
  const double so = std::sin(lon_rad), co = std::cos(lon_rad);
  return {-so * dx + co * dy, -sl * co * dx - sl * so * dy + cl * dz, cl * co * dx + cl * so * dy + sl * dz};
}

const char* StationEventName(StationEvent::Kind kind) {
  switch (kind) {
    case StationEvent::Kind::kStationMoved: return "station_moved";
    case StationEvent::Kind::kStationJump: return "station_jump";
    case StationEvent::Kind::kStationIdChanged: return "station_id_changed";
    case StationEvent::Kind::kDescriptorChanged: return "descriptor_changed";
    case StationEvent::Kind::kPositionOutOfBounds: return "position_out_of_bounds";
  }
  return "station_event";
}

// A configured reference may already be out of bounds here, but there is no event list yet;
// CheckBoundOnce tells it with the first message.
StationIntegrity::StationIntegrity(StationSettings settings) : settings_(settings) {
  if (settings_.reference) SetReference(*settings_.reference, true);
}

// Runs once at most: from the constructor, or from the first plausible position when nothing was
// configured. The radians are kept for EnuFromEcef, the degrees for output and the distance.
void StationIntegrity::SetReference(const std::array<double, 3>& ecef, bool configured) {
  const gis::GeoPos g = gis::Ecef2Pos(ecef[0], ecef[1], ecef[2]);
  ref_lat_rad_ = g.lat_rad;
  ref_lon_rad_ = g.lng_rad;
  snap_.reference = StationReference{ecef, g.lat_rad * kDeg, g.lng_rad * kDeg, g.height_m, configured};
  // The reference does not change afterwards, so the distance is worked out only here. CalcuDis
  // takes longitude before latitude, and its result is divided by 1000 to get km. A distance of
  // exactly bound_km is still within bounds.
  if (UsableCoarse(settings_.coarse)) {
    snap_.bound_distance_km = gis::CalcuDis(settings_.coarse->lon_deg, settings_.coarse->lat_deg,
                                            snap_.reference->lon_deg, snap_.reference->lat_deg) /
                              1000.0;
    snap_.out_of_bounds = *snap_.bound_distance_km > settings_.bound_km;
  }
}

void StationIntegrity::Tell(StationEvent e, std::vector<StationEvent>& out) {
  // A token bucket per kind on the caller's time: kEventBurst at once, then one per
  // kEventRefillS. A clock going back refills nothing.
  Limiter& l = limiters_[static_cast<std::size_t>(e.kind)];
  // Fractions of a token add up: after half of kEventRefillS the bucket gains 0.5, which alone is
  // not enough for an event. Nothing is refilled on the first event of a kind, as there is no
  // earlier time to measure from.
  if (l.started) {
    const double dt = std::chrono::duration<double>(e.utc.Sub(l.last)).count();
    if (dt > 0) l.tokens = std::min<double>(kEventBurst, l.tokens + dt / kEventRefillS);
  }
  l.started = true;
  // Moves on for held-back events too; their refill is already in `tokens`, so none is counted
  // twice. After a clock step back it takes the earlier time, and refilling goes on from there.
  l.last = e.utc;
  if (l.tokens < 1) {
    ++l.suppressed;
    ++snap_.suppressed_events;
    return;
  }
  l.tokens -= 1;
  // The next event that gets through reports how many were held back, and the count starts again.
  // The total in the snapshot keeps growing.
  if (l.suppressed > 0) {
    e.suppressed_before = l.suppressed;
    e.text += fmt::format(" ({} like it held back before)", l.suppressed);
    l.suppressed = 0;
  }
  out.push_back(std::move(e));
}

// Can be called with every message, as bound_told_ lets it tell only once. out_of_bounds is set
// only by SetReference with a usable coarse position, so the reference, the distance and the
// coarse position read below are all there.
void StationIntegrity::CheckBoundOnce(int msg_id, int id, const support::Time& utc, std::vector<StationEvent>& out) {
  if (bound_told_ || !snap_.out_of_bounds) return;
  bound_told_ = true;
  const StationReference& r = *snap_.reference;
  StationEvent e;
  e.kind = StationEvent::Kind::kPositionOutOfBounds;
  e.utc = utc;
  e.msg_id = msg_id;
  e.station_id = id;
  e.distance_m = *snap_.bound_distance_km * 1000.0;
  e.threshold_m = settings_.bound_km * 1000.0;
  e.text = fmt::format(
      "station reference ({}) at lat {:.6f}, lon {:.6f} lies {:.1f} km from the source table's position lat "
      "{:.4f}, lon {:.4f} (bound {:g} km)",
      r.configured ? "configured" : "first position", r.lat_deg, r.lon_deg, *snap_.bound_distance_km,
      settings_.coarse->lat_deg, settings_.coarse->lon_deg, settings_.bound_km);
  Tell(std::move(e), out);
}

// Ids are kept per message number. If 1005 says 5 and 1033 says 7, neither is a change; a later
// 1005 that says 7 is one. snap_.station_id is simply the latest id from any message.
void StationIntegrity::CheckId(int msg_id, int id, const support::Time& utc, std::vector<StationEvent>& out) {
  snap_.station_id = id;
  const auto [it, first] = ids_.try_emplace(msg_id, id);
  if (first || it->second == id) return;
  StationEvent e;
  e.kind = StationEvent::Kind::kStationIdChanged;
  e.utc = utc;
  e.msg_id = msg_id;
  e.station_id = id;
  e.old_station_id = it->second;
  e.text = fmt::format("station id of {} changed from {} to {}", msg_id, it->second, id);
  // The new id replaces the old one whether or not Tell lets the event through, so one change
  // counts once.
  it->second = id;
  ++snap_.id_changes;
  Tell(std::move(e), out);
}

std::vector<StationEvent> StationIntegrity::OnStation(const StationInfo& station, const support::Time& utc) {
  std::vector<StationEvent> out;
  CheckId(station.msg_id, station.id, utc, out);
  // An implausible position is counted and goes no further: it cannot become the reference or the
  // previous position, nor touch the maxima. The bound check still runs, because a configured
  // reference may be out of bounds.
  if (!Plausible(station.ecef)) {
    ++snap_.implausible_positions;
    CheckBoundOnce(station.msg_id, station.id, utc, out);
    return out;
  }
  // Must come before the bound check, which reads what SetReference works out. The first position
  // is its own reference and so has an offset of zero.
  if (!snap_.reference) SetReference(station.ecef, false);
  CheckBoundOnce(station.msg_id, station.id, utc, out);
  ++snap_.positions;

  // Compares neighbouring positions only. A slow drift of 1 mm per message may never exceed the
  // jump threshold, but it adds up in the offset from the reference, which the move check below
  // looks at.
  if (previous_) {
    const double step = Distance(*previous_, station.ecef);
    snap_.max_jump_m = std::max(snap_.max_jump_m, step);
    if (step > settings_.jump_threshold_m) {
      ++snap_.jumps;
      StationEvent e;
      e.kind = StationEvent::Kind::kStationJump;
      e.utc = utc;
      e.msg_id = station.msg_id;
      e.station_id = station.id;
      e.offset = EnuFromEcef(*previous_, ref_lat_rad_, ref_lon_rad_, station.ecef);
      e.distance_m = step;
      e.threshold_m = settings_.jump_threshold_m;
      e.text = fmt::format(
          "station {} position ({}) jumped {} m from the previous one (east {}, north {}, up {} m; threshold {:g} m)",
          station.id, station.msg_id, Metres(step, 3), Metres(e.offset.east_m, 3), Metres(e.offset.north_m, 3),
          Metres(e.offset.up_m, 3), settings_.jump_threshold_m);
      Tell(std::move(e), out);
    }
  }
  // Replaced after a jump as well, so a lasting shift counts as one jump and not as one with every
  // message.
  previous_ = station.ecef;

  const EnuOffset o = EnuFromEcef(snap_.reference->ecef, ref_lat_rad_, ref_lon_rad_, station.ecef);
  snap_.latest = o;
  const double h = o.horizontal_m();
  // The size alone decides and feeds the maximum, so sinking counts like rising; the event text
  // shows the signed value.
  const double v = std::abs(o.vertical_m());
  snap_.max_horizontal_m = std::max(snap_.max_horizontal_m, h);
  snap_.max_vertical_m = std::max(snap_.max_vertical_m, v);
  const double limit = settings_.move_threshold_m;
  // Told once per excursion: a position hovering at the threshold would otherwise be told with
  // every message. The excursion ends when both offsets are back within half the threshold.
  if (snap_.moved) {
    // With a limit of 0.1 m, an offset of 0.12 m starts the excursion, 0.07 m keeps it going, and
    // it ends once horizontal and vertical are both below 0.05 m. Only then can another move be
    // counted.
    if (h < limit / 2 && v < limit / 2) snap_.moved = false;
  } else if (h > limit || v > limit) {
    snap_.moved = true;
    ++snap_.moves;
    StationEvent e;
    e.kind = StationEvent::Kind::kStationMoved;
    e.utc = utc;
    e.msg_id = station.msg_id;
    e.station_id = station.id;
    e.offset = o;
    // Either offset can cross the limit, so the larger one is given; it is above the threshold in
    // every such event.
    e.distance_m = std::max(h, v);
    e.threshold_m = limit;
    e.text = fmt::format(
        "station {} ({}) moved from its {} reference: east {}, north {}, up {} m (horizontal {} m, vertical {} m; "
        "threshold {:g} m)",
        station.id, station.msg_id, snap_.reference->configured ? "configured" : "first", Metres(o.east_m, 3),
        Metres(o.north_m, 3), Metres(o.up_m, 3), Metres(h, 3), Metres(o.vertical_m(), 3), limit);
    Tell(std::move(e), out);
  }
  return out;
}

// Fields are compared by index, so each message number must always pass the same fields in the
// same order. The first descriptor of a message number is stored without an event.
void StationIntegrity::CompareDescriptor(int msg_id, int id, Fields fields, const support::Time& utc,
                                         std::vector<StationEvent>& out) {
  // Copies `fields` rather than moving it, because the comparison below still needs it when an
  // entry already exists.
  const auto [it, first] = descriptors_.try_emplace(msg_id, fields);
  if (first) return;
  StationEvent e;
  for (std::size_t i = 0; i < fields.size() && i < it->second.size(); ++i) {
    if (fields[i].second != it->second[i].second)
      e.changes.push_back({fields[i].first, it->second[i].second, fields[i].second});
  }
  if (e.changes.empty()) return;
  // Only after the loop, which reads the old values from this entry. All fields that changed in
  // one message share one event and count as one change.
  it->second = std::move(fields);
  ++snap_.descriptor_changes;
  e.kind = StationEvent::Kind::kDescriptorChanged;
  e.utc = utc;
  e.msg_id = msg_id;
  e.station_id = id;
  e.text = fmt::format("descriptors ({}) of station {} changed:", msg_id, id);
  for (std::size_t i = 0; i < e.changes.size(); ++i) {
    const FieldChange& c = e.changes[i];
    e.text += i == 0 ? " " : ", ";
    // The setup id is a number; the other fields are text from the stream.
    if (c.field == "setup id")
      e.text += fmt::format("{} {} -> {}", c.field, c.old_value, c.new_value);
    else
      e.text += fmt::format("{} {} -> {}", c.field, Quoted(c.old_value), Quoted(c.new_value));
  }
  Tell(std::move(e), out);
}

// Has no message number of its own in the struct, so 1033 is set here. The label "setup id" has to
// match the one CompareDescriptor tests for, or the number would be printed in quotes.
std::vector<StationEvent> StationIntegrity::OnDescriptor(const DescriptorInfo& d, const support::Time& utc) {
  std::vector<StationEvent> out;
  constexpr int kMsg = 1033;
  CheckId(kMsg, d.id, utc, out);
  CheckBoundOnce(kMsg, d.id, utc, out);
  CompareDescriptor(kMsg, d.id,
                    {{"antenna descriptor", d.antenna},
                     {"setup id", std::to_string(d.setup_id)},
                     {"antenna serial", d.antenna_serial},
                     {"receiver", d.receiver},
                     {"firmware", d.firmware},
                     {"receiver serial", d.receiver_serial}},
                    utc, out);
  return out;
}

// Uses the message number it is given, so two antenna messages with different numbers keep
// separate ids and descriptors and are not compared with each other.
std::vector<StationEvent> StationIntegrity::OnDescriptor(const AntennaDescriptorInfo& d, const support::Time& utc) {
  std::vector<StationEvent> out;
  CheckId(d.msg_id, d.id, utc, out);
  CheckBoundOnce(d.msg_id, d.id, utc, out);
  CompareDescriptor(
      d.msg_id, d.id,
      {{"antenna descriptor", d.antenna}, {"setup id", std::to_string(d.setup_id)}, {"antenna serial", d.serial}}, utc,
      out);
  return out;
}

std::string FormatStationIntegrityLine(const StationIntegritySnapshot& s) {
  if (!s.reference) return "station integrity: no position yet";
  const StationReference& r = *s.reference;
  std::string line = fmt::format("station integrity: reference ({}) lat {:.8f}, lon {:.8f}, height {:.4f} m",
                                 r.configured ? "configured" : "first position", r.lat_deg, r.lon_deg, r.height_m);
  // With a configured reference there is no offset until the first plausible position arrives.
  if (s.latest) {
    const EnuOffset& o = *s.latest;
    line += fmt::format("; offset east {}, north {}, up {} m (horizontal {}, vertical {}; max {}, {})",
                        Metres(o.east_m, 4), Metres(o.north_m, 4), Metres(o.up_m, 4), Metres(o.horizontal_m(), 4),
                        Metres(o.vertical_m(), 4), Metres(s.max_horizontal_m, 4), Metres(s.max_vertical_m, 4));
  }
  line += fmt::format("; {}, {}, {}, {}", Plural(s.moves, "move", "moves"), Plural(s.jumps, "jump", "jumps"),
                      Plural(s.id_changes, "id change", "id changes"),
                      Plural(s.descriptor_changes, "descriptor change", "descriptor changes"));
  // Shown whenever the distance is known, within the bound or not.
  if (s.bound_distance_km) line += fmt::format("; {:.1f} km from the source table's position", *s.bound_distance_km);
  return line;
}

// Every key is written each time, with null for what is not known yet, so a reader finds the same
// keys before and after the first position.
nlohmann::ordered_json StationIntegrityJson(const StationIntegritySnapshot& s) {
  using Json = nlohmann::ordered_json;
  Json j;
  if (s.reference) {
    const StationReference& r = *s.reference;
    j["reference"] = {{"x", r.ecef[0]},
                      {"y", r.ecef[1]},
                      {"z", r.ecef[2]},
                      {"lat_deg", Round(r.lat_deg, 1e9)},
                      {"lon_deg", Round(r.lon_deg, 1e9)},
                      {"height_m", Round(r.height_m, 1e4)},
                      {"configured", r.configured}};
  } else {
    j["reference"] = nullptr;
  }
  j["station_id"] = s.station_id ? Json(*s.station_id) : Json(nullptr);
  j["positions"] = s.positions;
  j["implausible_positions"] = s.implausible_positions;
  if (s.latest) {
    j["offset_m"] = {{"east", Round(s.latest->east_m, 1e4)},
                     {"north", Round(s.latest->north_m, 1e4)},
                     {"up", Round(s.latest->up_m, 1e4)},
                     {"horizontal", Round(s.latest->horizontal_m(), 1e4)},
                     {"vertical", Round(s.latest->vertical_m(), 1e4)}};
  } else {
    j["offset_m"] = nullptr;
  }
  j["max_offset_m"] = {{"horizontal", Round(s.max_horizontal_m, 1e4)}, {"vertical", Round(s.max_vertical_m, 1e4)}};
  j["max_jump_m"] = Round(s.max_jump_m, 1e4);
  j["moved"] = s.moved;
  j["bound_distance_km"] = s.bound_distance_km ? Json(Round(*s.bound_distance_km, 1000)) : Json(nullptr);
  j["out_of_bounds"] = s.out_of_bounds;
  j["moves"] = s.moves;
  j["jumps"] = s.jumps;
  j["id_changes"] = s.id_changes;
  j["descriptor_changes"] = s.descriptor_changes;
  j["suppressed_events"] = s.suppressed_events;
  return j;
}

std::string FormatStationEventJson(const StationEvent& e) {
  using Json = nlohmann::ordered_json;
  Json j;
  j["type"] = "event";
  j["time"] = IsoUtc(e.utc);
  j["event"] = StationEventName(e.kind);
  // A message number of 0 means none was set, and the key is left out.
  if (e.msg_id != 0) j["message"] = e.msg_id;
  j["station"] = e.station_id;
  switch (e.kind) {
    case StationEvent::Kind::kStationMoved:
    case StationEvent::Kind::kStationJump:
      j["offset_m"] = {{"east", Round(e.offset.east_m, 1e4)},
                       {"north", Round(e.offset.north_m, 1e4)},
                       {"up", Round(e.offset.up_m, 1e4)},
                       {"horizontal", Round(e.offset.horizontal_m(), 1e4)},
                       {"vertical", Round(e.offset.vertical_m(), 1e4)}};
      j["distance_m"] = Round(e.distance_m, 1e4);
      j["threshold_m"] = e.threshold_m;
      break;
    case StationEvent::Kind::kStationIdChanged: j["old_station"] = e.old_station_id; break;
    case StationEvent::Kind::kDescriptorChanged: {
      // The reference points into `j`, whose ordered keys sit in a vector: adding another key to
      // `j` while `changes` is in use could leave it dangling.
      Json& changes = j["changes"] = Json::array();
      for (const FieldChange& c : e.changes)
        changes.push_back({{"field", c.field}, {"old", c.old_value}, {"new", c.new_value}});
      break;
    }
    case StationEvent::Kind::kPositionOutOfBounds:
      // The event holds metres, the output km: 12345.678 m becomes 12.346.
      j["distance_km"] = Round(e.distance_m / 1000.0, 1000);
      j["bound_km"] = e.threshold_m / 1000.0;
      break;
  }
  if (e.suppressed_before > 0) j["suppressed_before"] = e.suppressed_before;
  j["text"] = e.text;
  // The old and new descriptor values are written as received. Bytes that are not valid UTF-8 are
  // replaced, where the default handler would throw; the indent of -1 keeps the event on one line.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace rtcmscope::health
