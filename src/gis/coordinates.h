#pragma once

namespace rtcmscope::gis {

/// WGS-84 semi-major axis in metres; also the radius of the sphere CalcuDis works on.
inline constexpr double kWgs84A = 6378137.0;
/// WGS-84 first eccentricity squared.
inline constexpr double kWgs84E2 = 0.006694379990141317;
inline constexpr double kPi = 3.141592653589793;

/// A geodetic position on the WGS-84 ellipsoid.
struct GeoPos {
  double lat_rad = 0;
  double lng_rad = 0;
  double height_m = 0;
};

/// Latitude, longitude and ellipsoidal height of an Earth-centred, Earth-fixed position (metres).
/// On the polar axis the latitude is +pi/2 for z > 0, else -pi/2, and the longitude 0.
GeoPos Ecef2Pos(double x, double y, double z);

/// Great-circle distance in metres between two positions given in degrees, on a sphere of radius
/// kWgs84A (spherical law of cosines). The cosine is limited to [-1, 1], so rounding never gives
/// NaN; identical positions come out 0 or a few centimetres apart.
double CalcuDis(double lng1, double lat1, double lng2, double lat2);

/// Degrees to radians.
double D2R(double degrees);

/// A latitude in degrees moved north by `metres`, one degree taken as 111 km.
double OffsetLatMetre(double lat, double metres);

/// A longitude in degrees moved east by `metres`, one degree taken as about 96.4 km whatever the
/// latitude.
double OffsetLngMetre(double lng, double metres);

}  // namespace rtcmscope::gis
