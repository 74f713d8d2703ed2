// Replays dated from a reference time or from the capture itself, run as a process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/bit_fields.h"
#include "support/time_value.h"
#include "testing/child_process.h"
#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

using support::Time;

constexpr std::int64_t kWeekS = 604800;

std::optional<Time> ParseTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s) != 6) return std::nullopt;
  return Time::FromCivilUtc(y, mo, d, h, mi, s);
}

// The observation epochs of a capture as its README gives them (from the epoch fields, GPS time).
struct Span {
  Time first;
  Time last;
  bool week_guessed = false;
};

std::optional<Span> SpanOf(const testing::CaptureInfo& cap) {
  const std::string& t = cap.time_span;  // "2012-10-13 23:59:44 .. 2012-10-14 00:04:14 GPST (270.0 s)"
  const auto dots = t.find(" .. ");
  const auto first = ParseTime(t.substr(0, dots));
  if (!first || dots == std::string::npos) return std::nullopt;
  std::string last = t.substr(dots + 4, t.find(" GPST") - dots - 4);
  if (last.size() == 8) last = t.substr(0, 11) + last;  // the same day
  return Span{*first, *ParseTime(last), t.find("[week guessed]") != std::string::npos};
}

bool IsGlonass(int id) { return (id >= 1009 && id <= 1012) || (id >= 1081 && id <= 1087); }
bool IsSbas(int id) { return id >= 1101 && id <= 1107; }

struct Epoch {
  int msg_id;
  Time t;
};

// The epochs of the level-0 summary lines ("msgid:1077, t:2012-10-13 23:59:44, between:..."), in order.
std::vector<Epoch> SummaryEpochs(const std::string& out) {
  static const std::regex line(R"(msgid:(\d+), t:(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d), between:)");
  std::vector<Epoch> epochs;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    epochs.push_back({std::stoi((*it)[1]), *ParseTime((*it)[2])});
  }
  return epochs;
}

// "[2012-10-13 23:59:44][1077]" headers of the level-3 text of observation messages, in order.
std::vector<Epoch> TextEpochs(const std::string& out) {
  static const std::regex header(
      R"(\] \[INFO\] \[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\]\[(100[1-4]|1009|101[0-2]|10[7-9]\d|11[0-3]\d)\])");
  std::vector<Epoch> epochs;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), header); it != std::sregex_iterator(); ++it) {
    epochs.push_back({std::stoi((*it)[2]), *ParseTime((*it)[1])});
  }
  return epochs;
}

// The stream time of the last message of each number, from the summary table ("   1005   54 ...
// 2022-12-13 01:10:21 ()").
std::vector<Epoch> TableTimes(const std::string& out) {
  static const std::regex row(
      R"(\[INFO\] +(\d+) +\d+ +\d+ +[\d.]+ +[\d.]+ +\d+  (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \(\))");
  std::vector<Epoch> rows;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), row); it != std::sregex_iterator(); ++it) {
    rows.push_back({std::stoi((*it)[1]), *ParseTime((*it)[2])});
  }
  return rows;
}

std::int64_t SecondOfWeek(const Time& t) { return ((t.Unix() - 315964800) % kWeekS + kWeekS) % kWeekS; }

bool HasDatingMessage(const testing::CaptureInfo& cap) {
  static const std::set<int> kDating = {1013, 1019, 1042, 1045, 1046, 29, 30};
  return std::any_of(cap.histogram.begin(), cap.histogram.end(),
                     [](const auto& entry) { return kDating.count(entry.first) != 0; });
}

// Every capture replayed without a reference: no message is late, every epoch is the capture's
// own (only its time of week where the capture carries no date, or the README's week is a guess),
// and GLONASS epochs share the date of the GPS-time epochs beside them.
TEST(DatingProgramTest, EveryCaptureDatesItself) {
  const auto captures = testing::ListedCaptures();
  ASSERT_FALSE(captures.empty());
  for (const auto& cap : captures) {
    SCOPED_TRACE(cap.path);
    const Time now = Time::Now();
    const auto r =
        testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc 'file://" + cap.file.string() + "' -obsflag 0");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("时间异常"), std::string::npos);  // a replay is not late
    const auto span = SpanOf(cap);
    if (!span) continue;  // no epochs, or GLONASS ones only
    const auto epochs = SummaryEpochs(r.out);
    std::vector<Time> gps_time;  // the epochs with a time of week (not GLONASS, not SBAS)
    for (const auto& e : epochs) {
      if (!IsGlonass(e.msg_id) && !IsSbas(e.msg_id)) gps_time.push_back(e.t);
    }
    ASSERT_FALSE(gps_time.empty());
    const auto [lo, hi] = std::minmax_element(gps_time.begin(), gps_time.end());
    if (HasDatingMessage(cap) && !span->week_guessed) {
      EXPECT_EQ(*lo, span->first);
      EXPECT_EQ(*hi, span->last);
      // Every message carries the capture's date (a GLONASS epoch may come a second before the
      // first GPS one).
      for (const auto& row : TableTimes(r.out)) {
        if (IsSbas(row.msg_id)) continue;
        EXPECT_GE(row.t, span->first.Add(std::chrono::seconds(-1))) << row.msg_id;
        EXPECT_LE(row.t, span->last) << row.msg_id;
      }
    } else {
      // Dated by the clock: the capture's time of week, in the week around the clock.
      EXPECT_EQ(SecondOfWeek(*lo), SecondOfWeek(span->first));
      EXPECT_EQ(SecondOfWeek(*hi), SecondOfWeek(span->last));
      EXPECT_LT(std::abs(lo->Unix() - now.Unix()), kWeekS / 2 + 60);
    }
    for (const auto& e : epochs) {
      if (!IsGlonass(e.msg_id)) continue;
      const bool beside = std::any_of(gps_time.begin(), gps_time.end(),
                                      [&](const Time& t) { return std::abs(t.Unix() - e.t.Unix()) <= 1; });
      EXPECT_TRUE(beside) << e.msg_id << " " << e.t.Unix();
    }
  }
}

// With -reftime every epoch is the capture's own, from the first to the last; without it the
// capture dates itself from its head, its first message included. -reftime comes first.
TEST(DatingProgramTest, ReplaysAreDatedFromTheReferenceOrTheirHead) {
  const struct {
    const char* capture;
    const char* reftime;
  } cases[] = {
      {"rtklib/GMSD7_20121014.rtcm3", "2012/10/13 23:59:30"},  // 2012, crossing GPS week 1709 -> 1710
      {"rtklib/GMSD7_20121014.rtcm3", ""},                     // 1019 weeks
      {"gnss-rtcm-decoder/RTK134_202102051543.rtcm3", "2021/02/05 15:44:00"},
      {"gnss-rtcm-decoder/RTK134_202102051543.rtcm3", ""},  // Galileo ephemeris weeks, after the first epoch
      {"swiftnav-gnss-converters/RTCM3.bin", ""},           // 1013, after the first epoch
      {"rtklib/testglo.rtcm3", "2009/12/18 23:00:00"},      // 2009: GPS - UTC is 15 s
      {"rtklib/testglo.rtcm3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.capture) + " " + c.reftime);
    std::optional<testing::CaptureInfo> cap;
    for (const auto& listed : testing::ListedCaptures()) {
      if (listed.path == c.capture) cap = listed;
    }
    if (!cap) {
      std::cout << testing::NeedsCapture(c.capture) << "\n";
      continue;
    }
    const auto span = SpanOf(*cap);
    ASSERT_TRUE(span);
    std::string cmd = std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" + cap->file.string() + " -detaillvl 3";
    if (*c.reftime != '\0') cmd += std::string(" -reftime '") + c.reftime + "'";
    const auto r = testing::RunCommand(cmd);
    EXPECT_EQ(r.status, 0);
    const auto epochs = TextEpochs(r.out);
    ASSERT_GT(epochs.size(), 2u);
    for (std::size_t i = 0; i < epochs.size(); ++i) {
      ASSERT_GE(epochs[i].t, span->first) << i;
      ASSERT_LE(epochs[i].t, span->last) << i;
    }
    EXPECT_EQ(epochs.front().t, span->first);
    const auto latest = std::max_element(epochs.begin(), epochs.end(), [](auto& a, auto& b) { return a.t < b.t; });
    EXPECT_EQ(latest->t, span->last);
    EXPECT_EQ(r.out.find("时间异常"), std::string::npos);
  }
  // A reference time that is not one is refused.
  EXPECT_EQ(testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file:///dev/null -reftime 2012/13/01").status,
            2);
}

// GLONASS time is UTC + 3 h, GPS time UTC + the leap seconds of the date: in 2009 (15 s) each 1012
// epoch is the instant of the 1004 epoch beside it, not 3 s after it.
TEST(DatingProgramTest, GlonassEpochsOf2009AreThoseOfGps) {
  RS_CAPTURE_OR_SKIP(testglo, "rtklib/testglo.rtcm3");
  for (const char* reftime : {" -reftime '2009/12/18 23:00:00'", ""}) {
    SCOPED_TRACE(reftime);
    const auto r = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" + testglo.string() +
                                       " -detaillvl 3" + reftime);
    const auto epochs = TextEpochs(r.out);
    ASSERT_FALSE(epochs.empty());
    EXPECT_EQ(epochs[0].t, Time::FromCivilUtc(2009, 12, 18, 23, 7, 0));
    std::optional<Time> gps;
    int pairs = 0;
    for (const auto& e : epochs) {
      if (e.msg_id == 1004) gps = e.t;
      if (e.msg_id != 1012 || !gps) continue;
      ASSERT_EQ(e.t, *gps);
      ++pairs;
    }
    EXPECT_EQ(pairs, 186);
  }
}

// Only the head of a replay is searched for its date: a capture whose 1013 ends beyond it is dated
// by the clock (its time of week in the clock's week), and is still not late.
TEST(DatingProgramTest, ADateBeyondTheHeadLeavesTheClock) {
  RS_CAPTURE_OR_SKIP(msm, "swiftnav-gnss-converters/msm.rtcm");
  std::vector<std::uint8_t> file = testing::ReadFileBytes(msm);
  file.resize(std::size_t{4} << 20, 0);
  // 1013 (DF002 .. DF054, no entries) of 2018-01-03 14:53:00 UTC (MJD 58121), the capture's day.
  std::vector<std::uint8_t> body(9 + 8, 0);
  std::size_t pos = 0;
  for (const auto& [width, value] : {std::pair<std::size_t, std::uint64_t>{12, 1013},
                                     {12, 0},
                                     {16, 58121},
                                     {17, 14 * 3600 + 53 * 60},
                                     {5, 0},
                                     {8, 18}}) {
    support::SetBitU64(body, pos, width, value);
    pos += width;
  }
  body.resize(9);
  const auto frame = testing::MakeFrame(body);
  file.insert(file.end(), frame.begin(), frame.end());
  testing::TempDir dir;
  const auto path = dir.path() / "late-date.rtcm3";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const Time now = Time::Now();
  const auto r = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" + path.string() + " -obsflag 0");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("时间异常"), std::string::npos);
  EXPECT_NE(r.out.find("msgid:1013, station:0, mjd:58121"), std::string::npos);  // it was read, in the end
  const auto epochs = SummaryEpochs(r.out);
  ASSERT_FALSE(epochs.empty());
  for (const auto& e : epochs) EXPECT_LT(std::abs(e.t.Unix() - now.Unix()), kWeekS / 2 + 60) << e.msg_id;
}

}  // namespace
}  // namespace rtcmscope::app
