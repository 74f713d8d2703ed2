#include "endpoint/comm_file_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;

class Recorder final : public I_CommListener {
 public:
  void OnConnect(I_Comm&) noexcept override { Note("connect"); }
  void OnDisconnect(I_Comm&) noexcept override { Note("disconnect"); }
  void OnReceive(I_Comm&, std::span<const std::uint8_t> data) noexcept override {
    std::lock_guard lock(mu);
    if (events.empty() || events.back() != "data") events.push_back("data");
    bytes.insert(bytes.end(), data.begin(), data.end());
    max_block = std::max(max_block, data.size());
  }
  void Note(const char* e) {
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
  }
  bool WaitForEnd() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return !events.empty() && events.back() == "disconnect"; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<std::uint8_t> bytes;
  std::size_t max_block = 0;
};

TEST(CommFileSourceTest, ReplaysTheWholeFileInReceiveSizedBlocks) {
  RS_CAPTURE_OR_SKIP(path, "swiftnav-gnss-converters/trimble.rtcm");
  auto comm = CreateCommFromCmdLine("file://" + path.string());
  ASSERT_TRUE(comm.ok()) << comm.error();
  auto rec = std::make_shared<Recorder>();
  (*comm)->AddListener(rec);
  (*comm)->Start();
  ASSERT_TRUE(rec->WaitForEnd());
  (*comm)->Stop();
  std::lock_guard lock(rec->mu);
  EXPECT_EQ(rec->bytes, testing::ReadFileBytes(path));
  EXPECT_EQ(rec->events, (std::vector<std::string>{"connect", "data", "disconnect"}));
  EXPECT_EQ(rec->max_block, 1024u);
  EXPECT_EQ((*comm)->Send(rec->bytes, 0), 0);
}

TEST(CommFileSourceTest, UnreadableFilesAreCreationErrorsNamingThePath) {
  testing::TempDir dir;
  const std::string missing = (dir.path() / "none.rtcm3").string();
  struct Case {
    std::string cmdline;
    std::string error_start;
  };
  const Case cases[] = {
      {"file://" + missing, "file source: cannot open " + missing + ": No such file or directory"},
      {"file://" + dir.path().string(), "file source: cannot read " + dir.path().string() + ": not a regular file"},
      {"file://", "file source: no file named in file://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    const auto r = CreateCommFromCmdLine(c.cmdline);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  }
}

TEST(CommFileSourceTest, StopEndsTheReplayAndNoEventFollows) {
  RS_CAPTURE_OR_SKIP(path, "swiftnav-gnss-converters/week-rollover-STR24.rtcm3");
  auto comm = CreateCommFromCmdLine("file://" + path.string());
  ASSERT_TRUE(comm.ok());
  // A listener that is slow enough for Stop to come mid-file.
  class Slow final : public I_CommListener {
   public:
    void OnConnect(I_Comm&) noexcept override {}
    void OnDisconnect(I_Comm&) noexcept override { ++disconnects; }
    void OnReceive(I_Comm&, std::span<const std::uint8_t>) noexcept override {
      ++blocks;
      std::this_thread::sleep_for(1ms);
    }
    std::atomic<int> blocks{0};
    std::atomic<int> disconnects{0};
  };
  auto slow = std::make_shared<Slow>();
  (*comm)->AddListener(slow);
  (*comm)->Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return slow->blocks >= 5; }));
  (*comm)->Stop();
  const int seen = slow->blocks;
  EXPECT_LT(seen, static_cast<int>(std::filesystem::file_size(path) / 1024));  // blocks of the whole file
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slow->blocks.load(), seen);
  EXPECT_EQ(slow->disconnects.load(), 0);  // stopped, not finished
}

}  // namespace
}  // namespace rtcmscope::endpoint
