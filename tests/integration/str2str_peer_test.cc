// The tcp:// source against a real peer: a stream relay started as its own process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "endpoint/comm_registry.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/recording_listener.h"
#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;

TEST(Str2strPeerTest, TcpSourceReadsAContiguousRunOfTheRelayedCapture) {
  testing::LogCapture logs;
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/week-rollover-STR24.rtcm3");
  const auto data = testing::ReadFileBytes(capture);
  ASSERT_FALSE(data.empty());
  testing::LoopbackServer feeder(data);
  // The pacing also spreads the capture over time, so that the stream is still running when the
  // endpoint joins.
  feeder.SetPacing(2048, 10ms);  // about 200 kB/s, like a busy caster
  const std::uint16_t port = testing::FreeTcpPort();
  testing::TempDir dir;
  testing::ChildProcess relay({"str2str", "-in", "tcpcli://127.0.0.1:" + std::to_string(feeder.port()), "-out",
                               "tcpsvr://:" + std::to_string(port)},
                              (dir.path() / "str2str.log").string());
  ASSERT_TRUE(relay.running());
  // The relay opens its port some time after its process starts, so the endpoint is started only
  // once something listens there.
  ASSERT_TRUE(testing::WaitForListener(port)) << testing::ReadText(dir.path() / "str2str.log");

  auto comm = CreateCommFromCmdLine("tcp://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(comm.ok()) << comm.error();
  auto collector = std::make_shared<testing::RecordingListener>();
  (*comm)->AddListener(collector);
  (*comm)->Start();
  // Passing this ASSERT also guarantees the 256 bytes that the search below takes from the start
  // of `got`.
  ASSERT_TRUE(collector->WaitForBytes(64 * 1024, 10s));
  (*comm)->Stop();
  relay.Stop();

  // The relay's clients join mid-stream: what arrives is one unbroken run of the capture.
  const auto got = collector->record().bytes;
  const auto head = std::search(data.begin(), data.end(), got.begin(), got.begin() + 256);
  ASSERT_NE(head, data.end()) << "the first bytes received are not in the capture";
  const auto offset = static_cast<std::size_t>(head - data.begin());
  // Keeps std::equal, which is given no end for the capture, from reading beyond it. 65536 bytes
  // found at offset 5000 need a capture of at least 70536 bytes.
  ASSERT_LE(offset + got.size(), data.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), head)) << "a gap or a foreign byte after offset " << offset;
}

}  // namespace
}  // namespace rtcmscope::endpoint
