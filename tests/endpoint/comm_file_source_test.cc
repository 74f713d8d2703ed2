#include "endpoint/comm_file_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/recording_listener.h"
#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::RecordingListener;

TEST(CommFileSourceTest, ReplaysTheWholeFileInReceiveSizedBlocks) {
  RS_CAPTURE_OR_SKIP(path, "swiftnav-gnss-converters/trimble.rtcm");
  auto comm = CreateCommFromCmdLine("file://" + path.string());
  ASSERT_TRUE(comm.ok()) << comm.error();
  auto rec = std::make_shared<RecordingListener>();
  (*comm)->AddListener(rec);
  (*comm)->Start();
  ASSERT_TRUE(rec->WaitForDisconnects(1));  // the end of the file
  (*comm)->Stop();
  const auto got = rec->record();
  EXPECT_EQ(got.bytes, testing::ReadFileBytes(path));
  EXPECT_EQ(got.events, (std::vector<std::string>{"connect", "data", "disconnect"}));
  EXPECT_EQ(got.largest_block, 1024u);
  EXPECT_EQ((*comm)->Send(got.bytes, 0), 0);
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
  auto slow = std::make_shared<RecordingListener>();
  slow->SetOnReceive([](I_Comm&) { std::this_thread::sleep_for(1ms); });
  (*comm)->AddListener(slow);
  (*comm)->Start();
  ASSERT_TRUE(slow->WaitForReceives(5));
  (*comm)->Stop();
  const int seen = slow->receives();
  EXPECT_LT(seen, static_cast<int>(std::filesystem::file_size(path) / 1024));  // blocks of the whole file
  std::this_thread::sleep_for(20ms);  // a block delivered after Stop would show now
  EXPECT_EQ(slow->receives(), seen);
  EXPECT_EQ(slow->disconnects(), 0);  // stopped, not finished
}

}  // namespace
}  // namespace rtcmscope::endpoint
