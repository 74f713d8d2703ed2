// Stream statistics and health warnings of the rtcmscope program, run as a process.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "testing/child_process.h"
#include "testing/loopback_server.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCapture = "swiftnav-gnss-converters/geo++_ASH1.rtcm";  // 66 frames, 21 of them 1004

TEST(StatsProgramTest, QuietReplayGivesOnlyTheTable) {
  RS_CAPTURE_OR_SKIP(path, kCapture);
  const auto r = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" + path.string() + " -quiet 1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("] msgid:"), std::string::npos) << r.out;  // no per-message report line
  EXPECT_EQ(r.out.find("DecodeRTK1004"), std::string::npos) << r.out;
  EXPECT_EQ(testing::CountOccurrences(r.out, "frame bytes:8297, frames:66, crc failures:0, broken starts:0"), 1u)
      << r.out;
  EXPECT_NE(r.out.find("]    1004        21 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] bytes received:8297, junk bytes:0 (0.0%)"), std::string::npos) << r.out;
}

// Standard output carries JSON lines only, whatever the report level; the reports go to standard
// error.
TEST(StatsProgramTest, JsonLinesOwnStandardOutput) {
  RS_CAPTURE_OR_SKIP(path, kCapture);
  for (const char* extra : {"-quiet 1", "-detaillvl 0", "-detaillvl 1"}) {
    SCOPED_TRACE(extra);
    const auto r = testing::RunCommand("{ " + std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" + path.string() +
                                       " -format json " + extra + " 2>/dev/null; }");
    EXPECT_EQ(r.status, 0) << r.out;
    std::istringstream lines(r.out);
    std::string line;
    int stats = 0;
    while (std::getline(lines, line)) {
      nlohmann::json j;
      ASSERT_NO_THROW(j = nlohmann::json::parse(line)) << line;
      if (j["type"] != "stats") continue;
      ++stats;
      EXPECT_EQ(j["final"], true);
      EXPECT_EQ(j["frames"], 66);
      EXPECT_EQ(j["bytes_received"], 8297);
      EXPECT_EQ(j["junk_bytes"], 0);
      EXPECT_FALSE(j["messages"].empty());
    }
    EXPECT_EQ(stats, 1) << r.out;
  }
}

// A live source: a table every second while the stream runs, and one at the end.
TEST(StatsProgramTest, LiveStatisticsComeEveryPeriod) {
  RS_CAPTURE_OR_SKIP(path, kCapture);
  testing::LoopbackServer server(testing::ReadFileBytes(path));
  server.SetPacing(300, 100ms);  // about 3 s for the whole capture
  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  const auto started = std::chrono::steady_clock::now();
  testing::ChildProcess program({RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + server.address(), "-quiet", "1", "-stats", "1"},
                                out.string());
  ASSERT_TRUE(server.WaitAccepted(1));
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return testing::ReadText(out).find("frames:66, crc failures:0") != std::string::npos; }, 30s));
  EXPECT_TRUE(
      testing::WaitUntil([&] { return testing::CountOccurrences(testing::ReadText(out), "frame bytes:") >= 4; }, 30s));
  EXPECT_EQ(program.Stop(), 0);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string text = testing::ReadText(out);
  const std::size_t tables = testing::CountOccurrences(text, "frame bytes:");
  EXPECT_GE(tables, 5u) << text;                                            // at least 4 periodic and the last
  EXPECT_LE(static_cast<double>(tables), elapsed + 2) << text;              // not more than one a second
  EXPECT_EQ(text.find("] msgid:"), std::string::npos) << text;              // quiet: no per-message report line
  EXPECT_NE(text.rfind("frame bytes:8297, frames:66"), std::string::npos);  // the last table has it all
}

// A server that pauses: the silence is told once, and its end.
TEST(StatsProgramTest, SilenceAndItsEndAreTold) {
  RS_CAPTURE_OR_SKIP(path, kCapture);
  testing::LoopbackServer server(testing::ReadFileBytes(path));
  server.SetPacing(5000, 3000ms);  // a block, 3 s of silence, the rest, silence again
  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  testing::ChildProcess program(
      {RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + server.address(), "-quiet", "1", "-silence", "1"}, out.string());
  ASSERT_TRUE(server.WaitAccepted(1));
  EXPECT_TRUE(
      testing::WaitUntil([&] { return testing::ReadText(out).find("data resumed after") != std::string::npos; }, 30s));
  EXPECT_EQ(program.Stop(), 0);
  const std::string text = testing::ReadText(out);
  const auto silent = text.find("[WARN] no data for 1 s");
  const auto resumed = text.find("[WARN] data resumed after ");
  ASSERT_NE(silent, std::string::npos) << text;
  ASSERT_NE(resumed, std::string::npos) << text;
  EXPECT_LT(silent, resumed);
  EXPECT_EQ(testing::CountOccurrences(text.substr(0, resumed), "no data for"), 1u) << text;  // once per change
  // The pause was about 3 s (more on a loaded machine, never less than the silence limit).
  const double pause = std::stod(text.substr(resumed + std::string("[WARN] data resumed after ").size()));
  EXPECT_GE(pause, 2.0) << text;
}

TEST(StatsProgramTest, MeaninglessValuesAreRefused) {
  for (const char* bad : {"-stats -1", "-format xml", "-quiet 2", "-silence -5"}) {
    SCOPED_TRACE(bad);
    const auto r = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file:///dev/null " + bad);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(std::string(bad).substr(0, std::string(bad).find(' '))), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace rtcmscope::app

namespace rtcmscope::app {
namespace {

// A replay shows its progress on a terminal only: through `script`, standard error is one.
TEST(StatsProgramTest, ReplayProgressOnlyOnATerminal) {
  RS_CAPTURE_OR_SKIP(path, kCapture);
  if (testing::RunCommand("command -v script").status != 0) GTEST_SKIP() << "needs script(1) for a terminal";
  testing::TempDir dir;
  const auto replay = dir.path() / "replay.rtcm3";
  {
    const auto data = testing::ReadFileBytes(path);
    std::ofstream out(replay, std::ios::binary);
    for (int i = 0; i < 600; ++i) out.write(reinterpret_cast<const char*>(data.data()), std::ssize(data));
  }
  const std::string run = std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" + replay.string() + " -detaillvl 3";
  const auto tty = testing::RunCommand("script -qec '" + run + " >/dev/null' /dev/null");
  EXPECT_EQ(tty.status, 0) << tty.out;
  EXPECT_NE(tty.out.find("\rreplay: "), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("% of 5.0 MB, "), std::string::npos) << tty.out;
  const auto pipe = testing::RunCommand(run + " -quiet 1");
  EXPECT_EQ(pipe.status, 0);
  EXPECT_EQ(pipe.out.find("replay: "), std::string::npos);
}

}  // namespace
}  // namespace rtcmscope::app
