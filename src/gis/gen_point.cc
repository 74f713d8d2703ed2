#include "gis/gen_point.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "gis/coordinates.h"
#include "support/time_value.h"

namespace rtcmscope::gis {

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \r\n\t";
  const std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

// A finite decimal number, the whole text, with an optional sign.
bool ParseDecimal(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return false;
  }
  if (s.empty()) return false;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace

support::Status GenPoint::AddFxiedPoint(double x, double y) {
  if (!onCalcuTEvent) return support::Error{"onCalcuTEvent is nil, 无法计算时间刻度"};
  if (fixedT.empty()) {
    maxT = startT;
  } else {
    const std::uint64_t step = onCalcuTEvent(fixedX.back(), fixedY.back(), x, y);
    // Saturate so the time stamps never decrease.
    const std::uint64_t last = fixedT.back();
    maxT = step > std::numeric_limits<std::uint64_t>::max() - last ? std::numeric_limits<std::uint64_t>::max()
                                                                   : last + step;
  }
  fixedX.push_back(x);
  fixedY.push_back(y);
  fixedT.push_back(maxT);
  return support::Status::Ok();
}

int GenPoint::AddFxiedPointFromParseText(std::string_view text, const BadLineCallback& on_bad_line) {
  std::string s(text);
  ReplaceAll(s, ";", "\n");
  ReplaceAll(s, "\r\n", "\n");
  ReplaceAll(s, ",", " ");
  ReplaceAll(s, "\t", " ");
  ReplaceAll(s, "  ", " ");
  ReplaceAll(s, "  ", " ");

  int added = 0;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    const std::string_view line = Trim(std::string_view(s).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;

    bool good = false;
    const std::size_t space = line.find(' ');
    double x = 0;
    double y = 0;
    if (space != std::string_view::npos && ParseDecimal(Trim(line.substr(0, space)), x) &&
        ParseDecimal(Trim(line.substr(space + 1)), y)) {
      good = AddFxiedPoint(x, y).ok();
    }
    if (good) {
      ++added;
    } else if (on_bad_line && !on_bad_line(line)) {
      break;
    }
  }
  return added;
}

TrackPoint GenPoint::GenPointAt(std::uint64_t t) {
  if (maxT == 0) return {};
  const std::uint64_t tp = t % maxT;
  const std::size_t n = fixedT.size();
  // Segment i runs from point i to point i + 1. Start at the remembered one; go back to the first
  // when the time lies before it (the track wrapped round, or the clock went back).
  std::size_t start = lastIdx >= 0 && static_cast<std::size_t>(lastIdx) + 1 < n ? static_cast<std::size_t>(lastIdx) : 0;
  if (tp < fixedT[start]) start = 0;
  for (std::size_t i = start; i + 1 < n; ++i) {
    if (fixedT[i] <= tp && tp < fixedT[i + 1]) {
      lastIdx = static_cast<int>(i);
      if (tp == fixedT[i]) return {fixedX[i], fixedY[i], true};
      const auto d = static_cast<double>(tp - fixedT[i]);
      const auto span = static_cast<double>(fixedT[i + 1] - fixedT[i]);
      return {fixedX[i] + d * (fixedX[i + 1] - fixedX[i]) / span, fixedY[i] + d * (fixedY[i + 1] - fixedY[i]) / span,
              true};
    }
  }
  lastIdx = 0;
  return {};
}

TrackPoint GenPoint::GenPointNowUnixSec() {
  const std::int64_t now = support::Time::Now().Unix();
  return GenPointAt(now > 0 ? static_cast<std::uint64_t>(now) : 0);
}

std::unique_ptr<GenPoint> NewGenPoint() { return std::make_unique<GenPoint>(); }

CalcuTEvent SegmentTimeAtSpeed(double metres_per_minute) {
  return [metres_per_minute](double x0, double y0, double x1, double y1) -> std::uint64_t {
    if (!(metres_per_minute > 0)) return 0;  // no speed (or NaN): the point is reached at once
    const double secs = CalcuDis(x0, y0, x1, y1) / metres_per_minute * 60;
    if (!std::isfinite(secs) || secs < 0) return 0;
    // 2^64 is exact as a double; anything at or above it saturates.
    constexpr double kLimit = 18446744073709551616.0;
    if (secs >= kLimit) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(secs);
  };
}

}  // namespace rtcmscope::gis
