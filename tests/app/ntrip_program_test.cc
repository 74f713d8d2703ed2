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

#include "testing/loopback_server.h"

namespace rtcmscope::app {
namespace {

// -useragent given explicitly names the NTRIP client sessions too, unless their settings name
// one; not given, the sessions keep their own.
TEST(NtripProgramTest, AnExplicitUserAgentNamesTheClientSessions) {
  const std::string json = "%7B%22useragent%22%3A%22Json%2F2%22%7D";  // {"useragent":"Json/2"}
  const struct {
    const char* scheme;
    const char* extra_args;
    const char* path_tail;
    const char* expected;
    const char* absent;
  } cases[] = {
      {"ntripclt://", "-useragent Given/1", "", "User-Agent:NTRIP Given/1\r\n", nullptr},
      {"ntrip2clt://", "--useragent=Given/1", "", "User-Agent: NTRIP Given/1\r\n", nullptr},
      {"ntripclt://", "-useragent Given/1", "/114.4658837,30.4227859/", "User-Agent:NTRIP Json/2\r\n", "Given/1"},
      {"ntripclt://", "", "", "User-Agent:NTRIP ", "MV NTRIPClient/20131124"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " " + c.extra_args + " " + c.path_tail);
    const std::string reply = "ICY 200 OK\r\n";
    testing::LoopbackServer caster(std::vector<std::uint8_t>(reply.begin(), reply.end()));
    std::string src = std::string(c.scheme) + "u:p@" + caster.address() + "/MP";
    if (*c.path_tail != '\0') src += c.path_tail + json;
    testing::TempDir dir;
    std::vector<std::string> argv = {RTCMSCOPE_BIN, "-rtcmsrc", src};
    if (*c.extra_args != '\0') {
      const std::string extra = c.extra_args;
      const auto blank = extra.find(' ');
      argv.push_back(extra.substr(0, blank));
      if (blank != std::string::npos) argv.push_back(extra.substr(blank + 1));
    }
    testing::ChildProcess program(argv, (dir.path() / "out.txt").string());
    EXPECT_TRUE(caster.WaitReceived([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; },
                                    std::chrono::seconds(10)));
    EXPECT_EQ(program.Stop(), 0);
    const std::string request = caster.received();
    EXPECT_NE(request.find(c.expected), std::string::npos) << request;
    if (c.absent != nullptr) {
      EXPECT_EQ(request.find(c.absent), std::string::npos) << request;
    }
  }
}

}  // namespace
}  // namespace rtcmscope::app
