#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/time_value.h"

namespace rtcmscope::gis {

/// One NMEA 0183 GGA sentence held field by field as text, so a sentence can be parsed once,
/// have its time, position and quality fields changed, and be re-encoded with a fresh checksum.
/// Not thread-safe: one owner changes and encodes it.
struct NMEA {
  // The fifteen comma-separated fields between "$" and "*", in sentence order.
  std::string Type;          ///< talker and sentence type, "GNGGA"
  std::string UTCStr;        ///< UTC time of day, hhmmss[.ss]
  std::string B;             ///< latitude as ddmm.mmmm...
  std::string DirB;          ///< "N" or "S"
  std::string L;             ///< longitude as dddmm.mmmm...
  std::string DirL;          ///< "E" or "W"
  std::string Quality;       ///< fix quality
  std::string NumberOfSVs;   ///< satellites used
  std::string HDOP;          ///< horizontal dilution of precision
  std::string Height;        ///< antenna height above mean sea level
  std::string HeightU;       ///< unit of Height, "M"
  std::string HeightGeoid;   ///< geoid separation
  std::string HeightGeoidU;  ///< unit of HeightGeoid, "M"
  std::string DGPSAge;       ///< age of the differential data
  std::string SiteNo;        ///< differential station id

  std::string CRCCode;  ///< the two checksum characters of the last parsed text, as written
  std::string NMEAStr;  ///< the last parsed text, trimmed
  bool IsOK = false;    ///< the last parsed text carried a matching checksum

  /// Takes a sentence "$f1,...,f15*hh" apart (blanks and line ends around it are ignored).
  /// Returns 0 when the fields were stored, even if the checksum does not match (IsOK tells);
  /// -1 for a text of the wrong shape. On -1 IsOK is false and the fifteen fields are unchanged;
  /// NMEAStr and CRCCode are already replaced when the shape was right but fields were missing.
  int ParseText(std::string_view text);

  /// "$" + the fifteen fields joined by "," + "*" + two upper-case hex checksum digits, without
  /// line end. CRCCode, NMEAStr and IsOK are left alone.
  std::string Encode() const;

  /// Sets UTCStr to the current UTC time of day as "hhmmss" (no fraction).
  void UpdateUTCTime();
  /// Sets UTCStr to the UTC time of day of `now` as "hhmmss".
  void UpdateUTCTime(const support::Time& now);

  /// Sets B and DirB from signed decimal degrees (negative is south).
  void SetLat(double degrees);
  /// Sets L and DirL from signed decimal degrees (negative is west).
  void SetLng(double degrees);

  /// Signed decimal degrees from B and DirB ("S"/"s" is negative), rounded to 9 decimals;
  /// 0 when B is empty or not a finite decimal number.
  double GetLat() const;
  /// Signed decimal degrees from L and DirL ("W"/"w" is negative), as GetLat.
  double GetLng() const;

  /// The NMEA checksum: exclusive-or of all bytes, 0 for none.
  static std::uint8_t CRC(std::string_view bytes);
  /// Degrees (x >= 0) as degrees-and-minutes text, 100 * deg + min with eight decimals, no
  /// padding: 8.5 gives "830.00000000".
  static std::string Deg2DDMM(double degrees);
  /// A ddmm.mmmm value as decimal degrees: 3030.0 gives 30.5.
  static double DDMM2Degree(double ddmm);
};

/// A record with every field empty and IsOK false.
std::unique_ptr<NMEA> NewNMEA();

}  // namespace rtcmscope::gis
