// The tcpsvr:// endpoint against real peers: a stream relay started as its own process, first as a
// client that takes what the server sends, then as several senders at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "endpoint/comm_registry.h"
#include "endpoint/comm_tcp_svr.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::WaitUntil;

// Keeps every block as it arrived; blocks come from several receive threads at once.
class BlockListener final : public I_CommListener {
 public:
  // Connects and disconnects are of no interest here; the tests ask the server itself for its
  // client count.
  void OnConnect(I_Comm&) noexcept override {}
  void OnDisconnect(I_Comm&) noexcept override {}
  // The span is copied, as the blocks are examined long after this call has returned. The block
  // and the total change under one lock, so a reader never sees one without the other.
  void OnReceive(I_Comm&, std::span<const std::uint8_t> data) noexcept override {
    const std::lock_guard lock(mu_);
    blocks_.emplace_back(data.begin(), data.end());
    total_ += data.size();
  }
  std::size_t total() const {
    const std::lock_guard lock(mu_);
    return total_;
  }
  // Returns a copy made under the lock, so the caller can walk through it while further blocks
  // arrive.
  std::vector<std::vector<std::uint8_t>> blocks() const {
    const std::lock_guard lock(mu_);
    return blocks_;
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> blocks_;
  std::size_t total_ = 0;
};

// Returns null when the command line is refused, which callers must check. A server that does not
// start listening in time is recorded as a failure but still returned.
std::shared_ptr<CommTcpSvr> StartServer(const std::string& cmdline) {
  auto comm = CreateCommFromCmdLine(cmdline);
  EXPECT_TRUE(comm.ok()) << comm.error();
  if (!comm.ok()) return nullptr;
  auto svr = std::dynamic_pointer_cast<CommTcpSvr>(*comm);
  svr->Start();
  EXPECT_TRUE(WaitUntil([&] { return svr->IsListening(); }));
  return svr;
}

TEST(TcpServerPeerTest, RelayClientReceivesTheCaptureCompleteAndInOrder) {
  testing::LogCapture logs;
  const auto captures = testing::ListedCaptures();
  ASSERT_FALSE(captures.empty());
  const auto data = testing::ReadFileBytes(captures.front().file);
  // Both server schemes must behave alike towards a plain client. Each pass takes its own port,
  // directory and relay, so nothing is left over from the first.
  for (const std::string scheme : {"tcpsvr://", "tcpsvr2://"}) {
    SCOPED_TRACE(scheme);
    const std::uint16_t port = testing::FreeTcpPort();
    auto svr = StartServer(scheme + "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(svr);
    testing::TempDir dir;
    const auto out = dir.path() / "out.rtcm";
    testing::ChildProcess relay(
        {"str2str", "-in", "tcpcli://127.0.0.1:" + std::to_string(port), "-out", "file://" + out.string()},
        (dir.path() / "str2str.log").string());
    // The file is expected to hold the capture from its first byte, so sending waits until the
    // relay is connected.
    ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 1; }, 10s))
        << testing::ReadText(dir.path() / "str2str.log");
    for (std::size_t off = 0; off < data.size(); off += 1024) {
      // The last slice is shorter: 2500 bytes go out as 1024, 1024 and 452.
      const std::size_t n = std::min<std::size_t>(1024, data.size() - off);
      ASSERT_EQ(svr->Send(std::span(data).subspan(off, n), static_cast<int>(n)), static_cast<int>(n));
    }
    // The relay writes its file as bytes come in; complete once it has them all.
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::error_code ec;
          return std::filesystem::file_size(out, ec) >= data.size();
        },
        20s));
    relay.Stop();
    svr->Stop();
    // Compared only after both sides have stopped, so the file is no longer growing.
    EXPECT_EQ(testing::ReadFileBytes(out), data);
  }
}

TEST(TcpServerPeerTest, SeveralRelaySendersArriveWholeBlockByBlock) {
  testing::LogCapture logs;
  std::vector<std::vector<std::uint8_t>> sent;
  std::vector<std::filesystem::path> files;
  for (const auto& cap : testing::ListedCaptures()) {
    // Takes the first three captures that are neither empty nor above 512 KiB, which keeps the
    // transfer short enough for the wait below.
    if (cap.bytes == 0 || cap.bytes > 512 * 1024) continue;
    files.push_back(cap.file);
    sent.push_back(testing::ReadFileBytes(cap.file));
    if (files.size() == 3) break;
  }
  // With a single sender, mixing between clients could not show.
  if (files.size() < 2) GTEST_SKIP() << "needs two captures of at most 512 KiB";
  const std::uint16_t port = testing::FreeTcpPort();
  auto svr = StartServer("tcpsvr://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(svr);
  auto blocks = std::make_shared<BlockListener>();
  // The listener is added before the first sender is started, so no block can arrive unseen.
  svr->AddListener(blocks);
  testing::TempDir dir;
  std::vector<std::unique_ptr<testing::ChildProcess>> senders;
  std::size_t expected = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    expected += sent[i].size();
    senders.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{"str2str", "-in", "file://" + files[i].string(), "-out",
                                 "tcpcli://127.0.0.1:" + std::to_string(port)},
        (dir.path() / ("sender" + std::to_string(i) + ".log")).string()));
  }
  // The wait ends at the expected count or above it; the equality after Stop is what catches
  // surplus bytes.
  ASSERT_TRUE(WaitUntil([&] { return blocks->total() >= expected; }, 20s))
      << blocks->total() << " of " << expected << " bytes";
  senders.clear();
  svr->Stop();
  EXPECT_EQ(blocks->total(), expected);
  // Every block is a run of one sender's bytes: deliveries from different clients never mix.
  for (const auto& block : blocks->blocks()) {
    // Searches each sender's capture for the whole block. A block holding the end of one client's
    // data and the start of another's would be found in neither. The order of blocks among the
    // clients is left open, as it depends on timing.
    const bool from_one = std::any_of(sent.begin(), sent.end(), [&](const std::vector<std::uint8_t>& s) {
      return std::search(s.begin(), s.end(), block.begin(), block.end()) != s.end();
    });
    ASSERT_TRUE(from_one) << "a block of " << block.size() << " bytes is no sender's";
  }
}

}  // namespace
}  // namespace rtcmscope::endpoint
