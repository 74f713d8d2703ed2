#include "support/time_helpers.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "support/text_helpers.h"

namespace rtcmscope::support {

namespace {

using Duration = Time::Duration;

constexpr std::int64_t kNsPerSec = 1'000'000'000;
// Magnitudes are accumulated in unsigned arithmetic; 2^63 is allowed only as the magnitude of the
// most negative duration.
constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;

__extension__ using Int128 = __int128;

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

Error DurationError(std::string_view what, std::string_view text) {
  return Error{fmt::format("{} in duration {}", what, QuoteText(text))};
}

// The digits at the start of `s` as an integer, advancing `s` past them; none when the value
// exceeds 2^63.
std::optional<std::uint64_t> LeadingInt(std::string_view& s) {
  std::uint64_t x = 0;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kMagnitudeLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMagnitudeLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// The fraction digits at the start of `s`: the value of the digits kept and 10^(digits kept).
// Digits beyond what fits are skipped, which only drops precision below a nanosecond.
struct Fraction {
  std::uint64_t value = 0;
  double scale = 1;
};

Fraction LeadingFraction(std::string_view& s) {
  Fraction f;
  bool full = false;
  std::size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (full) continue;
    if (f.value > (kMagnitudeLimit - 1) / 10) {
      full = true;
      continue;
    }
    const std::uint64_t y = f.value * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMagnitudeLimit) {
      full = true;
      continue;
    }
    f.value = y;
    f.scale *= 10;
  }
  s.remove_prefix(i);
  return f;
}

// Two decimal digits at `pos` forming a number no greater than `max`.
std::optional<int> TwoDigits(std::string_view s, std::size_t pos, int max) {
  if (pos + 2 > s.size() || !IsDigit(s[pos]) || !IsDigit(s[pos + 1])) return std::nullopt;
  const int v = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
  if (v > max) return std::nullopt;
  return v;
}

// A clock time of day in one of the fixed layouts, chosen by the text's length.
std::optional<Duration> ParseClock(std::string_view s) {
  std::optional<int> h;
  std::optional<int> m = 0;
  std::optional<int> sec = 0;
  switch (s.size()) {
    case 2: h = TwoDigits(s, 0, 23); break;
    case 4:
      h = TwoDigits(s, 0, 23);
      m = TwoDigits(s, 2, 59);
      break;
    case 5:
      if (s[2] != ':') return std::nullopt;
      h = TwoDigits(s, 0, 23);
      m = TwoDigits(s, 3, 59);
      break;
    case 8:
      if (s[2] != ':' || s[5] != ':') return std::nullopt;
      h = TwoDigits(s, 0, 23);
      m = TwoDigits(s, 3, 59);
      sec = TwoDigits(s, 6, 59);
      break;
    default: return std::nullopt;
  }
  if (!h || !m || !sec) return std::nullopt;
  return std::chrono::hours(*h) + std::chrono::minutes(*m) + std::chrono::seconds(*sec);
}

// Writes the decimal digits of v ending just before `w`; returns the new start.
std::size_t FormatInt(char* buf, std::size_t w, std::uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

// Writes the fraction v / 10^prec as ".123" ending before `w`, without trailing zeros and without
// the point when the fraction is zero; v keeps the integer part afterwards.
std::size_t FormatFrac(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Replaces every non-overlapping occurrence of `from`, scanning left to right.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit = s.find(from); hit != std::string::npos; hit = s.find(from, pos)) {
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

std::int64_t SaturatingMul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Result<Duration> ParseDurationStrict(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return DurationError("no value", text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return DurationError("invalid character", text);
    const std::size_t before_int = s.size();
    const std::optional<std::uint64_t> whole = LeadingInt(s);
    if (!whole) return DurationError("value out of range", text);
    const bool has_int = s.size() != before_int;
    Fraction frac;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t before_frac = s.size();
      frac = LeadingFraction(s);
      has_frac = s.size() != before_frac;
    }
    if (!has_int && !has_frac) return DurationError("missing number", text);

    std::size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) return DurationError("missing unit", text);
    const std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return DurationError(fmt::format("unknown unit {}", QuoteText(unit_name)), text);
    }

    if (*whole > kMagnitudeLimit / unit->ns) return DurationError("value out of range", text);
    std::uint64_t v = *whole * unit->ns;
    if (frac.value > 0) {
      // frac.value < 10^19 and frac.value / scale < 1, so the product stays below one unit
      // (3.6e12 ns): a finite value that converts exactly to an integer.
      v += static_cast<std::uint64_t>(static_cast<double>(frac.value) * (static_cast<double>(unit->ns) / frac.scale));
      if (v > kMagnitudeLimit) return DurationError("value out of range", text);
    }
    total += v;
    if (total > kMagnitudeLimit) return DurationError("value out of range", text);
  }
  if (neg) return Duration(static_cast<std::int64_t>(0 - total));  // two's complement of <= 2^63
  if (total > kMagnitudeLimit - 1) return DurationError("value out of range", text);
  return Duration(static_cast<std::int64_t>(total));
}

Duration ParseDuration(std::string_view text) {
  if (const Result<Duration> d = ParseDurationStrict(text); d.ok()) return *d;
  return ParseClock(text).value_or(Duration(0));
}

std::string DurationString(Duration d) {
  // Built from the right, like the digits of a number. The longest text,
  // "-2562047h47m16.854775808s", takes 25 bytes.
  std::array<char, 32> buf{};
  std::size_t w = buf.size();
  const std::int64_t count = d.count();
  const bool neg = count < 0;
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (neg) u = 0 - u;
  constexpr auto kSecond = static_cast<std::uint64_t>(kNsPerSec);

  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, two bytes in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf.data(), w, u, prec);
    w = FormatInt(buf.data(), w, u);
  } else {
    buf[--w] = 's';
    w = FormatFrac(buf.data(), w, u, 9);
    w = FormatInt(buf.data(), w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf.data(), w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf.data(), w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

std::string ParseTimeFmt(std::string_view pattern, const Time& t) {
  const CivilTime c = t.Civil();
  const std::int64_t day_of_year = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) -
                                   DaysFromCivil(c.year, 1, 1) + 1;
  const std::string hour_letter(1, static_cast<char>('a' + c.hour));
  const std::pair<std::string_view, std::string> replacements[] = {
      {"yyyy", fmt::format("{:04d}", c.year)},
      {"yy", fmt::format("{:02d}", (c.year % 100 + 100) % 100)},
      {"mm", fmt::format("{:02d}", c.month)},
      {"dd", fmt::format("{:02d}", c.day)},
      {"hh", fmt::format("{:02d}", c.hour)},
      {"mi", fmt::format("{:02d}", c.minute)},
      {"ss", fmt::format("{:02d}", c.second)},
      {"doy", fmt::format("{:03d}", day_of_year)},
      {"hc", hour_letter},
      {"HC", hour_letter},
      {"qu", fmt::format("{:02d}", c.minute / 15 * 15)},
      {"timeid", fmt::format("{:02d}{:02d}{:02d}", c.hour, c.minute, c.second)},
  };
  std::string out(pattern);
  for (const auto& [name, value] : replacements) {
    ReplaceAll(out, fmt::format("${}$", name), value);
    ReplaceAll(out, fmt::format("#{}#", name), value);
  }
  return out;
}

Duration TimeInLocalToday(const Time& t) {
  const CivilTime c = t.Local().Civil();
  return std::chrono::hours(c.hour) + std::chrono::minutes(c.minute);
}

Time StartOfADay(const Time& t) {
  const CivilTime c = t.Civil();
  return Time::FromCivil(t.IsLocal(), c.year, c.month, c.day, 0, 0, 0);
}

std::int64_t SecondOf(const Time& a, const Time& b) {
  if (a.IsZero() || b.IsZero()) return 0;
  return b.Unix() - a.Unix();  // both within +-2^55: no overflow
}

std::string HumanTimeStr(std::int64_t seconds) {
  if (seconds <= 0) return "";
  const std::int64_t days = seconds / 86400;
  const std::int64_t hours = seconds % 86400 / 3600;
  const std::int64_t minutes = seconds % 3600 / 60;
  const std::int64_t secs = seconds % 60;
  std::string out;
  if (days > 0) out += fmt::format(" {}天", days);
  if (hours > 0) out += fmt::format(" {}小时", hours);
  if (minutes > 0) out += fmt::format(" {}分钟", minutes);
  if (secs > 0) out += fmt::format(" {}秒", secs);
  // Only the leading space of the first part can be left over.
  if (!out.empty()) out.erase(0, 1);
  return out;
}

std::string NowString() { return DateTimeString2(Time::Now()); }

std::string DateTimeString2(const Time& t) {
  std::string out;
  AppendDateTimeString2(out, t);
  return out;
}

void AppendDateTimeString2(std::string& out, const Time& t) {
  if (t.IsZero()) return;
  const CivilTime c = t.Civil();
  if (c.year < 0 || c.year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                   c.minute, c.second);
    return;
  }
  // Reports date every line: the common years are written without a format.
  char text[19];
  const auto two = [&text](int at, int v) {
    text[at] = static_cast<char>('0' + v / 10);
    text[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, c.year / 100);
  two(2, c.year % 100);
  text[4] = '-';
  two(5, c.month);
  text[7] = '-';
  two(8, c.day);
  text[10] = ' ';
  two(11, c.hour);
  text[13] = ':';
  two(14, c.minute);
  text[16] = ':';
  two(17, c.second);
  out.append(text, sizeof text);
}

std::string DateTimeString3(const Time& t) {
  if (t.IsZero()) return "";
  std::string out = DateTimeString2(t);
  const int ms = t.Nanosecond() / 1'000'000;
  if (ms == 0) return out;
  std::string frac = fmt::format(".{:03d}", ms);
  while (frac.back() == '0') frac.pop_back();
  return out + frac;
}

std::string DateTimeStringForShortShow(const Time& t) {
  if (t.IsZero()) return "";
  const CivilTime c = t.Civil();
  return fmt::format("{:02d}{:02d} {:02d}:{:02d}:{:02d}", c.month, c.day, c.hour, c.minute, c.second);
}

Time FixintervalOffsetTime(const Time& t, Duration interval, std::int64_t k) {
  std::int64_t interval_s = interval.count() / kNsPerSec;
  if (interval_s < 1) interval_s = 1;
  const std::int64_t slot = SaturatingAdd(FloorDiv(t.Unix(), interval_s), k);
  return Time::FromUnix(SaturatingMul(slot, interval_s), 0, t.IsLocal());
}

Time NextTime(const Time& base, const Time& now, Duration interval) {
  if (interval.count() <= 0) return now;
  if (base == now) return base.Add(interval);
  // Exact arithmetic: the gap between two times can exceed the range of a Duration (the zero
  // time lies 2000 years back), and a saturated gap would put the result far from `now`.
  const Int128 step = interval.count();
  const Int128 gap = (Int128{now.Unix()} - base.Unix()) * kNsPerSec + (Int128{now.Nanosecond()} - base.Nanosecond());
  Int128 n = gap / step;
  if (gap % step > 0) ++n;
  const Int128 offset = n * step;                                       // |offset| < |gap| + step: well inside 128 bits
  const auto offset_s = static_cast<std::int64_t>(offset / kNsPerSec);  // < 2^57
  const auto offset_ns = static_cast<std::int64_t>(offset % kNsPerSec);
  return Time::FromUnix(base.Unix() + offset_s, base.Nanosecond() + offset_ns, base.IsLocal());
}

bool TimeIsUnixZero(const Time& t) { return t.IsZero() || t.Unix() < 0 || (t.Unix() == 0 && t.Nanosecond() == 0); }

}  // namespace rtcmscope::support
