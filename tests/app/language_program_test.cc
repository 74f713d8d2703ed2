// Messages in English on request (-lang en), run as a process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/loopback_server.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

bool HasChinese(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xE3 && b <= 0xE9) return true;
  }
  return false;
}

// A stream with a CRC failure and old epochs: the same warnings in English, and no Chinese text
// anywhere. Served live, its epochs are late (a time anomaly for every observation message); a
// replay of it is not late and says the same in both languages.
TEST(LanguageProgramTest, EnglishWarningsForCrcFailuresAndTimeAnomalies) {
  RS_CAPTURE_OR_SKIP(path, "pyrtcm/pygpsdata-MIXED-RTCM3BADCRC.log");
  const std::string run = std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" + path.string();
  const auto zh = testing::RunCommand(run);
  // The source has no caption here: the warning starts without one, not with "[]".
  EXPECT_NE(zh.out.find("[WARN] CRC校验失败"), std::string::npos) << zh.out;
  const auto en = testing::RunCommand(run + " -lang en");
  EXPECT_EQ(en.status, 0);
  EXPECT_NE(en.out.find("[WARN] CRC check failed"), std::string::npos) << en.out;
  EXPECT_FALSE(HasChinese(en.out)) << en.out;
  // Apart from the language, the runs say the same.
  EXPECT_EQ(testing::CountOccurrences(en.out, "\n"), testing::CountOccurrences(zh.out, "\n"));

  for (const char* lang : {"zh", "en"}) {
    SCOPED_TRACE(lang);
    testing::LoopbackServer server(testing::ReadFileBytes(path));
    server.SetCloseAfterPayload(true);
    testing::TempDir dir;
    const auto out = dir.path() / "out.txt";
    testing::ChildProcess program({RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + server.address(), "-lang", lang},
                                  out.string());
    const std::string anomaly = std::string(lang) == "en" ? "[time anomaly]time off by " : "[时间异常]时间相差";
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::ReadText(out).find(anomaly) != std::string::npos; }))
        << testing::ReadText(out);
    EXPECT_EQ(program.Stop(), 0);
    if (std::string(lang) == "en") {
      EXPECT_FALSE(HasChinese(testing::ReadText(out))) << testing::ReadText(out);
    }
  }
}

// -lang auto takes the language from the locale the program is started in; without -lang the
// texts are the system's own whatever the locale.
TEST(LanguageProgramTest, AutoFollowsTheLocaleOfTheEnvironment) {
  RS_CAPTURE_OR_SKIP(path, "pyrtcm/pygpsdata-MIXED-RTCM3BADCRC.log");
  const struct {
    const char* env;
    const char* lang;
    bool english;
  } cases[] = {
      {"LANG=zh_CN.UTF-8", "-lang auto", false},
      {"LANG=en_US.UTF-8", "-lang auto", true},
      {"LANG=C", "-lang auto", true},
      {"", "-lang auto", true},  // no locale at all
      {"LC_ALL=en_US.UTF-8 LANG=zh_CN.UTF-8", "-lang auto", true},
      {"LC_ALL= LC_MESSAGES=zh_TW.UTF-8 LANG=C", "-lang auto", false},
      {"LANG=en_US.UTF-8", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " " + c.lang);
    const auto r = testing::RunCommand(std::string("env -u LC_ALL -u LC_MESSAGES -u LANG ") + c.env + " " +
                                       RTCMSCOPE_BIN + " -rtcmsrc file://" + path.string() + " " + c.lang);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(c.english ? "[WARN] CRC check failed" : "[WARN] CRC校验失败"), std::string::npos) << r.out;
    EXPECT_EQ(HasChinese(r.out), !c.english) << r.out;
  }
}

// With -logfile, the warnings of a type go to a file of their own, named in the run's language.
TEST(LanguageProgramTest, PerTypeLogFilesAreNamedInTheRunsLanguage) {
  RS_CAPTURE_OR_SKIP(path, "pyrtcm/pygpsdata-MIXED-RTCM3BADCRC.log");
  const struct {
    const char* lang;
    const char* typed_file;
    const char* anomaly;
  } cases[] = {
      {"zh", "out-解码异常.log", "[时间异常]时间相差"},
      {"en", "out-decoding-error.log", "[time anomaly]time off by "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    // Served live, the capture's epochs are late: a time anomaly, of the decoding-error type, for
    // each observation message.
    testing::LoopbackServer server(testing::ReadFileBytes(path));
    server.SetCloseAfterPayload(true);
    testing::TempDir dir;
    const auto out = dir.path() / "console.txt";
    const auto logs = dir.path() / "logs";
    testing::ChildProcess program({RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + server.address(), "-lang", c.lang, "-logfile",
                                   (logs / "out.log").string()},
                                  out.string());
    EXPECT_TRUE(testing::WaitUntil([&] { return testing::ReadText(out).find(c.anomaly) != std::string::npos; }))
        << testing::ReadText(out);
    EXPECT_EQ(program.Stop(), 0);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(logs)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{c.typed_file, "out.log"}));
    const std::string typed = testing::ReadText(logs / c.typed_file);
    EXPECT_NE(typed.find(c.anomaly), std::string::npos) << typed;
    // The warnings themselves are not in the untagged file (a held-back count may quote one).
    EXPECT_EQ(testing::ReadText(logs / "out.log").find(std::string("[WARN] ") + c.anomaly), std::string::npos);
  }
}

// A live source that ends and a source that cannot be made: in English.
TEST(LanguageProgramTest, EnglishConnectionAndRefusalLines) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  testing::LoopbackServer server(testing::ReadFileBytes(capture));
  server.SetCloseAfterPayload(true);
  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  testing::ChildProcess program(
      {RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + server.address(), "-lang", "en", "-loglevel", "debug"}, out.string());
  ASSERT_TRUE(server.WaitAccepted(1));
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return testing::ReadText(out).find("]error while receiving:EOF") != std::string::npos; }));
  EXPECT_EQ(program.Stop(), 0);
  EXPECT_FALSE(HasChinese(testing::ReadText(out))) << testing::ReadText(out);

  const auto refused = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc tcp://nohost -lang en");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("src err: creating TcpClient failed: command argument (tcp://nohost) invalid: "),
            std::string::npos)
      << refused.out;
  EXPECT_EQ(testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc nosuch://x -lang fr").status, 2);
}

}  // namespace
}  // namespace rtcmscope::app
