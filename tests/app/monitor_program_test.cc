// The program as a monitor of many streams (-config), run as a process.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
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

constexpr const char* kCapture = "swiftnav-gnss-converters/geo++_ASH1.rtcm";  // 66 frames

void Write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// The JSON lines of `type` in a run's output, by stream.
std::map<std::string, nlohmann::json> Latest(const std::string& out, const std::string& type) {
  std::map<std::string, nlohmann::json> found;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.front() != '{') continue;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("type", "") == type) found[j.value("stream", "")] = j;
  }
  return found;
}

// A configuration that cannot be used stops the start with its file, line and reason.
TEST(MonitorProgramTest, RefusesABadConfigurationAtStart) {
  testing::TempDir dir;
  const auto missing = dir.path() / "missing.toml";
  auto r = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -config " + missing.string() + " 2>&1");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out, missing.string() + ": cannot be read: No such file or directory\n");
  const auto bad = dir.path() / "bad.toml";
  Write(bad, "stats = \"0s\"\n[[stream]]\nname = \"A\"\n");
  r = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -config " + bad.string() + " 2>&1");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(r.out.starts_with(bad.string() + ":2: ")) << r.out;
  r = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -config " + bad.string() + " -shard 4/3 2>&1");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(r.out.starts_with("invalid value -shard 4/3: ")) << r.out;
}

// Two streams of different kinds in one process: a TCP stream served by the event loops and a
// recording read by its own endpoint. SIGHUP reloads, SIGTERM ends with one summary per stream.
TEST(MonitorProgramTest, WatchesStreamsReloadsAndSummarises) {
  RS_CAPTURE_OR_SKIP(path, kCapture);
  testing::LoopbackServer server(testing::ReadFileBytes(path));
  testing::TempDir dir;
  const auto config = dir.path() / "net.toml";
  Write(config,
        "format = \"json\"\nstats = \"1s\"\n"
        "[[stream]]\nname = \"TCP1\"\nsource = \"tcp://" +
            server.address() +
            "\"\n"
            "[[stream]]\nname = \"ASH1\"\nsource = \"file://" +
            path.string() + "\"\n");
  const auto out = dir.path() / "out.txt";
  testing::ChildProcess program({RTCMSCOPE_BIN, "-config", config.string()}, out.string());
  const auto all_frames = [&] {
    const auto stats = Latest(testing::ReadText(out), "stats");
    return stats.contains("TCP1") && stats.contains("ASH1") && stats.at("TCP1")["frames"] == 66 &&
           stats.at("ASH1")["frames"] == 66;
  };
  ASSERT_TRUE(testing::WaitUntil(all_frames, 20s)) << testing::ReadText(out);
  ASSERT_EQ(::kill(program.pid(), SIGHUP), 0);
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return testing::ReadText(out).find("reloading " + config.string()) != std::string::npos; }, 10s))
      << testing::ReadText(out);
  EXPECT_EQ(program.Stop(SIGTERM), 0);
  const std::string text = testing::ReadText(out);
  const auto summary = Latest(text, "summary");
  ASSERT_EQ(summary.size(), 2U) << text;
  EXPECT_EQ(summary.at("TCP1")["frames"], 66);
  EXPECT_EQ(summary.at("TCP1")["connections"], 1);
  EXPECT_EQ(summary.at("ASH1")["frames"], 66);
  EXPECT_EQ(server.accepted(), 1);  // the reload kept the connection
  EXPECT_NE(text.find("stopping: SIGTERM from process"), std::string::npos) << text;
}

// A single run serves its one stream over HTTP too: readiness, metrics and the API, on the port
// the log names.
TEST(MonitorProgramTest, ASingleRunServesItsStreamOverHttp) {
  RS_CAPTURE_OR_SKIP(path, kCapture);
  testing::LoopbackServer server(testing::ReadFileBytes(path));
  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  testing::ChildProcess program(
      {RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + server.address(), "-quiet", "1", "-http", "127.0.0.1:0", "-lang", "en"},
      out.string());
  std::string url;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const std::string text = testing::ReadText(out);
        const auto at = text.find("the status page at http://");
        if (at == std::string::npos) return false;
        url = text.substr(at + 19, text.find('\n', at) - at - 19);
        return true;
      },
      10s))
      << testing::ReadText(out);
  const auto get = [&](const std::string& route) { return testing::RunCommand("curl -s -i " + url + route); };
  ASSERT_TRUE(testing::WaitUntil([&] { return get("/readyz").out.find("200 OK") != std::string::npos; }, 10s))
      << get("/readyz").out;
  const auto metrics = get("/metrics").out;
  EXPECT_NE(metrics.find("rtcm_frames_total{stream=\"stream\""), std::string::npos) << metrics;
  const auto api = get("/api/v1/streams/stream").out;
  EXPECT_NE(api.find("\"frames\":66"), std::string::npos) << api;
  EXPECT_EQ(program.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace rtcmscope::app
