/*
 * Tests the text side of logging, then the process-wide logger. SafeSprintf fills printf-style
 * formats, DefaultLogger::FormatLine lays out a line from a LogCall, and the Info and Warn
 * families build a message from their arguments before the installed logger receives it. A
 * LogCapture replaces the process logger for as long as it lives, so a test must create it before
 * it fetches ProcessLogger().
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log/printf_format.h"
#include "testing/log_capture.h"

namespace rtcmscope::log {
namespace {

// %v prints a value in its natural form and %q quotes and escapes a text. The precision in %.4X is
// a minimum number of digits: 0xABC is padded to 0ABC, while 0x123456 keeps all six.
TEST(SafeSprintfTest, PrintfVerbsAndAdditions) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {SafeSprintf("msgid:%d, between:%.2f", 1077, 3.14159), "msgid:1077, between:3.14"},
      {SafeSprintf("[%s]CRC校验失败,%.4X!=%.4X", "", 0xABCu, 0x123456u), "[]CRC校验失败,0ABC!=123456"},
      {SafeSprintf("%5d|%-4s|%03d", 42, "ab", 7), "   42|ab  |007"},
      {SafeSprintf("%v and %v", 12, std::string("text")), "12 and text"},
      {SafeSprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {SafeSprintf("100%% done"), "100% done"},
      {SafeSprintf("%.12E", 1.5), "1.500000000000E+00"},
      {SafeSprintf("%x %X %c", 255, 255, 'A'), "ff FF A"},
      {SafeSprintf("%ld %lld %hhu", 1L, 2LL, 3), "1 2 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A verb that cannot be filled is replaced by a marker with its letter and the reason, and the
// text around it is kept: "a %d b" without arguments gives "a %!d(MISSING) b".
TEST(SafeSprintfTest, BadFormatsNeverThrow) {
  EXPECT_EQ(SafeSprintf("%d", "text"), "%!d(BADFMT)");
  EXPECT_EQ(SafeSprintf("a %d b"), "a %!d(MISSING) b");
  EXPECT_EQ(SafeSprintf("end %"), "end %!(NOVERB)");
  EXPECT_EQ(SafeSprintf("%*d", 3, 4), "%!d(BADWIDTH)");
  // Extra arguments are ignored; the text is kept.
  EXPECT_EQ(SafeSprintf("plain", 1, 2), "plain");
}

TEST(DefaultLoggerTest, LineLayout) {
  const std::source_location here = std::source_location::current();
  const auto line = [&](LogLevel level, LogForm form, std::string_view format, std::string_view plain) {
    LogCall call;
    call.level = level;
    call.form = form;
    call.format = format;
    call.plain = plain;
    call.loc = &here;
    return DefaultLogger::FormatLine(call);
  };
  const std::string tag = "[logger_test.cc:" + fmt::format("{:04d}", here.line()) + "]";
  // The plain form writes "Warn" with a capital where the other forms write "warn". A line end is
  // added when the text has none, so "y\n" does not end in two.
  EXPECT_EQ(line(kLevelWarn, LogForm::kPlain, "", "x"), tag + "[Warn]x\n");
  EXPECT_EQ(line(kLevelWarn, LogForm::kFormat, "y\n", ""), tag + "[warn]y\n");
  EXPECT_EQ(line(kLevelWarn, LogForm::kTyped, "z", ""), tag + "[warn]z\n");
  EXPECT_EQ(line(kLevelDebug, LogForm::kFormat, "d", ""), tag + "[debug]d\n");
  EXPECT_EQ(line(kLevelInfo, LogForm::kFormat, "i", ""), tag + "[info]i\n");
  EXPECT_EQ(line(kLevelErr, LogForm::kPlain, "", "e"), tag + "[err]e\n");

  // With no call site set, the bracketed file and line are left out altogether.
  LogCall unknown;
  unknown.level = kLevelInfo;
  unknown.format = "no site";
  EXPECT_EQ(DefaultLogger::FormatLine(unknown), "[info]no site\n");
}

// A blank is put only between two neighbours that are both not text: "a", 1, 2 gives "a1 2", while
// 1, "a", 2.5 gives "1a2.5".
TEST(LoggerTest, PlainFormsJoinNonTextValuesWithABlank) {
  testing::LogCapture logs;
  auto logger = ProcessLogger();
  logger->Info("a", "b");
  logger->Info("a", 1, 2);
  logger->Info(1, "a", 2.5);
  logger->Warnf("%s:%d", "x", 3);
  logger->WarnTypef("BUG", "%s", "typed");
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].msg, "ab");
  EXPECT_EQ(entries[1].msg, "a1 2");
  EXPECT_EQ(entries[2].msg, "1a2.5");
  EXPECT_EQ(entries[3].msg, "x:3");
  EXPECT_EQ(entries[4].type, "BUG");
  EXPECT_EQ(entries[4].level, kLevelWarn);
  EXPECT_EQ(LevelName(kLevelErr), "EROR");
  EXPECT_EQ(LevelName(7), "LogLV7");
  EXPECT_EQ(LevelName(8), "");
}

TEST(LoggerTest, ReplacingTheLoggerWhileOthersLogIsSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&] {
      while (!stop) ProcessLogger()->Debugf("%d", 1);
    });
  }
  for (int i = 0; i < 200; ++i) testing::LogCapture swap;  // installs and restores a logger
  // Must come before clear(): destroying a jthread joins it, and these loops end only on this
  // flag.
  stop = true;
  writers.clear();
  SUCCEED();
}

}  // namespace
}  // namespace rtcmscope::log
