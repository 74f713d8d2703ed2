// What the program tells a user who gets its command line wrong or asks for help, run as a process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/app_options.h"
#include "endpoint/comm_registry.h"
#include "endpoint/scheme_help.h"
#include "testing/child_process.h"
#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

testing::CommandResult RunProgram(const std::string& args) {
  return testing::RunCommand(std::string(RTCMSCOPE_BIN) + " " + args);
}

std::string KnownSchemes() {
  std::string out;
  for (const std::string& name : endpoint::DefaultCreateFactory().Names()) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Each refusal as its log line shows it: the exact text, then the log's "(function:line)".
TEST(HelpProgramTest, BadCommandLinesAreRefusedInWords) {
  testing::TempDir dir;
  const std::filesystem::path capture = dir.path() / "capture.rtcm3";
  std::ofstream(capture).put('\0');
  const std::string source = "-rtcmsrc file://" + capture.string();
  const std::string ntrip_client = "(ntripclt://[USER[:PASSWORD]@]HOST:PORT/MOUNT[/GGA[/SETTINGS]])";
  const struct {
    std::string args;
    std::string line;
  } cases[] = {
      {"-rtcmsrc foo://x", "src err: foo:// is not register!; known schemes: " + KnownSchemes()},
      {"-rtcmsrc TCP://10.0.0.5:2101",
       "src err: TCP:// is not register! (did you mean tcp://?); known schemes: " + KnownSchemes()},
      {"-rtcmsrc ntripclt://user:secret@caster.example:2101",
       "src err: 创建(ntripclt://user:***@caster.example:2101)I_COMM失败: ntripclt://: the mount point is missing " +
           ntrip_client},
      {"-lang en -rtcmsrc ntripclt://user:secret@caster.example:2101",
       "src err: creating (ntripclt://user:***@caster.example:2101) I_COMM failed: ntripclt://: the mount point is "
       "missing " +
           ntrip_client},
      {source + " -out ntripsvr://caster.example:2101/MOUNT",
       "out err: 创建(ntripsvr://caster.example:2101/MOUNT)I_COMM失败: ntripsvr://: the password is missing "
       "(ntripsvr://PASSWORD@HOST:PORT/MOUNT[/RECV_TIMEOUT])"},
      {source + " -out ntrip2svr://user:secret@caster.example:2101",
       "out err: 创建(ntrip2svr://user:***@caster.example:2101)I_COMM失败: ntrip2svr://: the mount point is missing "
       "(ntrip2svr://[USER[:PASSWORD]@]HOST:PORT/MOUNT)"},
      {"-rtcmsrc tcp://10.0.0.5",
       "src err: 创建TcpClient失败: 命令参数(tcp://10.0.0.5)非法: address 10.0.0.5: no port"},
      {"-rtcmsrc tcp://",
       "src err: 创建TcpClient失败: 命令参数(tcp://)非法: tcp://: the address is missing (tcp://HOST:PORT[/GGA])"},
      {source + " -out filew://x.rtcm3",
       "out err: 创建(filew://x.rtcm3)I_COMM失败: filew://: no '/' before the file name; a relative name is written "
       "filew://1/NAME (filew://[FLAG]/PATTERN)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = RunProgram(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.line + "\n"), std::string::npos) << r.out;  // the whole line
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
  }
}

TEST(HelpProgramTest, ABarePathAsTheSourceGetsTheFileHint) {
  testing::TempDir dir;
  const std::filesystem::path capture = dir.path() / "capture.rtcm3";
  std::ofstream(capture).put('\0');
  for (const std::string& path : {capture.string(), std::string("no-such-capture.rtcm3")}) {
    SCOPED_TRACE(path);
    const auto r = RunProgram("-rtcmsrc " + path);
    EXPECT_EQ(r.status, 1) << r.out;
    const auto refused = r.out.find("src err: 非法的命令符\n");
    const auto hint = r.out.find(
        "hint: -rtcmsrc takes an endpoint command line, a scheme followed by its parts; a file is read with "
        "-rtcmsrc file://" +
        path + " (\"rtcmscope -h\" lists every scheme)\n");
    ASSERT_NE(refused, std::string::npos) << r.out;
    ASSERT_NE(hint, std::string::npos) << r.out;
    EXPECT_LT(refused, hint) << "the hint follows the refusal";
  }
  // An endpoint command line that fails gets no hint.
  EXPECT_EQ(RunProgram("-rtcmsrc foo://x").out.find("hint:"), std::string::npos);
}

TEST(HelpProgramTest, WithoutArgumentsTheUsageFollowsTheRefusalOnStandardError) {
  testing::TempDir dir;
  const std::string bin = "cd " + dir.path().string() + " && " + RTCMSCOPE_BIN;
  const auto r = testing::RunCommand(bin);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("rtcmsrc:\n")) << r.out;
  const auto refused = r.out.find("src err: 非法的命令符");
  const auto usage = r.out.find("Usage: rtcmscope -rtcmsrc ENDPOINT [-out ENDPOINT ...] [options]\n");
  ASSERT_NE(refused, std::string::npos) << r.out;
  ASSERT_NE(usage, std::string::npos) << r.out;
  EXPECT_LT(refused, usage);
  for (const endpoint::SchemeHelp& h : endpoint::SchemeHelpTable()) {
    EXPECT_NE(r.out.find("\n  " + std::string(h.grammar) + "\n", usage), std::string::npos) << h.grammar;
  }
  // The usage goes to standard error, and the run leaves no dump file behind.
  const auto stdout_only = testing::RunCommand("(" + bin + " 2>/dev/null)");
  EXPECT_EQ(stdout_only.status, 1);
  EXPECT_EQ(stdout_only.out.find("Usage:"), std::string::npos) << stdout_only.out;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(HelpProgramTest, HelpListsEveryRegisteredSchemeWithAnExample) {
  const auto r = RunProgram("-h");
  EXPECT_EQ(r.status, 0);
  for (const std::string& name : endpoint::DefaultCreateFactory().Names()) {
    SCOPED_TRACE(name);
    const endpoint::SchemeHelp* h = endpoint::FindSchemeHelp(name);
    ASSERT_NE(h, nullptr) << "a registered scheme without help";
    EXPECT_NE(r.out.find("\n  " + std::string(h->grammar) + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("\te.g. " + std::string(h->example) + "\n"), std::string::npos);
  }
}

TEST(HelpProgramTest, HelpEndpointGivesTheLongFormOfEachScheme) {
  for (const std::string& name : endpoint::DefaultCreateFactory().Names()) {
    SCOPED_TRACE(name);
    const endpoint::SchemeHelp* h = endpoint::FindSchemeHelp(name);
    ASSERT_NE(h, nullptr);
    const std::string expected = endpoint::SchemeLongText(*h, "rtcmscope");
    // With or without "://".
    const auto bare = RunProgram("-h endpoint " + name.substr(0, name.size() - 3));
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(bare.out, expected);
    EXPECT_EQ(RunProgram("-h endpoint " + name).out, expected);
  }
  const auto unknown = RunProgram("-h endpoint nosuch");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "-h endpoint nosuch: no such endpoint scheme; known schemes: " + KnownSchemes() + "\n");
}

// A hyphen is escaped as \- in the page.
std::string RoffName(std::string_view name) {
  std::string out;
  for (const char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

// The page the build installs: every option and scheme in it, and the formatter reads it without
// a warning.
TEST(HelpProgramTest, TheManualPageIsValid) {
  const std::filesystem::path built = std::filesystem::path(RTCMSCOPE_BIN).parent_path() / "rtcmscope.1";
  ASSERT_TRUE(std::filesystem::exists(built)) << built << " is made with the program";
  testing::TempDir dir;
  const std::filesystem::path page = dir.path() / "rtcmscope.1";
  ASSERT_EQ(RunProgram("-h man " + page.string()).status, 0);
  const std::string text = testing::ReadText(page);
  EXPECT_EQ(text, testing::ReadText(built)) << "the build's page is the program's";

  support::OptionSet options("rtcmscope");
  (void)RegisterAppOptions(options);
  for (const std::string& name : options.Names()) {
    EXPECT_NE(text.find("\\fB\\-" + RoffName(name) + "\\fR"), std::string::npos) << name;
  }
  for (const std::string& name : endpoint::DefaultCreateFactory().Names()) {
    EXPECT_NE(text.find("\n.SS " + RoffName(name) + "\n"), std::string::npos) << name;
  }

  const bool groff = testing::RunCommand("command -v groff").status == 0;
  const bool man = testing::RunCommand("command -v man").status == 0;
  if (!groff && !man) GTEST_SKIP() << "neither groff nor man is installed (scripts/setup installs groff-base)";
  const std::string check = groff ? "groff -man -Tutf8 -z -ww " + page.string()
                                  : "MANWIDTH=80 man --warnings -l " + page.string() + " >/dev/null";
  const auto formatted = testing::RunCommand(check);
  EXPECT_EQ(formatted.status, 0) << formatted.out;
  EXPECT_EQ(formatted.out, "") << "warnings of " << check;
}

}  // namespace
}  // namespace rtcmscope::app
