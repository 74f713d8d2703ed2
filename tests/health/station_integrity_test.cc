/*
 * Tests the check that follows a reference station's position, id and descriptors. Positions are
 * built in ECEF from a geodetic base plus a known east/north/up displacement, stamped with chosen
 * seconds and fed to a StationIntegrity; the tests then compare the returned events with the
 * displacement that went in. The check carries state from one message to the next (the reference,
 * the previous position, the last descriptor, the event budget), so the order of calls inside a
 * test is part of what is tested. Snapshots and the text and JSON renderings are compared with the
 * same numbers, several as complete strings, so a change of wording or rounding shows here too.
 */
#include "health/station_integrity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gis/coordinates.h"

namespace rtcmscope::health {
namespace {

constexpr double kDeg = gis::kPi / 180.0;

// Geodetic to ECEF on WGS-84, written out here so that the offsets the check reports are measured
// against positions built independently of its own conversion.
std::array<double, 3> EcefOf(double lat_deg, double lon_deg, double h_m) {
  // `n` is the ellipsoid's radius of curvature east-west: it equals kWgs84A at the equator and
  // grows towards the poles. The z component scales it by 1 - e² because the ellipsoid is
  // flattened along that axis.
  const double lat = lat_deg * kDeg, lon = lon_deg * kDeg;
  const double n = gis::kWgs84A / std::sqrt(1 - gis::kWgs84E2 * std::sin(lat) * std::sin(lat));
  return {(n + h_m) * std::cos(lat) * std::cos(lon), (n + h_m) * std::cos(lat) * std::sin(lon),
          (n * (1 - gis::kWgs84E2) + h_m) * std::sin(lat)};
}

// The point `e`, `n`, `u` metres east, north and up of `base` (geodetic degrees): the local axes
// as ECEF unit vectors, scaled and added.
std::array<double, 3> Displaced(double lat_deg, double lon_deg, double h_m, double e, double n, double u) {
  const double lat = lat_deg * kDeg, lon = lon_deg * kDeg;
  const std::array<double, 3> east = {-std::sin(lon), std::cos(lon), 0};
  const std::array<double, 3> north = {-std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat)};
  const std::array<double, 3> up = {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
  std::array<double, 3> p = EcefOf(lat_deg, lon_deg, h_m);
  // The three axes are perpendicular unit vectors, so each displacement stays in its own component
  // when the check rotates it back. At latitude 0, longitude 0, for example, east is +y, north is
  // +z and up is +x.
  for (int i = 0; i < 3; ++i) p[i] += e * east[i] + n * north[i] + u * up[i];
  return p;
}

// The defaults 2301 and 1005 also appear in the expected texts below, so changing them means
// changing those strings.
StationInfo Station(const std::array<double, 3>& ecef, int id = 2301, int msg = 1005) {
  StationInfo s;
  s.msg_id = msg;
  s.id = id;
  s.ecef = ecef;
  return s;
}

// Time comes from the test and not from a clock, so event stamps can be compared exactly and the
// refill of the event budget can be stepped through without waiting.
support::Time At(int second) { return support::Time::FromCivilUtc(2024, 5, 1, 12, 0, 0).AddSeconds(second); }

// Keeps order and repeats, so comparing the result with a list checks the kind, number and order
// of the events at once.
std::vector<std::string> Names(const std::vector<StationEvent>& events) {
  std::vector<std::string> names;
  for (const StationEvent& e : events) names.push_back(StationEventName(e.kind));
  return names;
}

// The base position of the tests below. Its digits are repeated in the expected summary line and
// in the out-of-bounds text.
constexpr double kLat = 48.137154, kLon = 11.576124, kHeight = 519.3;

TEST(StationIntegrityTest, EnuAxesAtSimpleReferences) {
  // Where the local axes coincide with ECEF axes, the rotation is known without computing it.
  struct Case {
    double lat_deg, lon_deg;
    // A step from the reference along one ECEF axis, in metres.
    std::array<double, 3> d;
    EnuOffset expected;
  };
  // At 0/0 the x axis points up, y east and z north. At longitude 90 x points west, hence east -1;
  // at the north pole with longitude 0 it points south, hence north -1.
  const Case cases[] = {
      {0, 0, {1, 0, 0}, {0, 0, 1}},   {0, 0, {0, 1, 0}, {1, 0, 0}},    {0, 0, {0, 0, 1}, {0, 1, 0}},
      {0, 90, {1, 0, 0}, {-1, 0, 0}}, {0, 90, {0, 1, 0}, {0, 0, 1}},   {90, 0, {1, 0, 0}, {0, -1, 0}},
      {90, 0, {0, 0, 1}, {0, 0, 1}},  {-90, 0, {0, 0, 1}, {0, 0, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lat_deg << "/" << c.lon_deg << " d " << c.d[0] << "," << c.d[1] << ","
                                    << c.d[2]);
    // Away from the origin, so that the function has to subtract the reference; with zeros here, a
    // version that rotated the raw position would pass as well.
    const std::array<double, 3> ref = {100, 200, 300};
    const EnuOffset o =
        EnuFromEcef(ref, c.lat_deg * kDeg, c.lon_deg * kDeg, {ref[0] + c.d[0], ref[1] + c.d[1], ref[2] + c.d[2]});
    // Near and not equal: the cosine of 90 degrees comes out as a tiny non-zero number in floating
    // point.
    EXPECT_NEAR(o.east_m, c.expected.east_m, 1e-12);
    EXPECT_NEAR(o.north_m, c.expected.north_m, 1e-12);
    EXPECT_NEAR(o.up_m, c.expected.up_m, 1e-12);
  }
}

// One check runs through all the rows, so a row's events depend on the rows before it. The last
// row shows this: 0.012 m is over the threshold, yet nothing is told, because 0.008 m in the row
// before did not fall below 5 mm and the excursion that began at -0.02 m is still open.
TEST(StationIntegrityTest, PositionTimelineGivesMovesAndJumpsWithOffsets) {
  struct Row {
    // Displacement from the first position, not from the row before.
    double e, n, u;
    std::vector<std::string> events;
    // The vertical part keeps its sign (-0.02 when down); the horizontal part is a length and is
    // never negative.
    double horizontal, vertical;
  };
  // Threshold 1 cm (re-armed below 5 mm), jump 1 m; the first position is the reference.
  const std::vector<Row> rows = {
      {0, 0, 0, {}, 0, 0},
      {0.05, 0, 0, {"station_moved"}, 0.05, 0},
      {0.05, 0, 0.02, {}, 0.05, 0.02},  // still the same excursion
      {3.0, 0, 0.02, {"station_jump"}, 3.0, 0.02},
      {0.004, 0, 0.003, {"station_jump"}, 0.004, 0.003},  // back within half: the excursion ends
      {0.004, 0.005, 0.008, {}, 0.0064, 0.008},           // within the threshold
      {0, 0, -0.02, {"station_moved"}, 0, -0.02},         // down 2 cm: a new excursion
      {0.008, 0, 0, {}, 0.008, 0},                        // not yet within half: still moved
      {0, 0.012, 0, {}, 0.012, 0},
  };
  // Without a configured reference, the first plausible position becomes the reference.
  StationIntegrity check({});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(testing::Message() << "row " << i);
    const auto events = check.OnStation(Station(Displaced(kLat, kLon, kHeight, r.e, r.n, r.u)), At(int(i)));
    EXPECT_EQ(Names(events), r.events);
    const StationIntegritySnapshot s = check.Snapshot();
    // An ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(s.latest);
    EXPECT_NEAR(s.latest->east_m, r.e, 1e-3);
    EXPECT_NEAR(s.latest->north_m, r.n, 1e-3);
    EXPECT_NEAR(s.latest->up_m, r.u, 1e-3);
    EXPECT_NEAR(s.latest->horizontal_m(), r.horizontal, 1e-3);
    EXPECT_NEAR(s.latest->vertical_m(), r.vertical, 1e-3);
    for (const StationEvent& e : events) {
      EXPECT_EQ(e.utc, At(int(i)));
      EXPECT_EQ(e.station_id, 2301);
      EXPECT_EQ(e.msg_id, 1005);
      if (e.kind == StationEvent::Kind::kStationMoved) {
        EXPECT_NEAR(e.offset.east_m, r.e, 1e-3);
        EXPECT_NEAR(e.offset.up_m, r.u, 1e-3);
        // A move's distance is the larger of the horizontal and the absolute vertical part, not
        // the length in space: the row 2 cm down gives max(0, 0.02) = 0.02.
        EXPECT_NEAR(e.distance_m, std::max(r.horizontal, std::abs(r.vertical)), 1e-3);
        EXPECT_EQ(e.threshold_m, 0.01);
      }
    }
    // A jump is measured from the previous position, while a move is measured from the reference:
    // from 0.05 to 3.0 m east is 2.95 m, and the height stays at 0.02 m, so up is 0.
    if (i == 3) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_NEAR(events[0].distance_m, 2.95, 1e-3);
      EXPECT_NEAR(events[0].offset.east_m, 2.95, 1e-3);
      EXPECT_NEAR(events[0].offset.up_m, 0, 1e-3);
      EXPECT_EQ(events[0].text,
                "station 2301 position (1005) jumped 2.950 m from the previous one (east 2.950, north 0.000, up "
                "0.000 m; threshold 1 m)");
    }
    if (i == 1) {
      EXPECT_EQ(events[0].text,
                "station 2301 (1005) moved from its first reference: east 0.050, north 0.000, up 0.000 m "
                "(horizontal 0.050 m, vertical 0.000 m; threshold 0.01 m)");
    }
  }
  const StationIntegritySnapshot s = check.Snapshot();
  ASSERT_TRUE(s.reference);
  EXPECT_FALSE(s.reference->configured);
  // 1e-9 degrees of latitude is about 0.1 mm on the ground, in step with the tolerance of the
  // height.
  EXPECT_NEAR(s.reference->lat_deg, kLat, 1e-9);
  EXPECT_NEAR(s.reference->lon_deg, kLon, 1e-9);
  EXPECT_NEAR(s.reference->height_m, kHeight, 1e-4);
  EXPECT_EQ(s.positions, rows.size());
  // Moves count excursions, not positions beyond the threshold: five rows lie beyond 1 cm, but
  // they belong to two excursions.
  EXPECT_EQ(s.moves, 2u);
  EXPECT_EQ(s.jumps, 2u);
  EXPECT_TRUE(s.moved);
  EXPECT_NEAR(s.max_horizontal_m, 3.0, 1e-3);
  EXPECT_NEAR(s.max_vertical_m, 0.02, 1e-3);
  // The largest jump is the way back, from 3.0 to 0.004 m east and from 0.02 to 0.003 m up:
  // sqrt(2.996² + 0.017²) is about 2.996.
  EXPECT_NEAR(s.max_jump_m, 2.996, 1e-3);
  EXPECT_EQ(FormatStationIntegrityLine(s),
            "station integrity: reference (first position) lat 48.13715400, lon 11.57612400, height 519.3000 m; "
            "offset east 0.0000, north 0.0120, up 0.0000 m (horizontal 0.0120, vertical 0.0000; max 3.0000, "
            "0.0200); 2 moves, 2 jumps, 0 id changes, 0 descriptor changes");
}

TEST(StationIntegrityTest, ImplausiblePositionsAreIgnored) {
  StationIntegrity check({});
  // Comparisons with NaN are false, so a range test has to be written such that NaN falls on the
  // rejected side.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // All zero ("unknown"), at the Earth's centre's side of the surface, out in space, not a number.
  for (const std::array<double, 3>& p : {std::array<double, 3>{0, 0, 0}, std::array<double, 3>{1e6, 0, 0},
                                         std::array<double, 3>{4.2e7, 0, 0}, std::array<double, 3>{nan, 0, 0}}) {
    EXPECT_TRUE(check.OnStation(Station(p), At(0)).empty());
  }
  EXPECT_FALSE(check.Snapshot().reference);
  EXPECT_EQ(check.Snapshot().implausible_positions, 4u);
  // The first good one becomes the reference, with no jump from the ignored ones.
  EXPECT_TRUE(check.OnStation(Station(EcefOf(kLat, kLon, kHeight)), At(1)).empty());
  EXPECT_TRUE(check.Snapshot().reference);
  // Ignored positions are counted apart: five messages came in, four are implausible and one is a
  // position.
  EXPECT_EQ(check.Snapshot().positions, 1u);
}

TEST(StationIntegrityTest, ConfiguredReferenceMeasuresTheFirstPosition) {
  StationSettings settings;
  settings.reference = EcefOf(kLat, kLon, kHeight);
  StationIntegrity check(settings);
  ASSERT_TRUE(check.Snapshot().reference);
  EXPECT_TRUE(check.Snapshot().reference->configured);
  // A configured reference is there before any message, but there is no offset until a position
  // arrives.
  EXPECT_FALSE(check.Snapshot().latest);

  // With a configured reference even the first position can be a move; without one it would become
  // the reference itself and tell nothing.
  const auto events = check.OnStation(Station(Displaced(kLat, kLon, kHeight, 0, -0.03, 0.004), 2301, 1006), At(0));
  ASSERT_EQ(Names(events), std::vector<std::string>{"station_moved"});
  EXPECT_NEAR(events[0].offset.north_m, -0.03, 1e-3);
  EXPECT_EQ(events[0].text,
            "station 2301 (1006) moved from its configured reference: east 0.000, north -0.030, up 0.004 m "
            "(horizontal 0.030 m, vertical 0.004 m; threshold 0.01 m)");
  // The configured reference stays: a second position at the same place is no move and no jump.
  EXPECT_TRUE(check.OnStation(Station(Displaced(kLat, kLon, kHeight, 0, -0.03, 0.004)), At(1)).empty());
  // Had the first received position replaced the reference, this offset would now be 0.
  EXPECT_NEAR(check.Snapshot().latest->north_m, -0.03, 1e-3);
  EXPECT_NEAR(check.Snapshot().reference->lat_deg, kLat, 1e-9);
}

TEST(StationIntegrityTest, CoarseBoundFromTheSourceTable) {
  struct Case {
    const char* name;
    CoarsePosition coarse;
    bool configured;
    bool out_of_bounds;
    double km;  // expected distance; < 0: no check
  };
  // One degree along a meridian is 111.3195 km on the sphere the distance is taken on.
  const Case cases[] = {
      {"near", {48.10, 11.60}, false, false, 4.5},
      {"inside", {48.137154 - 0.4, 11.576124}, false, false, 44.528},
      {"outside", {48.137154 - 0.6, 11.576124}, false, true, 66.792},
      {"outside, configured", {48.137154 + 0.6, 11.576124}, true, true, 66.792},
      {"longitude 0..360", {48.137154, 11.576124 + 360}, false, false, 0},
      {"not a number", {std::numeric_limits<double>::quiet_NaN(), 11.5}, false, false, -1},
      {"latitude beyond 90", {91, 11.5}, false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationSettings settings;
    settings.coarse = c.coarse;
    if (c.configured) settings.reference = EcefOf(kLat, kLon, kHeight);
    // A new check for each case, because the event is told once per check.
    StationIntegrity check(settings);
    // A configured reference is told with the first message of any kind.
    DescriptorInfo d;
    d.id = 2301;
    // The descriptor goes first so that the two kinds of reference differ: a configured one can be
    // judged here, while a first-position one has to wait for the station message below. The
    // message number and time expected further down follow from this.
    auto events = check.OnDescriptor(d, At(0));
    auto more = check.OnStation(Station(EcefOf(kLat, kLon, kHeight)), At(1));
    events.insert(events.end(), more.begin(), more.end());
    EXPECT_TRUE(check.OnStation(Station(EcefOf(kLat, kLon, kHeight)), At(2)).empty());  // told once

    const StationIntegritySnapshot s = check.Snapshot();
    EXPECT_EQ(s.out_of_bounds, c.out_of_bounds);
    if (c.km < 0) {
      EXPECT_FALSE(s.bound_distance_km);
    } else {
      ASSERT_TRUE(s.bound_distance_km);
      EXPECT_NEAR(*s.bound_distance_km, c.km, 0.05);
    }
    if (!c.out_of_bounds) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    EXPECT_TRUE(FormatStationIntegrityLine(s).ends_with("; 66.8 km from the source table's position"));
    ASSERT_EQ(Names(events), std::vector<std::string>{"position_out_of_bounds"});
    const StationEvent& e = events[0];
    EXPECT_EQ(e.msg_id, c.configured ? 1033 : 1005);
    EXPECT_EQ(e.utc, At(c.configured ? 0 : 1));
    EXPECT_NEAR(e.distance_m, c.km * 1000, 50);
    EXPECT_EQ(e.threshold_m, 50000);
    EXPECT_EQ(e.text, fmt::format("station reference ({}) at lat 48.137154, lon 11.576124 lies 66.8 km from the "
                                  "source table's position lat {:.4f}, lon 11.5761 (bound 50 km)",
                                  c.configured ? "configured" : "first position", c.coarse.lat_deg));
  }
}

TEST(StationIntegrityTest, DescriptorChangesNameTheFieldsWithEscapedText) {
  StationIntegrity check({});
  // Filled by position, so the values depend on the order in which DescriptorInfo declares its
  // fields.
  DescriptorInfo d{2301, "TRM57971.00     NONE", 0, "1441", "TRIMBLE NETR9", "4.85", "5035K69"};
  EXPECT_TRUE(check.OnDescriptor(d, At(0)).empty());
  EXPECT_TRUE(check.OnDescriptor(d, At(1)).empty());

  DescriptorInfo changed = d;
  changed.antenna = "LEIAR25.R4      LEIT";
  changed.setup_id = 1;
  // Holds an escape byte, which a terminal would act on if the event's text were printed with it
  // unchanged.
  changed.firmware = "5.45\x1b[2J";
  const auto events = check.OnDescriptor(changed, At(2));
  // Three fields differ, but one message gives one event that lists them together.
  ASSERT_EQ(Names(events), std::vector<std::string>{"descriptor_changed"});
  const StationEvent& e = events[0];
  EXPECT_EQ(e.msg_id, 1033);
  EXPECT_EQ(e.text,
            "descriptors (1033) of station 2301 changed: antenna descriptor \"TRM57971.00     NONE\" -> "
            "\"LEIAR25.R4      LEIT\", setup id 0 -> 1, firmware \"4.85\" -> \"5.45\\x1B[2J\"");
  ASSERT_EQ(e.changes.size(), 3u);
  EXPECT_EQ(e.changes[2].field, "firmware");
  EXPECT_EQ(e.changes[2].new_value, "5.45\x1b[2J");  // the raw bytes, for JSON to escape its own way
  const auto j = nlohmann::json::parse(FormatStationEventJson(e));
  EXPECT_EQ(j["event"], "descriptor_changed");
  // Old and new values are strings in JSON even for a numeric field such as the setup id.
  EXPECT_EQ(j["changes"][1], (nlohmann::json{{"field", "setup id"}, {"old", "0"}, {"new", "1"}}));
  EXPECT_EQ(j["text"], e.text);

  // The new descriptor is the one compared from now on.
  EXPECT_TRUE(check.OnDescriptor(changed, At(3)).empty());
  EXPECT_EQ(check.Snapshot().descriptor_changes, 1u);

  // An antenna descriptor (1008) is compared with the previous 1008 only, not with 1033.
  AntennaDescriptorInfo a{1008, 2301, "LEIAR25.R4      LEIT", 0, ""};
  EXPECT_TRUE(check.OnDescriptor(a, At(4)).empty());
  a.serial = "09370021";
  const auto antenna_events = check.OnDescriptor(a, At(5));
  ASSERT_EQ(Names(antenna_events), std::vector<std::string>{"descriptor_changed"});
  EXPECT_EQ(antenna_events[0].text, "descriptors (1008) of station 2301 changed: antenna serial \"\" -> \"09370021\"");
}

TEST(StationIntegrityTest, StationIdChangesPerMessageNumber) {
  StationIntegrity check({});
  const auto p = EcefOf(kLat, kLon, kHeight);
  EXPECT_TRUE(check.OnStation(Station(p, 2301, 1005), At(0)).empty());
  // Another message number may carry its own id: compared with its own previous one.
  DescriptorInfo d;
  d.id = 0;
  EXPECT_TRUE(check.OnDescriptor(d, At(1)).empty());
  // With one id shared by the message numbers, the 0 above followed by 2301 here would be told as
  // a change.
  EXPECT_TRUE(check.OnStation(Station(p, 2301, 1005), At(2)).empty());

  const auto events = check.OnStation(Station(p, 2302, 1005), At(3));
  ASSERT_EQ(Names(events), std::vector<std::string>{"station_id_changed"});
  EXPECT_EQ(events[0].old_station_id, 2301);
  EXPECT_EQ(events[0].station_id, 2302);
  EXPECT_EQ(events[0].text, "station id of 1005 changed from 2301 to 2302");
  const auto j = nlohmann::json::parse(FormatStationEventJson(events[0]));
  EXPECT_EQ(j["old_station"], 2301);
  EXPECT_EQ(j["station"], 2302);
  EXPECT_EQ(check.Snapshot().id_changes, 1u);
  EXPECT_EQ(check.Snapshot().station_id, 2302);
}

TEST(StationIntegrityTest, AlternatingPositionsAreToldInBoundedNumbers) {
  // Two stations mixed on one stream: every message is a jump, every other one a move. Five of
  // each kind are told, the rest counted, and once the budget refills the next one told of each
  // kind says how many of its kind were held back.
  StationIntegrity check({});
  const auto a = EcefOf(kLat, kLon, kHeight);
  // 3 m to the north is over both the 1 m jump threshold and the 1 cm move threshold.
  const auto b = Displaced(kLat, kLon, kHeight, 0, 3, 0);
  std::size_t jumps_told = 0, moves_told = 0;
  for (int i = 0; i < 21; ++i) {
    for (const StationEvent& e : check.OnStation(Station(i % 2 == 0 ? a : b), At(i))) {
      jumps_told += e.kind == StationEvent::Kind::kStationJump;
      moves_told += e.kind == StationEvent::Kind::kStationMoved;
    }
  }
  EXPECT_EQ(jumps_told, std::size_t{StationIntegrity::kEventBurst});
  EXPECT_EQ(moves_told, std::size_t{StationIntegrity::kEventBurst});
  // Message 0 sets the reference. The other 20 each jump; the 10 odd ones also leave the reference
  // and so begin a move, which the next even one ends.
  EXPECT_EQ(check.Snapshot().jumps, 20u);
  EXPECT_EQ(check.Snapshot().moves, 10u);
  // 20 jumps less 5 told, and 10 moves less 5 told: each kind has a budget of its own.
  EXPECT_EQ(check.Snapshot().suppressed_events, 15u + 5u);

  // Half the refill time gives no event back yet: the jump and the move are counted.
  EXPECT_TRUE(check.OnStation(Station(b), At(20 + int(StationIntegrity::kEventRefillS / 2))).empty());
  EXPECT_EQ(check.Snapshot().suppressed_events, 16u + 6u);
  const auto events = check.OnStation(Station(a), At(20 + int(StationIntegrity::kEventRefillS)));
  // Going back to `a` is a jump but no move, since `a` is the reference.
  ASSERT_EQ(Names(events), std::vector<std::string>{"station_jump"});
  // Counts the event's own kind: the 6 moves held back are not in it.
  EXPECT_EQ(events[0].suppressed_before, 16u);
  EXPECT_TRUE(events[0].text.ends_with(" (16 like it held back before)")) << events[0].text;
  EXPECT_EQ(nlohmann::json::parse(FormatStationEventJson(events[0]))["suppressed_before"], 16);
}

TEST(StationIntegrityTest, EventAndSnapshotJson) {
  StationIntegrity check({});
  // The whole dump is compared, so the order of keys counts. It is not alphabetical, which means
  // the JSON type has to keep the order of insertion.
  EXPECT_EQ(StationIntegrityJson(check.Snapshot()).dump(),
            "{\"reference\":null,\"station_id\":null,\"positions\":0,\"implausible_positions\":0,\"offset_m\":null,"
            "\"max_offset_m\":{\"horizontal\":0.0,\"vertical\":0.0},\"max_jump_m\":0.0,\"moved\":false,"
            "\"bound_distance_km\":null,\"out_of_bounds\":false,\"moves\":0,\"jumps\":0,\"id_changes\":0,"
            "\"descriptor_changes\":0,\"suppressed_events\":0}");
  EXPECT_EQ(FormatStationIntegrityLine(check.Snapshot()), "station integrity: no position yet");

  check.OnStation(Station(EcefOf(kLat, kLon, kHeight)), At(0));
  const auto events = check.OnStation(Station(Displaced(kLat, kLon, kHeight, 0.05, 0, 0.02)), At(1));
  ASSERT_EQ(events.size(), 1u);
  // Offsets have to be rounded before they are written: the way through ECEF and back leaves tiny
  // residues that would break the exact 0.05 and 0.0. The text is appended as it is, which works
  // because it holds no character that JSON escapes.
  EXPECT_EQ(FormatStationEventJson(events[0]),
            "{\"type\":\"event\",\"time\":\"2024-05-01T12:00:01Z\",\"event\":\"station_moved\",\"message\":1005,"
            "\"station\":2301,\"offset_m\":{\"east\":0.05,\"north\":0.0,\"up\":0.02,\"horizontal\":0.05,"
            "\"vertical\":0.02},\"distance_m\":0.05,\"threshold_m\":0.01,\"text\":\"" +
                events[0].text + "\"}");
  const auto j = StationIntegrityJson(check.Snapshot());
  EXPECT_EQ(j["reference"]["configured"], false);
  EXPECT_EQ(j["offset_m"]["up"], 0.02);
  EXPECT_EQ(j["moves"], 1);
}

}  // namespace
}  // namespace rtcmscope::health
