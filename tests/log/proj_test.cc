/*
 * Checks the shutdown step DeferProj, which ends the fatal dump, closes the logger kept by
 * SetProjLogger and then forgets it. The test logger writes to standard error when it is closed,
 * so the place where its line turns up shows which step ran first.
 */
#include "log/proj.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/fatal_dump.h"
#include "testing/testing.h"

namespace rtcmscope::log {
namespace {

namespace fs = std::filesystem;

using rtcmscope::testing::ReadText;

// Writes straight to the descriptor, with no buffer between, so the text goes where descriptor 2
// points at this very moment.
void Say(std::string_view text) {
  const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  (void)n;
}

/// Counts Close calls and says so on standard error, so a test sees where stderr pointed then.
class ClosingLogger final : public ILogger {
 public:
  void Close() noexcept override {
    ++closes;
    Say("logger closed\n");
  }
  void Log(const LogCall&) noexcept override {}
  std::atomic<int> closes{0};
};

TEST(DeferProjTest, ClosesTheKeptLoggerOnce) {
  DeferProj();  // nothing kept: nothing to do
  auto logger = std::make_shared<ClosingLogger>();
  SetProjLogger(logger);
  EXPECT_EQ(ProjLogger(), logger);
  ::testing::internal::CaptureStderr();
  DeferProj();
  DeferProj();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "logger closed\n");
  EXPECT_EQ(logger->closes.load(), 1);
  EXPECT_EQ(ProjLogger(), nullptr);
}

TEST(DeferProjTest, EndsTheFatalDumpBeforeClosingTheLogger) {
  // Redirecting descriptor 2 belongs in a process of its own.
  testing::TempDir dir;
  const fs::path console = dir.path() / "console";
  const fs::path dump = dir.path() / "fatal.log";
  // Empties the stdio buffers so that the child does not inherit a copy of pending output.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    SetProjLogger(std::make_shared<ClosingLogger>());
    // From here descriptor 2 leads to the dump file, until DeferProj ends the dump and it leads to
    // the console file again.
    const bool opened = support::SetFatalRec(dump.string()).ok();
    Say("during the run\n");
    DeferProj();
    Say(opened ? "after\n" : "open failed\n");
    // Leaves without running exit handlers or static destructors, which belong to the parent's
    // test run.
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadText(dump), "during the run\n");
  EXPECT_EQ(ReadText(console), "logger closed\nafter\n");
}

}  // namespace
}  // namespace rtcmscope::log
