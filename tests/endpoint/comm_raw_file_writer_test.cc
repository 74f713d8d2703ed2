#include "endpoint/comm_raw_file_writer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/log_capture.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::Time;
using Bytes = std::vector<std::uint8_t>;

Bytes RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

/// The regular files under `dir`, sorted by path.
std::vector<fs::path> FilesUnder(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::shared_ptr<I_Comm> Create(const std::string& cmdline) {
  auto r = CreateCommFromCmdLine(cmdline);
  EXPECT_TRUE(r.ok()) << cmdline << ": " << r.error();
  return r.ok() ? *r : nullptr;
}

/// A clock the test moves by hand (read on whichever thread calls Send).
class ManualClock {
 public:
  explicit ManualClock(Time t) : unix_s_(t.Unix()) {}
  void Set(Time t) { unix_s_ = t.Unix(); }
  void Advance(std::int64_t s) { unix_s_ += s; }
  CommRawFileWriter::Clock fn() {
    return [this] { return Time::FromUnix(unix_s_.load()); };
  }

 private:
  std::atomic<std::int64_t> unix_s_;
};

int Send(I_Comm& c, const Bytes& b) { return c.Send(b, static_cast<int>(b.size())); }

std::vector<testing::LogCapture::Entry> EntriesAt(const testing::LogCapture& logs, log::LogLevel level) {
  std::vector<testing::LogCapture::Entry> out;
  for (const auto& e : logs.entries()) {
    if (e.level == level) out.push_back(e);
  }
  return out;
}

mode_t CurrentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

TEST(CommRawFileWriterTest, CommandLinesGiveZoneBufferSizeAndPattern) {
  struct Case {
    std::string cmdline;
    bool utc;
    std::size_t wbuf;
    std::string pattern;
  };
  const Case cases[] = {
      {"filew://1/D:\\rtcm\\$yyyy$$mm$$dd$\\$hh$.rtcm", true, 4096, "D:/rtcm/$yyyy$$mm$$dd$/$hh$.rtcm"},
      {"filew://0/x.bin", false, 4096, "x.bin"},
      {"filew://abc/x.bin", true, 4096, "x.bin"},    // a flag that is no number counts as 1
      {"filew:///a/b.bin", true, 4096, "/a/b.bin"},  // no flag: the path stays absolute
      {"filew://2/x.bin", false, 4096, "x.bin"},
      {"filewEx://%7B%22isutc%22%3A0%2C%22bufsize%22%3A65536%7D/data_$yyyy$$mm$$dd$.bin", false, 65536,
       "data_$yyyy$$mm$$dd$.bin"},
      {"filewEx://%7B%22isutc%22%3A1%7D/x", true, 4096, "x"},
      {"filewEx://%7B%22isutc%22%3A%221%22%2C%22bufsize%22%3A%22100%22%7D/x", true, 100, "x"},
      {"filewEx://%7B%22isutc%22%3A1.9%2C%22bufsize%22%3A-5%7D/x", true, 4096, "x"},
      {"filewEx://%7B%22isutc%22%3Atrue%2C%22bufsize%22%3A%22abc%22%7D/x", true, 4096, "x"},
      {"filewEx://%7B%22isutc%22%3A2%2C%22bufsize%22%3A1e12%7D/x", false, 64u << 20, "x"},
      {"filewEx://not-json/x.bin", false, 4096, "x.bin"},
      {"filewEx://%7B%22isutc%22%3A1/x.bin", false, 4096, "x.bin"},  // cut-off JSON
      {"filewEx://%zz/x.bin", false, 4096, "x.bin"},                 // a bad escape
      {"filewEx:///x.bin", false, 4096, "/x.bin"},
      {"filew:////a/b.bin", true, 4096, "/a/b.bin"},  // an empty flag, then the absolute path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    auto comm = Create(c.cmdline);
    auto* w = dynamic_cast<CommRawFileWriter*>(comm.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->IsUtcTime(), c.utc);
    EXPECT_EQ(w->WBufSize(), c.wbuf);
    EXPECT_EQ(w->FileNameFmt(), c.pattern);
  }

  auto rew = Create("fileREW://0/dir\\latest.bin");
  auto* r = dynamic_cast<CommRawFileReWriter*>(rew.get());
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->IsUtcTime());
  EXPECT_EQ(r->FileNameFmt(), "dir/latest.bin");
  auto rew_abs = Create("fileREW:///dir/latest.bin");
  ASSERT_NE(dynamic_cast<CommRawFileReWriter*>(rew_abs.get()), nullptr);
  EXPECT_EQ(dynamic_cast<CommRawFileReWriter&>(*rew_abs).FileNameFmt(), "/dir/latest.bin");

  // Refusals name the part that is missing, with the grammar.
  const std::string no_slash = "no '/' before the file name; a relative name is written ";
  const std::pair<std::string, std::string> refused[] = {
      {"filew://1", "filew://: " + no_slash + "filew://1/NAME (filew://[FLAG]/PATTERN)"},
      {"filew://", "filew://: the file name is missing (filew://[FLAG]/PATTERN)"},
      {"filew://1/", "filew://: the file name is missing (filew://[FLAG]/PATTERN)"},
      {"filew:///", "filew://: the file name is missing (filew://[FLAG]/PATTERN)"},
      {"filewEx://{}", "filewEx://: " + no_slash + "filewEx://%7B%7D/NAME (filewEx://[SETTINGS]/PATTERN)"},
      {"fileREW://0", "fileREW://: " + no_slash + "fileREW://1/NAME (fileREW://[FLAG]/PATTERN)"},
      {"fileREW://", "fileREW://: the file name is missing (fileREW://[FLAG]/PATTERN)"},
  };
  for (const auto& [bad, why] : refused) {
    SCOPED_TRACE(bad);
    const auto made = CreateCommFromCmdLine(bad);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), "创建(" + bad + ")I_COMM失败: " + why);
  }
}

TEST(CommRawFileWriterTest, HourBoundarySplitsTheBytesIntoTwoFilesInOrder) {
  testing::TempDir dir;
  auto comm = Create("filew://1/" + dir.path().string() + "\\$yyyy$$mm$$dd$\\$hh$.bin");
  auto* w = dynamic_cast<CommRawFileWriter*>(comm.get());
  ASSERT_NE(w, nullptr);
  ManualClock clock(Time::FromCivilUtc(2024, 3, 5, 10, 59, 58));
  w->SetClock(clock.fn());
  w->SetFlushInterval(std::chrono::hours(1));  // only the switch and Stop write the tail out
  w->Start();

  // Before the hour: a small block, one larger than the buffer, then a tail that stays buffered.
  const Bytes a = RandomBytes(1000, 1), b = RandomBytes(9000, 2), c = RandomBytes(50, 3);
  EXPECT_EQ(Send(*comm, a), 1000);
  EXPECT_EQ(Send(*comm, b), 9000);
  clock.Set(Time::FromCivilUtc(2024, 3, 5, 10, 59, 59));
  EXPECT_EQ(Send(*comm, c), 50);
  const fs::path hour10 = dir.path() / "20240305" / "10.bin";
  const fs::path hour11 = dir.path() / "20240305" / "11.bin";
  EXPECT_LT(FileBytes(hour10).size(), 10050u) << "the tail waits in the buffer";

  // The first byte of the new hour switches files; the old hour is complete at once.
  const Bytes d = RandomBytes(700, 4), e = RandomBytes(5000, 5);
  clock.Set(Time::FromCivilUtc(2024, 3, 5, 11, 0, 0));
  EXPECT_EQ(Send(*comm, d), 700);
  Bytes want10 = a;
  Append(want10, b);
  Append(want10, c);
  EXPECT_EQ(FileBytes(hour10), want10);
  EXPECT_EQ(w->lastfile(), hour11.string());
  clock.Set(Time::FromCivilUtc(2024, 3, 5, 11, 59, 59));
  EXPECT_EQ(Send(*comm, e), 5000);
  comm->Stop();

  Bytes want11 = d;
  Append(want11, e);
  EXPECT_EQ(FileBytes(hour11), want11);
  EXPECT_EQ(FilesUnder(dir.path()), (std::vector<fs::path>{hour10, hour11}));
  struct stat st {};
  ASSERT_EQ(::stat(hour11.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660 & ~CurrentUmask());

  // Stopped: refused while the name is unchanged, a new file once it changes.
  EXPECT_EQ(Send(*comm, d), -1);
  clock.Set(Time::FromCivilUtc(2024, 3, 5, 12, 0, 0));
  EXPECT_EQ(Send(*comm, d), 700);
  comm->Stop();
  EXPECT_EQ(FileBytes(dir.path() / "20240305" / "12.bin"), d);
  EXPECT_EQ(FileBytes(hour11), want11);
  const auto n = w->counts();
  EXPECT_EQ(n.accepted, 1000 + 9000 + 50 + 700 + 5000 + 700);
  EXPECT_EQ(n.written, n.accepted);
  EXPECT_EQ(n.refused, 700);
  EXPECT_EQ(n.lost, 0);
}

TEST(CommRawFileWriterTest, AFileOfTheCurrentNameIsRotatedAwayWhenFirstOpened) {
  testing::TempDir dir;
  const fs::path name = dir.path() / "fixed.bin";
  std::ofstream(name) << "earlier run";
  std::ofstream(name.string() + ".1") << "run before that";
  const Bytes x = RandomBytes(10, 7), y = RandomBytes(20, 8);
  {
    // A pattern without tokens keeps one file for the whole run: rotated once, then appended.
    auto comm = Create("filew://1/" + name.string());
    EXPECT_EQ(Send(*comm, x), 10);
    EXPECT_EQ(Send(*comm, y), 20);
  }  // the destructor writes the buffer out
  Bytes want = x;
  Append(want, y);
  EXPECT_EQ(FileBytes(name), want);
  EXPECT_EQ(testing::ReadText(name.string() + ".1"), "earlier run");
  EXPECT_EQ(testing::ReadText(name.string() + ".2"), "run before that");

  // The next run starts afresh again.
  auto comm = Create("filew://1/" + name.string());
  EXPECT_EQ(Send(*comm, y), 20);
  comm->Stop();
  EXPECT_EQ(FileBytes(name), y);
  EXPECT_EQ(FileBytes(name.string() + ".1"), want);
  EXPECT_EQ(testing::ReadText(name.string() + ".3"), "run before that");
}

TEST(CommRawFileWriterTest, LocalAndUtcPatternsFollowTheZone) {
  // 2024-03-05 23:30:00 UTC is 07:30 on the 6th in UTC+8 and 20:30 on the 5th in UTC-3.
  const Time at = Time::FromCivilUtc(2024, 3, 5, 23, 30, 0);
  struct Case {
    const char* zone;
    std::string scheme_and_flag;
    std::string name;
    const char* start_line;
  };
  const Case cases[] = {
      {"CST-8", "filew://1", "20240305-23.bin", "输出文件(当前)(采用UTC时间):"},
      {"CST-8", "filew://0", "20240306-07.bin", "输出文件(当前)(采用本地时间):"},
      {"<-03>3", "filew://1", "20240305-23.bin", "输出文件(当前)(采用UTC时间):"},
      {"<-03>3", "filew://0", "20240305-20.bin", "输出文件(当前)(采用本地时间):"},
      {"<-03>3", "filewEx://", "20240305-20.bin", "输出文件(当前)(采用本地时间):"},
      {"CST-8", "filewEx://%7B%22isutc%22%3A1%7D", "20240305-23.bin", "输出文件(当前)(采用UTC时间):"},
      {"CST-8", "fileREW://0", "20240306-07.bin", "输出文件(当前)(采用本地时间):"},
      {"<-03>3", "fileREW://x", "20240305-23.bin", "输出文件(当前)(采用UTC时间):"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.scheme_and_flag);
    testing::ScopedTz tz(c.zone);
    testing::TempDir dir;
    testing::LogCapture logs;
    auto comm = Create(c.scheme_and_flag + "/" + dir.path().string() + "/$yyyy$$mm$$dd$-$hh$.bin");
    ASSERT_NE(comm, nullptr);
    const auto fixed = [at] { return at; };
    if (auto* w = dynamic_cast<CommRawFileWriter*>(comm.get())) w->SetClock(fixed);
    if (auto* r = dynamic_cast<CommRawFileReWriter*>(comm.get())) r->SetClock(fixed);
    comm->Start();
    const fs::path want = dir.path() / c.name;
    EXPECT_EQ(EntriesAt(logs, log::kLevelDebug).at(0).msg, c.start_line + want.string());
    EXPECT_EQ(Send(*comm, Bytes{1, 2, 3}), 3);
    comm->Stop();
    EXPECT_EQ(FilesUnder(dir.path()), std::vector<fs::path>{want});
    EXPECT_EQ(FileBytes(want), (Bytes{1, 2, 3}));
  }
}

// The data is fed in blocks of random size, some larger than the buffer, with the clock moving
// over quarter hours, an hour and midnight; joined in name order the files are the input.
TEST(CommRawFileWriterTest, FilesJoinedInNameOrderAreTheInputForEveryBufferSize) {
  const Bytes input = RandomBytes(600'000, 11);
  for (const int bufsize : {1, 100, 1024, 4096, 65536}) {
    SCOPED_TRACE(bufsize);
    testing::TempDir dir;
    auto comm = Create("filewEx://%7B%22isutc%22%3A1%2C%22bufsize%22%3A" + std::to_string(bufsize) + "%7D/" +
                       dir.path().string() + "/$yyyy$$mm$$dd$/$hh$$qu$.rtcm");
    auto* w = dynamic_cast<CommRawFileWriter*>(comm.get());
    ASSERT_NE(w, nullptr);
    ManualClock clock(Time::FromCivilUtc(2024, 12, 31, 23, 20, 0));
    w->SetClock(clock.fn());
    std::mt19937 rng(static_cast<unsigned>(bufsize));
    std::uniform_int_distribution<std::size_t> size(1, 3 * 4096);
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n = std::min(size(rng), input.size() - at);
      ASSERT_EQ(comm->Send(std::span(input).subspan(at, n), static_cast<int>(n)), static_cast<int>(n));
      at += n;
      clock.Advance(60);
    }
    comm->Stop();
    Bytes joined;
    const auto files = FilesUnder(dir.path());
    for (const auto& f : files) Append(joined, FileBytes(f));
    EXPECT_EQ(joined, input);
    EXPECT_GE(files.size(), 4u);
    EXPECT_TRUE(fs::exists(dir.path() / "20250101" / "0000.rtcm"));
  }
}

class Forwarder final : public I_CommListener {
 public:
  Forwarder(I_Comm& out, ManualClock& clock) : out_(out), clock_(clock) {}
  void OnConnect(I_Comm&) noexcept override {}
  void OnDisconnect(I_Comm&) noexcept override {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void OnReceive(I_Comm&, std::span<const std::uint8_t> data) noexcept override {
    const int n = out_.Send(data, static_cast<int>(data.size()));
    clock_.Advance(11);
    std::lock_guard lock(mu_);
    if (n != static_cast<int>(data.size())) ++bad_sends_;
  }
  bool WaitForEnd() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return done_; });
  }
  int bad_sends() {
    std::lock_guard lock(mu_);
    return bad_sends_;
  }

 private:
  I_Comm& out_;
  ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int bad_sends_ = 0;
};

TEST(CommRawFileWriterTest, ACaptureRecordedFromAFileSourceIsByteIdentical) {
  // A capture the repository carries, so the test runs in every clone.
  RS_CAPTURE_OR_SKIP(capture, "rtklib/GMSD7_20121014.rtcm3");
  testing::TempDir dir;
  auto out = Create("filew://1/" + dir.path().string() + "/$yyyy$$mm$$dd$$hh$.rtcm3");
  ASSERT_NE(out, nullptr);
  ManualClock clock(Time::FromCivilUtc(2021, 2, 5, 15, 43, 0));
  dynamic_cast<CommRawFileWriter&>(*out).SetClock(clock.fn());
  out->Start();
  auto source = Create("file://" + capture.string());
  ASSERT_NE(source, nullptr);
  auto fwd = std::make_shared<Forwarder>(*out, clock);
  source->AddListener(fwd);
  source->Start();
  ASSERT_TRUE(fwd->WaitForEnd());
  source->Stop();
  out->Stop();
  EXPECT_EQ(fwd->bad_sends(), 0);
  Bytes joined;
  const auto files = FilesUnder(dir.path());
  for (const auto& f : files) Append(joined, FileBytes(f));
  EXPECT_GE(files.size(), 2u) << "the replay spans an hour change";
  EXPECT_EQ(joined, testing::ReadFileBytes(capture));
}

// Without a flag (or options) the pattern is everything after the scheme: an absolute path is
// written there, not below the working directory.
TEST(CommRawFileWriterTest, AnAbsolutePathWithoutFlagIsWrittenThere) {
  for (const std::string scheme : {"filew://", "filewEx://", "fileREW://"}) {
    SCOPED_TRACE(scheme);
    testing::TempDir dir;
    const fs::path name = dir.path() / "abs" / "x.bin";
    ASSERT_TRUE(name.is_absolute());
    auto comm = Create(scheme + name.string());
    ASSERT_NE(comm, nullptr);
    comm->Start();
    EXPECT_EQ(comm->StartFailure(), "");
    EXPECT_EQ(Send(*comm, Bytes{4, 5, 6}), 3);
    comm->Stop();
    EXPECT_EQ(FileBytes(name), (Bytes{4, 5, 6}));
    EXPECT_FALSE(fs::exists(name.relative_path())) << "written below the working directory";
  }
}

// A block smaller than the buffer is in the file within the flush interval, with no further
// Send to push it out, whether the writer was started or only sent to.
TEST(CommRawFileWriterTest, HeldBytesReachTheFileWithoutFurtherWrites) {
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "started" : "not started");
    testing::TempDir dir;
    const fs::path name = dir.path() / "live.bin";
    auto comm = Create("filew://1/" + name.string());
    auto* w = dynamic_cast<CommRawFileWriter*>(comm.get());
    ASSERT_NE(w, nullptr);
    if (started) {
      comm->Start();
    } else {
      w->SetFlushInterval(200ms);  // a shorter interval works the same way
    }
    const Bytes first = RandomBytes(3500, 31), second = RandomBytes(200, 32);
    ASSERT_EQ(Send(*comm, first), 3500);
    EXPECT_TRUE(testing::WaitUntil([&] { return FileBytes(name) == first; }, 5s)) << FileBytes(name).size();
    ASSERT_EQ(Send(*comm, second), 200);
    Bytes both = first;
    Append(both, second);
    EXPECT_TRUE(testing::WaitUntil([&] { return FileBytes(name) == both; }, 5s)) << FileBytes(name).size();
    EXPECT_EQ(w->counts().written, 3700);
    comm->Stop();
    EXPECT_EQ(FileBytes(name), both);
  }
}

// The folder of the current file is removed under the writer: the file is made again within the
// flush interval and takes the bytes that follow, instead of a descriptor that leads nowhere.
TEST(CommRawFileWriterTest, ARemovedFileIsMadeAgain) {
  testing::TempDir dir;
  testing::LogCapture logs;
  const fs::path name = dir.path() / "day" / "x.bin";
  auto comm = Create("filew://1/" + name.string());
  auto* w = dynamic_cast<CommRawFileWriter*>(comm.get());
  w->SetFlushInterval(100ms);
  comm->Start();
  const Bytes first = RandomBytes(100, 41), second = RandomBytes(200, 42);
  ASSERT_EQ(Send(*comm, first), 100);
  ASSERT_TRUE(testing::WaitUntil([&] { return FileBytes(name) == first; }, 5s));
  fs::remove_all(dir.path() / "day");
  ASSERT_EQ(Send(*comm, second), 200);
  EXPECT_TRUE(testing::WaitUntil([&] { return FileBytes(name) == second; }, 5s)) << FileBytes(name).size();
  comm->Stop();
  EXPECT_EQ(FileBytes(name), second);
  EXPECT_EQ(w->counts().reopened, 1);
  const auto warnings = EntriesAt(logs, log::kLevelWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].msg, "filew://" + name.string() + ": the file was removed; writing to it anew");
}

/// Records the link states an endpoint raises.
class LinkStates final : public I_CommListener {
 public:
  void OnConnect(I_Comm&) noexcept override {}
  void OnDisconnect(I_Comm&) noexcept override {}
  void OnReceive(I_Comm&, std::span<const std::uint8_t>) noexcept override {}
  void OnLinkState(I_Comm&, LinkState state, std::string_view reason) noexcept override {
    std::lock_guard lock(mu_);
    seen_.push_back(std::string(LinkStateName(state)) + (reason.empty() ? "" : " " + std::string(reason)));
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

// Start opens the first file: a path that cannot be made is known before any data, in words
// naming the path; a good one leaves StartFailure empty and the file in place.
TEST(CommRawFileWriterTest, StartOpensTheFileOrSaysWhyNot) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "blocker") << "a file";
  struct Case {
    std::string cmdline;
    std::string failure_names;  // empty: Start succeeds
  };
  const Case cases[] = {
      {"filew://1//proc/nope/x.rtcm3", "mkdir /proc/nope: "},
      {"filew://1/" + (dir.path() / "blocker" / "sub" / "x.bin").string(),
       "mkdir " + (dir.path() / "blocker" / "sub").string() + ": "},
      {"filewEx://%7B%7D/" + (dir.path() / "blocker" / "x.bin").string(), "mkdir " + (dir.path() / "blocker").string()},
      {"fileREW://1//proc/nope/x.bin", "mkdir /proc/nope: "},
      {"filew://1/" + (dir.path() / "good" / "$hh$.bin").string(), ""},
      {"fileREW://1/" + (dir.path() / "rew" / "latest.bin").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    testing::LogCapture logs;
    auto comm = Create(c.cmdline);
    ASSERT_NE(comm, nullptr);
    auto states = std::make_shared<LinkStates>();
    comm->AddListener(states);
    comm->Start();
    const std::string failure = comm->StartFailure();
    if (c.failure_names.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_TRUE(EntriesAt(logs, log::kLevelErr).empty());
      EXPECT_EQ(states->seen(), std::vector<std::string>{});
    } else {
      EXPECT_TRUE(failure.starts_with(c.failure_names)) << failure;
      EXPECT_TRUE(failure.ends_with(": No such file or directory") || failure.ends_with(": Not a directory") ||
                  failure.ends_with(": File exists") || failure.ends_with(": Permission denied"))
          << failure;
      EXPECT_EQ(Send(*comm, Bytes{1}), -1);
      EXPECT_EQ(Send(*comm, Bytes{1}), -1);
      const auto errors = EntriesAt(logs, log::kLevelErr);
      ASSERT_EQ(errors.size(), 1u) << "one Error line for the failure, however often it is retried";
      EXPECT_EQ(errors[0].msg, failure);
      if (c.cmdline.starts_with("filew")) {
        EXPECT_EQ(states->seen(), std::vector<std::string>{"failed " + failure});
      }
    }
    comm->Stop();
  }
  // The good writer made its file of the current hour at Start; fileREW left no file behind.
  EXPECT_EQ(FilesUnder(dir.path() / "good").size(), 1u);
  EXPECT_TRUE(fs::is_directory(dir.path() / "rew"));
  EXPECT_TRUE(FilesUnder(dir.path() / "rew").empty());
}

// A writer stopped and started again goes on with its own file; it does not rotate it away.
TEST(CommRawFileWriterTest, AStartAfterStopAppendsToTheSameFile) {
  testing::TempDir dir;
  const fs::path name = dir.path() / "again.bin";
  auto comm = Create("filew://1/" + name.string());
  comm->Start();
  ASSERT_EQ(Send(*comm, Bytes{1, 2}), 2);
  comm->Stop();
  comm->Start();
  EXPECT_EQ(comm->StartFailure(), "");
  ASSERT_EQ(Send(*comm, Bytes{3}), 1);
  comm->Stop();
  EXPECT_EQ(FileBytes(name), (Bytes{1, 2, 3}));
  EXPECT_EQ(FilesUnder(dir.path()), std::vector<fs::path>{name});
}

// Writing that starts failing raises kFailed once with the reason, and kConnected once it works
// again; the retries in between raise nothing.
TEST(CommRawFileWriterTest, LinkStatesTellWhenWritingFailsAndWorksAgain) {
  testing::TempDir dir;
  testing::LogCapture logs;
  std::ofstream(dir.path() / "blocker") << "a file";
  const fs::path name = dir.path() / "blocker" / "x.bin";
  auto comm = Create("filew://1/" + name.string());
  auto states = std::make_shared<LinkStates>();
  comm->AddListener(states);
  comm->Start();
  const std::string failure = comm->StartFailure();
  ASSERT_FALSE(failure.empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(*comm, Bytes{9}), -1);
  fs::remove(dir.path() / "blocker");
  EXPECT_EQ(Send(*comm, Bytes{7}), 1);
  EXPECT_EQ(Send(*comm, Bytes{8}), 1);
  comm->Stop();
  EXPECT_EQ(FileBytes(name), (Bytes{7, 8}));
  EXPECT_EQ(states->seen(), (std::vector<std::string>{"failed " + failure, "connected"}));
  comm->RemoveListener(states);
}

// ---------------------------------------------------------------------------------------------
// Paths that refuse to be written

/// Makes a directory refuse new entries for the life of the object: mode 0555 for an ordinary
/// user, the immutable attribute for root (who ignores modes). ok() is false when neither works.
class UnwritableDir {
 public:
  explicit UnwritableDir(const fs::path& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(dir.c_str(), 0555) == 0;
      return;
    }
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~UnwritableDir() { Release(); }
  UnwritableDir(const UnwritableDir&) = delete;
  UnwritableDir& operator=(const UnwritableDir&) = delete;
  bool ok() const { return ok_; }
  void Release() {
    if (fd_ >= 0) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
      ::close(fd_);
      fd_ = -1;
    } else if (ok_) {
      (void)::chmod(dir_.c_str(), 0755);
    }
    ok_ = false;
  }

 private:
  fs::path dir_;
  int fd_ = -1;
  bool ok_ = false;
};

// Each broken path: Send refuses, one Error line names the path and the reason however often it
// is retried, and the writer carries on once the path is usable, with only the accepted bytes.
TEST(CommRawFileWriterTest, BadPathsAreLoggedOnceAndTheWriterRecovers) {
  struct Case {
    const char* what;
    std::string sub;     // pattern below the temporary directory
    std::string reason;  // in the Error line
  };
  const Case cases[] = {
      {"a folder that is a file", "blocker/sub/$hh$.bin", "mkdir "},
      {"a folder without write permission", "locked/$hh$.bin", "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    testing::LogCapture logs;
    std::ofstream(dir.path() / "blocker") << "a file";
    fs::create_directory(dir.path() / "locked");
    UnwritableDir locked(dir.path() / "locked");
    if (c.sub.starts_with("locked") && !locked.ok()) {
      GTEST_SKIP() << "cannot make a directory unwritable here";
    }
    auto comm = Create("filew://1/" + (dir.path() / c.sub).string());
    auto* w = dynamic_cast<CommRawFileWriter*>(comm.get());
    w->SetClock([] { return Time::FromCivilUtc(2024, 3, 5, 7, 0, 0); });
    std::string path = (dir.path() / c.sub).string();
    path.replace(path.find("$hh$"), 4, "07");

    const Bytes refused = RandomBytes(100, 21);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Send(*comm, refused), -1);
    const auto errors = EntriesAt(logs, log::kLevelErr);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].msg.find(c.reason), std::string::npos) << errors[0].msg;
    const std::string folder = fs::path(path).parent_path().string();
    EXPECT_NE(errors[0].msg.find(folder), std::string::npos) << errors[0].msg;
    EXPECT_TRUE(errors[0].msg.ends_with(": Not a directory") || errors[0].msg.ends_with(": File exists") ||
                errors[0].msg.ends_with(": Permission denied") || errors[0].msg.ends_with(": Operation not permitted"))
        << errors[0].msg;

    fs::remove(dir.path() / "blocker");
    locked.Release();
    const Bytes kept = RandomBytes(100, 22);
    EXPECT_EQ(Send(*comm, kept), 100);
    comm->Stop();
    EXPECT_EQ(FileBytes(path), kept);
    EXPECT_EQ(EntriesAt(logs, log::kLevelErr).size(), 1u);
    const auto infos = EntriesAt(logs, log::kLevelInfo);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].msg, "filew://" + path + ": written again after 3 failed attempts");
    EXPECT_EQ(w->counts().refused, 300);
    EXPECT_EQ(w->counts().failures, 3);
  }
}

/// Holds the file size limit of the process at `bytes` (writes beyond it fail with EFBIG instead of
/// raising SIGXFSZ): a full disk for the files this process writes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    Set(bytes);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  void Set(rlim_t bytes) {
    rlimit lim = old_;
    lim.rlim_cur = std::min(bytes, old_.rlim_max);
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  void Lift() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

// A full disk: the accepted blocks, and only those, end up in the file, in order, once there is
// room again; a refused block is never half in the file.
TEST(CommRawFileWriterTest, AFullDiskRefusesBlocksUntilThereIsRoomAndLosesNoAcceptedByte) {
  testing::TempDir dir;
  testing::LogCapture logs;
  const fs::path name = dir.path() / "full.bin";
  auto comm = Create("filew://1/" + name.string());
  auto* w = dynamic_cast<CommRawFileWriter*>(comm.get());
  Bytes accepted;
  int refused_blocks = 0;
  {
    FileSizeLimit limit(64 * 1024 + 512);
    for (unsigned i = 0; i < 120; ++i) {
      const Bytes block = RandomBytes(1024, 100 + i);
      const int n = Send(*comm, block);
      if (n == 1024) {
        Append(accepted, block);
      } else {
        ASSERT_EQ(n, -1);
        ++refused_blocks;
      }
    }
    EXPECT_GT(refused_blocks, 0);
    EXPECT_LE(FileBytes(name).size(), 64u * 1024 + 512);
    // Room again: the waiting bytes go out with the next write.
    limit.Lift();
    for (unsigned i = 0; i < 8; ++i) {
      const Bytes block = RandomBytes(1024, 900 + i);
      ASSERT_EQ(Send(*comm, block), 1024);
      Append(accepted, block);
    }
  }
  comm->Stop();
  EXPECT_EQ(FileBytes(name), accepted);
  const auto n = w->counts();
  EXPECT_EQ(n.lost, 0);
  EXPECT_EQ(n.written, static_cast<std::int64_t>(accepted.size()));
  EXPECT_EQ(n.refused, 1024 * refused_blocks);
  const auto errors = EntriesAt(logs, log::kLevelErr);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].msg, "write " + name.string() + ": File too large");
}

TEST(CommRawFileWriterTest, BytesThatCannotBeWrittenAtStopAreCountedAndLogged) {
  testing::TempDir dir;
  testing::LogCapture logs;
  const fs::path name = dir.path() / "full.bin";
  auto comm = Create("filewEx://%7B%22bufsize%22%3A65536%7D/" + name.string());
  auto* w = dynamic_cast<CommRawFileWriter*>(comm.get());
  w->SetFlushInterval(std::chrono::hours(1));  // the bytes stay held until Stop
  const Bytes block = RandomBytes(1000, 5);
  ASSERT_EQ(Send(*comm, block), 1000);
  ASSERT_EQ(Send(*comm, block), 1000);
  {
    FileSizeLimit limit(512);
    comm->Stop();
  }
  EXPECT_EQ(fs::file_size(name), 512u);
  EXPECT_EQ(w->counts().lost, 2000 - 512);
  const auto errors = EntriesAt(logs, log::kLevelErr);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].msg,
            "write " + name.string() + ": File too large; 1488 bytes could not be written before the file was closed");
}

// ---------------------------------------------------------------------------------------------
// fileREW://

TEST(CommRawFileReWriterTest, TheFileHoldsOnlyTheLatestBuffer) {
  testing::TempDir dir;
  auto comm = Create("fileREW://1/" + dir.path().string() + "\\snap\\$hh$.bin");
  auto* r = dynamic_cast<CommRawFileReWriter*>(comm.get());
  ASSERT_NE(r, nullptr);
  ManualClock clock(Time::FromCivilUtc(2024, 3, 5, 7, 59, 0));
  r->SetClock(clock.fn());
  const fs::path h07 = dir.path() / "snap" / "07.bin";
  EXPECT_EQ(Send(*comm, RandomBytes(10, 1)), 10);
  EXPECT_EQ(Send(*comm, RandomBytes(3, 2)), 3);
  EXPECT_EQ(FileBytes(h07), RandomBytes(3, 2));
  const Bytes ten = RandomBytes(10, 3);
  EXPECT_EQ(comm->Send(ten, 4), 4);  // only the first len bytes
  EXPECT_EQ(FileBytes(h07), Bytes(ten.begin(), ten.begin() + 4));
  clock.Advance(60);
  EXPECT_EQ(Send(*comm, RandomBytes(5, 4)), 5);
  EXPECT_EQ(r->filename(), (dir.path() / "snap" / "08.bin").string());
  EXPECT_EQ(FileBytes(dir.path() / "snap" / "08.bin"), RandomBytes(5, 4));
  EXPECT_EQ(FilesUnder(dir.path()), (std::vector<fs::path>{h07, dir.path() / "snap" / "08.bin"}))
      << "no temporary file is left behind";
  struct stat st {};
  ASSERT_EQ(::stat(h07.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~CurrentUmask());
}

TEST(CommRawFileReWriterTest, AConcurrentReaderAlwaysSeesOneWholeBuffer) {
  testing::TempDir dir;
  const fs::path name = dir.path() / "latest.bin";
  auto comm = Create("fileREW://1/" + name.string());
  // Buffer i is i % 251 repeated over a length that depends on i, so any mix of two buffers, a
  // cut-off buffer or an empty file is told apart from a whole one.
  constexpr int kBuffers = 400;
  const auto length_of = [](int i) { return static_cast<std::size_t>(1 + (i * 7919) % 8000); };
  ASSERT_EQ(Send(*comm, Bytes(length_of(0), 0)), static_cast<int>(length_of(0)));

  std::atomic<bool> writing{true};
  int reads = 0, bad = 0;
  std::string first_bad;
  std::thread reader([&] {
    while (writing.load() || reads < 100) {
      const Bytes got = FileBytes(name);
      ++reads;
      const bool whole =
          !got.empty() && std::all_of(got.begin(), got.end(), [&](auto b) { return b == got[0]; }) && [&] {
            for (int i = got[0]; i < kBuffers; i += 251) {
              if (length_of(i) == got.size()) return true;
            }
            return false;
          }();
      if (!whole && bad++ == 0) first_bad = "size " + std::to_string(got.size());
    }
  });
  for (int i = 1; i < kBuffers; ++i) {
    const Bytes buf(length_of(i), static_cast<std::uint8_t>(i % 251));
    ASSERT_EQ(Send(*comm, buf), static_cast<int>(buf.size()));
  }
  writing = false;
  reader.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads; first: " << first_bad;
  EXPECT_EQ(FileBytes(name), Bytes(length_of(kBuffers - 1), (kBuffers - 1) % 251));
}

TEST(CommRawFileReWriterTest, AFailedReplaceReturnsMinusOneAndIsLoggedOnce) {
  testing::TempDir dir;
  testing::LogCapture logs;
  const fs::path name = dir.path() / "snap.bin";
  fs::create_directories(name / "in-the-way");  // a directory where the file should be
  auto comm = Create("fileREW://0/" + name.string());
  EXPECT_EQ(Send(*comm, Bytes{1, 2}), -1);
  EXPECT_EQ(Send(*comm, Bytes{1, 2}), -1);
  auto errors = EntriesAt(logs, log::kLevelErr);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].msg, "replace " + name.string() + ": Is a directory");

  fs::remove_all(name);
  EXPECT_EQ(Send(*comm, Bytes{3}), 1);
  EXPECT_EQ(FileBytes(name), Bytes{3});
  EXPECT_EQ(FilesUnder(dir.path()), std::vector<fs::path>{name}) << "the temporary files are removed";
  EXPECT_EQ(EntriesAt(logs, log::kLevelInfo).size(), 1u);

  // A full disk: the old snapshot stays whole.
  {
    FileSizeLimit limit(4);
    EXPECT_EQ(Send(*comm, Bytes(10, 9)), -1);
  }
  EXPECT_EQ(FileBytes(name), Bytes{3});
  errors = EntriesAt(logs, log::kLevelErr);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1].msg, "write " + name.string() + ": File too large");
  EXPECT_EQ(FilesUnder(dir.path()), std::vector<fs::path>{name});
}

}  // namespace
}  // namespace rtcmscope::endpoint
