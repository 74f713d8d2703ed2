#include "gis/coordinates.h"

#include <algorithm>
#include <cmath>

namespace rtcmscope::gis {

GeoPos Ecef2Pos(double x, double y, double z) {
  const double r2 = x * x + y * y;
  double zp = z;
  double zk = 0;
  double v = kWgs84A;
  // Converges in a handful of steps for real positions; the cap only bounds degenerate input.
  for (int i = 0; i < 100 && std::fabs(zp - zk) > 1e-4; ++i) {
    zk = zp;
    const double s = zp / std::sqrt(r2 + zp * zp);
    v = kWgs84A / std::sqrt(1 - kWgs84E2 * s * s);
    zp = z + v * kWgs84E2 * s;
  }
  GeoPos pos;
  pos.height_m = std::sqrt(r2 + zp * zp) - v;
  if (r2 > 1e-12) {
    pos.lat_rad = std::atan(zp / std::sqrt(r2));
    pos.lng_rad = std::atan2(y, x);
  } else {
    pos.lat_rad = z > 0 ? kPi / 2 : -kPi / 2;
    pos.lng_rad = 0;
  }
  return pos;
}

double CalcuDis(double lng1, double lat1, double lng2, double lat2) {
  const double phi1 = D2R(lat1);
  const double phi2 = D2R(lat2);
  const double c = std::sin(phi1) * std::sin(phi2) + std::cos(phi1) * std::cos(phi2) * std::cos(D2R(lng2) - D2R(lng1));
  // For nearly identical positions the sum rounds to just above 1.
  return kWgs84A * std::acos(std::clamp(c, -1.0, 1.0));
}

double D2R(double degrees) { return degrees * kPi / 180; }

double OffsetLatMetre(double lat, double metres) { return lat + metres / 1000 * 0.009009009009009; }

double OffsetLngMetre(double lng, double metres) { return lng + metres / 1000 * 0.0103728517984788; }

}  // namespace rtcmscope::gis
