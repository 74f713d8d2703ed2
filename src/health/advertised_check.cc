/*
 * Judges whether a stream delivers what was promised for it, either by its caster's source-table
 * record or by its own 1013 message. Both promises are reduced to lists of message numbers with
 * optional intervals, the record also to satellite systems, and are kept until replaced or
 * cleared. A check compares the stored promise with a statistics snapshot, collects reasons in a
 * Findings object, and lets that object choose one level at the end. A check made before the
 * matching promise was stored answers "cannot check".
 */
#include "health/advertised_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include "gnss/gnss_consts.h"
#include "support/text_helpers.h"

namespace rtcmscope::health {

namespace {

/// DF002 is 12 bits.
constexpr int kMaxMsgNumber = 4095;
/// Intervals above a day are taken as junk: no stream is checked over days before its verdict.
constexpr double kMaxIntervalS = 86400.0;
/// A part not understood is quoted up to this many bytes.
constexpr std::size_t kMaxQuotedBytes = 40;
/// Findings listed in one verdict; the rest are counted in a last sentence.
constexpr std::size_t kMaxFindings = 32;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Keeps the first kMaxUnparsed texts and only counts the rest, so a junk record cannot grow the
// entry without bound. The cut to 40 bytes comes before escaping, so the limit applies to the
// source text.
void RecordUnparsed(AdvertisedEntry& entry, std::string_view field, std::string_view text) {
  if (entry.unparsed.size() >= AdvertisedEntry::kMaxUnparsed) {
    ++entry.unparsed_dropped;
    return;
  }
  std::string quoted = support::EscapeControlBytes(text.substr(0, kMaxQuotedBytes));
  if (text.size() > kMaxQuotedBytes) quoted += "...";
  entry.unparsed.push_back(fmt::format("{}: {}", field, quoted));
}

/// A message number of 1..4095 spelled in decimal digits only.
std::optional<int> ParseMsgNumber(std::string_view s) {
  // Four characters hold any valid number and keep the conversion far from overflow; "0005" passes
  // as 5, "01005" is refused.
  if (s.empty() || s.size() > 4) return std::nullopt;
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end test refuses trailing text, such as "10a5", which from_chars would read as 10.
  if (ec != std::errc{} || end != s.data() + s.size() || s.front() == '-' || s.front() == '+') return std::nullopt;
  if (v < 1 || v > kMaxMsgNumber) return std::nullopt;
  return v;
}

/// One part of a format-details group: "1005" or "1005(10)".
struct Part {
  int msg = 0;
  // Tells "1005", which may borrow a later interval in its group, from "1005(0)", which states
  // that it has none.
  bool has_parens = false;
  std::optional<double> interval_s;
  bool bad_interval = false;  // parentheses whose content is no usable interval
};

// Gives nothing when the number or the parentheses are malformed, but keeps the number when only
// the interval is unusable: "1005(x)" yields 1005 with bad_interval set.
std::optional<Part> ParsePart(std::string_view s) {
  Part p;
  const auto open = s.find('(');
  const auto msg = ParseMsgNumber(s.substr(0, open));
  if (!msg) return std::nullopt;
  p.msg = *msg;
  if (open == std::string_view::npos) return p;
  // The ")" must be the last character and the "(" the only one, so "1005(10)x" is refused. This
  // also keeps the length below from going under zero: for "1005(10)" it is 8 - 4 - 2 = 2.
  if (s.back() != ')' || s.find('(', open + 1) != std::string_view::npos) return std::nullopt;
  p.has_parens = true;
  const std::string_view inner = Trim(s.substr(open + 1, s.size() - open - 2));
  double v = 0;
  const auto [end, ec] = std::from_chars(inner.data(), inner.data() + inner.size(), v);
  // from_chars also reads "nan" and "inf". A NaN would pass both range comparisons, hence the
  // isfinite test.
  if (inner.empty() || ec != std::errc{} || end != inner.data() + inner.size() || !std::isfinite(v) || v < 0 ||
      v > kMaxIntervalS) {
    p.bad_interval = true;
  } else if (v > 0) {
    p.interval_s = v;  // 0 is how some casters write "no fixed interval"
  }
  return p;
}

/// Splits format-details into groups at commas, semicolons and blanks outside parentheses; a blank
/// next to "(", ")" or "/" belongs to its group ("1004 (1)", "1005 / 1007(5)").
std::vector<std::string> SplitGroups(std::string_view text) {
  std::vector<std::string> groups;
  std::string cur;
  // Nesting level of open parentheses. Separators count only at 0, so after a "(" that is never
  // closed the rest of the text stays in one group.
  int depth = 0;
  auto next_solid = [&](std::size_t i) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    return i < text.size() ? text[i] : '\0';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsBlank(c)) {
      const char next = next_solid(i);
      const char prev = cur.empty() ? '\0' : cur.back();
      // Blanks inside parentheses are dropped, so "1005(1 0)" becomes "1005(10)". A ")" before the
      // blank is not in this list, so "1004(1) 1005(5)" still splits into two groups.
      if (depth > 0 || next == '(' || next == ')' || next == '/' || prev == '(' || prev == '/') continue;
      if (!cur.empty()) groups.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next group is
      // collected.
      cur.clear();
      continue;
    }
    if (depth == 0 && (c == ',' || c == ';')) {
      if (!cur.empty()) groups.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (c == '(') ++depth;
    // A stray ")" stays in the group's text but must not take the depth below 0, or later commas
    // would stop splitting.
    if (c == ')' && depth > 0) --depth;
    cur += c;
  }
  if (!cur.empty()) groups.push_back(std::move(cur));
  return groups;
}

std::string UpperAscii(std::string_view s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

// Matches whole names in capitals only, so callers convert first. Several spellings lead to one
// system.
std::optional<int> SystemOfName(std::string_view upper) {
  static const std::pair<std::string_view, int> kNames[] = {
      {"GPS", gnss::kSysGps},     {"NAVSTAR", gnss::kSysGps}, {"GLO", gnss::kSysGlo},   {"GLONASS", gnss::kSysGlo},
      {"GAL", gnss::kSysGal},     {"GALILEO", gnss::kSysGal}, {"BDS", gnss::kSysBds},   {"BEIDOU", gnss::kSysBds},
      {"COMPASS", gnss::kSysBds}, {"CMP", gnss::kSysBds},     {"QZS", gnss::kSysQzs},   {"QZSS", gnss::kSysQzs},
      {"SBAS", gnss::kSysSbs},    {"SBS", gnss::kSysSbs},     {"EGNOS", gnss::kSysSbs}, {"WAAS", gnss::kSysSbs},
      {"MSAS", gnss::kSysSbs},    {"GAGAN", gnss::kSysSbs},   {"IRNSS", gnss::kSysIrn}, {"IRN", gnss::kSysIrn},
      {"NAVIC", gnss::kSysIrn},
  };
  for (const auto& [name, sys] : kNames) {
    if (name == upper) return sys;
  }
  return std::nullopt;
}

/// The satellite system a message number belongs to: observations (legacy and MSM) and
/// ephemerides; 0 for the others.
int SystemOfMessage(int msg) {
  if ((msg >= 1001 && msg <= 1004) || msg == 1019 || (msg >= 1071 && msg <= 1077)) return gnss::kSysGps;
  if ((msg >= 1009 && msg <= 1012) || msg == 1020 || (msg >= 1081 && msg <= 1087)) return gnss::kSysGlo;
  if (msg == 1045 || msg == 1046 || (msg >= 1091 && msg <= 1097)) return gnss::kSysGal;
  if (msg == 1043 || (msg >= 1101 && msg <= 1107)) return gnss::kSysSbs;
  if (msg == 1044 || (msg >= 1111 && msg <= 1117)) return gnss::kSysQzs;
  if (msg == 1042 || (msg >= 1121 && msg <= 1127)) return gnss::kSysBds;
  if (msg == 1041 || (msg >= 1131 && msg <= 1137)) return gnss::kSysIrn;
  // Station messages such as 1005 end here, so CompareSystems takes no evidence of a system from
  // them.
  return 0;
}

std::string SystemName(int sys) {
  const std::string_view name = gnss::GetNavSysName(sys);
  return name.empty() ? fmt::format("system {}", sys) : std::string(name);
}

std::string Seconds(double s) { return fmt::format("{:g} s", s); }

std::string Times(std::uint64_t n) { return n == 1 ? "once" : fmt::format("{} times", n); }

/// What one comparison found, before its level is decided.
struct Findings {
  bool fail = false;
  bool caution = false;
  std::vector<std::string> reasons;
  // Counts failures and cautions, listed or not; notes are left out, so they use up none of the
  // limit.
  std::size_t findings = 0;
  std::size_t reasons_dropped = 0;
  double needed_s = 0;  // the longest window still open
  std::string needed_for;

  // A note on what was compared: a few per verdict, always listed.
  void Note(std::string text) { reasons.push_back(std::move(text)); }
  // The flag is set apart from the text, so a finding past the listing limit still decides the
  // level.
  void Fail(std::string reason) {
    fail = true;
    Finding(std::move(reason));
  }
  void Caution(std::string reason) {
    caution = true;
    Finding(std::move(reason));
  }
  // One per message number or system at most, so bounded by a count.
  void Finding(std::string reason) {
    if (findings < kMaxFindings) {
      reasons.push_back(std::move(reason));
    } else {
      ++reasons_dropped;
    }
    ++findings;
  }
  void Pending(double window_s, std::string what) {
    // Only the longest open window is kept, since a run that covers it covers the shorter ones
    // too. On a tie the first one named stays.
    if (window_s > needed_s) {
      needed_s = window_s;
      needed_for = std::move(what);
    }
  }

  // Callable only on an rvalue because it moves the reasons out and leaves the object used up.
  Verdict Decide(double run_s) && {
    Verdict v;
    // A failure outranks an open window, since a longer run would not undo it. An open window
    // outranks a caution, whose reason is still listed, and a pass needs every window closed.
    const bool pending = needed_s > run_s;
    if (fail) {
      v.level = Verdict::kFail;
    } else if (pending) {
      v.level = Verdict::kCannotCheck;
    } else if (caution) {
      v.level = Verdict::kCaution;
    } else {
      v.level = Verdict::kPass;
    }
    v.reasons = std::move(reasons);
    if (reasons_dropped > 0) v.reasons.push_back(fmt::format("{} further findings not listed", reasons_dropped));
    if (pending) {
      // Run time is rounded down and the need rounded up, so 59.9 s against 60 s reads as 59 and
      // 60, not as two equal numbers.
      v.reasons.push_back(fmt::format("run of {:.0f} s is too short to check {}: {:.0f} s needed", std::floor(run_s),
                                      needed_for, std::ceil(needed_s)));
    }
    return v;
  }
};

const MessageStats* FindMessage(const StatsSnapshot& s, int msg) {
  const auto it =
      std::find_if(s.messages.begin(), s.messages.end(), [msg](const MessageStats& m) { return m.id == msg; });
  // An entry with a count of 0 is treated like a missing one: the message was not sent.
  return it == s.messages.end() || it->count == 0 ? nullptr : &*it;
}

/// Said messages against sent ones. `verb` is "advertised" or "announced"; `exempt` a message
/// number sent but never expected in the list (0 for none).
void CompareMessages(const std::vector<AdvertisedMessage>& said, const StatsSnapshot& actual,
                     const AdvertisedSettings& settings, std::string_view verb, int exempt, Findings& f) {
  const double run_s = actual.elapsed_s;
  const std::string run = fmt::format("{:.0f} s", std::floor(run_s));
  for (const AdvertisedMessage& a : said) {
    // Time a message is given to show up. With a factor of 3 and a minimum of 60 s, an interval of
    // 10 s gets 60 s and one of 30 s gets 90 s. Without an interval the minimum alone applies.
    const double window_s =
        a.interval_s ? std::max(settings.window_factor * *a.interval_s, settings.min_window_s) : settings.min_window_s;
    const std::string every = a.interval_s ? " every " + Seconds(*a.interval_s) : "";
    const std::string what = a.interval_s ? fmt::format("{}, {}{}", a.msg, verb, every) : std::to_string(a.msg);
    const MessageStats* m = FindMessage(actual, a.msg);
    if (m == nullptr) {
      // Absence is a failure only once the window has passed; before that it stays open and can at
      // most lead to "cannot check".
      if (run_s >= window_s) {
        f.Fail(fmt::format("{} {}{}, not sent in {}", a.msg, verb, every, run));
      } else {
        f.Pending(window_s, what);
      }
      continue;
    }
    // With no promised interval, having been sent at all is enough.
    if (!a.interval_s) continue;
    const std::int64_t usual_ms = m->intervals.usual_ms();
    if (usual_ms <= 0) {
      // No interval yet: a second message may still come within the window.
      if (m->count > 1) continue;  // messages of one epoch only: no interval to compare
      // One message in a full window shows that it exists but not at the promised rate, so this is
      // a caution, not a failure.
      if (run_s >= window_s) {
        f.Caution(fmt::format("{} sent once in {}, {}{}", a.msg, run, verb, every));
      } else {
        f.Pending(window_s, what);
      }
      continue;
    }
    const double usual_s = static_cast<double>(usual_ms) / 1000.0;
    // Relative to the promise: 15 s against a promised 10 s is +50 %, 5 s is -50 %, and both
    // directions are held to the same tolerance. Both parsers store only intervals above 0, so the
    // divisor is never 0.
    const double off = (usual_s - *a.interval_s) / *a.interval_s;
    if (std::fabs(off) > settings.rate_tolerance) {
      f.Caution(fmt::format("{} every {:.1f} s, {} {} ({:+.0f} %)", a.msg, usual_s, verb, Seconds(*a.interval_s),
                            off * 100.0));
    }
  }
  // The opposite direction: messages sent but not promised. These only caution, and need no window
  // because they were already seen.
  for (const MessageStats& m : actual.messages) {
    if (m.count == 0 || m.id == exempt) continue;
    const bool listed =
        std::any_of(said.begin(), said.end(), [&m](const AdvertisedMessage& a) { return a.msg == m.id; });
    if (!listed) f.Caution(fmt::format("{} sent {}, not {}", m.id, Times(m.count), verb));
  }
}

/// Advertised systems against those the stream showed, by observations or by any message of the
/// system.
void CompareSystems(const std::vector<int>& said, const StatsSnapshot& actual, const AdvertisedSettings& settings,
                    Findings& f) {
  std::map<int, std::vector<int>> seen;  // system -> its message numbers sent
  // The bare index creates an empty list on purpose: a system known only from observations counts
  // as seen, without message numbers as evidence.
  for (const SystemStats& s : actual.systems) seen[s.sys];
  for (const MessageStats& m : actual.messages) {
    const int sys = SystemOfMessage(m.id);
    if (m.count > 0 && sys != 0) seen[sys].push_back(m.id);
  }
  const double run_s = actual.elapsed_s;
  for (const int sys : said) {
    if (seen.contains(sys)) continue;
    // A system has no interval of its own, so the minimum window alone decides between failure and
    // waiting.
    if (run_s >= settings.min_window_s) {
      f.Fail(fmt::format("{} advertised, not seen in {:.0f} s", SystemName(sys), std::floor(run_s)));
    } else {
      f.Pending(settings.min_window_s, SystemName(sys));
    }
  }
  for (const auto& [sys, msgs] : seen) {
    if (std::find(said.begin(), said.end(), sys) != said.end()) continue;
    std::string evidence;
    // Names at most four message numbers, and the line after adds an ellipsis when there are more.
    for (std::size_t i = 0; i < msgs.size() && i < 4; ++i) evidence += (i == 0 ? "" : ", ") + std::to_string(msgs[i]);
    if (msgs.size() > 4) evidence += ", ...";
    f.Caution(evidence.empty() ? fmt::format("{} seen in observations, not advertised", SystemName(sys))
                               : fmt::format("{} seen ({}), not advertised", SystemName(sys), evidence));
  }
}

}  // namespace

void ParseFormatDetails(std::string_view text, AdvertisedEntry& entry) {
  std::map<int, std::optional<double>> found;
  // Messages already in the entry go in first. emplace never overwrites, so the first mention of a
  // number wins, even one without an interval.
  for (const AdvertisedMessage& m : entry.messages) found.emplace(m.msg, m.interval_s);
  for (const std::string& group : SplitGroups(text)) {
    std::vector<Part> parts;
    bool ok = true;
    std::string_view rest = group;
    while (ok) {
      const auto slash = rest.find('/');
      const auto part = ParsePart(rest.substr(0, slash));
      // One unreadable part rejects the whole group: "1005/abc" and "1005/" are recorded as not
      // understood and add no number.
      if (!part) ok = false;
      if (part) parts.push_back(*part);
      // Must come before the step below: npos + 1 wraps to 0, nothing would be removed, and the
      // same part would be parsed forever.
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (!ok) {
      RecordUnparsed(entry, "format-details", group);
      continue;
    }
    // "1005/1007(5)": a number without parentheses takes the interval of the next one given.
    std::optional<double> next_interval;
    bool bad = false;
    // Walks backwards so that each interval reaches the numbers before it:
    // "1004/1005/1007(5)/1008" gives 5 s to the first three and none to 1008.
    for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
      bad = bad || p->bad_interval;
      // Parentheses without a usable interval reset the value, so in "1005/1007(0)/1008(5)"
      // neither 1005 nor 1007 borrows the 5 s of 1008.
      if (p->has_parens) next_interval = p->interval_s;
      p->interval_s = next_interval;
    }
    for (const Part& p : parts) found.emplace(p.msg, p.interval_s);
    // Here the numbers were readable and have been kept; only the unusable interval is reported.
    if (bad) RecordUnparsed(entry, "format-details", group);
  }
  entry.messages.clear();
  // The map hands the messages back in ascending order, one per number.
  for (const auto& [msg, interval] : found) entry.messages.push_back(AdvertisedMessage{msg, interval});
}

void ParseNavSystems(std::string_view text, AdvertisedEntry& entry) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto end = text.find_first_of("+,/; \t\r\n", i);
    const std::string_view name = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!name.empty()) {
      if (const auto sys = SystemOfName(UpperAscii(name))) {
        // Different spellings can mean one system, so "GLO+GLONASS" is stored once.
        if (std::find(entry.systems.begin(), entry.systems.end(), *sys) == entry.systems.end()) {
          entry.systems.push_back(*sys);
        }
      } else {
        RecordUnparsed(entry, "nav-system", name);
      }
    }
    // npos + 1 would wrap to 0 and start the text over.
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  std::sort(entry.systems.begin(), entry.systems.end());
}

// Only the record type is required. A short record is accepted, and the fields it lacks leave
// their part of the entry at its defaults.
support::Result<AdvertisedEntry> ParseStrRecord(const std::vector<std::string>& fields) {
  if (fields.empty() || fields[0] != "STR") return support::Error{"not a source-table STR record"};
  AdvertisedEntry entry;
  if (fields.size() > 1) entry.mountpoint = fields[1];
  if (fields.size() > 4) ParseFormatDetails(fields[4], entry);
  if (fields.size() > 6) ParseNavSystems(fields[6], entry);
  if (fields.size() > 11) {
    const std::string_view nmea = Trim(fields[11]);
    if (nmea == "0") {
      entry.nmea = false;
    } else if (nmea == "1") {
      entry.nmea = true;
    } else if (!nmea.empty()) {
      // Any other value is reported and leaves the flag as it was initialised.
      RecordUnparsed(entry, "nmea", nmea);
    }
  }
  return entry;
}

std::string_view LevelName(Verdict::Level level) {
  switch (level) {
    case Verdict::kPass: return "pass";
    case Verdict::kCaution: return "caution";
    case Verdict::kFail: return "fail";
    case Verdict::kCannotCheck: return "cannot check";
  }
  // Reached only for a value outside the enumeration; it gets the name that claims least.
  return "cannot check";
}

AdvertisedCheck::AdvertisedCheck(AdvertisedSettings settings) : settings_(settings) {}

support::Status AdvertisedCheck::SetSourceTableEntry(const std::vector<std::string>& fields) {
  // Parsed into a local first, so a record that is refused leaves the previous entry in force.
  auto parsed = ParseStrRecord(fields);
  if (!parsed) return support::Error{parsed.error()};
  entry_ = std::move(parsed).value();
  return {};
}

void AdvertisedCheck::ClearSourceTableEntry() { entry_.reset(); }

void AdvertisedCheck::OnAnnouncedMessages(const std::vector<AnnouncedMessage>& list) {
  std::map<int, std::optional<double>> found;
  for (const AnnouncedMessage& a : list) {
    if (a.msg < 1 || a.msg > kMaxMsgNumber) continue;
    const bool usable = std::isfinite(a.interval_s) && a.interval_s > 0 && a.interval_s <= kMaxIntervalS;
    // An unusable interval drops only the interval: the message must still appear, but its rate is
    // not checked. The first mention of a number wins here too.
    found.emplace(a.msg, usable ? std::optional<double>(a.interval_s) : std::nullopt);
  }
  // Set even when no entry survives, so a 1013 that announces nothing differs from no 1013 at all:
  // every other message sent then draws a caution.
  announced_.emplace();
  for (const auto& [msg, interval] : found) announced_->push_back(AdvertisedMessage{msg, interval});
}

Verdict AdvertisedCheck::Check(const StatsSnapshot& actual) const {
  if (!entry_) return Verdict{Verdict::kCannotCheck, {"no source-table entry for this stream"}};
  const AdvertisedEntry& e = *entry_;
  // With nothing to compare, the findings would stay empty and come out as a pass, so this case is
  // answered before any comparison.
  if (e.messages.empty() && e.systems.empty()) {
    Verdict v{Verdict::kCannotCheck, {"the source-table entry names no message numbers and no systems"}};
    for (const std::string& u : e.unparsed) v.reasons.push_back("not understood: " + u);
    return v;
  }
  Findings f;
  // An empty list means no promise was read. Comparing against it would draw a caution for each
  // message sent, so a note is left instead; systems are handled the same way.
  if (!e.messages.empty()) {
    CompareMessages(e.messages, actual, settings_, "advertised", 0, f);
  } else {
    f.Note("the source-table entry names no message numbers: messages not compared");
  }
  if (!e.systems.empty()) {
    CompareSystems(e.systems, actual, settings_, f);
  } else {
    f.Note("the source-table entry names no systems: systems not compared");
  }
  // Parts of the entry that could not be read are said, so that a pass is not taken for more
  // than it is; they change no level.
  for (const std::string& u : e.unparsed) f.Note("not understood: " + u);
  if (e.unparsed_dropped > 0) f.Note(fmt::format("{} further parts not understood", e.unparsed_dropped));
  return std::move(f).Decide(actual.elapsed_s);
}

Verdict AdvertisedCheck::CheckAnnounced(const StatsSnapshot& actual) const {
  if (!announced_) return Verdict{Verdict::kCannotCheck, {"no 1013 received: no announced messages"}};
  Findings f;
  // 1013 lists the messages it describes; it is not expected to list itself.
  CompareMessages(*announced_, actual, settings_, "announced", 1013, f);
  return std::move(f).Decide(actual.elapsed_s);
}

}  // namespace rtcmscope::health
