// The program's whole console output of a replay is the same bytes as recorded in
// tests/golden/report_output_hashes.txt, apart from what changes from run to run: the record's
// wall-clock time, the source line of the logging call, the distance to the clock ("between:")
// and the source's path. This covers the writers (order, completeness, line ends) as the report
// fingerprints cover the formatters. RS_UPDATE_GOLDEN=1 records them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "testing/child_process.h"
#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "[2026-12-15 20:55:41 UTC] " at the start of a record's first line.
std::size_t StampLength(std::string_view line) {
  if (line.size() < 22 || line[0] != '[' || !IsDigit(line[1]) || line[5] != '-' || line[11] != ' ') return 0;
  const auto close = line.find("] ", 20);
  return close == std::string_view::npos || close > 32 ? 0 : close + 2;
}

// The line without what varies from run to run.
std::string Normalised(std::string_view line) {
  std::string out(line.substr(StampLength(line)));
  // " (ReportCallback::ObservationText:194)" -> " (ReportCallback::ObservationText)"
  if (!out.empty() && out.back() == ')') {
    std::size_t i = out.size() - 1;
    while (i > 0 && IsDigit(out[i - 1])) --i;
    if (i < out.size() - 1 && i > 0 && out[i - 1] == ':') out.erase(i - 1, out.size() - i);
  }
  if (const auto at = out.find("between:"); at != std::string::npos) {
    std::size_t end = at + 8;
    while (end < out.size() && (IsDigit(out[end]) || out[end] == '.')) ++end;
    out = out.substr(0, at + 8) + "*" + out.substr(end);
  }
  return out;
}

std::string OutputFingerprint(const std::string& output) {
  std::uint64_t hash = 14695981039346656037ULL;
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + start, end - start);
    start = end + 1;
    if (line.starts_with("rtcmsrc:")) continue;
    for (const unsigned char c : Normalised(line) + "\n") {
      hash ^= c;
      hash *= 1099511628211ULL;
    }
    ++lines;
  }
  return fmt::format("{} {:016x}", lines, hash);
}

TEST(ReportOutputProgramTest, ReplayOutputIsTheRecordedBytes) {
  const struct {
    const char* capture;
    const char* reftime;
    const char* options;
  } cases[] = {
      {"rtklib/GMSD7_20121014.rtcm3", "2012/10/13 23:59:30", "-detaillvl 0 -savehex 1"},
      {"rtklib/GMSD7_20121014.rtcm3", "2012/10/13 23:59:30", "-detaillvl 1"},
      {"rtklib/GMSD7_20121014.rtcm3", "2012/10/13 23:59:30", "-detaillvl 2"},
      {"rtklib/GMSD7_20121014.rtcm3", "2012/10/13 23:59:30", "-detaillvl 3 -savehex 1"},
      {"rtklib/GMSD7_20121014.rtcm3", "2012/10/13 23:59:30", "-detaillvl 4"},
      {"swiftnav-gnss-converters/week-rollover-STR24.rtcm3", "2018/07/14 23:50:00", "-detaillvl 3"},
      {"swiftnav-gnss-converters/eph.rtcm", "2020/05/08 00:00:00", "-detaillvl 4"},
  };
  testing::GoldenTable recorded("report_output_hashes.txt");  // lines, hash of each
  testing::TempDir dir;
  for (const auto& c : cases) {
    const std::string key = std::string(c.capture) + " " + c.options;
    SCOPED_TRACE(key);
    const auto capture = testing::CapturePath(c.capture);
    ASSERT_TRUE(capture) << testing::NeedsCapture(c.capture);
    const auto out = dir.path() / "out.txt";
    const std::string cmd =
        fmt::format("cd {} && TZ=UTC {} -rtcmsrc file://{} -reftime '{}' {} >{} 2>/dev/null", dir.path().string(),
                    RTCMSCOPE_BIN, capture->string(), c.reftime, c.options, out.string());
    ASSERT_EQ(testing::RunCommand(cmd).status, 0);
    recorded.Check(key, OutputFingerprint(testing::ReadText(out)));
  }
}

}  // namespace
}  // namespace rtcmscope::app
