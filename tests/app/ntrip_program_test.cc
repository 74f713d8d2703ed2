// Runs the rtcmscope program as a process against a real NTRIP caster.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testing/child_process.h"
#include "testing/str2str_caster.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

TEST(NtripProgramTest, AnalyzesACasterStreamAndNeverShowsThePassword) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/week-rollover-STR24.rtcm3");
  const auto data = testing::ReadFileBytes(capture);
  testing::Str2strCaster caster(data, "rover", "Pa55word", "MOUNT");
  ASSERT_TRUE(caster.ok()) << caster.log();
  testing::TempDir dir;
  const auto console = dir.path() / "console.txt";
  const auto log = dir.path() / "run.log";
  const std::string src = "ntripclt://rover:Pa55word@" + caster.address() + "/MOUNT";
  testing::ChildProcess program({RTCMSCOPE_BIN, "-rtcmsrc", src, "-detaillvl", "1", "-logfile", log.string()},
                                console.string());
  // At level 1 every message is listed in hexadecimal ("[time][1084]:43 C0 ...") once frames flow.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return testing::ReadText(log).find("(ReportCallback::RawHexListing") != std::string::npos; },
      std::chrono::seconds(10)));
  EXPECT_EQ(program.Stop(), 0);
  const std::string out = testing::ReadText(console);
  const std::string text = testing::ReadText(log);
  EXPECT_NE(text.find("][1084]:"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("crc failures:0"), std::string::npos) << text.substr(0, 2000);  // the summary at the end
  EXPECT_NE(out.find("rtcmsrc:ntripclt://rover:***@" + caster.address() + "/MOUNT"), std::string::npos) << out;
  EXPECT_NE(text.find("rover:***@" + caster.address() + "/MOUNT"), std::string::npos);
  // Neither the password nor its Base64 credential appear anywhere, in any file written.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string content = testing::ReadText(entry.path());
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(content.find("Pa55word"), std::string::npos);
    EXPECT_EQ(content.find("cm92ZXI6UGE1NXdvcmQ"), std::string::npos);  // Base64 of rover:Pa55word
  }
}

}  // namespace
}  // namespace rtcmscope::app
