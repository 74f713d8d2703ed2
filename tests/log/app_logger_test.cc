/*
 * Checks how the application's logger is built from an XML file or from command-line options, and
 * which lines then reach the console and the log file. The tests that log follow one path:
 * configure, log a few records, call Close, then compare captured output or file text. Close has
 * to come first because it drains the records still queued for the writers. The process logger and
 * the command line are shared state, so the fixture restores the former and the tests clear
 * logfile themselves.
 */
#include "log/app_logger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "support/option_set.h"
#include "testing/testing.h"

namespace rtcmscope::log {
namespace {

using rtcmscope::testing::CaptureFd;
using rtcmscope::testing::ReadText;
using rtcmscope::testing::TempDir;

TEST(StrToNumSuffixTest, Table) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // The suffix multiplies by the given 1024 once for k, twice for M and three times for G, so 10M
  // is 10 * 1024 * 1024 = 10485760. A text without digits or with an unknown suffix gives 0, and a
  // product beyond 64 bits stops at INT64_MAX.
  const Case cases[] = {{"10M", 10485760},
                        {"2g", 2147483648LL},
                        {"500", 500},
                        {"5", 5},
                        {"k", 0},
                        {"12x", 0},
                        {"4K", 4096},
                        {"-1k", -1024},
                        {"", 0},
                        {"M", 0},
                        {"9223372036854775807G", INT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strToNumSuffix(c.text, 1024), c.want);
  }
}

/// Restores the process logger a test replaced.
class AppLoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLogger(previous_); }
  std::string WriteXml(const std::string& body) {
    const auto path = dir_.path() / "log.xml";
    // The stream is a temporary, so the text is flushed and closed by the end of this statement
    // and the loader sees the whole file. A second call overwrites the first one's text.
    std::ofstream(path) << body;
    return path.string();
  }
  TempDir dir_;
  // Read while the fixture is built, before a test body can call CreateAppLogger, which installs
  // its result as the process logger.
  std::shared_ptr<ILogger> previous_ = ProcessLogger();
};

TEST_F(AppLoggerTest, XmlConsoleFilterPassesOnlyItsLevel) {
  // Blanks around the format property are dropped and a line end is added, so this one writes
  // "WARN warn\n". EQ passes WARNING alone, which holds back the error above it too.
  const auto xml = WriteXml(R"(<logging>
  <filter enabled="true"><tag>stdout</tag><type>console</type><level>WARNING</level><levelmatch>EQ</levelmatch>
    <property name="format">  %L %M  </property></filter>
</logging>)");
  auto logger = NewSafeLogger(16);
  ASSERT_TRUE(SafeLoggerLoadXmlConfiguration(*logger, xml).ok());
  CaptureFd out(STDOUT_FILENO);
  logger->Infof("info");
  logger->Warnf("warn");
  logger->Errf("err");
  logger->Close();
  EXPECT_EQ(out.text(), "WARN warn\n");
}

TEST_F(AppLoggerTest, XmlFileFiltersAndTheirComplaints) {
  const auto file = (dir_.path() / "out/app.log").string();
  // The first filter is in force although it says enabled="False", and its filename works despite
  // the blanks around it. The second lacks a filename, and the fourth has an unknown level and an
  // unknown type. These draw complaints on standard error, yet the load as a whole succeeds.
  const auto xml = WriteXml(R"(<logging>
  <filter enabled="False"><type>file</type><level>DEBUG</level><levelmatch>lt</levelmatch>
    <property name="filename"> )" +
                            file + R"( </property>
    <property name="format">%L %M</property><property name="maxsize">10M</property>
    <property name="colour">red</property></filter>
  <filter><type>file</type><level>INFO</level></filter>
  <filter enabled="false"><type>console</type><level>INFO</level></filter>
  <filter><type>socket</type><level>NOPE</level></filter>
</logging>)");
  auto logger = NewSafeLogger(16);
  std::string complaints;
  {
    CaptureFd err(STDERR_FILENO);
    ASSERT_TRUE(SafeLoggerLoadXmlConfiguration(*logger, xml).ok());
    complaints = err.text();
  }
  logger->Debugf("debug");  // levelmatch "lt" is not "LT": at least DEBUG
  logger->Errf("error");
  logger->Close();
  EXPECT_EQ(ReadText(file), "DEBG debug\nEROR error\n");
  EXPECT_NE(complaints.find("LoadConfiguration: Warning: Unknown property \"colour\" for file filter in " + xml + "\n"),
            std::string::npos)
      << complaints;
  EXPECT_NE(complaints.find("LoadConfiguration: Error: Required property \"filename\" for file filter missing in " +
                            xml + "\n"),
            std::string::npos)
      << complaints;
  EXPECT_NE(complaints.find("LoadConfiguration: Error: Required child <level> for filter has unknown value in " + xml +
                            ": NOPE\n"),
            std::string::npos)
      << complaints;
  EXPECT_NE(complaints.find("LoadConfiguration: Error: Could not load XML configuration in " + xml +
                            ": unknown filter type \"socket\"\n"),
            std::string::npos)
      << complaints;
}

TEST_F(AppLoggerTest, UnreadableOrBrokenXmlIsAnError) {
  auto logger = NewSafeLogger(4);
  const auto missing = (dir_.path() / "none.xml").string();
  const auto st = SafeLoggerLoadXmlConfiguration(*logger, missing);
  // rfind from position 0 can match only at the very start, so this checks the prefix and leaves
  // open the reason that follows it.
  EXPECT_EQ(st.error().rfind("LoadConfiguration: Error: Could not open \"" + missing + "\" for reading: ", 0), 0u)
      << st.error();
  const auto broken = WriteXml("<logging><filter>");
  EXPECT_EQ(SafeLoggerLoadXmlConfiguration(*logger, broken)
                .error()
                .rfind("LoadConfiguration: Error: Could not parse XML configuration in \"" + broken + "\": ", 0),
            0u);
  logger->Close();
}

// The console shows its level and those above; the log file beside it takes every level.
TEST_F(AppLoggerTest, TheConsoleLevelFiltersTheConsoleOnly) {
  CmdFlagPrepareAppLogger();
  auto& cmd = support::CommandLine();
  const auto file = dir_.path() / "all.log";
  ASSERT_TRUE(cmd.Set("logfile", file.string()).ok());
  ASSERT_TRUE(cmd.Set("logfmt", "%L %M").ok());
  const struct {
    const char* name;
    std::string console;
  } cases[] = {
      {"debug", "DEBG d\nINFO i\nWARN w\nEROR e\n"},
      {"info", "INFO i\nWARN w\nEROR e\n"},
      {"warn", "WARN w\nEROR e\n"},
      {"error", "EROR e\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The four turns share one path. Lines left over from an earlier turn would break the exact
    // comparison with this turn's four lines.
    std::filesystem::remove(file);
    const auto level = ConsoleLevelFromName(c.name);
    ASSERT_TRUE(level);
    CaptureFd out(STDOUT_FILENO);
    auto logger = CreateAppLogger(Language::kDefault, *level);
    logger->Debugf("d");
    logger->Infof("i");
    logger->Warnf("w");
    logger->Errf("e");
    logger->Close();
    std::string console = out.text();
    console.erase(0, console.find('\n') + 1);  // the "logfmt:" announcement
    // "[date time] [LEVEL] message" lines, compared as "LEVEL message".
    std::string levels;
    // In "[24-03-05 09:07] [INFO] i" the separator is found at 15, so the text from 18 to the line
    // end is "INFO] i", and replacing its "] " with a blank gives "INFO i". The date and time,
    // which change from run to run, drop out.
    for (std::size_t at = console.find("] ["); at != std::string::npos; at = console.find("] [", at + 1)) {
      const std::size_t end = console.find('\n', at);
      std::string line = console.substr(at + 3, end - at - 3);
      line.replace(line.find("] "), 2, " ");
      levels += line + "\n";
    }
    EXPECT_EQ(levels, c.console) << console;
    EXPECT_EQ(ReadText(file), "DEBG d\nINFO i\nWARN w\nEROR e\n");
  }
  // The options outlive the loop; left set, they would also shape the logger created below without
  // arguments.
  ASSERT_TRUE(cmd.Set("logfile", "").ok());
  ASSERT_TRUE(cmd.Set("logfmt", "").ok());
  // Without options given the console leaves Debug out.
  CaptureFd out(STDOUT_FILENO);
  auto logger = CreateAppLogger();
  logger->Debugf("hidden");
  logger->Infof("shown");
  logger->Close();
  EXPECT_EQ(out.text().find("hidden"), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("] [INFO] shown\n"), std::string::npos) << out.text();
  // Names are matched exactly: another case, a longer form, a number or the empty text gives no
  // level rather than a default.
  for (const char* bad : {"", "Debug", "WARN", "warning", "verbose", "4"}) {
    EXPECT_FALSE(ConsoleLevelFromName(bad)) << bad;
  }
}

TEST_F(AppLoggerTest, OptionsBuildConsoleAndRollingFile) {
  CmdFlagPrepareAppLogger();
  CmdFlagPrepareAppLogger();  // once is enough
  auto& cmd = support::CommandLine();
  ASSERT_TRUE(cmd.Set("logfile", (dir_.path() / "log/#msgid#-%E.log").string()).ok());
  ASSERT_TRUE(cmd.Set("logfmt", "").ok());
  // Supplies the text for #msgid# in the logfile template before the logger is created, so the
  // file name starts with "1077-".
  CmdFlagLogFileRepl("1077");
  std::shared_ptr<SafeLogger> logger;
  {
    CaptureFd out(STDOUT_FILENO);
    logger = CreateAppLogger();
    EXPECT_EQ(ProcessLogger(), logger);
    ProcessLogger()->Infof("into %s", "both");
    logger->Close();
    // The console line ends with the message; the file's line names the source as well.
    EXPECT_NE(out.text().find("] [INFO] into both\n"), std::string::npos) << out.text();
  }
  // The empty braces are the end iterator, so the vector takes in the whole directory. The size is
  // asserted before files[0] is used.
  const auto files = std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir_.path() / "log"), {});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("1077-")) << files[0];
  const std::string line = ReadText(files[0]);
  EXPECT_TRUE(line.starts_with("[")) << line;
  EXPECT_TRUE(line.ends_with(")\n") && !line.ends_with("\r\n")) << line;
  EXPECT_NE(line.find("[INFO] into both ("), std::string::npos) << line;

  // A format of its own is announced on standard output and used as it is, plus the line end.
  ASSERT_TRUE(cmd.Set("logfile", (dir_.path() / "own.log").string()).ok());
  ASSERT_TRUE(cmd.Set("logfmt", "%M").ok());
  {
    CaptureFd out(STDOUT_FILENO);
    logger = CreateAppLogger();
    logger->Infof("bare");
    logger->Close();
    EXPECT_TRUE(out.text().starts_with("logfmt: %M\n")) << out.text();
  }
  EXPECT_EQ(ReadText(dir_.path() / "own.log"), "bare\n");
  // A logfile left set would point loggers created later in this process at this test's temporary
  // directory.
  ASSERT_TRUE(cmd.Set("logfile", "").ok());
}

}  // namespace
}  // namespace rtcmscope::log
