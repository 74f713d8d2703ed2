/*
 * Checks how a process sends its standard error to a dump file and how it reports fatal signals
 * and uncaught exceptions. Redirection changes process-wide state, so those tests run in a forked
 * child, and the parent judges the result from the wait status, the console and dump files, and
 * the key=value notes left in a temporary directory. Inside the child, SetFatalRec opens the file
 * and redirects, and DeferFatalRec undoes it. The FatalDeathTest cases use GoogleTest death tests
 * instead, matching the exit status and the error text.
 */
#include "support/fatal_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/fault_guard.h"
#include "support/option_set.h"
#include "testing/testing.h"

namespace rtcmscope::support {
namespace {

namespace fs = std::filesystem;

using rtcmscope::testing::ReadText;

using rtcmscope::testing::TodayText;

/// Children that die of a signal leave no core file behind.
void NoCoreFiles() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

// Writes to descriptor 2 without stdio, so nothing is buffered and the text lands wherever the
// descriptor points at this moment. That lets the tests tell output before, during and after a
// redirect apart.
void Say(const char* text) {
  const ssize_t n = ::write(STDERR_FILENO, text, std::char_traits<char>::length(text));
  (void)n;
}

/// Runs `body` in a forked child whose standard error is `dir`/console, and returns the wait status.
/// The child records what it sees with Note; it ends with _exit, so it leaves the parent's
/// temporary directory alone. Everything the dump changes (descriptor 2, handlers, process-wide
/// state) changes only in the child.
class ChildRun {
 public:
  explicit ChildRun(fs::path dir) : dir_(std::move(dir)) {}

  int Run(const std::function<void(ChildRun&)>& body) {
    // Text still buffered in stdio would be copied into the child by fork and come out twice, as
    // the child flushes too.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      NoCoreFiles();
      const int console = ::open(console_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(console, STDERR_FILENO);
      ::close(console);
      ::umask(0);  // so the dump file shows the permission bits it was created with
      // An exception must not leave this block: it would unwind into the test body inside the
      // child, destroy the child's copy of the TempDir and run on as a second test process.
      try {
        body(*this);
      } catch (...) {
        Note("exception", "thrown");
      }
      std::fflush(nullptr);
      std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    notes_.clear();
    std::istringstream lines(ReadText(dir_ / "notes"));
    for (std::string line; std::getline(lines, line);) {
      // Splits at the first '=', so a value may hold one but a key may not. Without a '=', npos +
      // 1 wraps to 0 and the whole line becomes both key and value.
      const auto eq = line.find('=');
      notes_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return status;
  }

  /// Records `key` = `value` for the parent (child side).
  void Note(const std::string& key, const std::string& value) {
    // The temporary stream closes at the end of the statement, so the note is in the file even
    // when the next step kills the child.
    std::ofstream(dir_ / "notes", std::ios::app) << key << '=' << value << '\n';
  }
  /// What the child recorded (parent side); "<none>" for a key it did not record.
  std::string note(const std::string& key) const {
    const auto it = notes_.find(key);
    return it == notes_.end() ? "<none>" : it->second;
  }
  fs::path console_path() const { return dir_ / "console"; }
  std::string console() const { return ReadText(console_path()); }

 private:
  fs::path dir_;
  std::map<std::string, std::string> notes_;
};

bool ExitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

TEST(SetFatalRecTest, WithoutOptionOpensDefaultFileAndRestoresStderr) {
  testing::TempDir dir;
  ChildRun child(dir.path());
  const int status = child.Run([&](ChildRun& c) {
    SetDumpDirectory(dir.path() / "log");
    Say("before\n");
    const Status first = SetFatalRec("");
    c.Note("first", first.ok() ? "ok" : first.error());
    Say("during\n");
    const Status second = SetFatalRec("");
    c.Note("second", second.error());
    DeferFatalRec();
    DeferFatalRec();  // nothing left to end
    Say("after\n");
    c.Note("file", GetRecFatalFile((dir.path() / "log").string()));
  });
  ASSERT_TRUE(ExitedCleanly(status));
  EXPECT_EQ(child.note("first"), "ok");
  EXPECT_EQ(child.note("second"), "已经开启！");
  EXPECT_EQ(child.console(), "before\nafter\n");

  const fs::path file = child.note("file");
  EXPECT_EQ(file.parent_path(), dir.path() / "log");
  const std::string expected_name_tail = "-" + TodayText() + "-fatal-dump.log";
  EXPECT_TRUE(file.filename().string().starts_with("rs_support_tests-")) << file;
  EXPECT_TRUE(file.filename().string().ends_with(expected_name_tail)) << file;
  EXPECT_EQ(ReadText(file), "during\n");
  // The child cleared its umask, so these are the exact bits given at creation: 0660, nothing for
  // others.
  EXPECT_EQ(fs::status(file).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
}

TEST(SetFatalRecTest, AnUntouchedDumpFileAndItsNewDirectoryGoAtTheEnd) {
  testing::TempDir dir;
  const fs::path kept = dir.path() / "kept-empty.log";
  std::ofstream(kept).flush();  // existed before the run: not ours to remove
  ChildRun child(dir.path());
  const int status = child.Run([&](ChildRun& c) {
    SetDumpDirectory(dir.path() / "log");
    (void)SetFatalRec("");
    const std::string file = GetRecFatalFile((dir.path() / "log").string());
    c.Note("file", file);
    c.Note("existed", fs::exists(file) ? "yes" : "no");
    DeferFatalRec();
    (void)SetFatalRec(kept.string());
    DeferFatalRec();
  });
  ASSERT_TRUE(ExitedCleanly(status));
  // Guards the checks below: a file that was never created would also be missing at the end.
  EXPECT_EQ(child.note("existed"), "yes");
  EXPECT_FALSE(fs::exists(child.note("file")));
  EXPECT_FALSE(fs::exists(dir.path() / "log"));
  EXPECT_TRUE(fs::exists(kept));
}

TEST(SetFatalRecTest, RegisteredOptionDecidesTheFile) {
  testing::TempDir dir;
  const fs::path given = dir.path() / "given.log";
  const fs::path ignored = dir.path() / "ignored.log";
  std::ofstream(given) << "old\n";
  ChildRun child(dir.path());
  const int status = child.Run([&](ChildRun& c) {
    CmdFlagPrepareDumpFile();
    CmdFlagPrepareDumpFile();  // a second call registers nothing new
    // Once registered, the option decides: while it is unset, SetFatalRec fails instead of falling
    // back to the path it is given.
    const Status unset = SetFatalRec(ignored.string());
    c.Note("unset", unset.error());
    Say("not redirected\n");

    const std::vector<std::string> args = {"-dumpfile", given.string()};
    c.Note("parse", CommandLine().Parse(args).error);
    const Status set = SetFatalRec(ignored.string());
    c.Note("set", set.ok() ? "ok" : set.error());
    Say("into given\n");
    DeferFatalRec();
  });
  ASSERT_TRUE(ExitedCleanly(status));
  EXPECT_EQ(child.note("unset"), "未配置dumpfile");
  EXPECT_EQ(child.note("parse"), "");
  EXPECT_EQ(child.note("set"), "ok");
  EXPECT_EQ(child.console(), "not redirected\n");
  EXPECT_EQ(ReadText(given), "old\ninto given\n");  // appended
  EXPECT_FALSE(fs::exists(ignored));
}

// The directory of an explicit path is not created, so open fails with ENOENT, whereas the default
// file's log directory is made on demand.
TEST(SetFatalRecTest, OpenFailureIsReportedAndNothingRedirected) {
  testing::TempDir dir;
  const fs::path unreachable = dir.path() / "missing" / "fatal.log";
  ChildRun child(dir.path());
  const int status = child.Run([&](ChildRun& c) {
    const Status s = SetFatalRec(unreachable.string());
    c.Note("error", s.error());
    Say("still on console\n");
    // A failed attempt leaves no file open: the next one may succeed.
    const Status retry = SetFatalRec((dir.path() / "fatal.log").string());
    c.Note("retry", retry.ok() ? "ok" : retry.error());
    DeferFatalRec();
  });
  ASSERT_TRUE(ExitedCleanly(status));
  EXPECT_EQ(child.note("error"), "open " + unreachable.string() + ": No such file or directory");
  EXPECT_EQ(child.note("retry"), "ok");
  EXPECT_EQ(child.console(), "still on console\n");
}

TEST(SetFatalRecTest, FatalSignalLandsInTheDumpFile) {
  testing::TempDir dir;
  const fs::path dump = dir.path() / "fatal.log";
  ChildRun child(dir.path());
  const int status = child.Run([&](ChildRun& c) {
    c.Note("set", SetFatalRec(dump.string()).error());
    InstallFatalHandlers();
    ::raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(child.note("set"), "");
  EXPECT_EQ(child.console(), "");
  const std::string text = ReadText(dump);
  EXPECT_NE(text.find("fatal error: signal SIGSEGV"), std::string::npos) << text;
  EXPECT_NE(text.find("stack trace:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("rs_support_tests("), std::string::npos) << text;  // frames of this program
}

// A separator is added where the directory lacks one, but an empty directory gives the bare name,
// not a path under the root.
TEST(GetRecFatalFileTest, JoinsDirectoryProgramPidAndDate) {
  const std::string tail = "rs_support_tests-" + std::to_string(::getpid()) + "-" + TodayText() + "-fatal-dump.log";
  const std::pair<std::string, std::string> cases[] = {
      {"log/", "log/" + tail},
      {"log", "log/" + tail},
      {"/var/tmp/a/", "/var/tmp/a/" + tail},
      {"", tail},
  };
  for (const auto& [directory, expected] : cases) EXPECT_EQ(GetRecFatalFile(directory), expected) << directory;
}

class FatalDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test program afresh for each death test, so the statement sees
  // no state left by earlier tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeathTest, FailedRedirectEndsProcessWithStatusOne) {
  EXPECT_EXIT(RedirectStderr(987654), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Failed to redirect stderr to file: Bad file descriptor\n$");
}

// The second install must spoil neither the report nor the final signal. The wait status has to
// name the raised signal, so after printing the handler must let that signal kill the process.
TEST_F(FatalDeathTest, SignalHandlerReportsAndDiesOfTheSameSignal) {
  const std::pair<int, const char*> cases[] = {
      {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"}};
  for (const auto& [sig, name] : cases) {
    EXPECT_EXIT(
        {
          NoCoreFiles();
          InstallFatalHandlers();
          InstallFatalHandlers();
          ::raise(sig);
        },
        ::testing::KilledBySignal(sig), std::string("fatal error: signal ") + name + ".*\nstack trace:\n.+")
        << name;
  }
}

// The page is mapped without access rights, so reading it faults; volatile keeps the compiler from
// dropping a read whose value is unused. The fault supplies the address that the report must
// print.
TEST_F(FatalDeathTest, RealMemoryFaultIsReportedWithItsAddress) {
  EXPECT_EXIT(
      {
        NoCoreFiles();
        InstallFatalHandlers();
        void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        (void)*static_cast<volatile char*>(page);
      },
      ::testing::KilledBySignal(SIGSEGV), "fatal error: signal SIGSEGV.* at address 0x[0-9a-f]+\nstack trace:\n");
}

// Calling terminate inside the catch block keeps the exception current, so its text can still be
// fetched. The process then dies of SIGABRT, but that must not add a second report: the pattern is
// anchored at both ends and allows no empty line after the trace, while a report opens with one.
TEST_F(FatalDeathTest, UncaughtFaultIsReportedOnceWithItsText) {
  EXPECT_EXIT(
      {
        NoCoreFiles();
        InstallFatalHandlers();
        try {
          throw std::runtime_error("boom at start-up");
        } catch (...) {
          std::terminate();
        }
      },
      ::testing::KilledBySignal(SIGABRT),
      "^\nfatal error: terminate called after throwing: boom at start-up\nstack trace:\n[^\n]+\n"
      "([^\n]+\n)*$");
}

// The pattern matches empty output alone, so text written after the redirect must not reach the
// standard error the death test captures.
TEST_F(FatalDeathTest, RedirectToNoneDiscardsStderr) {
  EXPECT_EXIT(
      {
        RedirectStderr(-1);
        Say("discarded\n");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace rtcmscope::support
