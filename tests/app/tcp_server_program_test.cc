// The analyzer with the TCP server endpoint, as a process: fed through tcpsvr:// by several senders
// at once, and as a client of a tcpsvr:// server of the test's own.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "endpoint/comm_registry.h"
#include "endpoint/comm_tcp_svr.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

using namespace std::chrono_literals;

TEST(TcpServerProgramTest, AnalyzerServerListsEveryFrameOfEverySender) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");  // 66 frames, 21 of 1004
  const auto data = testing::ReadFileBytes(capture);
  const std::uint16_t port = testing::FreeTcpPort();
  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  testing::ChildProcess program({RTCMSCOPE_BIN, "-rtcmsrc", "tcpsvr://127.0.0.1:" + std::to_string(port)},
                                out.string());
  ASSERT_TRUE(testing::WaitForListener(port)) << testing::ReadText(out);

  // Three relay processes sending the capture at the same time.
  constexpr int kSenders = 3;
  std::vector<std::unique_ptr<testing::ChildProcess>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "str2str", "-in", "file://" + capture.string(), "-out", "tcpcli://127.0.0.1:" + std::to_string(port)}));
  }
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return testing::CountOccurrences(testing::ReadText(out), "header:msgid:1004") == 21u * kSenders; }, 20s));

  // Three clients of the test's own, writing the capture in small pieces taken in turn, so every
  // frame of each arrives cut and interleaved with the others' bytes.
  std::vector<int> fds;
  for (int i = 0; i < kSenders; ++i) {
    const int fd = testing::ConnectTcp(port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  for (std::size_t off = 0; off < data.size(); off += 37) {
    const std::size_t n = std::min<std::size_t>(37, data.size() - off);
    for (int fd : fds) ASSERT_EQ(::send(fd, data.data() + off, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
    std::this_thread::sleep_for(1ms);  // pacing, so that the server's reads see the pieces apart
  }
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return testing::CountOccurrences(testing::ReadText(out), "header:msgid:1004") == 21u * 2 * kSenders; },
      20s));
  for (int fd : fds) ::close(fd);
  senders.clear();
  EXPECT_EQ(program.Stop(), 0);
  const std::string text = testing::ReadText(out);
  const auto summary = text.find("frame bytes:");
  ASSERT_NE(summary, std::string::npos) << text.substr(0, 4000);
  EXPECT_NE(text.find("frames:396, crc failures:0, broken starts:0"), std::string::npos) << text.substr(summary, 300);
}

TEST(TcpServerProgramTest, AnalyzerClientReceivesACaptureSentThroughTheServer) {
  testing::LogCapture logs;
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  const auto data = testing::ReadFileBytes(capture);
  const std::uint16_t port = testing::FreeTcpPort();
  auto created = endpoint::CreateCommFromCmdLine("tcpsvr2://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(created.ok()) << created.error();
  auto svr = std::dynamic_pointer_cast<endpoint::CommTcpSvr>(*created);
  svr->Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return svr->IsListening(); }));
  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  testing::ChildProcess program(
      {RTCMSCOPE_BIN, "-rtcmsrc", "tcp://127.0.0.1:" + std::to_string(port), "-loglevel", "debug"}, out.string());
  ASSERT_TRUE(testing::WaitUntil([&] { return svr->OnlineCount() == 1; }, 10s)) << testing::ReadText(out);
  for (std::size_t off = 0; off < data.size(); off += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, data.size() - off);
    ASSERT_EQ(svr->Send(std::span(data).subspan(off, n), 0), static_cast<int>(n));
  }
  // Everything written, then the server closes: the analyzer logs the end after its last byte.
  ASSERT_TRUE(testing::WaitUntil([&] {
    const auto online = svr->OnlineConnections();
    return !online.empty() && online.front()->SendBytes() == data.size();
  }));
  svr->Stop();
  EXPECT_TRUE(
      testing::WaitUntil([&] { return testing::ReadText(out).find("处理接受时出现了异常:EOF") != std::string::npos; }));
  EXPECT_EQ(program.Stop(), 0);
  const std::string text = testing::ReadText(out);
  EXPECT_NE(text.find("frames:66, crc failures:0, broken starts:0"), std::string::npos) << text.substr(0, 4000);
}

}  // namespace
}  // namespace rtcmscope::app
