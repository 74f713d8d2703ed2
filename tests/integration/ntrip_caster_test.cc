// The ntripclt:// and ntripcltex:// sources against a real NTRIP caster started as its own process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/comm_ntrip_client.h"
#include "endpoint/comm_registry.h"
#include "testing/log_capture.h"
#include "testing/recording_listener.h"
#include "testing/str2str_caster.h"
#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;

// The endpoint of a client command line, or null when it is refused.
std::shared_ptr<CommNtripClient> Made(std::string_view cmdline) {
  auto comm = NewCommNtripClientFromCmd(cmdline);
  return comm.ok() ? *comm : nullptr;
}

using Record = testing::RecordingListener::Record;

/// A caster (str2str) on 127.0.0.1 with the mount point MOUNT for the user rover, password
/// s3cret, fed a capture.
class NtripCasterTest : public ::testing::Test {
 protected:
  // The capture is read into memory once per test and handed to the caster, so data_ is both what
  // the caster streams and what the tests compare against. Each ASSERT here ends the setup on
  // failure, and googletest then does not run the test body.
  void SetUp() override {
    RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/week-rollover-STR24.rtcm3");
    data_ = testing::ReadFileBytes(capture);
    ASSERT_FALSE(data_.empty());
    caster_ = std::make_unique<testing::Str2strCaster>(data_, "rover", "s3cret", "MOUNT");
    ASSERT_TRUE(caster_->ok()) << caster_->log();
  }

  std::string Address() const { return caster_->address(); }

  /// Runs the endpoint of `cmdline` until it has received 32 KiB, then stops it.
  Record Receive32KiB(const std::string& cmdline) {
    // This method returns a value, so ASSERT macros cannot be used in it. A failed parse is
    // recorded by EXPECT and answered with an empty Record, which the callers' own ASSERTs on the
    // size or the first blocks then catch.
    auto comm = CreateCommFromCmdLine(cmdline);
    EXPECT_TRUE(comm.ok()) << comm.error();
    auto collector = std::make_shared<testing::RecordingListener>();
    if (!comm.ok()) return {};
    (*comm)->AddListener(collector);
    (*comm)->Start();
    // EXPECT rather than ASSERT, so that a timeout still goes on to Stop and returns what did
    // arrive.
    EXPECT_TRUE(collector->WaitForBytes(32 * 1024, 10s));
    (*comm)->Stop();
    return collector->record();
  }

  /// The received bytes from `skip` on are one unbroken run of the capture.
  void ExpectContiguousRun(const std::vector<std::uint8_t>& got, std::size_t skip) {
    // The search below reads 256 bytes from `skip` on, so fewer would run past the end of `got`.
    // With the 12-byte reply line skipped, at least 268 bytes are needed.
    ASSERT_GE(got.size(), skip + 256);
    const auto first = got.begin() + static_cast<std::ptrdiff_t>(skip);
    // Where in the capture the stream was joined is not known in advance, so the first 256 payload
    // bytes are looked up to find the place.
    const auto head = std::search(data_.begin(), data_.end(), first, first + 256);
    ASSERT_NE(head, data_.end()) << "the first bytes received are not in the capture";
    const auto offset = static_cast<std::size_t>(head - data_.begin());
    // The three-iterator std::equal below has no end for its second range, so this bound keeps it
    // inside data_. A run of 32768 bytes found at offset 1000 needs a capture of at least 33768
    // bytes.
    ASSERT_LE(offset + got.size() - skip, data_.size());
    EXPECT_TRUE(std::equal(first, got.end(), head)) << "a gap or a foreign byte after offset " << offset;
  }

  std::vector<std::uint8_t> data_;
  std::unique_ptr<testing::Str2strCaster> caster_;
};

TEST_F(NtripCasterTest, NtripcltAndNtripcltexDeliverAContiguousRunOfTheCaptureWithoutTheReplyLine) {
  testing::LogCapture logs;
  for (const char* scheme : {"ntripclt://", "ntripcltex://"}) {
    SCOPED_TRACE(scheme);
    const Record got = Receive32KiB(std::string(scheme) + "rover:s3cret@" + Address() + "/MOUNT");
    ASSERT_FALSE(got.first_blocks.empty());
    EXPECT_EQ(got.first_blocks[0].find("ICY"), std::string::npos);
    ExpectContiguousRun(got.bytes, 0);
  }
}

TEST_F(NtripCasterTest, RefusalsAreNotDeliveredAndTheClientDialsAgain) {
  testing::LogCapture logs;
  struct Case {
    std::string cmdline;
    std::string reply;  // the start of the caster's answer (the trace names the case by it)
  };
  const Case cases[] = {
      {"ntripcltex://rover:wrong@" + Address() + "/MOUNT", "HTTP/1.0 401 Unauthorized"},
      {"ntripcltex://rover:s3cret@" + Address() + "/NOSUCH", "SOURCETABLE 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    logs.clear();
    auto comm = Made(c.cmdline);
    ASSERT_TRUE(comm);
    comm->Client().TcpClient().reconnectInterval = 300ms;
    comm->Client().TcpClient().Backoff.refused_start = 300ms;
    auto collector = std::make_shared<testing::RecordingListener>();
    comm->AddListener(collector);
    comm->Start();
    ASSERT_TRUE(collector->WaitFor([](const Record& r) { return r.connects >= 2 && r.disconnects >= 1; }, 10s));
    comm->Stop();
    const Record got = collector->record();
    EXPECT_TRUE(got.bytes.empty()) << got.text();
    std::string all;
    for (const auto& m : logs.messages()) all += m + "\n";
    EXPECT_NE(all.find("[" + comm->Client().String() + "]断开连接:["), std::string::npos) << all;
    EXPECT_EQ(all.find("wrong"), std::string::npos) << all;
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace rtcmscope::endpoint
