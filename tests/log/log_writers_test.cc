/*
 * Checks the writers that turn log records into console output and into files split by type tag,
 * with level filters, size limits, rotation and caching. Records come from Rec with fixed UTC
 * times, so the expected names and lines can be spelled out exactly. A file writer does its work
 * in a task, so a file is complete only after Close, whereas the console writer's output is read
 * straight after LogWrite. Format, language and limits are set before a writer gets its first
 * record.
 */
#include "log/log_writers.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace rtcmscope::log {
namespace {

namespace fs = std::filesystem;
using rtcmscope::testing::ReadText;
using rtcmscope::testing::TempDir;

std::shared_ptr<const LogRecord> Rec(std::string msg, std::string tag = "", LogLevel level = kLevelInfo,
                                     std::int64_t unix_s = 1709600822) {
  auto r = std::make_shared<LogRecord>();
  r->Level = level;
  r->Created = support::Time::FromUnix(unix_s, 0, false);  // UTC: file names do not depend on TZ
  r->Msg = std::move(msg);
  r->Typestr = std::move(tag);
  r->Source = "log/Test:1";
  return r;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no specified order. Sorted by bytes, '-' comes ahead of '.', so
  // app-GNSS-WARN.log stands before app.log in the expected lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LoggerTypeFileWriterTest, SplitsTemplateAndExtension) {
  struct Case {
    const char* name;
    const char* fmt;
    const char* ext;
  };
  // The extension starts at the last dot of the last path component: a.b.txt splits into a.b and
  // .txt, while the dot in log.d/app belongs to a directory and leaves the extension empty.
  // Backslashes become slashes.
  const Case cases[] = {
      {"logs\\app.log", "logs/app", ".log"},
      {"app", "app", ""},
      {"log.d/app", "log.d/app", ""},
      {"log/#msgid#-%E.log", "log/#msgid#-%E", ".log"},
      {"a.b.txt", "a.b", ".txt"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoggerTypeFileWriter w(c.name);
    EXPECT_EQ(w.filenamefmt(), c.fmt);
    EXPECT_EQ(w.fileext(), c.ext);
    w.Close();
  }
}

TEST(LoggerTypeFileWriterTest, OneFilePerTypeTagWithFormattedLines) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter((dir.path() / "logs\\app.log").string());
  w->SetMsgFormat("%L %P %M\n");
  w->LogWrite(Rec("first"));
  w->LogWrite(Rec("warned", "GNSS-WARN", kLevelWarn));
  w->LogWrite(Rec("second"));
  w->Close();
  EXPECT_EQ(Names(dir.path() / "logs"), (std::vector<std::string>{"app-GNSS-WARN.log", "app.log"}));
  // An untagged record leaves %P empty, but the blanks on both sides of it stay, hence the two in
  // "INFO  first".
  EXPECT_EQ(ReadText(dir.path() / "logs/app.log"), "INFO  first\nINFO  second\n");
  EXPECT_EQ(ReadText(dir.path() / "logs/app-GNSS-WARN.log"), "WARN GNSS-WARN warned\n");
}

// The per-type files are named in the writer's language: the tag's English file name, or a safe
// ASCII form of a tag without one; as the system writes them, the tag itself. %P in the template
// gives the same part.
TEST(LoggerTypeFileWriterTest, FileNamesOfTypesFollowTheLanguage) {
  // The template t-%P.log shows the tag twice, once for %P and once as the suffix put before the
  // extension; without a tag "t-.log" is left. In the tag "../x\ny" the slash and the line feed
  // become '-', and the English form also drops the leading dots, giving out-x-y.log.
  const struct {
    Language language;
    std::vector<std::string> names;
  } cases[] = {
      {Language::kDefault,
       {"out-..-x-y.log", "out-GNSS-WARN.log", "out-解码异常.log", "out.log", "t-.log", "t-解码异常-解码异常.log"}},
      {Language::kEnglish,
       {"out-decoding-error.log", "out-gnss-warn.log", "out-x-y.log", "out.log", "t-.log",
        "t-decoding-error-decoding-error.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language == Language::kEnglish ? "en" : "zh");
    TempDir dir;
    auto out = NewLoggerTypeFileWriter((dir.path() / "out.log").string());
    auto named = NewLoggerTypeFileWriter((dir.path() / "t-%P.log").string());
    for (auto* w : {out.get(), named.get()}) {
      w->SetMsgFormat("%P %M\n");
      w->SetLanguage(c.language);
    }
    out->LogWrite(Rec("late", "解码异常", kLevelWarn));
    out->LogWrite(Rec("fault", "GNSS-WARN", kLevelWarn));
    out->LogWrite(Rec("odd", "../x\ny", kLevelWarn));
    out->LogWrite(Rec("plain"));
    named->LogWrite(Rec("late", "解码异常", kLevelWarn));
    named->LogWrite(Rec("plain"));
    out->Close();
    named->Close();
    EXPECT_EQ(Names(dir.path()), c.names);
    // In the lines the tag is a text like the message.
    if (c.language == Language::kEnglish) {
      EXPECT_EQ(ReadText(dir.path() / "out-decoding-error.log"), "decoding error late\n");
    } else {
      EXPECT_EQ(ReadText(dir.path() / "out-解码异常.log"), "解码异常 late\n");
    }
  }
}

TEST(LoggerTypeFileWriterTest, LevelFilter) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter((dir.path() / "f.log").string());
  w->SetMsgFormat("%L\n");
  // A record at the filter's own level passes as well, so debug alone is held back.
  w->SetLvlFilter(kLevelInfo, kLogOpAtLeast);
  for (LogLevel l : {kLevelDebug, kLevelInfo, kLevelWarn, kLevelErr}) w->LogWrite(Rec("m", "", l));
  w->Close();
  EXPECT_EQ(ReadText(dir.path() / "f.log"), "INFO\nWARN\nEROR\n");
}

TEST(LoggerTypeFileWriterTest, RollsOverAtTheSizeLimitAndRotatesTheFullFile) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter((dir.path() / "app.log").string());
  w->SetMsgFormat("%M\n");
  // The size is checked after a record is written, so a line stays whole and a file may end above
  // the limit: 60 bytes are below 100 and the file stays open, 120 are not.
  w->ConfigMaxFileSize(100);
  const std::string sixty(59, 'x');  // 60 bytes with the line end
  w->LogWrite(Rec(sixty));
  w->LogWrite(Rec(sixty));    // 120 bytes: the file is closed after this one
  w->LogWrite(Rec("third"));  // a fresh file, the full one moved to .1
  w->Close();
  EXPECT_EQ(ReadText(dir.path() / "app.log"), "third\n");
  EXPECT_EQ(ReadText(dir.path() / "app.log.1"), sixty + "\n" + sixty + "\n");
}

TEST(LoggerTypeFileWriterTest, NewFileWhenTheExpandedNameChanges) {
  TempDir dir;
  auto w = NewLoggerTypeFileWriter((dir.path() / "day-%E.log").string());
  w->SetMsgFormat("%M\n");
  // The file is chosen by the record's own time, not by the clock: these two are one second apart,
  // and %E turns from 20240304 to 20240305.
  w->LogWrite(Rec("before midnight", "", kLevelInfo, 1709596799));  // 2024-03-04 23:59:59 UTC
  w->LogWrite(Rec("after midnight", "", kLevelInfo, 1709596800));
  w->Close();
  EXPECT_EQ(ReadText(dir.path() / "day-20240304.log"), "before midnight\n");
  EXPECT_EQ(ReadText(dir.path() / "day-20240305.log"), "after midnight\n");
}

TEST(LoggerTypeFileWriterTest, CacheHoldsLinesUntilFullOrClose) {
  TempDir dir;
  const auto path = dir.path() / "c.log";
  auto cached = NewLoggerTypeFileWriter(path.string());
  cached->SetMsgFormat("%M\n");
  // The line takes 6 bytes, far below the 65536 of the cache, so it reaches the file only when
  // Close empties the cache.
  cached->ConfigFileCacheSize(65536);
  cached->LogWrite(Rec("short"));
  auto flushed = NewLoggerTypeFileWriter((dir.path() / "n.log").string());
  flushed->SetMsgFormat("%M\n");
  flushed->LogWrite(Rec("short"));
  // The uncached writer's line is on disk once its task ran; let both pools finish by closing the
  // uncached one first.
  flushed->Close();
  EXPECT_EQ(ReadText(dir.path() / "n.log"), "short\n");
  EXPECT_EQ(ReadText(path), "");
  cached->Close();
  EXPECT_EQ(ReadText(path), "short\n");
}

TEST(CheckRotateFileTest, ShiftsNumberedCopiesUpToOneHundred) {
  TempDir dir;
  const std::string base = (dir.path() / "app.log").string();
  EXPECT_TRUE(CheckRotateFile(base).ok());  // nothing there: nothing to do
  // Each copy holds its own number as text, which makes the shift visible: .1 moves to .2, so .2
  // then reads "1", and .99 takes the place of .100.
  for (int n = 1; n <= 100; ++n) std::ofstream(base + "." + std::to_string(n)) << n;
  std::ofstream(base) << "current";
  ASSERT_TRUE(CheckRotateFile(base).ok());
  EXPECT_FALSE(fs::exists(base));
  EXPECT_EQ(ReadText(base + ".1"), "current");
  EXPECT_EQ(ReadText(base + ".2"), "1");
  EXPECT_EQ(ReadText(base + ".100"), "99");  // the old .100 was replaced
  EXPECT_FALSE(fs::exists(base + ".101"));
}

TEST(CheckRotateFileTest, OpenFailuresAreReportedAndTheWriterGoesOn) {
  TempDir dir;
  // A regular file in the directory's place makes creating blocker/sub fail.
  std::ofstream(dir.path() / "blocker") << "a file where a directory should be";
  auto w = NewLoggerTypeFileWriter((dir.path() / "blocker/sub/app.log").string());
  w->SetMsgFormat("%M\n");
  {
    testing::CaptureFd err(STDERR_FILENO);
    w->LogWrite(Rec("lost"));
    // Closing inside the capture makes sure the task has run and its complaint is in err before
    // the check. The complaint names the path without its extension.
    w->Close();
    EXPECT_NE(err.text().find("FileLogWriter(\"" + (dir.path() / "blocker/sub/app").string() + "\"): mkdir"),
              std::string::npos)
        << err.text();
  }
}

TEST(LoggerConsoleWriterTest, WritesExactlyTheFormattedRecord) {
  auto w = NewLoggerConsoleWriter();
  EXPECT_EQ(w->format(), "[%d %t] [%L] %M\r\n");  // no source location unless a format asks for it
  // This writer adds no line end to a format it is given, so the output stops right after "kept".
  w->SetMsgFormat("%L:%M");
  w->SetLvlFilter(kLevelWarn, kLogOpEqual);
  testing::CaptureFd out(STDOUT_FILENO);
  w->LogWrite(Rec("dropped"));
  w->LogWrite(Rec("kept", "", kLevelWarn));
  EXPECT_EQ(out.text(), "WARN:kept");
}

}  // namespace
}  // namespace rtcmscope::log
