// What the program writes on its console: clean lines (no source location unless a format asks for
// it, no empty " ()", no empty "[]" caption), the levels -loglevel chooses, and warnings that stay
// short and few however often a stream repeats them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/child_process.h"
#include "testing/loopback_server.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A source location as the log formats print it: " (ReportCallback::ObservationSummary:283)".
const std::regex kLocation(R"( \([A-Za-z_:<>{}]+:[0-9]+\)$)");

TEST(ConsoleLinesProgramTest, ConsoleLinesCarryNoLocationTheLogFileDoes) {
  RS_CAPTURE_OR_SKIP(capture, "pyrtcm/pygpsdata-MIXED-RTCM3BADCRC.log");  // a CRC failure, old epochs
  testing::TempDir dir;
  const auto log = dir.path() / "run.log";
  const auto console = dir.path() / "console.txt";
  // Served live, its old epochs are late: a time anomaly for every observation message.
  testing::LoopbackServer server(testing::ReadFileBytes(capture));
  server.SetCloseAfterPayload(true);
  std::string out;
  {
    testing::ChildProcess program({RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + server.address(), "-logfile", log.string()},
                                  console.string());
    ASSERT_TRUE(testing::WaitUntil([&] {
      const std::string text = testing::ReadText(console);
      return text.find("[时间异常]") != std::string::npos && text.find("CRC校验失败") != std::string::npos;
    })) << testing::ReadText(console);
    ASSERT_EQ(program.Stop(), 0);
  }
  out = testing::ReadText(console);
  std::size_t warnings = 0;
  for (const std::string& line : Lines(out)) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(line.ends_with(" ()"));
    EXPECT_FALSE(std::regex_search(line, kLocation));
    EXPECT_EQ(line.find("[]"), std::string::npos);
    EXPECT_FALSE(line.starts_with(" ("));  // a block's last line holding only a location
    warnings += line.find("] [WARN] ") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(warnings, 3u) << out;  // the CRC failure, a time anomaly, the held-back count
  EXPECT_NE(out.find("] [WARN] CRC校验失败\n"), std::string::npos) << out;

  // The log file's format asks for the location: report lines name it, lines without one (the
  // held-back count) end with their message.
  const std::string file = testing::ReadText(log);
  std::size_t located = 0;
  for (const std::string& line : Lines(file)) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(line.ends_with(" ()"));
    located += std::regex_search(line, kLocation) ? 1 : 0;
  }
  EXPECT_GT(located, 5u) << file;
  EXPECT_NE(file.find("held back (at most one a second is written)\n"), std::string::npos) << file;
}

// A source that refuses the connection gives Debug (each dial), Warn (cannot connect) and Info (the
// summary) lines; -loglevel chooses which reach the console, while the log file takes them all.
TEST(ConsoleLinesProgramTest, LogLevelChoosesTheConsoleLines) {
  const struct {
    const char* level;  // nullptr: the option not given
    bool debug, info, warn;
  } cases[] = {
      {"debug", true, true, true},  {nullptr, false, true, true},   {"info", false, true, true},
      {"warn", false, false, true}, {"error", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level == nullptr ? "(default)" : c.level);
    testing::TempDir dir;
    const auto out = dir.path() / "out.txt";
    const auto log = dir.path() / "run.log";
    std::vector<std::string> argv = {RTCMSCOPE_BIN, "-rtcmsrc",
                                     "tcp://127.0.0.1:" + std::to_string(testing::FreeTcpPort()), "-logfile",
                                     log.string()};
    if (c.level != nullptr) argv.insert(argv.end(), {"-loglevel", c.level});
    testing::ChildProcess program(argv, out.string());
    ASSERT_TRUE(testing::WaitUntil([&] {
      const std::string text = testing::ReadText(log);
      return text.find("[DEBG]") != std::string::npos && text.find("cannot connect") != std::string::npos;
    })) << testing::ReadText(log);
    EXPECT_EQ(program.Stop(), 0);
    const std::string console = testing::ReadText(out);
    EXPECT_EQ(console.find("] [DEBG] ") != std::string::npos, c.debug) << console;
    EXPECT_EQ(console.find("] [INFO] frame bytes:0") != std::string::npos, c.info) << console;
    EXPECT_EQ(console.find("] [WARN] ") != std::string::npos, c.warn) << console;
  }
  // Errors pass every level.
  const auto failed = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file:///nonexistent -loglevel error");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("] [EROR] src err: "), std::string::npos) << failed.out;

  for (const char* bad : {"verbose", "DEBUG", "4", "\"\""}) {
    SCOPED_TRACE(bad);
    const auto r = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc tcp://127.0.0.1:1 -loglevel " + bad);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find(": the level must be debug, info, warn or error\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-loglevel string"), std::string::npos) << r.out;  // with the option list
  }
}

// What a broken or hostile peer could send, as a live stream of a few seconds: CRC failures, runs
// of 0xD3, noise, kilobyte frames and old epochs (a time anomaly for every observation message).
// Each kind of warning is written at most once a second with the count of those held back, and no
// warning line repeats a frame: the console gets a bounded number of bytes of warnings per second.
TEST(ConsoleLinesProgramTest, RepeatedWarningsStayShortAndFewPerSecond) {
  RS_CAPTURE_OR_SKIP(capture, "rtklib/GMSD7_20121014.rtcm3");
  const Bytes good = testing::ReadFileBytes(capture);
  std::mt19937 rng(23);
  Bytes data;
  for (int round = 0; round < 8; ++round) {
    for (const auto& frame : testing::ReferenceScan(good)) {
      Bytes bytes = frame.bytes;
      if (rng() % 5 == 0) bytes[3 + rng() % (bytes.size() - 6)] ^= 0x10;  // a CRC failure
      data.insert(data.end(), bytes.begin(), bytes.end());
    }
    data.insert(data.end(), 20'000, 0xD3);
    for (int i = 0; i < 50'000; ++i) data.push_back(static_cast<std::uint8_t>(rng()));
    for (const int id : {1077, 1087, 1097, 1127, 1005, 1019}) {
      Bytes body(1023);
      for (auto& b : body) b = static_cast<std::uint8_t>(rng());
      body[0] = static_cast<std::uint8_t>(id >> 4);
      body[1] = static_cast<std::uint8_t>(((id & 0x0F) << 4) | (body[1] & 0x0F));
      const Bytes frame = testing::MakeFrame(body);
      for (int i = 0; i < 20; ++i) data.insert(data.end(), frame.begin(), frame.end());
    }
  }
  testing::LoopbackServer server(data);
  server.SetPacing(32 * 1024, 20ms);  // about 3 s of stream
  server.SetCloseAfterPayload(true);
  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  const auto start = std::chrono::steady_clock::now();
  testing::ChildProcess program({RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + server.address(), "-quiet", "1", "-stats", "1"},
                                out.string());
  // The statistics of every second tell when the whole stream has been read.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return testing::ReadText(out).find("bytes received:" + std::to_string(data.size()) + ",") != std::string::npos;
      },
      60s))
      << testing::ReadText(out).substr(0, 4000);
  EXPECT_EQ(program.Stop(), 0);
  const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string text = testing::ReadText(out);

  // A warning line: the stamp and level (35 bytes), its words and at most 32 bytes of a frame in
  // hex with the frame's length (about 110 bytes), or a count quoting 60 characters of another.
  constexpr std::size_t kMaxWarningLine = 300;
  // The stream's five kinds (about 1 KiB a second together) and the connection's own warnings.
  constexpr double kMaxWarningBytesPerSecond = 2 * 1024;
  std::size_t warning_bytes = 0;
  std::size_t time_anomalies = 0;
  std::size_t counts = 0;
  for (const std::string& line : Lines(text)) {
    if (line.find("] [WARN] ") == std::string::npos && line.find("] [EROR] ") == std::string::npos) continue;
    warning_bytes += line.size() + 1;
    EXPECT_LE(line.size(), kMaxWarningLine) << line;
    time_anomalies += line.find("[时间异常]") != std::string::npos ? 1 : 0;
    counts += line.find(" held back (") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(time_anomalies, 2u) << text.substr(0, 8000);  // more than one second's worth
  EXPECT_GE(counts, 4u) << text.substr(0, 8000);
  EXPECT_LE(static_cast<double>(warning_bytes), kMaxWarningBytesPerSecond * (elapsed_s + 1)) << elapsed_s << " s\n"
                                                                                             << text.substr(0, 8000);
  std::printf("[ warnings ] %zu bytes in, %zu bytes of warnings in %.2f s\n", data.size(), warning_bytes, elapsed_s);
}

// Every stop says why: a signal names its sender; a replay that ends says so in the log file.
TEST(ConsoleLinesProgramTest, EveryStopSaysWhy) {
  testing::LoopbackServer server({}, 0);  // a live source that stays quiet
  testing::TempDir dir;
  const auto console = dir.path() / "console.txt";
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    testing::ChildProcess program({RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + server.address()}, console.string());
    ASSERT_TRUE(testing::WaitUntil([&] { return testing::ReadText(console).find("rtcmsrc:") != std::string::npos; }));
    ASSERT_EQ(program.Stop(signal), 0);
    const std::string name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
    const std::string told = "] [INFO] stopping: " + name + " from process " + std::to_string(::getpid()) + " (";
    EXPECT_NE(testing::ReadText(console).find(told), std::string::npos) << testing::ReadText(console);
  }
  RS_CAPTURE_OR_SKIP(capture, "rtklib/GMSD7_20121014.rtcm3");
  const auto log = dir.path() / "replay.log";
  const auto run = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -quiet 1 -rtcmsrc file://" + capture.string() +
                                       " -logfile " + log.string());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("stopping:"), std::string::npos) << run.out;  // the expected end is not news
  EXPECT_NE(testing::ReadText(log).find("stopping: the file source has been read to its end"), std::string::npos);
}

}  // namespace
}  // namespace rtcmscope::app
