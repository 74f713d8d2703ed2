// Runs the rtcmscope program as a process on a serial line made of a socat pseudo-terminal pair.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/hex_text.h"
#include "testing/child_process.h"
#include "testing/socat_pty.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

bool WaitForText(const std::filesystem::path& file, const std::string& wanted, std::chrono::seconds limit) {
  return testing::WaitUntil([&] { return testing::ReadText(file).find(wanted) != std::string::npos; }, limit);
}

TEST(SerialProgramTest, AnalyzesACaptureWrittenIntoTheOtherEndOfTheLine) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/trimble.rtcm");
  testing::SocatPty pty;
  ASSERT_TRUE(pty.ok());
  const auto data = testing::ReadFileBytes(capture);
  const auto frames = testing::ReferenceScan(data);
  ASSERT_FALSE(frames.empty());
  // A closing frame of its own: the level-1 listing of its body (message 4095) shows that every
  // byte before it has been analysed. The capture's own last frame repeats earlier in the file.
  const std::vector<std::uint8_t> end_body = {0xFF, 0xF0, 'e', 'n', 'd'};
  const std::string end_listing = "][4095]:" + support::BufToHexStr(end_body, 0, " ");

  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  const std::string source = "com://" + pty.end_b() + ":115200";
  testing::ChildProcess program({RTCMSCOPE_BIN, "-rtcmsrc", source, "-detaillvl", "1"}, out.string());
  ASSERT_TRUE(WaitForText(out, "rtcmsrc:" + source, std::chrono::seconds(5))) << testing::ReadText(out);
  ASSERT_TRUE(pty.WriteA(data));
  ASSERT_TRUE(pty.WriteA(testing::MakeFrame(end_body)));
  ASSERT_TRUE(WaitForText(out, end_listing, std::chrono::seconds(20))) << testing::ReadText(out);
  EXPECT_EQ(program.Stop(), 0);  // the receive thread is woken, not waited out
  const std::string text = testing::ReadText(out);
  EXPECT_NE(text.find("frames:" + std::to_string(frames.size() + 1) + ", crc failures:"), std::string::npos)
      << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  EXPECT_EQ(text.find("open com("), text.find("open com(" + pty.end_b() + ") succ"));  // opened at once
}

}  // namespace
}  // namespace rtcmscope::app
