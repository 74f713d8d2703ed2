#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace rtcmscope::gis {

/// Seconds needed from point (x0, y0) to point (x1, y1); longitudes x and latitudes y in degrees.
using CalcuTEvent = std::function<std::uint64_t(double x0, double y0, double x1, double y1)>;

/// Called with a track line that could not be used; returning false stops the parsing.
using BadLineCallback = std::function<bool(std::string_view line)>;

/// A position taken from a track, or none (ok false, x and y 0).
struct TrackPoint {
  double x = 0;  ///< longitude in degrees
  double y = 0;  ///< latitude in degrees
  bool ok = false;
};

/// A track of fixed points, each stamped with the seconds from the start of the track, from which
/// a position is interpolated for any moment. The track repeats every MaxT() seconds, aligned to
/// the Unix epoch. Not thread-safe: one owner adds points and asks for positions.
class GenPoint {
 public:
  /// Time from one point to the next; set before adding points.
  CalcuTEvent onCalcuTEvent;
  /// Kept for callers that set it: the track repeats whatever its value.
  bool Recycle = false;

  /// Duration of one pass along the track: the time stamp of the last point.
  std::uint64_t MaxT() const { return maxT; }
  /// Time stamp of the first point, always 0.
  std::uint64_t StartT() const { return startT; }
  const std::vector<double>& FixedX() const { return fixedX; }
  const std::vector<double>& FixedY() const { return fixedY; }
  /// Time stamps of the points in seconds from the start, never decreasing.
  const std::vector<std::uint64_t>& FixedT() const { return fixedT; }

  /// Appends point (x longitude, y latitude) one onCalcuTEvent segment after the last one.
  /// Fails with "onCalcuTEvent is nil, 无法计算时间刻度" and adds nothing without onCalcuTEvent.
  support::Status AddFxiedPoint(double x, double y);

  /// Adds the points of a track text: pairs of a longitude and a latitude separated by a blank,
  /// a comma or a tab, one pair per line or pairs separated by ";". A line that is not two finite
  /// decimal numbers is bad: it goes to `on_bad_line` when given (false stops the parsing), else it
  /// is skipped. Returns the number of points added.
  int AddFxiedPointFromParseText(std::string_view text, const BadLineCallback& on_bad_line = {});

  /// The position at `t` seconds, taken modulo MaxT(): a fixed point or the linear interpolation
  /// between two. None while MaxT() is 0 (no points, one point, or points that all coincide).
  TrackPoint GenPointAt(std::uint64_t t);

  /// GenPointAt of the current Unix time in whole seconds.
  TrackPoint GenPointNowUnixSec();

 private:
  std::uint64_t startT = 0;
  std::uint64_t maxT = 0;
  std::vector<double> fixedX;
  std::vector<double> fixedY;
  std::vector<std::uint64_t> fixedT;
  int lastIdx = 0;  ///< segment found last time: where the next search starts
};

/// An empty track without onCalcuTEvent.
std::unique_ptr<GenPoint> NewGenPoint();

/// A segment time for travel at `metres_per_minute`: CalcuDis / speed * 60 whole seconds. A time
/// that comes out negative or not finite (speed 0 or below, unusable points) counts as 0.
CalcuTEvent SegmentTimeAtSpeed(double metres_per_minute);

}  // namespace rtcmscope::gis
