#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/time_value.h"

namespace rtcmscope::support {

/// A list of daily work periods such as "08:00-12:00,14:00-18:00", checked against the local time
/// of day. A start of 0 means from midnight, an end of 0 until the end of the day.
/// Not thread-safe: owned and used by one endpoint.
class MultiTimeSection {
 public:
  /// Replaces the periods with those of `text`: pieces split at ',' (else ';', else ' '), each
  /// "start-end" or "start~end" with both sides read by ParseDuration; a missing end is 0.
  /// Never fails: unreadable bounds become 0.
  void Parse(std::string_view text);

  /// The raw text of the first period containing the current local time of day (minute
  /// resolution, both bounds inclusive), or the empty text when none does.
  std::string IsNowIn() const;
  /// IsNowIn for the local time of day of `now`.
  std::string IsNowIn(const Time& now) const;

  /// Adds an independent random 0..n-1 whole seconds to every start above 0; n <= 0 changes
  /// nothing.
  void AddRandSecForStart(std::int64_t n);
  /// Adds an independent random 0..n-1 whole seconds to every end above 0; n <= 0 changes nothing.
  void AddRandSecForEnd(std::int64_t n);

  /// "8h0m0s-12h0m0s,14h0m0s-18h0m0s": each period in the duration text form, joined by ','.
  std::string String() const;

  std::size_t Count() const { return rawSections.size(); }
  const std::vector<std::string>& RawSections() const { return rawSections; }
  const std::vector<Time::Duration>& StartList() const { return startlist; }
  const std::vector<Time::Duration>& EndList() const { return endlist; }

 private:
  // The three lists always have one entry per period, in the order of the text.
  std::vector<std::string> rawSections;   // each period's text, trimmed
  std::vector<Time::Duration> startlist;  // since midnight; 0 = from midnight
  std::vector<Time::Duration> endlist;    // since midnight; 0 = until the end of the day
};

/// An empty list of work periods.
MultiTimeSection NewMultiTimeSection();

}  // namespace rtcmscope::support
