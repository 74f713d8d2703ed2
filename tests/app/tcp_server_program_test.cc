// The analyzer with the TCP server endpoint, as a process: fed through tcpsvr:// by several senders
// at once, as a client of a tcpsvr:// server of the test's own, and serving with its descriptor
// table full.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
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

// Descriptors process `pid` holds open.
int OpenFdsOf(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] == '.' ? 0 : 1;
    ::closedir(d);
  }
  return n;
}

// Sockets process `pid` holds open.
int SocketsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      char target[64] = {};
      if (e->d_name[0] != '.' && ::readlink((dir + e->d_name).c_str(), target, sizeof target - 1) > 0) {
        n += std::string_view(target).starts_with("socket:") ? 1 : 0;
      }
    }
    ::closedir(d);
  }
  return n;
}

// Whether the peer has closed `fd` (the end of the stream is waiting to be read).
bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c = 0;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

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

// A source server and an output server in a process whose descriptor table fills: clients beyond it
// are turned away at once (not left waiting), which is said once; once the clients have left their
// descriptors are free again without any further accept, and new clients are served by both.
TEST(TcpServerProgramTest, ServersWithTheirDescriptorsUsedUpTurnClientsAwayAndServeAgainLater) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");  // 66 frames, 21 of 1004
  const auto data = testing::ReadFileBytes(capture);
  const std::uint16_t in_port = testing::FreeTcpPort();
  const std::uint16_t out_port = testing::FreeTcpPort();
  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  testing::ChildProcess program(
      {"prlimit", "--nofile=48", "--", RTCMSCOPE_BIN, "-rtcmsrc", "tcpsvr://127.0.0.1:" + std::to_string(in_port),
       "-out", "tcpsvr://127.0.0.1:" + std::to_string(out_port)},
      out.string());
  ASSERT_TRUE(testing::WaitForListener(in_port)) << testing::ReadText(out);
  ASSERT_TRUE(testing::WaitForListener(out_port)) << testing::ReadText(out);

  // Only the two listening sockets are left once the probes of the waits have gone.
  ASSERT_TRUE(testing::WaitUntil([&] { return SocketsOf(program.pid()) == 2; })) << SocketsOf(program.pid());

  // Clients of the output until three in a row have been turned away: each one is either taken
  // (one more descriptor in the program; turning one away never shows more) or closed at once.
  std::vector<int> clients;
  int admitted = 0;
  int turned_away = 0;
  while (turned_away < 3 && clients.size() < 200) {
    const int before = OpenFdsOf(program.pid());
    const int fd = testing::ConnectTcp(out_port);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    bool closed = false;
    ASSERT_TRUE(testing::WaitUntil([&] {
      closed = ClosedByPeer(fd);
      return closed || OpenFdsOf(program.pid()) > before;
    })) << "client "
        << clients.size() << " neither served nor turned away (" << before << " -> " << OpenFdsOf(program.pid())
        << " descriptors)\n"
        << testing::ReadText(out);
    if (closed) {
      ++turned_away;
    } else {
      ++admitted;
      turned_away = 0;
    }
  }
  ASSERT_EQ(turned_away, 3);
  EXPECT_GT(admitted, 10);
  EXPECT_TRUE(testing::WaitUntil([&] {
    return testing::CountOccurrences(testing::ReadText(out), "cannot accept clients") == 1;
  })) << testing::ReadText(out);

  const int full = OpenFdsOf(program.pid());
  for (int fd : clients) ::close(fd);
  EXPECT_TRUE(testing::WaitUntil([&] { return OpenFdsOf(program.pid()) <= full - admitted; }))
      << OpenFdsOf(program.pid()) << " open, " << full << " at the full table, " << admitted << " clients left";

  // Served again: a client of the output receives what a new client of the source sends, which the
  // analyzer lists too.
  const int low = OpenFdsOf(program.pid());
  const int reader = testing::ConnectTcp(out_port);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return OpenFdsOf(program.pid()) > low; })) << testing::ReadText(out);
  const int sender = testing::ConnectTcp(in_port);
  ASSERT_GE(sender, 0);
  ASSERT_EQ(::send(sender, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  std::vector<std::uint8_t> got;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        std::uint8_t buf[4096];
        for (ssize_t n; (n = ::recv(reader, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.insert(got.end(), buf, buf + n);
        return got.size() >= data.size();
      },
      20s));
  EXPECT_EQ(got, data);
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return testing::CountOccurrences(testing::ReadText(out), "header:msgid:1004") == 21u; }, 20s));
  EXPECT_EQ(testing::CountOccurrences(testing::ReadText(out), "cannot accept clients"), 1u);
  EXPECT_NE(testing::ReadText(out).find("accepting clients again"), std::string::npos);
  ::close(sender);
  ::close(reader);
  EXPECT_EQ(program.Stop(), 0);
}

}  // namespace
}  // namespace rtcmscope::app
