/*
 * Compares what a stream is advertised to send with what its statistics say it sent, and checks
 * the parsing of the advertisement text. Most cases split a table line into fields, give them to
 * an AdvertisedCheck, build a synthetic StatsSnapshot and compare the verdict's level and reasons.
 * An advertisement must be set before it can be compared: SetSourceTableEntry comes before Check,
 * OnAnnouncedMessages before CheckAnnounced. Reasons are compared as ordered lists of exact
 * strings, so a change in their wording, rounding or order fails these tests. The parsers are also
 * called directly, on malformed and oversized input.
 */
#include "health/advertised_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gnss/gnss_consts.h"

namespace rtcmscope::health {
namespace {

using gnss::kSysBds;
using gnss::kSysGal;
using gnss::kSysGlo;
using gnss::kSysGps;
using gnss::kSysIrn;
using gnss::kSysQzs;
using gnss::kSysSbs;

// A source-table line split at its semicolons (the lines below carry no quotes).
std::vector<std::string> Fields(std::string_view line) {
  // Starting with one empty field makes n semicolons give n + 1 fields. Empty fields keep their
  // place, so "a;;b" gives "a", "" and "b", and later fields are still found at their index.
  std::vector<std::string> fields(1);
  for (const char c : line) {
    if (c == ';') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// Realistic entries of a caster's table.
constexpr std::string_view kMsmStation =
    "STR;SPRG00USA0;Springfield;RTCM 3.2;1005(10),1006(10),1074(1),1084(1),1033(31);2;GPS+GLO;EXNET;USA;39.80;"
    "-89.65;0;0;sNTRIP;none;B;N;4800;";
// The interval after 1005/1007 holds for both numbers. PBS(10) has no message number, so verdicts
// on this entry end with a "not understood" reason, even when they pass.
constexpr std::string_view kLegacyStation =
    "STR;KIEL0;Kiel;RTCM 3.0;1004(1),1005/1007(5),PBS(10);2;GPS;NET;DEU;54.32;10.14;0;0;Receiver;none;B;N;2400;";
// The format details are words without a message number, so only the systems can be compared. Each
// of the three words is reported as not understood.
constexpr std::string_view kVrs =
    "STR;VRS_MSM;Network;RTCM 3.2;RTCM 3.2 MSM;2;gps,Glonass,Galileo,BeiDou;NET;FRA;48.85;2.35;1;1;GNSMART;none;B;Y;"
    "9600;";
// Format details and systems are both empty, which leaves nothing to compare. The record also ends
// before the NMEA field.
constexpr std::string_view kBare = "STR;BARE;;RTCM 3;;2;;NET;XYZ";

// Traffic of one message number. Count and interval are set independently, so a case has to choose
// values that fit its run time.
struct Sent {
  int id;
  std::uint64_t count;
  std::int64_t interval_ms;  // between consecutive messages
};

// Builds the statistics a run of `run_s` seconds would leave. Nothing is derived from the run
// time: counts, intervals and systems are taken as the case gives them.
StatsSnapshot Actual(double run_s, const std::vector<Sent>& sent, const std::vector<int>& systems) {
  StatsSnapshot s;
  s.elapsed_s = run_s;
  s.live = true;
  for (const Sent& m : sent) {
    MessageStats stats;
    stats.id = m.id;
    stats.count = m.count;
    // Starts at 1 because n messages have n - 1 intervals between them: 60 messages add 59
    // samples. A count of 0 or 1 adds none, without an unsigned count - 1 wrapping around.
    for (std::uint64_t i = 1; i < m.count; ++i) stats.intervals.Add(m.interval_ms);
    s.messages.push_back(std::move(stats));
  }
  // Systems are listed apart from the messages. The legacy cases pass none and still expect GPS
  // not to be missing and GLONASS to be seen through 1012, so the check must also take systems
  // from message numbers.
  for (const int sys : systems) {
    SystemStats stats;
    stats.sys = sys;
    s.systems.push_back(stats);
  }
  return s;
}

// What kMsmStation advertises, sent as advertised for 600 s.
std::vector<Sent> MsmAsAdvertised() {
  // The 20 messages of 1033 span 19 x 31 s = 589 s, which fits in the 600 s run.
  return {{1005, 60, 10000}, {1006, 60, 10000}, {1033, 20, 31000}, {1074, 600, 1000}, {1084, 600, 1000}};
}

// Replaces or adds the entry for one message number in a copy of the list; a count of 0 removes
// it. Calls can be nested to change several numbers.
std::vector<Sent> With(std::vector<Sent> sent, const Sent& add) {
  // Removing the old entry first keeps one entry per number.
  std::erase_if(sent, [&add](const Sent& m) { return m.id == add.id; });
  if (add.count > 0) sent.push_back(add);
  // Keeps the numbers ascending, like the lists written out by hand, wherever the new entry
  // belongs.
  std::sort(sent.begin(), sent.end(), [](const Sent& a, const Sent& b) { return a.id < b.id; });
  return sent;
}

// One row of the verdict table: an advertisement, the traffic against it, and the expected result.
// `reasons` must match completely, so an empty list also demands that a pass says nothing.
struct VerdictCase {
  std::string name;
  std::optional<std::string_view> line;  // none: no entry
  double run_s;
  std::vector<Sent> sent;
  std::vector<int> systems;
  Verdict::Level level;
  std::vector<std::string> reasons;
};

TEST(AdvertisedCheckTest, EntryAgainstActualTable) {
  // Intervals may deviate in both directions: 1.4 s against 1 s passes, while 2.0 s (+100 %) and
  // 3.0 s against 10 s (-70 %) are cautions. A missing 1033 can be judged only after 3 x 31 s = 93
  // s. When a run is too short, one reason names the longest wait, so at 20 s the absent 1084 and
  // GLONASS are not mentioned. A failure already found outranks an open window. Message findings
  // come before system findings.
  const std::vector<VerdictCase> cases = {
      {"as advertised", kMsmStation, 600, MsmAsAdvertised(), {kSysGps, kSysGlo}, Verdict::kPass, {}},
      {"a station message never sent",
       kMsmStation,
       600,
       With(MsmAsAdvertised(), {1033, 0, 0}),
       {kSysGps, kSysGlo},
       Verdict::kFail,
       {"1033 advertised every 31 s, not sent in 600 s"}},
      {"twice the advertised interval",
       kMsmStation,
       600,
       With(MsmAsAdvertised(), {1074, 300, 2000}),
       {kSysGps, kSysGlo},
       Verdict::kCaution,
       {"1074 every 2.0 s, advertised 1 s (+100 %)"}},
      {"within the tolerance",
       kMsmStation,
       600,
       With(MsmAsAdvertised(), {1074, 400, 1400}),
       {kSysGps, kSysGlo},
       Verdict::kPass,
       {}},
      {"faster than advertised",
       kMsmStation,
       600,
       With(MsmAsAdvertised(), {1006, 200, 3000}),
       {kSysGps, kSysGlo},
       Verdict::kCaution,
       {"1006 every 3.0 s, advertised 10 s (-70 %)"}},
      {"sent once where an interval is advertised",
       kMsmStation,
       600,
       With(MsmAsAdvertised(), {1005, 1, 0}),
       {kSysGps, kSysGlo},
       Verdict::kCaution,
       {"1005 sent once in 600 s, advertised every 10 s"}},
      {"messages not advertised, station ones included",
       kMsmStation,
       600,
       With(With(MsmAsAdvertised(), {1019, 12, 50000}), {1230, 60, 10000}),
       {kSysGps, kSysGlo},
       Verdict::kCaution,
       {"1019 sent 12 times, not advertised", "1230 sent 60 times, not advertised"}},
      {"an advertised system missing",
       kMsmStation,
       600,
       With(MsmAsAdvertised(), {1084, 0, 0}),
       {kSysGps},
       Verdict::kFail,
       {"1084 advertised every 1 s, not sent in 600 s", "GLONASS advertised, not seen in 600 s"}},
      {"a system not advertised",
       kMsmStation,
       600,
       With(MsmAsAdvertised(), {1094, 600, 1000}),
       {kSysGps, kSysGlo, kSysGal},
       Verdict::kCaution,
       {"1094 sent 600 times, not advertised", "GALILEO seen (1094), not advertised"}},
      {"too short for the longest interval",
       kMsmStation,
       40.4,
       {{1005, 4, 10000}, {1006, 4, 10000}, {1074, 40, 1000}, {1084, 40, 1000}},
       {kSysGps, kSysGlo},
       Verdict::kCannotCheck,
       {"run of 40 s is too short to check 1033, advertised every 31 s: 93 s needed"}},
      {"too short to hear a system",
       kMsmStation,
       20,
       {{1005, 2, 10000}, {1006, 2, 10000}, {1033, 1, 0}, {1074, 20, 1000}},
       {kSysGps},
       Verdict::kCannotCheck,
       {"run of 20 s is too short to check 1033, advertised every 31 s: 93 s needed"}},
      {"a fail found stands while a window is open",
       kMsmStation,
       70,
       {{1005, 7, 10000}, {1006, 7, 10000}, {1084, 70, 1000}},
       {kSysGlo},
       Verdict::kFail,
       {"1074 advertised every 1 s, not sent in 70 s", "GPS advertised, not seen in 70 s",
        "run of 70 s is too short to check 1033, advertised every 31 s: 93 s needed"}},
      {"a group interval and a part not understood",
       kLegacyStation,
       600,
       {{1004, 600, 1000}, {1005, 120, 5000}, {1007, 120, 5000}},
       {},
       Verdict::kPass,
       {"not understood: format-details: PBS(10)"}},
      {"legacy messages of an unadvertised system",
       kLegacyStation,
       600,
       {{1004, 600, 1000}, {1005, 120, 5000}, {1007, 120, 5000}, {1012, 600, 1000}},
       {},
       Verdict::kCaution,
       {"1012 sent 600 times, not advertised", "GLONASS seen (1012), not advertised",
        "not understood: format-details: PBS(10)"}},
      {"no message numbers: systems only",
       kVrs,
       600,
       {{1074, 600, 1000}, {1084, 600, 1000}, {1094, 600, 1000}, {1124, 600, 1000}},
       {kSysGps, kSysGlo, kSysGal, kSysBds},
       Verdict::kPass,
       {"the source-table entry names no message numbers: messages not compared",
        "not understood: format-details: RTCM", "not understood: format-details: 3.2",
        "not understood: format-details: MSM"}},
      {"no message numbers, a system missing",
       kVrs,
       600,
       {{1074, 600, 1000}, {1084, 600, 1000}, {1094, 600, 1000}},
       {kSysGps, kSysGlo, kSysGal},
       Verdict::kFail,
       {"the source-table entry names no message numbers: messages not compared",
        "BeiDou advertised, not seen in 600 s", "not understood: format-details: RTCM",
        "not understood: format-details: 3.2", "not understood: format-details: MSM"}},
      {"an entry that says nothing",
       kBare,
       600,
       MsmAsAdvertised(),
       {kSysGps},
       Verdict::kCannotCheck,
       {"the source-table entry names no message numbers and no systems"}},
      {"no entry",
       std::nullopt,
       600,
       MsmAsAdvertised(),
       {kSysGps},
       Verdict::kCannotCheck,
       {"no source-table entry for this stream"}},
  };
  // A failed ASSERT leaves the whole test and skips the remaining cases, whereas a failed EXPECT
  // lets them run; the trace names the case in either message.
  for (const VerdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new check for each case, so that no entry carries over into the "no entry" case.
    AdvertisedCheck check;
    if (c.line) {
      ASSERT_TRUE(check.SetSourceTableEntry(Fields(*c.line)).ok());
    }
    const Verdict v = check.Check(Actual(c.run_s, c.sent, c.systems));
    // Comparing names instead of enum values makes a mismatch print as words.
    EXPECT_EQ(LevelName(v.level), LevelName(c.level));
    EXPECT_EQ(v.reasons, c.reasons);
  }
}

TEST(AdvertisedCheckTest, ToleranceAndWindowsAreSettings) {
  // The minimum window of 10 s, not 3 x 1 s, applies to 1004. For 1007 the window is 15 s, exactly
  // the run time, and the missing message is still expected as a failure: a run equal to the
  // window is long enough.
  AdvertisedCheck strict(AdvertisedSettings{.rate_tolerance = 0.2, .window_factor = 3.0, .min_window_s = 10.0});
  ASSERT_TRUE(strict.SetSourceTableEntry(Fields(kLegacyStation)).ok());
  // 1.4 s against 1 s is inside 50 % but outside 20 %; 1007 is missing after 15 s, beyond the
  // window of max(3 x 5 s, 10 s).
  const Verdict v = strict.Check(Actual(15, {{1004, 11, 1400}, {1005, 3, 5000}}, {kSysGps}));
  EXPECT_EQ(v.level, Verdict::kFail);
  EXPECT_EQ(v.reasons, (std::vector<std::string>{"1004 every 1.4 s, advertised 1 s (+40 %)",
                                                 "1007 advertised every 5 s, not sent in 15 s",
                                                 "not understood: format-details: PBS(10)"}));
}

TEST(AdvertisedCheckTest, AnnouncedMessagesCompareTheSameWay) {
  AdvertisedCheck check;
  // Nothing has been announced yet, so even complete traffic cannot be judged.
  EXPECT_EQ(check.CheckAnnounced(Actual(600, MsmAsAdvertised(), {})).level, Verdict::kCannotCheck);
  EXPECT_EQ(check.CheckAnnounced(Actual(600, MsmAsAdvertised(), {})).reasons,
            std::vector<std::string>{"no 1013 received: no announced messages"});

  // The list is deliberately untidy. The cases below expect an interval of 0 to mean that none is
  // known, 9999 to be ignored as beyond the 12-bit message number, and the first of the two 1074
  // entries to hold, hence "announced 1 s".
  check.OnAnnouncedMessages({{1074, 1.0}, {1005, 10.0}, {1033, 0.0}, {1006, 10.0}, {9999, 1.0}, {1074, 5.0}});
  // Holds no systems, because an announcement is compared by message only: the unannounced 1084
  // brings no GLONASS finding.
  struct Case {
    std::string name;
    double run_s;
    std::vector<Sent> sent;
    Verdict::Level level;
    std::vector<std::string> reasons;
  };
  // Since 1033 has no announced interval, its 300 s spacing in the second case is no finding. Its
  // absence is judged after the 60 s minimum window, so 45 s is too early. 1013 may be sent
  // without being announced.
  const std::vector<Case> cases = {
      {"as announced, 1013 itself not listed",
       600,
       {{1005, 60, 10000}, {1006, 60, 10000}, {1013, 20, 30000}, {1033, 20, 31000}, {1074, 600, 1000}},
       Verdict::kPass,
       {}},
      {"announced, not sent, and slower",
       600,
       {{1005, 60, 10000}, {1013, 20, 30000}, {1033, 2, 300000}, {1074, 120, 5000}},
       Verdict::kFail,
       {"1006 announced every 10 s, not sent in 600 s", "1074 every 5.0 s, announced 1 s (+400 %)"}},
      {"sent, not announced",
       600,
       {{1005, 60, 10000}, {1006, 60, 10000}, {1033, 20, 31000}, {1074, 600, 1000}, {1084, 600, 1000}},
       Verdict::kCaution,
       {"1084 sent 600 times, not announced"}},
      {"a message without an interval, too early",
       45,
       {{1005, 5, 10000}, {1006, 5, 10000}, {1074, 45, 1000}},
       Verdict::kCannotCheck,
       {"run of 45 s is too short to check 1033: 60 s needed"}},
  };
  // One check serves all cases, so CheckAnnounced must leave the announced list unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = check.CheckAnnounced(Actual(c.run_s, c.sent, {}));
    EXPECT_EQ(LevelName(v.level), LevelName(c.level));
    EXPECT_EQ(v.reasons, c.reasons);
  }

  // A later 1013 replaces the list.
  check.OnAnnouncedMessages({{1074, 1.0}});
  // A 600 s run is past the windows of 1005, 1006 and 1033, so a pass is possible only if they are
  // no longer on the list.
  EXPECT_EQ(check.CheckAnnounced(Actual(600, {{1074, 600, 1000}}, {})).level, Verdict::kPass);
}

// `messages` holds number and interval in ascending order of number, whatever the order in the
// text; an empty interval means none is known. `unparsed` keeps the order of the text.
struct FormatCase {
  std::string text;
  std::vector<std::pair<int, std::optional<double>>> messages;
  std::vector<std::string> unparsed;
};

TEST(AdvertisedCheckTest, ParsesFormatDetailsAndKeepsWhatParses) {
  // An interval applies to the numbers before it in its slash group, back to the previous
  // interval: 1005(5)/1007 leaves 1007 without one. Commas, semicolons, spaces and tabs separate
  // groups, but not inside parentheses. For a repeated number the first entry holds, 0 means no
  // interval, and numbers must be from 1 to 4095. Recorded fragments have control bytes escaped
  // and are cut to 40 characters plus "...".
  const std::vector<FormatCase> cases = {
      {"", {}, {}},
      {",, ,", {}, {}},
      {"1005(10),1006(10),1074(1),1084(1),1033(31)",
       {{1005, 10.0}, {1006, 10.0}, {1033, 31.0}, {1074, 1.0}, {1084, 1.0}},
       {}},
      {"1004(1),1005/1007(5),PBS(10)", {{1004, 1.0}, {1005, 5.0}, {1007, 5.0}}, {"format-details: PBS(10)"}},
      {"1005/1007(5)/1033(31)", {{1005, 5.0}, {1007, 5.0}, {1033, 31.0}}, {}},
      {"1005(5)/1007", {{1005, 5.0}, {1007, std::nullopt}}, {}},
      {"1004 (1), 1005 / 1007 ( 5 )", {{1004, 1.0}, {1005, 5.0}, {1007, 5.0}}, {}},
      {"1004(1) 1012(1)\t1019(60);1020(60),", {{1004, 1.0}, {1012, 1.0}, {1019, 60.0}, {1020, 60.0}}, {}},
      {"1077(0.5),1230(1e1)", {{1077, 0.5}, {1230, 10.0}}, {}},
      {"1019,1020(0)", {{1019, std::nullopt}, {1020, std::nullopt}}, {}},
      {"1005(10),1005(5)", {{1005, 10.0}}, {}},
      {"RTCM 3.2 MSM", {}, {"format-details: RTCM", "format-details: 3.2", "format-details: MSM"}},
      // The number parses where its interval does not: the number is kept, the group recorded.
      {"1005(-1),1006(99999999999999999999),1007(nan),1008(x),1033()",
       {{1005, std::nullopt}, {1006, std::nullopt}, {1007, std::nullopt}, {1008, std::nullopt}, {1033, std::nullopt}},
       {"format-details: 1005(-1)", "format-details: 1006(99999999999999999999)", "format-details: 1007(nan)",
        "format-details: 1008(x)", "format-details: 1033()"}},
      {"99999999999999(1),0(1),4096(1),4095(1),+1005,1005.0,-1006",
       {{4095, 1.0}},
       {"format-details: 99999999999999(1)", "format-details: 0(1)", "format-details: 4096(1)", "format-details: +1005",
        "format-details: 1005.0", "format-details: -1006"}},
      {"1004(1,5),1005((1)),1006(1)x,1007(1",
       {{1004, std::nullopt}},
       {"format-details: 1004(1,5)", "format-details: 1005((1))", "format-details: 1006(1)x",
        "format-details: 1007(1"}},
      {"1005//1006(1),/1007", {}, {"format-details: 1005//1006(1)", "format-details: /1007"}},
      {"\x1b[31mRED,1005(1)", {{1005, 1.0}}, {"format-details: \\x1B[31mRED"}},
      {std::string(100, '9'), {}, {"format-details: " + std::string(40, '9') + "..."}},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.text);
    AdvertisedEntry e;
    ParseFormatDetails(c.text, e);
    std::vector<std::pair<int, std::optional<double>>> got;
    // Reduced to pairs, which can be compared and printed without operators on AdvertisedMessage.
    for (const AdvertisedMessage& m : e.messages) got.emplace_back(m.msg, m.interval_s);
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(e.unparsed, c.unparsed);
    // No case has enough bad fragments to reach the limit, so none may be dropped.
    EXPECT_EQ(e.unparsed_dropped, 0u);
  }
}

TEST(AdvertisedCheckTest, JunkIsBoundedInEntryAndVerdict) {
  std::string junk;
  for (int i = 0; i < 100; ++i) junk += "X" + std::to_string(i) + ",";
  AdvertisedEntry e;
  ParseFormatDetails(junk, e);
  EXPECT_TRUE(e.messages.empty());
  // Stops here on a mismatch, before front() reads the list.
  ASSERT_EQ(e.unparsed.size(), AdvertisedEntry::kMaxUnparsed);
  EXPECT_EQ(e.unparsed.front(), "format-details: X0");
  // The first fragments are kept and the rest only counted, so kept and dropped add up to the 100
  // given.
  EXPECT_EQ(e.unparsed_dropped, 100 - AdvertisedEntry::kMaxUnparsed);

  // Every message number of the range, none sent: every finding counts, few are listed.
  std::string all;
  for (int msg = 1; msg <= 4095; ++msg) all += std::to_string(msg) + "(1),";
  AdvertisedCheck check;
  // The record ends after its format details, so it advertises no systems and every finding is
  // about a message.
  ASSERT_TRUE(check.SetSourceTableEntry({"STR", "ALL", "", "RTCM 3", all}).ok());
  EXPECT_EQ(check.entry()->messages.size(), 4095u);
  const Verdict v = check.Check(Actual(600, {}, {}));
  EXPECT_EQ(v.level, Verdict::kFail);
  ASSERT_FALSE(v.reasons.empty());
  EXPECT_LT(v.reasons.size(), 40u);
  EXPECT_EQ(v.reasons.front(), "1 advertised every 1 s, not sent in 600 s");
  // 4095 missing messages less 4063 leaves 32 listed, and this summary makes 33 reasons, under the
  // bound of 40 above.
  EXPECT_EQ(v.reasons.back(), "4063 further findings not listed");
}

TEST(AdvertisedCheckTest, ParsesNavSystems) {
  // Systems come out in a fixed order, not that of the text: BeiDou precedes Galileo even where
  // GAL is written first. Names match in any case, duplicates merge, and EGNOS counts as SBAS. A
  // trailing plus adds nothing, while GNSS names no particular system and is recorded as not
  // understood.
  const std::vector<std::tuple<std::string, std::vector<int>, std::vector<std::string>>> cases = {
      {"GPS+GLO+GAL+BDS+QZS+SBAS+IRNSS", {kSysGps, kSysGlo, kSysBds, kSysGal, kSysQzs, kSysSbs, kSysIrn}, {}},
      {"gps,Glonass,Galileo,BeiDou", {kSysGps, kSysGlo, kSysBds, kSysGal}, {}},
      {"GPS + GLONASS", {kSysGps, kSysGlo}, {}},
      {"GPS+GPS+gps", {kSysGps}, {}},
      {"EGNOS+NavIC", {kSysSbs, kSysIrn}, {}},
      {"", {}, {}},
      {"GPS+Foo+", {kSysGps}, {"nav-system: Foo"}},
      {"GNSS", {}, {"nav-system: GNSS"}},
  };
  for (const auto& [text, systems, unparsed] : cases) {
    SCOPED_TRACE(text);
    AdvertisedEntry e;
    ParseNavSystems(text, e);
    EXPECT_EQ(e.systems, systems);
    EXPECT_EQ(e.unparsed, unparsed);
  }
}

TEST(AdvertisedCheckTest, ParsesStrRecords) {
  const auto msm = ParseStrRecord(Fields(kMsmStation));
  ASSERT_TRUE(msm.ok()) << msm.error();
  EXPECT_EQ(msm->mountpoint, "SPRG00USA0");
  EXPECT_EQ(msm->messages.size(), 5u);
  EXPECT_EQ(msm->systems, (std::vector<int>{kSysGps, kSysGlo}));
  // The comparison with false holds only if the field was present and 0; an absent value would
  // fail it.
  EXPECT_EQ(msm->nmea, false);
  EXPECT_TRUE(msm->unparsed.empty());

  const auto vrs = ParseStrRecord(Fields(kVrs));
  ASSERT_TRUE(vrs.ok());
  EXPECT_EQ(vrs->nmea, true);

  // Short records give what their fields hold.
  const auto bare = ParseStrRecord(Fields("STR;SHORT"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->mountpoint, "SHORT");
  EXPECT_TRUE(bare->messages.empty());
  EXPECT_FALSE(bare->nmea.has_value());

  // The twelfth field is the NMEA flag. A value other than 0 or 1 leaves the flag empty and is
  // recorded, and the record as a whole is still accepted.
  const auto odd_nmea = ParseStrRecord(Fields("STR;M;;RTCM 3;1004(1);2;GPS;N;X;0;0;yes"));
  ASSERT_TRUE(odd_nmea.ok());
  EXPECT_FALSE(odd_nmea->nmea.has_value());
  EXPECT_EQ(odd_nmea->unparsed, std::vector<std::string>{"nmea: yes"});

  // An empty record, or one of another type such as CAS, is an error, unlike a short STR record.
  EXPECT_FALSE(ParseStrRecord({}).ok());
  EXPECT_FALSE(ParseStrRecord(Fields("CAS;caster.example;2101;EX;Ex;0;DEU;50;8;http://x")).ok());

  // A record that is none keeps the entry before it.
  AdvertisedCheck check;
  ASSERT_TRUE(check.SetSourceTableEntry(Fields(kMsmStation)).ok());
  EXPECT_FALSE(check.SetSourceTableEntry(Fields("NET;EX;Example;B;N;http://x;;;")).ok());
  ASSERT_TRUE(check.entry().has_value());
  EXPECT_EQ(check.entry()->mountpoint, "SPRG00USA0");
  check.ClearSourceTableEntry();
  // The same traffic passes against this entry in the first table, so the changed level shows that
  // the entry is gone.
  EXPECT_EQ(check.Check(Actual(600, MsmAsAdvertised(), {kSysGps, kSysGlo})).level, Verdict::kCannotCheck);
}

}  // namespace
}  // namespace rtcmscope::health
