/*
 * Turns a text list of daily periods into three parallel lists and tells which period, if any,
 * holds a time of day. Parse fills the lists together, so every other method can use one index for
 * a period's text, start and end. The random shifts change only the stored bounds: IsNowIn then
 * decides by the shifted bounds but returns the text as written, while String shows the shifted
 * ones. Another Parse discards earlier shifts.
 */
#include "support/multi_time_section.h"

#include <chrono>
#include <limits>

#include "support/object_dna.h"
#include "support/time_helpers.h"

namespace rtcmscope::support {

namespace {

// Gives one part more than there are separators, empty parts included, so a result of size 1 means
// `sep` does not occur. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t pos = text.find(sep); pos != std::string_view::npos; pos = text.find(sep, start)) {
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

void AddRandomSeconds(std::vector<Time::Duration>& bounds, std::int64_t n) {
  // A large n or a bound near the end of the Duration range saturates rather than overflowing.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (Time::Duration& b : bounds) {
    // A bound of 0 stands for an open side; shifting it would turn it into a real limit.
    if (b <= Time::Duration::zero()) continue;
    std::int64_t add_ns = 0;
    std::int64_t sum = 0;
    if (__builtin_mul_overflow(RandomIntn(n), std::int64_t{1'000'000'000}, &add_ns) ||
        __builtin_add_overflow(b.count(), add_ns, &sum)) {
      sum = kMax;
    }
    b = Time::Duration(sum);
  }
}

}  // namespace

MultiTimeSection NewMultiTimeSection() { return MultiTimeSection{}; }

void MultiTimeSection::Parse(std::string_view text) {
  rawSections.clear();
  startlist.clear();
  endlist.clear();
  std::vector<std::string_view> pieces = Split(text, ',');
  // The next separator is tried only while the text is still whole: "08:00-12:00;14:00-18:00" has
  // no ',' and splits here, but once a ',' has split the text, a ';' stays inside its piece.
  if (pieces.size() == 1) pieces = Split(text, ';');
  if (pieces.size() == 1) pieces = Split(text, ' ');
  for (const std::string_view raw : pieces) {
    const std::string_view piece = Trim(raw);
    if (piece.empty()) continue;
    std::size_t sep = piece.find('-');
    if (sep == std::string_view::npos) sep = piece.find('~');
    // The bounds are not trimmed again: "08:00 - 12:00" inside a ',' list reads as 08:00 to 0.
    const std::string_view start = piece.substr(0, sep);
    const Time::Duration end =
        sep == std::string_view::npos ? Time::Duration::zero() : ParseDuration(piece.substr(sep + 1));
    rawSections.emplace_back(piece);
    startlist.push_back(ParseDuration(start));
    endlist.push_back(end);
  }
}

std::string MultiTimeSection::IsNowIn() const { return IsNowIn(Time::Now()); }

std::string MultiTimeSection::IsNowIn(const Time& now) const {
  const Time::Duration time_of_day = TimeInLocalToday(now);
  for (std::size_t i = 0; i < rawSections.size(); ++i) {
    const Time::Duration start = startlist[i];
    const Time::Duration end = endlist[i];
    // With bounds 8h and 12h, 12:00 still matches; with 14h and 0, everything from 14:00 on does.
    if (start != Time::Duration::zero() && time_of_day < start) continue;
    if (end == Time::Duration::zero() || time_of_day <= end) return rawSections[i];
  }
  return "";
}

void MultiTimeSection::AddRandSecForStart(std::int64_t n) { AddRandomSeconds(startlist, n); }

void MultiTimeSection::AddRandSecForEnd(std::int64_t n) { AddRandomSeconds(endlist, n); }

std::string MultiTimeSection::String() const {
  std::string out;
  for (std::size_t i = 0; i < rawSections.size(); ++i) {
    if (i > 0) out += ',';
    out += DurationString(startlist[i]);
    out += '-';
    out += DurationString(endlist[i]);
  }
  return out;
}

}  // namespace rtcmscope::support
