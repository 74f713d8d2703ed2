/*
 * Checks that a guard runs a callable, catches whatever it throws, returns false and leaves a
 * numbered dump file with a stack trace. The fixture points the dump directory, limits and clock
 * at test values; this state belongs to the process, so it is put back after each test. A typical
 * test captures the output streams, raises a fault inside a guard, ends the capture, then compares
 * the printed notice with the files found in the directory. The exported helpers above the
 * namespace give the traces known function names to look for.
 */
#include "support/fault_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bit_fields.h"
#include "testing/testing.h"

// Exported (not static), so the stack traces name them.
__attribute__((noipa)) void RsGuardTestRaiseTraced(const std::string& text) {
  // A FaultError brings the trace of the place that raised it, so this function's name must appear
  // in the dump even though its frame is unwound before the guard writes.
  throw rtcmscope::support::FaultError(text);
}
// The counterpart without a trace of its own: its name must be absent from the dump.
__attribute__((noipa)) void RsGuardTestRaisePlain() { throw std::runtime_error("plain fault"); }
__attribute__((noipa)) rtcmscope::support::StackTrace RsGuardTestCaptureHere(int skip) {
  // The skip counts from the caller of Capture: 0 puts this function in frame #0, 1 starts at the
  // function that called it.
  auto trace = rtcmscope::support::StackTrace::Capture(skip);
  asm volatile("" ::: "memory");  // keeps this frame a real call, not a tail call
  return trace;
}
__attribute__((noipa)) rtcmscope::support::StackTrace RsGuardTestCaptureOuter(int skip) {
  auto trace = RsGuardTestCaptureHere(skip);
  asm volatile("" ::: "memory");
  return trace;
}
__attribute__((noipa)) bool RsGuardTestGuard(void (*fn)()) {
  // The result waits in a local so that the barrier can stand between the call and the return;
  // returning the call directly would allow a tail call.
  const bool ok = rtcmscope::support::PanicHandler(fn);
  asm volatile("" ::: "memory");
  return ok;
}

namespace rtcmscope::support {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Three bytes are 24 bits, which the out-of-range read further down relies on. The debug-buffer
// guard prints them as "D3 00 13 ", with a space after the last byte too.
const std::vector<std::uint8_t> kBody = {0xD3, 0x00, 0x13};

using rtcmscope::testing::ReadText;

// A missing directory counts as empty, so a test can take a snapshot before the first dump creates
// it. The result is sorted because std::set_difference needs sorted ranges.
std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

using rtcmscope::testing::TodayText;

/// The counter in "rs_support_tests-PID-COUNTER-YYYYMMDD-dump.log"; -1 when the name has another form.
long DumpNumber(const fs::path& file) {
  const std::string prefix = "rs_support_tests-" + std::to_string(::getpid()) + "-";
  const std::string suffix = "-" + TodayText() + "-dump.log";
  const std::string name = file.filename().string();
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return -1;
  // With prefix "rs_support_tests-47-" and suffix "-20270102-dump.log", the name
  // "rs_support_tests-47-12-20270102-dump.log" gives "12". If the counter is absent, prefix and
  // suffix share one dash and the length wraps to npos; substr then takes the rest,
  // "20270102-dump.log", which the digit check refuses.
  const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (middle.empty() || middle.find_first_not_of("0123456789") != std::string::npos) return -1;
  // Reached with digits only, so stol sees neither an empty text nor a sign.
  return std::stol(middle);
}

/// Each guard form run around `fn`, named for traces.
struct GuardForm {
  const char* name;
  // Passes on the guard's own result: true when the callable returned, false when a fault was
  // caught.
  std::function<bool(const std::function<void()>&)> run;
  std::string file_tail;    // what follows the trace in the dump file
  bool prints_trace;        // whether the trace is also printed on standard output
  std::string failed_tail;  // lines after the three common ones when the dump cannot be opened
  // Which stream gets the text when the dump cannot be opened; the other one must stay empty.
  bool failed_to_stderr;
};

// The expected texts differ on purpose: labels in the dump file have no space after the colon,
// while those printed after a failed open have one.
std::vector<GuardForm> GuardForms() {
  return {
      {"PanicHandler", [](const std::function<void()>& fn) { return PanicHandler(fn); }, "", true, "", true},
      {"PanicHandlerWithDebugString",
       [](const std::function<void()>& fn) { return PanicHandlerWithDebugString("serial rx COM3", fn); },
       "\n数据:serial rx COM3", false, "数据: serial rx COM3\n", false},
      {"PanicHandlerWithDebugBuf",
       [](const std::function<void()>& fn) { return PanicHandlerWithDebugBuf("DecodeRtcmPack", kBody, fn); },
       "\n信息:DecodeRtcmPack\n数据:D3 00 13 ", true, "信息: DecodeRtcmPack\n数据: D3 00 13 \n", false},
  };
}

// Gives each test its own directory and budget. The settings outlive the fixture object, so
// TearDown must reset every one that a test may change, or later tests would inherit it.
class GuardDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDumpDirectory(dump_dir());
    SetDumpClockForTest({});  // a fresh budget for each test
  }
  void TearDown() override {
    SetDumpDirectory("log");
    SetDumpLimits({});
    SetDumpClockForTest({});
  }
  // Not created here: the first dump has to create it, which lets a test prove that a run without
  // faults leaves no directory behind.
  fs::path dump_dir() const { return dir_.path() / "log"; }

  /// The dump file's trace, given the whole file and what stands around the trace.
  static std::string TraceIn(const std::string& content, const std::string& head, const std::string& tail) {
    EXPECT_TRUE(content.starts_with(head)) << content;
    EXPECT_TRUE(content.ends_with(tail)) << content;
    // Content shorter than head and tail together would wrap the length below. The empty result
    // fails the caller's check for a trace.
    if (content.size() < head.size() + tail.size()) return {};
    return content.substr(head.size(), content.size() - head.size() - tail.size());
  }

  testing::TempDir dir_;
};

TEST_F(GuardDumpTest, DumpFilesAreBoundedPerMinuteAndPerRunAndTheRestCounted) {
  std::chrono::steady_clock::time_point now{};
  // The lambda refers to a local of this test, so no dump may be made between the end of the body
  // and the reset in TearDown.
  SetDumpClockForTest([&] { return now; });
  SetDumpLimits({3, 5});
  const auto fault = [] { throw std::runtime_error("decoder fault"); };

  CaptureStdout();
  for (int i = 0; i < 50; ++i) PanicHandlerWithDebugBuf("DecodeRtcmPack", kBody, fault);
  const std::string first_minute = GetCapturedStdout();
  EXPECT_EQ(FilesIn(dump_dir()).size(), 3u);
  EXPECT_EQ(GetDumpCounts().written, 3u);
  // 50 faults less the 3 written.
  EXPECT_EQ(GetDumpCounts().withheld, 47u);
  EXPECT_NE(first_minute.find("dump file limit reached (3 a minute, 5 a run): further faults are counted, not written"),
            std::string::npos)
      << first_minute;

  // 59 seconds after the first dump the minute's budget is still spent, so this fault is withheld
  // silently and brings the count to 48.
  now += std::chrono::seconds(59);
  CaptureStdout();
  PanicHandlerWithDebugBuf("DecodeRtcmPack", kBody, fault);  // still the same minute
  EXPECT_EQ(GetCapturedStdout(), "");

  // Now 60 seconds have passed and a new minute begins. The run's limit leaves 5 - 3 = 2 files, so
  // 8 of the next 10 faults are withheld: 48 + 8 = 56.
  now += std::chrono::seconds(1);
  CaptureStdout();
  for (int i = 0; i < 10; ++i) PanicHandlerWithDebugBuf("DecodeRtcmPack", kBody, fault);
  const std::string second_minute = GetCapturedStdout();
  EXPECT_NE(second_minute.find("48 faults in the last minute were counted but not written to dump files"),
            std::string::npos)
      << second_minute;
  EXPECT_EQ(second_minute.find("dump file limit reached"), std::string::npos);  // told once a run
  EXPECT_EQ(FilesIn(dump_dir()).size(), 5u);                                    // the run's limit
  EXPECT_EQ(GetDumpCounts().written, 5u);
  EXPECT_EQ(GetDumpCounts().withheld, 56u);

  // A later minute brings no new files once the run's limit is used up.
  now += std::chrono::minutes(5);
  CaptureStdout();
  EXPECT_FALSE(PanicHandler(fault));  // a withheld fault is still caught and reported as one
  GetCapturedStdout();
  EXPECT_EQ(FilesIn(dump_dir()).size(), 5u);
}

// A stream's faults are counted as its own whether they are written or withheld; faults outside its
// scope, or on another thread, are the run's only.
TEST_F(GuardDumpTest, AScopedCountGathersTheFaultsOfItsThread) {
  // Only two of the six faults below get a file, so a stream count of 3 must include a withheld
  // one.
  SetDumpLimits({2, 2});
  const auto fault = [] { throw std::runtime_error("decoder fault"); };
  std::atomic<std::uint64_t> stream_a{0}, stream_b{0};
  CaptureStdout();
  {
    const ScopedFaultCount a(stream_a);
    for (int i = 0; i < 3; ++i) PanicHandlerWithDebugBuf("DecodeRtcmPack", kBody, fault);
    {
      // The inner scope takes over while it lasts: this fault goes to stream_b alone, and stream_a
      // stays at 3.
      const ScopedFaultCount b(stream_b);
      PanicHandlerWithDebugBuf("DecodeRtcmPack", kBody, fault);
    }
    // The new thread has no scope of its own and does not inherit the one here. Joining keeps the
    // fault inside the captured output and before the counts are read.
    std::thread([&] { PanicHandlerWithDebugBuf("DecodeRtcmPack", kBody, fault); }).join();
  }
  PanicHandlerWithDebugBuf("DecodeRtcmPack", kBody, fault);
  GetCapturedStdout();
  EXPECT_EQ(stream_a.load(), 3u);
  EXPECT_EQ(stream_b.load(), 1u);
  // Three in the outer scope, one in the inner, one on the other thread and one after both scopes
  // ended.
  EXPECT_EQ(GetDumpCounts().written + GetDumpCounts().withheld, 6u);
}

TEST_F(GuardDumpTest, EachFormWritesItsDumpFileAndNotice) {
  for (const GuardForm& form : GuardForms()) {
    SCOPED_TRACE(form.name);
    const auto before = FilesIn(dump_dir());
    CaptureStdout();
    const bool ok = form.run([] { throw std::runtime_error("decoder fault"); });
    const std::string out = GetCapturedStdout();
    EXPECT_FALSE(ok);

    auto after = FilesIn(dump_dir());
    ASSERT_EQ(after.size(), before.size() + 1);
    std::vector<fs::path> added;
    // The new file is found by comparing snapshots, since its name holds a counter that depends on
    // the tests run before.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1U);
    const fs::path file = added[0];
    EXPECT_GT(DumpNumber(file), 0) << file;
    // Other users get no access to a dump.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_all, fs::perms::none);

    const std::string trace = TraceIn(ReadText(file), "decoder fault\n========\n", form.file_tail);
    ASSERT_FALSE(trace.empty());
    EXPECT_TRUE(trace.starts_with("#0 0x")) << trace;

    // The notice names the file's full path, so it can be built only after the new file is known.
    std::string expected_out =
        "存储异常到文件:  " + file.string() + "\nhas error\ndecoder fault\ndebug stack output:\n";
    if (form.prints_trace) expected_out += trace + "\n";
    EXPECT_EQ(out, expected_out);
  }
}

TEST_F(GuardDumpTest, UnopenableDumpPrintsWhatItWouldHaveWritten) {
  // A directory that cannot exist: its parent is a regular file.
  std::ofstream(dir_.path() / "plain-file") << "x";
  // A regular file as parent makes the open fail with "Not a directory" whatever rights the user
  // has, which a read-only directory would not do for root.
  SetDumpDirectory(dir_.path() / "plain-file" / "log");
  for (const GuardForm& form : GuardForms()) {
    SCOPED_TRACE(form.name);
    CaptureStdout();
    CaptureStderr();
    EXPECT_FALSE(form.run([] { throw std::runtime_error("decoder fault"); }));
    const std::string err = GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    const std::string& printed = form.failed_to_stderr ? err : out;
    EXPECT_EQ(form.failed_to_stderr ? out : err, "");

    // The comparison stops at the slash because the file name that follows holds the process id
    // and the counter.
    const std::string head = "存储异常文件失败: open " + (dir_.path() / "plain-file" / "log").string() + "/";
    EXPECT_TRUE(printed.starts_with(head)) << printed;
    const std::string middle = ": Not a directory\n捕捉到的异常: decoder fault\n异常堆栈信息: #0 0x";
    EXPECT_NE(printed.find(middle), std::string::npos) << printed;
    EXPECT_TRUE(printed.ends_with("\n\n" + form.failed_tail)) << printed;  // the trace ends in a line feed
  }
  EXPECT_EQ(FilesIn(dir_.path()).size(), 1U);  // only the plain file
}

TEST_F(GuardDumpTest, NoFaultPrintsNothingAndCreatesNothing) {
  for (const GuardForm& form : GuardForms()) {
    SCOPED_TRACE(form.name);
    int runs = 0;
    CaptureStdout();
    CaptureStderr();
    EXPECT_TRUE(form.run([&] { ++runs; }));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(runs, 1);
  }
  EXPECT_FALSE(fs::exists(dump_dir()));
}

TEST_F(GuardDumpTest, TraceShowsWhereATracedFaultWasRaised) {
  CaptureStdout();
  RsGuardTestGuard([] { RsGuardTestRaiseTraced("traced fault"); });
  RsGuardTestGuard(RsGuardTestRaisePlain);
  // Bits 20 to 27 are asked of a 24-bit buffer, so the reader itself raises the fault inside the
  // guard.
  PanicHandlerWithDebugBuf("DecodeRtcmPack", kBody, [] { (void)GetBitU(kBody, 20, 8); });
  GetCapturedStdout();

  const auto files = FilesIn(dump_dir());
  ASSERT_EQ(files.size(), 3U);
  std::map<std::string, std::string> dumps;  // by first line
  for (const auto& f : files) {
    const std::string content = ReadText(f);
    dumps[content.substr(0, content.find('\n'))] = content;
  }
  // Looking up an absent key yields an empty text. That would pass the check that the raising
  // function is missing, so the check for "#0 0x" after it is what proves the dump exists.
  const std::string plain = dumps["plain fault"];
  const std::string traced = dumps["traced fault"];
  const std::string bits = dumps["bit field [20, +8) outside a buffer of 3 bytes"];

  // Without a trace of its own, the fault is shown from the guard that caught it: the raising
  // frame is gone by then. (The guard's own frame may be an unnamed cold section when optimised.)
  EXPECT_EQ(plain.find("RsGuardTestRaisePlain"), std::string::npos) << plain;
  EXPECT_NE(plain.find("#0 0x"), std::string::npos) << plain;
  EXPECT_NE(traced.find("RsGuardTestRaiseTraced("), std::string::npos) << traced;
  EXPECT_TRUE(bits.ends_with("\n信息:DecodeRtcmPack\n数据:D3 00 13 ")) << bits;
}

TEST_F(GuardDumpTest, FaultsOtherThanStdExceptionAreDescribed) {
  struct Case {
    std::function<void()> raise;
    std::string text;
  };
  // Thrown texts are shown as they are; other types are described by their demangled type name,
  // whose spelling, "> >" included, is the demangler's.
  const std::vector<Case> cases = {
      {[] { throw 42; }, "fault of type int"},
      {[] { throw "a text fault"; }, "a text fault"},
      {[] { throw std::string("a string fault"); }, "a string fault"},
      {[] { throw std::vector<int>{}; }, "fault of type std::vector<int, std::allocator<int> >"},
  };
  CaptureStdout();
  for (const Case& c : cases) {
    const auto before = FilesIn(dump_dir());
    EXPECT_FALSE(PanicHandler(c.raise));
    const auto after = FilesIn(dump_dir());
    std::vector<fs::path> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1U);
    EXPECT_TRUE(ReadText(added[0]).starts_with(c.text + "\n========\n#0 ")) << ReadText(added[0]);
  }
  GetCapturedStdout();
}

TEST_F(GuardDumpTest, FaultInGoFunc2TaskEndsOnlyThatTask) {
  constexpr int kTasks = 8;
  // The latch count must equal the number of tasks: with fewer arrivals, all of them would wait
  // forever.
  std::latch start(kTasks);
  std::atomic<int> finished{0};
  CaptureStdout();
  {
    // Leaving this scope joins the tasks, so they are done with the latch and counter they hold by
    // reference before the results are read.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(GoFunc2([&start, &finished, i] {
        start.arrive_and_wait();  // all tasks fault at about the same time
        // Tasks 0, 2, 4 and 6 throw and never reach the increment, which leaves 4 finished. A
        // fault escaping its thread would end the whole process.
        if (i % 2 == 0) RsGuardTestRaiseTraced("fault of task " + std::to_string(i));
        ++finished;
      }));
    }
  }  // joined here
  GetCapturedStdout();
  EXPECT_EQ(finished.load(), kTasks / 2);

  std::set<long> numbers;
  std::set<std::string> firsts;
  for (const auto& f : FilesIn(dump_dir())) {
    numbers.insert(DumpNumber(f));
    const std::string content = ReadText(f);
    firsts.insert(content.substr(0, content.find('\n')));
    // The trace is the task's own stack.
    EXPECT_NE(content.find("RsGuardTestRaiseTraced("), std::string::npos) << content;
  }
  // A shared number would shrink the set. Four distinct numbers whose largest and smallest differ
  // by 3 must be consecutive, and a malformed name would show up as -1 in the next check.
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kTasks / 2));
  EXPECT_GT(*numbers.begin(), 0);
  EXPECT_EQ(*numbers.rbegin() - *numbers.begin(), kTasks / 2 - 1);  // consecutive, none shared
  EXPECT_EQ(firsts,
            (std::set<std::string>{"fault of task 0", "fault of task 2", "fault of task 4", "fault of task 6"}));
}

TEST(GuardCounterTest, FirstDumpsOfARunAreNumberedOneAndTwo) {
  // This style runs the test program anew for the child; a plain fork would inherit the counter
  // already advanced by earlier tests. The child flushes standard error itself because _Exit does
  // not, and the names are matched there in sorted order.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so the counter starts from zero; it lists the dump names on standard error.
  EXPECT_EXIT(
      {
        std::string names;
        {
          testing::TempDir dir;
          SetDumpDirectory(dir.path());
          CaptureStdout();
          PanicHandler([] { throw std::runtime_error("first"); });
          PanicHandlerWithDebugString("x", [] { throw std::runtime_error("second"); });
          GetCapturedStdout();
          for (const auto& f : FilesIn(dir.path())) names += f.filename().string() + "\n";
        }
        std::fputs(names.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "rs_support_tests-[0-9]+-1-[0-9]{8}-dump\\.log\nrs_support_tests-[0-9]+-2-[0-9]{8}-dump\\.log\n");
}

// A final line feed adds no empty entry, so the number of lines equals the number of frames.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StackTraceTest, SkipsCaptureAndNamesExportedFunctions) {
  const auto own = Lines(RsGuardTestCaptureOuter(0).ToString());
  const auto skipped = Lines(RsGuardTestCaptureOuter(1).ToString());
  ASSERT_GT(own.size(), 3U);
  // Both captures start from this same function, so skipping one more frame must shorten the trace
  // by exactly one.
  ASSERT_EQ(skipped.size(), own.size() - 1);
  // Demangled, one numbered frame a line, innermost first; Capture itself is never shown.
  EXPECT_NE(own[0].find(" RsGuardTestCaptureHere(int)+0x"), std::string::npos) << own[0];
  EXPECT_NE(own[1].find(" RsGuardTestCaptureOuter(int)+0x"), std::string::npos) << own[1];
  EXPECT_NE(skipped[0].find(" RsGuardTestCaptureOuter(int)+0x"), std::string::npos) << skipped[0];
  for (std::size_t i = 0; i < own.size(); ++i) {
    EXPECT_TRUE(own[i].starts_with("#" + std::to_string(i) + " 0x")) << own[i];
  }
}

// Both slash and backslash end a directory, a dot inside a directory name is no extension, and
// only the last extension goes: "tool.v2.bin" keeps ".v2".
TEST(ProgramBaseNameTest, DropsDirectoryAndLastExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/rtcmscope", "rtcmscope"}, {"build/tool.exe", "tool"}, {"C:\\bin\\tool.exe", "tool"},
      {"tool.v2.bin", "tool.v2"},          {"/opt/x.d/tool", "tool"},  {"tool", "tool"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(ProgramBaseName(path), name) << path;
  // The same name begins the dump files, so renaming the test program also breaks the file name
  // checks above.
  EXPECT_EQ(ExecutableBaseName(), "rs_support_tests");
}

}  // namespace
}  // namespace rtcmscope::support
