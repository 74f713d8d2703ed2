// Replays dated from a reference time or from the stream itself, run as a process.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

// The observation epochs of a capture as its README gives them (from the epoch fields, GPS time).
struct Span {
  std::string first;
  std::string last;
};

Span ReadmeSpan(const std::string& path) {
  for (const auto& cap : testing::ListedCaptures()) {
    if (cap.path != path) continue;
    const std::string& t = cap.time_span;  // "2012-10-13 23:59:44 .. 2012-10-14 00:04:14 GPST (270.0 s)"
    const auto dots = t.find(" .. ");
    const std::string first = t.substr(0, dots);
    std::string last = t.substr(dots + 4, t.find(" GPST") - dots - 4);
    if (last.size() == 8) last = first.substr(0, 11) + last;  // the same day
    return {first, last};
  }
  return {};
}

// "[2012-10-13 23:59:44][1077]" headers of the level-3 text of observation messages, in order.
std::vector<std::string> ObservationEpochs(const std::string& out) {
  static const std::regex header(
      R"(\] \[INFO\] \[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\]\[(100[1-4]|1009|101[0-2]|10[7-9]\d|11[0-3]\d)\])");
  std::vector<std::string> epochs;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), header); it != std::sregex_iterator(); ++it) {
    epochs.push_back((*it)[1]);
  }
  return epochs;
}

// With -reftime every GPS epoch is the capture's own, from the first to the last, and no message
// is reported as late. Without it, 1013 or a Galileo/BeiDou ephemeris dates the stream from the
// message that carries it on (the epochs before it are dated by the clock, as live ones are).
TEST(DatingProgramTest, ReplaysAreDatedFromTheReferenceOrTheStream) {
  const struct {
    const char* capture;
    const char* reftime;
    std::size_t dated_by_clock;  // at most this many leading messages before the stream dates itself
  } cases[] = {
      {"rtklib/GMSD7_20121014.rtcm3", "2012/10/13 23:59:30", 0},  // 2012, crossing GPS week 1709 -> 1710
      {"gnss-rtcm-decoder/RTK134_202102051543.rtcm3", "2021/02/05 15:44:00", 0},
      {"gnss-rtcm-decoder/RTK134_202102051543.rtcm3", "", 8},  // Galileo ephemeris weeks, after the first epoch
      {"swiftnav-gnss-converters/RTCM3.bin", "", 8},           // 1013, after the first epoch
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.capture) + " " + c.reftime);
    const auto path = testing::CapturePath(c.capture);
    if (!path) {
      std::cout << testing::NeedsCapture(c.capture) << "\n";
      continue;
    }
    const Span span = ReadmeSpan(c.capture);
    ASSERT_FALSE(span.first.empty());
    std::string cmd = std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" + path->string() + " -detaillvl 3";
    if (*c.reftime != '\0') cmd += std::string(" -reftime '") + c.reftime + "'";
    const auto r = testing::RunCommand(cmd);
    EXPECT_EQ(r.status, 0);
    auto epochs = ObservationEpochs(r.out);
    // The earliest and latest epoch of the stream, whatever the system.
    ASSERT_GT(epochs.size(), c.dated_by_clock + 2);
    // The clock-dated messages of the first epoch come first; from the first one dated by the
    // stream on, every epoch is the capture's.
    std::size_t first_dated = 0;
    while (first_dated < epochs.size() && (epochs[first_dated] < span.first || epochs[first_dated] > span.last)) {
      ++first_dated;
    }
    EXPECT_LE(first_dated, c.dated_by_clock);
    for (std::size_t i = first_dated; i < epochs.size(); ++i) {
      ASSERT_GE(epochs[i], span.first) << i;
      ASSERT_LE(epochs[i], span.last) << i;
    }
    const std::vector<std::string> dated(epochs.begin() + static_cast<std::ptrdiff_t>(first_dated), epochs.end());
    EXPECT_EQ(*std::max_element(dated.begin(), dated.end()), span.last);
    if (c.dated_by_clock == 0) {
      EXPECT_EQ(*std::min_element(dated.begin(), dated.end()), span.first);
    }
    if (*c.reftime != '\0') {
      EXPECT_EQ(r.out.find("时间异常"), std::string::npos);  // a replay is not late
    }
  }
  // A reference time that is not one is refused.
  EXPECT_EQ(testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file:///dev/null -reftime 2012/13/01").status,
            2);
}

}  // namespace
}  // namespace rtcmscope::app
