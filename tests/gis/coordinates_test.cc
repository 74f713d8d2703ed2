/*
 * Checks the conversion from earth-centred coordinates to latitude, longitude and height, the
 * great-circle distance, and the shifting of degrees by metres. Known positions go through a
 * forward conversion kept in the tests and come back through Ecef2Pos, so the expected values do
 * not depend on the code under test. Ecef2Pos answers in radians, while CalcuDis and the offset
 * functions work in degrees.
 */
#include "gis/coordinates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace rtcmscope::gis {
namespace {

struct Ecef {
  double x, y, z;
};

// The forward conversion, written independently of Ecef2Pos.
Ecef FromGeodetic(double lat_deg, double lng_deg, double h) {
  const double phi = lat_deg * kPi / 180;
  const double lam = lng_deg * kPi / 180;
  // n is the radius of curvature in the prime vertical: kWgs84A on the equator and larger towards
  // the poles. The factor 1 - kWgs84E2 in z accounts for the flattening, so that at a pole z comes
  // to the shorter half axis plus h.
  const double n = kWgs84A / std::sqrt(1 - kWgs84E2 * std::sin(phi) * std::sin(phi));
  return {(n + h) * std::cos(phi) * std::cos(lam), (n + h) * std::cos(phi) * std::sin(lam),
          (n * (1 - kWgs84E2) + h) * std::sin(phi)};
}

TEST(Ecef2PosTest, RoundTripsGeodeticPositions) {
  const struct {
    double lat_deg, lng_deg, h;
  } cases[] = {
      {30.4228, 114.4659, 28.743},
      {-33.8688, 151.2093, 58.0},
      {40.75, -73.98, 10.0},
      {-54.8, -68.3, 0.0},
      {0.0, 0.0, 0.0},
      {0.0, 180.0, 1000.0},
      {89.9, 45.0, -20.0},
      {-89.9, -135.0, 3000.0},
      {51.4779, -0.0015, 45.0},
      {27.9881, 86.925, 8848.86},
      {10.0, 100.0, -400.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lat_deg) + "," + std::to_string(c.lng_deg));
    const Ecef e = FromGeodetic(c.lat_deg, c.lng_deg, c.h);
    const GeoPos p = Ecef2Pos(e.x, e.y, e.z);
    EXPECT_NEAR(p.lat_rad, c.lat_deg * kPi / 180, 1e-10);
    // The remainder folds the difference into -pi to pi, so a longitude of -180 degrees counts as
    // equal to 180.
    EXPECT_NEAR(std::remainder(p.lng_rad - c.lng_deg * kPi / 180, 2 * kPi), 0, 1e-12);
    EXPECT_NEAR(p.height_m, c.h, 1e-3);
  }
}

TEST(Ecef2PosTest, PolarAxisAndCentre) {
  const struct {
    const char* name;
    double x, y, z;
    // Longitude has no meaning on the axis and is expected as 0. The pole heights get 5 cm of
    // tolerance because z is given to one decimal only. The centre has no latitude either; its row
    // fixes the answer callers get, -pi/2 and a height of minus kWgs84A.
    double lat, lng, h, h_tolerance;
  } cases[] = {
      {"north-pole", 0, 0, 6356752.3, kPi / 2, 0, 0, 0.05},
      {"south-pole", 0, 0, -6356752.3, -kPi / 2, 0, 0, 0.05},
      {"near-axis", 1e-7, 0, 6356752.3, kPi / 2, 0, 0, 0.05},
      {"centre", 0, 0, 0, -kPi / 2, 0, -kWgs84A, 1e-9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GeoPos p = Ecef2Pos(c.x, c.y, c.z);
    EXPECT_EQ(p.lat_rad, c.lat);
    EXPECT_EQ(p.lng_rad, c.lng);
    EXPECT_NEAR(p.height_m, c.h, c.h_tolerance);
  }
  EXPECT_EQ(Ecef2Pos(0, 0, 6356752.3).lat_rad, 1.5707963267948966);
}

TEST(Ecef2PosTest, NonFiniteInputEndsWithoutHanging) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double values[] = {kNaN, kInf, -kInf, 1e300, -1e300, 0};
  // The 36 results are thrown away: the check is that the calls return at all.
  for (const double x : values) {
    for (const double z : values) (void)Ecef2Pos(x, 1, z);
  }
  EXPECT_TRUE(std::isnan(Ecef2Pos(kNaN, 0, 0).height_m));
}

TEST(CalcuDisTest, GreatCircleDistances) {
  // CalcuDis measures on a sphere of radius kWgs84A, so a degree of latitude is as long as a
  // degree along the equator.
  const double deg = kWgs84A * kPi / 180;  // about 111319.5 m
  const struct {
    const char* name;
    double lng1, lat1, lng2, lat2;
    double metres;
  } cases[] = {
      {"one-degree-on-the-equator", 0, 0, 1, 0, deg}, {"one-degree-of-latitude", 114, 30, 114, 31, deg},
      {"pole-to-pole", 0, 90, 0, -90, kWgs84A * kPi}, {"across-the-date-line", 179.5, 0, -179.5, 0, deg},
      {"antipodes", 0, 0, 180, 0, kWgs84A * kPi},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(CalcuDis(c.lng1, c.lat1, c.lng2, c.lat2), c.metres, 1e-6);
    EXPECT_NEAR(CalcuDis(c.lng2, c.lat2, c.lng1, c.lat1), c.metres, 1e-6);
  }
  // A literal distance, since the expected values above share kWgs84A and kPi with the code and
  // would shift along with them.
  EXPECT_NEAR(CalcuDis(0, 0, 1, 0), 111319.49, 0.01);
}

TEST(CalcuDisTest, IdenticalPositionsAreNeverNaN) {
  // Here the cosine sum rounds to 1 + 2^-52: without limiting it, the arc-cosine is NaN.
  EXPECT_EQ(CalcuDis(94.95886283158103, -44.0875753669041, 94.95886283158103, -44.0875753669041), 0.0);
  EXPECT_EQ(CalcuDis(114, 30, 114, 30), 0.0);
  // Rounding the other way, a step or two below 1, leaves a few centimetres (acos(1 - 2^-52)
  // is 13 cm on this sphere).
  for (double lat = -89.5; lat < 90; lat += 0.37) {
    for (double lng = -179.5; lng < 180; lng += 7.3) {
      const double d = CalcuDis(lng, lat, lng, lat);
      ASSERT_GE(d, 0.0) << lng << "," << lat;
      ASSERT_LT(d, 0.2) << lng << "," << lat;
    }
  }
}

// Latitude moves by one degree per 111,000 m, so 1000 m add 1000 / 111000 = 0.009009 degrees.
// OffsetLngMetre is given no latitude and uses one fixed scale, about 96,405 m to the degree.
TEST(CoordinatesTest, DegreesAndMetreOffsets) {
  EXPECT_EQ(D2R(180), kPi);
  EXPECT_EQ(D2R(-90), -kPi / 2);
  EXPECT_EQ(D2R(0), 0);
  EXPECT_DOUBLE_EQ(OffsetLatMetre(30, 1000), 30.009009009009009);
  EXPECT_DOUBLE_EQ(OffsetLatMetre(30, -111000), 29.0);
  EXPECT_DOUBLE_EQ(OffsetLngMetre(114, 1000), 114.0103728517984788);
  EXPECT_DOUBLE_EQ(OffsetLngMetre(114, -500), 114 - 0.0051864258992394);
  EXPECT_EQ(OffsetLatMetre(30, 0), 30);
  EXPECT_EQ(OffsetLngMetre(-73.5, 0), -73.5);
}

}  // namespace
}  // namespace rtcmscope::gis
