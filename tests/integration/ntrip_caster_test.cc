// The ntripclt:// and ntripcltex:// sources against a real NTRIP caster started as its own process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint/comm_ntrip_client.h"
#include "endpoint/comm_registry.h"
#include "testing/log_capture.h"
#include "testing/str2str_caster.h"
#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;

class Collector final : public I_CommListener {
 public:
  void OnConnect(I_Comm&) noexcept override { Note(connects); }
  void OnDisconnect(I_Comm&) noexcept override { Note(disconnects); }
  void OnReceive(I_Comm&, std::span<const std::uint8_t> data) noexcept override {
    std::lock_guard lock(mu);
    if (blocks.size() < 4) blocks.emplace_back(data.begin(), data.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    cv.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> blocks;  // the first few, as text
  int connects = 0;
  int disconnects = 0;

 private:
  void Note(int& n) {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
};

/// A caster (str2str) on 127.0.0.1 with the mount point MOUNT for the user rover, password
/// s3cret, fed a capture.
class NtripCasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/week-rollover-STR24.rtcm3");
    data_ = testing::ReadFileBytes(capture);
    ASSERT_FALSE(data_.empty());
    caster_ = std::make_unique<testing::Str2strCaster>(data_, "rover", "s3cret", "MOUNT");
    ASSERT_TRUE(caster_->ok()) << caster_->log();
  }

  std::string Address() const { return caster_->address(); }

  /// Runs the endpoint of `cmdline` until it has received 32 KiB, then stops it.
  std::shared_ptr<Collector> Receive32KiB(const std::string& cmdline) {
    auto comm = CreateCommFromCmdLine(cmdline);
    EXPECT_TRUE(comm.ok()) << comm.error();
    auto collector = std::make_shared<Collector>();
    if (!comm.ok()) return collector;
    (*comm)->AddListener(collector);
    (*comm)->Start();
    EXPECT_TRUE(collector->WaitFor([&] { return collector->bytes.size() >= 32 * 1024; }));
    (*comm)->Stop();
    return collector;
  }

  /// The received bytes from `skip` on are one unbroken run of the capture.
  void ExpectContiguousRun(const std::vector<std::uint8_t>& got, std::size_t skip) {
    ASSERT_GE(got.size(), skip + 256);
    const auto first = got.begin() + static_cast<std::ptrdiff_t>(skip);
    const auto head = std::search(data_.begin(), data_.end(), first, first + 256);
    ASSERT_NE(head, data_.end()) << "the first bytes received are not in the capture";
    const auto offset = static_cast<std::size_t>(head - data_.begin());
    ASSERT_LE(offset + got.size() - skip, data_.size());
    EXPECT_TRUE(std::equal(first, got.end(), head)) << "a gap or a foreign byte after offset " << offset;
  }

  std::vector<std::uint8_t> data_;
  std::unique_ptr<testing::Str2strCaster> caster_;
};

TEST_F(NtripCasterTest, NtripcltDeliversTheReplyLineAndThenAContiguousRunOfTheCapture) {
  testing::LogCapture logs;
  const auto collector = Receive32KiB("ntripclt://rover:s3cret@" + Address() + "/MOUNT");
  std::lock_guard lock(collector->mu);
  const std::string icy = "ICY 200 OK\r\n";
  ASSERT_GE(collector->bytes.size(), icy.size());
  ASSERT_EQ(std::string(collector->bytes.begin(), collector->bytes.begin() + static_cast<std::ptrdiff_t>(icy.size())),
            icy);
  ExpectContiguousRun(collector->bytes, icy.size());
}

TEST_F(NtripCasterTest, NtripcltexStripsTheReplyLine) {
  testing::LogCapture logs;
  const auto collector = Receive32KiB("ntripcltex://rover:s3cret@" + Address() + "/MOUNT");
  std::lock_guard lock(collector->mu);
  ASSERT_FALSE(collector->blocks.empty());
  EXPECT_EQ(collector->blocks[0].find("ICY"), std::string::npos);
  ExpectContiguousRun(collector->bytes, 0);
}

TEST_F(NtripCasterTest, RefusalsAreDeliveredAndTheClientDialsAgain) {
  testing::LogCapture logs;
  struct Case {
    std::string cmdline;
    std::string reply;  // start of the caster's answer
  };
  const Case cases[] = {
      {"ntripcltex://rover:wrong@" + Address() + "/MOUNT", "HTTP/1.0 401 Unauthorized"},
      {"ntripcltex://rover:s3cret@" + Address() + "/NOSUCH", "SOURCETABLE 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    logs.clear();
    auto comm = NewCommNtripClientFromCmd(c.cmdline, true);
    ASSERT_TRUE(comm);
    comm->Client().TcpClient().reconnectInterval = 300ms;
    auto collector = std::make_shared<Collector>();
    comm->AddListener(collector);
    comm->Start();
    ASSERT_TRUE(collector->WaitFor([&] { return collector->connects >= 2 && collector->disconnects >= 1; }));
    comm->Stop();
    std::lock_guard lock(collector->mu);
    ASSERT_FALSE(collector->blocks.empty());
    EXPECT_EQ(collector->blocks[0].rfind(c.reply, 0), 0u) << collector->blocks[0];
    std::string all;
    for (const auto& m : logs.messages()) all += m + "\n";
    EXPECT_NE(all.find("[" + comm->Client().String() + "]断开连接:["), std::string::npos) << all;
    EXPECT_EQ(all.find("wrong"), std::string::npos) << all;
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace rtcmscope::endpoint
