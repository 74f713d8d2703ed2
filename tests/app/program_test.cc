// Runs the rtcmscope program as a process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/child_process.h"
#include "testing/loopback_server.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

testing::CommandResult RunProgram(const std::string& args) {
  return testing::RunCommand(std::string(RTCMSCOPE_BIN) + " " + args);
}

TEST(ProgramTest, ExitStatusesOfTheOptionParser) {
  const auto help = RunProgram("-h");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("-rtcmsrc"), std::string::npos) << help.out;

  const auto bad = RunProgram("-nosuch 1");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.out.find("flag provided but not defined: -nosuch"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("-msgid"), std::string::npos) << bad.out;

  EXPECT_EQ(RunProgram("-msgid abc").status, 2);
}

TEST(ProgramTest, WithoutArgumentsThereIsNoSource) {
  const auto r = RunProgram("");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("rtcmsrc:\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("src err: 非法的命令符"), std::string::npos) << r.out;
}

TEST(ProgramTest, ReadsALiveTcpSourceUntilTerminated) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  const auto data = testing::ReadFileBytes(capture);
  testing::LoopbackServer server(data);
  server.SetCloseAfterPayload(true);  // the analyzer logs the end of the stream after its last byte
  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  // The end of the stream is told at Debug level.
  testing::ChildProcess program({RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + server.address(), "-loglevel", "debug"},
                                out.string());
  ASSERT_TRUE(server.WaitAccepted(1));
  EXPECT_TRUE(
      testing::WaitUntil([&] { return testing::ReadText(out).find("处理接受时出现了异常:EOF") != std::string::npos; }));
  EXPECT_EQ(program.Stop(), 0);
  const std::string text = testing::ReadText(out);
  EXPECT_NE(text.find("rtcmsrc:tcp://" + server.address()), std::string::npos) << text;
  EXPECT_NE(text.find("frames:66, crc failures:0, broken starts:0"), std::string::npos) << text;
}

TEST(ProgramTest, SecretsInTheSourceAreNeverShown) {
  // A refused source (no mount point part) names its command line in the error, masked too.
  const auto r = RunProgram("-rtcmsrc ntripcltex://user:secret@127.0.0.1:2101");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("rtcmsrc:ntripcltex://user:***@127.0.0.1:2101"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("src err: 非法的命令行参数(ntripcltex://user:***@127.0.0.1:2101)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
}

TEST(ProgramTest, OptionsEndToEnd) {
  testing::TempDir dir;
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/msm.rtcm");
  // -msgid in hexadecimal names the log file through #msgid#.
  const auto r = RunProgram("-rtcmsrc file://" + capture.string() + " -msgid 0x43d -useragent= -logfile " +
                            (dir.path() / "#msgid#.log").string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "1085.log")) << r.out;
  const std::string log = testing::ReadText(dir.path() / "1085.log");
  EXPECT_NE(log.find("frames:54, crc failures:"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("\n")) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << "text lines end in a line feed alone";
}

TEST(ProgramTest, TerminatedMidReplayExitsCleanlyWithWholeLines) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/week-rollover-STR24.rtcm3");
  testing::TempDir dir;
  // The capture four times over (about 2 s of replay at level 1): the stop comes mid-file.
  const auto replay = dir.path() / "long.rtcm3";
  {
    const auto data = testing::ReadFileBytes(capture);
    std::ofstream out(replay, std::ios::binary);
    for (int i = 0; i < 4; ++i) out.write(reinterpret_cast<const char*>(data.data()), std::ssize(data));
  }
  const auto log = dir.path() / "run.log";
  testing::ChildProcess program(
      {RTCMSCOPE_BIN, "-rtcmsrc", "file://" + replay.string(), "-detaillvl", "1", "-logfile", log.string()},
      (dir.path() / "console.txt").string());
  ASSERT_TRUE(testing::WaitUntil([&] { return std::filesystem::exists(log); }));
  ASSERT_TRUE(program.running()) << "the replay ended before the stop";
  EXPECT_EQ(program.Stop(), 0);
  const std::string text = testing::ReadText(log);
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(text.ends_with("\n")) << text.substr(text.size() > 200 ? text.size() - 200 : 0);
  EXPECT_EQ(text.find('\r'), std::string::npos) << "text lines end in a line feed alone";
  EXPECT_NE(text.find("crc failures:"), std::string::npos);  // the last line accepted is there
}

TEST(ProgramTest, ReplaysACaptureFile) {
  RS_CAPTURE_OR_SKIP(path, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  const auto r = RunProgram("-rtcmsrc file://" + path.string());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("frames:66, crc failures:0, broken starts:0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("]    1004        21 "), std::string::npos) << r.out;  // the row of 1004 in the table
}

}  // namespace
}  // namespace rtcmscope::app

namespace rtcmscope::app {
namespace {

// The help text as a user reads it; a new or changed option shows up here.
TEST(ProgramTest, HelpMatchesItsSnapshot) {
  const auto help = RunProgram("-h");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, testing::ReadText(testing::GoldenDir() / "help.txt"))
      << "to accept a changed help text: build/release/app/rtcmscope -h > tests/golden/help.txt";
}

TEST(ProgramTest, VersionAndMeaninglessValues) {
  for (const char* version : {"-version", "--version", "-rtcmsrc file:///dev/null -version"}) {
    const auto r = RunProgram(version);
    EXPECT_EQ(r.status, 0) << version;
    EXPECT_TRUE(r.out.starts_with("rtcmscope ")) << r.out;
    EXPECT_NE(r.out.find("(commit "), std::string::npos) << r.out;
  }
  const struct {
    const char* args;
    const char* reason;
  } bad[] = {
      {"-msgid -1", "-msgid -1: a message number is 0 to 4095"},
      {"-msgid 4096", "-msgid 4096: a message number is 0 to 4095"},
      {"-savehex 7", "-savehex 7: must be 0 or 1"},
      {"-obsflag 2", "-obsflag 2: must be 0 or 1"},
      {"-outframes -1", "-outframes -1: must be 0 or 1"},
      {"-lang fr", "-lang fr: the language must be zh, en or auto"},
      {"-lang EN", "-lang EN: the language must be zh, en or auto"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.args);
    const auto r = RunProgram(std::string("-rtcmsrc file:///dev/null ") + c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.starts_with(std::string("invalid value ") + c.reason + "\nUsage of rtcmscope:")) << r.out;
  }
  // Levels not listed are still level 0, and 4095 is a message number.
  EXPECT_EQ(RunProgram("-rtcmsrc file:///dev/null -detaillvl 99999999999 -msgid 4095").status, 0);
}

}  // namespace
}  // namespace rtcmscope::app

namespace rtcmscope::app {
namespace {

// Every report level and the statistics, on the console and in the log file: no line ends in a
// carriage return.
TEST(ProgramTest, NoOutputLineEndsInACarriageReturn) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/trimble.rtcm");
  testing::TempDir dir;
  for (const char* level : {"0", "1", "3", "4"}) {
    SCOPED_TRACE(level);
    const auto log = dir.path() / (std::string("level") + level + ".log");
    const auto r = RunProgram("-rtcmsrc file://" + capture.string() + " -savehex 1 -detaillvl " + level + " -logfile " +
                              log.string());
    EXPECT_EQ(r.status, 0);
    EXPECT_GT(r.out.size(), 1000u);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(testing::ReadText(log).find('\r'), std::string::npos);
  }
}

}  // namespace
}  // namespace rtcmscope::app
