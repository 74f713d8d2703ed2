// The status page in a real browser: the program watches 20 mount points of a caster and serves
// its page; headless Chromium (tests/web/status_page.mjs) checks the overview, a stream page and a
// stall as the page shows it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/multi_caster.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

using namespace std::chrono_literals;

constexpr int kMounts = 20;
constexpr const char* kStalled = "M07";

// A plain HTTP/1.0 GET on 127.0.0.1: the whole answer, empty when nothing answers.
std::string HttpGet(std::uint16_t port, const std::string& path) {
  const int fd = testing::ConnectTcp(port);
  if (fd < 0) return {};
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string answer;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Why the browser test cannot run here, or empty when it can.
std::string MissingTool(const std::filesystem::path& web_tests) {
  if (testing::RunCommand("command -v node").status != 0) return "node is not installed";
  if (!std::filesystem::exists("/usr/bin/chromium")) return "/usr/bin/chromium is not installed";
  if (!std::filesystem::is_directory(web_tests / "node_modules" / "playwright-core")) {
    return (web_tests / "node_modules").string() + " is missing (run npm ci there, as scripts/setup does)";
  }
  return {};
}

TEST(StatusPageProgramTest, ShowsEveryStreamItsChartsAndAStall) {
  const char* source_dir = std::getenv("RS_SOURCE_DIR");
  if (source_dir == nullptr) GTEST_SKIP() << "RS_SOURCE_DIR is not set (run the test through ctest)";
  const std::filesystem::path web_tests = std::filesystem::path(source_dir) / "tests" / "web";
  if (const std::string missing = MissingTool(web_tests); !missing.empty()) GTEST_SKIP() << missing;

  testing::MultiMountCaster::Options options;
  for (int i = 0; i < kMounts; ++i) options.mounts.push_back((i < 10 ? "M0" : "M") + std::to_string(i));
  testing::MultiMountCaster caster(options);
  ASSERT_NE(caster.port(), 0);

  testing::TempDir dir;
  const std::uint16_t http_port = testing::FreeTcpPort();
  const auto config = dir.path() / "page.toml";
  std::ofstream(config) << "http = \"127.0.0.1:" << http_port
                        << "\"\n"
                           "[defaults]\nsilence = \"2s\"\n"
                           "[[caster]]\nurl = \"ntrip2clt://127.0.0.1:"
                        << caster.port() << "\"\nname = \"SIM\"\nrefresh = \"10m\"\n";
  const auto program_log = dir.path() / "program.log";
  testing::ChildProcess program({RTCMSCOPE_BIN, "-config", config.string()}, program_log.string());
  ASSERT_TRUE(testing::WaitUntil([&] { return HttpGet(http_port, "/healthz").starts_with("HTTP/1.1 200"); }, 20s))
      << testing::ReadText(program_log);

  // Screenshots stay in the build tree (the test's working directory) for a person to look at.
  const auto shots = std::filesystem::current_path() / "status_page";
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  const auto script_log = shots / "script.log";
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port) + "/";
  testing::ChildProcess script(
      {"node", (web_tests / "status_page.mjs").string(), url, shots.string(), std::to_string(kMounts), kStalled},
      script_log.string());
  const auto said = [&](const char* word) { return testing::ReadText(script_log).find(word) != std::string::npos; };
  // Chromium's start, every stream's first frames and the charts' second sample take a while.
  ASSERT_TRUE(testing::WaitUntil([&] { return said("\nready\n") || !script.running(); }, 120s))
      << testing::ReadText(script_log);
  ASSERT_TRUE(said("\nready\n")) << testing::ReadText(script_log) << testing::ReadText(program_log);

  caster.SetFault(kStalled, testing::MountFault{.stall = true});
  std::ofstream(shots / "stalled") << "stalled\n";
  ASSERT_TRUE(testing::WaitUntil([&] { return !script.running(); }, 60s)) << testing::ReadText(script_log);
  const int status = script.Stop();
  const std::string out = testing::ReadText(script_log);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\nPASS\n"), std::string::npos) << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("screenshot: ") || line.starts_with("stale after")) std::cout << line << "\n";
  }
  EXPECT_EQ(program.Stop(SIGTERM), 0) << testing::ReadText(program_log);
}

}  // namespace
}  // namespace rtcmscope::app
