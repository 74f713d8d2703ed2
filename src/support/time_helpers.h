#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/time_value.h"

namespace rtcmscope::support {

/// A duration in the general syntax: an optional sign, then one or more decimal numbers, each
/// with an optional fraction and a unit (ns, us, µs, ms, s, m, h), as in "2h45m", "1.5h", "-90s";
/// a lone "0" is zero. Anything else, or a value beyond the range of Duration, is an error.
Result<Time::Duration> ParseDurationStrict(std::string_view text);

/// A duration from the general syntax or, failing that, a clock time of day read by the text's
/// length: "hh:mm" (5), "hh:mm:ss" (8), "hhmm" (4) or "hh" (2), giving the time since midnight.
/// Never fails: any other text gives 0, so a bad text cannot be told from midnight.
Time::Duration ParseDuration(std::string_view text);

/// The duration text form: "8h30m0s", "1m30s", "1.5s", "0s", "100ms", "1.5µs", "-2ns".
std::string DurationString(Time::Duration d);

/// `pattern` with the time tokens ($yyyy$, #yyyy#, $yy$, $mm$, $dd$, $hh$, $mi$, $ss$, $doy$,
/// $hc$, $HC$, $qu$, $timeid$ and their '#' forms) replaced by the fields of `t` in t's own zone.
/// Other text passes through unchanged.
std::string ParseTimeFmt(std::string_view pattern, const Time& t);

/// The local time of day of `t` at minute resolution (seconds dropped), as a duration since
/// midnight.
Time::Duration TimeInLocalToday(const Time& t);

/// Midnight at the start of t's calendar day, in t's own zone.
Time StartOfADay(const Time& t);

/// Whole seconds from `a` to `b` (each taken as whole seconds since 1970, rounded down);
/// 0 when either is the zero time.
std::int64_t SecondOf(const Time& a, const Time& b);

/// Days, hours, minutes and seconds as "1天 1小时 1分钟 1秒", each part only when its count is
/// positive; 0 or fewer seconds give the empty text.
std::string HumanTimeStr(std::int64_t seconds);

/// The current local time as "2024-03-05 07:08:09".
std::string NowString();

/// `t` as "2024-03-05 07:08:09" in its own zone; the zero time gives the empty text.
std::string DateTimeString2(const Time& t);
/// DateTimeString2's text appended to `out`.
void AppendDateTimeString2(std::string& out, const Time& t);

/// `t` as "2024-03-05 07:08:09.25": milliseconds (truncated) without trailing zeros, the point
/// left out when they are zero; the zero time gives the empty text.
std::string DateTimeString3(const Time& t);

/// `t` as "0305 07:08:09"; the zero time gives the empty text.
std::string DateTimeStringForShortShow(const Time& t);

/// The instant (floor(u / I) + k) * I seconds after 1970-01-01 UTC, u being t's seconds since then
/// and I the interval in whole seconds, in t's zone. With k = 1: the next multiple of the interval
/// strictly after t. An interval below one second counts as one second.
Time FixintervalOffsetTime(const Time& t, Time::Duration interval, std::int64_t k);

/// The first point of the grid base + n * interval that is not before `now`; base + interval when
/// base and now are the same instant. A non-positive interval has no grid: the result is `now`.
Time NextTime(const Time& base, const Time& now, Time::Duration interval);

/// True for the zero time and for every time at or before 1970-01-01 00:00:00 UTC.
bool TimeIsUnixZero(const Time& t);

}  // namespace rtcmscope::support
