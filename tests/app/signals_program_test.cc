// The analyzer as a process facing a hang-up, a reader that goes away, hostile descriptor text and
// addresses that can never be dialled.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gnss/station.h"
#include "support/bytes_builder.h"
#include "testing/child_process.h"
#include "testing/loopback_server.h"
#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A 1033 frame whose descriptor strings carry terminal escape sequences.
std::vector<std::uint8_t> Hostile1033() {
  gnss::Gnss1033Rec rec;
  rec.StaId = 7;
  rec.AntennaDescriptor = "\x1b]0;owned\x07";
  rec.ReceiverTypeDescriptor = "\x1b[31mRED\x1b[0m";
  rec.ReceiverFirmwareVersion = "fw\xe2\x82\xac";  // valid UTF-8 stays
  support::BytesBuilder out;
  gnss::EncodeRtcm1033_ALL(rec, out, 0);
  const auto bytes = out.Buff(0, 0);
  return {bytes.begin(), bytes.end()};
}

// Many copies of one frame, as a capture file.
fs::path WriteCapture(const fs::path& dir, const std::vector<std::uint8_t>& frame, int copies) {
  const fs::path path = dir / "capture.rtcm3";
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < copies; ++i) out.write(reinterpret_cast<const char*>(frame.data()), frame.size());
  return path;
}

bool WaitForText(const fs::path& file, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (testing::ReadText(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(SignalsProgramTest, AHangUpEndsTheRunLikeATerminationWithTheLogComplete) {
  const auto frame = Hostile1033();
  std::vector<std::uint8_t> payload;
  for (int i = 0; i < 10; ++i) payload.insert(payload.end(), frame.begin(), frame.end());
  testing::LoopbackServer server(payload);
  testing::TempDir dir;
  const auto log = dir.path() / "run.log";
  testing::ChildProcess program({RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + server.address(), "-logfile", log.string()},
                                (dir.path() / "console.txt").string());
  ASSERT_TRUE(server.WaitAccepted(1));
  ASSERT_TRUE(WaitForText(log, "7,"));  // a 1033 line was written
  EXPECT_EQ(program.Stop(SIGHUP), 0);
  const std::string text = testing::ReadText(log);
  EXPECT_NE(text.find("frames:10, crc failures:0"), std::string::npos) << text;
}

TEST(SignalsProgramTest, AReaderThatGoesAwayEndsTheRunCleanlyWithTheLogFileComplete) {
  testing::TempDir dir;
  const auto capture = WriteCapture(dir.path(), testing::MakeFrame({0x3E, 0xD0, 0x07, 0x00, 0x00}), 20000);
  const auto log = dir.path() / "run.log";
  // bash reports the analyzer's own exit status after `head` has closed the pipe.
  const testing::CommandResult r = testing::RunCommand("bash -c '" + std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" +
                                                       capture.string() + " -detaillvl 1 -logfile " + log.string() +
                                                       " | head -c 100 >/dev/null; echo status=${PIPESTATUS[0]}'");
  EXPECT_NE(r.out.find("status=0"), std::string::npos) << r.out;
  const std::string text = testing::ReadText(log);
  EXPECT_NE(text.find("crc failures:0"), std::string::npos) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
}

TEST(SignalsProgramTest, DescriptorTextFromTheStreamIsPrintedEscaped) {
  testing::TempDir dir;
  const auto capture = WriteCapture(dir.path(), Hostile1033(), 1);
  const testing::CommandResult r =
      testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" + capture.string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("7,\\x1B]0;owned\\x07,0,,\\x1B[31mRED\\x1B[0m,fw\xe2\x82\xac,"), std::string::npos) << r.out;
}

TEST(SignalsProgramTest, UndiallableAddressesStopTheProgramAtOnceAndACleanRunLeavesNoDumpFile) {
  testing::TempDir dir;
  const std::string cd = "cd " + dir.path().string() + " && ";
  const testing::CommandResult port = testing::RunCommand(cd + RTCMSCOPE_BIN + " -rtcmsrc tcp://127.0.0.1:99999");
  EXPECT_EQ(port.status, 1) << port.out;
  EXPECT_NE(port.out.find("port \"99999\" is not a number from 1 to 65535"), std::string::npos) << port.out;

  const testing::CommandResult secret =
      testing::RunCommand(cd + RTCMSCOPE_BIN + " -rtcmsrc tcp://u:secret@127.0.0.1:1");
  EXPECT_EQ(secret.status, 1) << secret.out;
  EXPECT_EQ(secret.out.find("secret"), std::string::npos) << secret.out;

  const testing::CommandResult none = testing::RunCommand(cd + RTCMSCOPE_BIN);
  EXPECT_EQ(none.status, 1) << none.out;
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace rtcmscope::app
