#include "endpoint/comm_tcp_svr.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/comm_registry.h"
#include "log/logger.h"
#include "support/queue_task.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/recording_listener.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::RecordingListener;
using rtcmscope::testing::WaitUntil;

// A plain blocking TCP client of the server under test.
class Client {
 public:
  explicit Client(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  /// The client's own address as the server names it ("127.0.0.1:port").
  std::string local_address() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  void Write(std::string_view text) const {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  /// Reads until `n` bytes arrived, the peer closed or `limit` passed.
  const std::string& Read(std::size_t n, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got_.size() < n && !eof_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) {
        eof_ = true;
        break;
      }
      got_.append(buf, static_cast<std::size_t>(r));
    }
    return got_;
  }
  /// Whether the server closed this connection within `limit` (bytes read meanwhile are kept).
  bool WaitClosed(std::chrono::milliseconds limit = 5s) {
    Read(std::string::npos, limit);
    return eof_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string got_;
};

// A client whose own thread reads everything the server sends, so that it always keeps up.
class DrainingClient {
 public:
  explicit DrainingClient(std::uint16_t port) : client_(port) {
    reader_ = std::jthread([this](std::stop_token stop) {
      char buf[65536];
      while (!stop.stop_requested()) {
        pollfd p{client_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t r = ::recv(client_.fd(), buf, sizeof buf, 0);
        if (r <= 0) return;
        const std::lock_guard lock(mu_);
        got_.append(buf, static_cast<std::size_t>(r));
      }
    });
  }
  std::string local_address() const { return client_.local_address(); }
  std::string got() const {
    const std::lock_guard lock(mu_);
    return got_;
  }
  std::size_t size() const {
    const std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  Client client_;
  mutable std::mutex mu_;
  std::string got_;
  std::jthread reader_;  // last: it uses everything above
};

// Descriptors the test process holds open.
int CountOpenFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

// The listening socket of this process bound to `port`, or -1.
int FindListeningFd(std::uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0) continue;
    sockaddr_storage sa{};
    socklen_t sa_len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sa_len) != 0 || sa.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port) == port) return fd;
  }
  return -1;
}

std::shared_ptr<CommTcpSvr> StartServer(const std::string& tail, bool queued = false) {
  auto svr = NewCommTcpSvrFromCmd("tcpsvr://127.0.0.1:0" + tail);
  if (queued) svr = std::make_shared<CommTcpSvr>(svr->addr, svr->maxCount, svr->timeout_sec_kick, true);
  svr->Start();
  EXPECT_TRUE(WaitUntil([&] { return svr->IsListening(); }));
  return svr;
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::size_t CountMessages(const testing::LogCapture& logs, log::LogLevel level, const std::string& text) {
  const auto entries = logs.entries();
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
    return e.level == level && e.msg.find(text) != std::string::npos;
  }));
}

bool HasMessage(const testing::LogCapture& logs, log::LogLevel level, const std::string& text) {
  const auto entries = logs.entries();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& e) { return e.level == level && e.msg.find(text) != std::string::npos; });
}

struct GrammarCase {
  std::string cmdline;
  std::string addr;
  int limit;
  int kick;
  bool queued;
};

TEST(CommTcpSvrTest, CommandGrammarClampsAndFlags) {
  const std::vector<GrammarCase> cases = {
      {"tcpsvr://:2101", ":2101", 0, 0, false},
      {"tcpsvr://0.0.0.0:2101/10/60/yes", "0.0.0.0:2101", 10, 60, true},
      {"tcpsvr://:2101/300", ":2101", 127, 0, false},
      {"tcpsvr://:2101/abc/12x", ":2101", 0, 0, false},
      {"tcpsvr://:2101/-300/-5", ":2101", -128, -5, false},
      {"tcpsvr://:2101/+7/99999999999999999999", ":2101", 7, 127, false},
      {"tcpsvr://:2101/0/0/是", ":2101", 0, 0, true},
      {"tcpsvr://:2101/0/0/True", ":2101", 0, 0, false},
      {"tcpsvr://:2101/0/0/1", ":2101", 0, 0, true},
      {"tcpsvr://:2101/0/0/yes/more", ":2101", 0, 0, false},  // the flag is the whole rest
      {"tcpsvr2://:2101", ":2101", 0, 0, true},
      {"tcpsvr2://:2101/5/20", ":2101", 5, 20, true},
      {"tcpsvr2://:2101/5/20/no", ":2101", 5, 0, true},  // kick is the whole rest: "20/no"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    auto comm = CreateCommFromCmdLine(c.cmdline);
    ASSERT_TRUE(comm.ok()) << comm.error();
    auto* svr = dynamic_cast<CommTcpSvr*>(comm->get());
    ASSERT_NE(svr, nullptr);
    EXPECT_EQ(svr->addr, c.addr);
    EXPECT_EQ(svr->id, c.addr);
    EXPECT_EQ(svr->maxCount, c.limit);
    EXPECT_EQ(svr->timeout_sec_kick, c.kick);
    EXPECT_EQ(svr->UseQueueSend, c.queued);
  }
  EXPECT_EQ(NewCommTcpSvrFromCmd("tcpsvr2://:1"), nullptr);
  EXPECT_EQ(NewCommASyncTcpSvrFromCmd("tcpsvr://:1"), nullptr);
}

TEST(CommTcpSvrTest, FactoriesAndTableOrder) {
  for (const std::string scheme : {"tcpsvr://", "tcpsvr2://"}) {
    SCOPED_TRACE(scheme);
    auto none = CreateInstance(scheme, {});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "至少要传入一个参数");
    auto empty = CreateInstance(scheme, {""});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error(), "命令参数非法");
    auto foreign = CreateInstance(scheme, {"tcp://1.2.3.4:5"});
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), "创建(tcp://1.2.3.4:5)I_COMM失败");
  }
  const auto names = DefaultCreateFactory().Names();
  const auto tcp = std::find(names.begin(), names.end(), "tcp://");
  ASSERT_LT(tcp + 2, names.end());
  EXPECT_EQ(tcp[1], "tcpsvr://");
  EXPECT_EQ(tcp[2], "tcpsvr2://");
}

class CommTcpSvrModeTest : public ::testing::TestWithParam<bool> {};

TEST_P(CommTcpSvrModeTest, FansOutToEveryClientAndReceivesFromAll) {
  testing::LogCapture logs;
  auto svr = StartServer("", GetParam());
  auto rec = std::make_shared<RecordingListener>();
  svr->AddListener(rec);
  const std::string block(5000, 'x');
  EXPECT_EQ(svr->Send(Bytes(block), 0), 0);  // nobody online

  // Port 0 was asked for: the port the system chose is told.
  EXPECT_TRUE(HasMessage(logs, log::kLevelInfo,
                         "listening on port " + std::to_string(svr->ListenPort()) + " (chosen by the system)"));

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<Client>(svr->ListenPort()));
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 5; }));

  std::string expected;
  for (int i = 0; i < 20; ++i) {
    const std::string chunk = std::to_string(i) + block;
    EXPECT_EQ(svr->Send(Bytes(chunk), 0), static_cast<int>(chunk.size()));
    expected += chunk;
  }
  EXPECT_EQ(svr->Send(Bytes("abcdef"), 3), 3);  // only the first len bytes go out
  expected += "abc";
  for (auto& c : clients) EXPECT_EQ(c->Read(expected.size()), expected);

  clients[0]->Write("hello ");
  ASSERT_TRUE(rec->WaitForBytes(6));
  clients[3]->Write("world");
  ASSERT_TRUE(rec->WaitForBytes(11));
  EXPECT_EQ(rec->text(), "hello world");
  // Each client is an origin of its own, named by its handle; one that leaves is announced.
  const auto online = svr->OnlineConnections();
  const auto origins = rec->record().origin_bytes;
  ASSERT_EQ(origins.size(), 2u);
  EXPECT_EQ(std::string(origins.at(online[0]->handle).begin(), origins.at(online[0]->handle).end()), "hello ");
  EXPECT_EQ(std::string(origins.at(online[3]->handle).begin(), origins.at(online[3]->handle).end()), "world");
  EXPECT_EQ(rec->connects(), 0);  // clients coming and going raise no events
  EXPECT_EQ(svr->NetInfo.recvbytes.load(), 11u);
  EXPECT_TRUE(WaitUntil([&] { return svr->NetInfo.sendbytes.load() == 5 * expected.size(); }));
  // Each client's own thread counts its connection when it starts, which may be after the server
  // counted it online.
  EXPECT_TRUE(WaitUntil([&] { return svr->NetInfo.con_cnt.load() == 5u; }));

  clients.erase(clients.begin());
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 4; }));
  EXPECT_TRUE(WaitUntil([&] { return svr->NetInfo.dis_cnt.load() == 1; }));
  EXPECT_TRUE(
      rec->WaitFor([&](const auto& r) { return r.closed_origins == std::vector<std::uint32_t>{online[0]->handle}; }));
  svr->Stop();
  EXPECT_EQ(svr->OnlineCount(), 0);
  for (auto& c : clients) EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(HasMessage(logs, log::kLevelDebug, "进入, 当前在线:5"));
  EXPECT_TRUE(HasMessage(logs, log::kLevelDebug, "断开, 当前在线:5"));
  EXPECT_TRUE(HasMessage(logs, log::kLevelInfo, "127.0.0.1:0等待连接"));
}

TEST_P(CommTcpSvrModeTest, ClientsThatLeaveReleaseTheirDescriptorsWithoutAnotherAccept) {
  testing::LogCapture logs;
  auto svr = StartServer("", GetParam());
  const int before = CountOpenFds();
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 50; ++i) clients.push_back(std::make_unique<Client>(svr->ListenPort()));
    ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 50; }));
    EXPECT_GE(CountOpenFds(), before + 100);  // the clients' sockets and the server's
  }
  // No further client comes whose accept could clean up: the server lets go of each socket as
  // soon as its client has gone.
  EXPECT_TRUE(WaitUntil([&] { return CountOpenFds() == before; }))
      << CountOpenFds() << " open, " << before << " before";
  EXPECT_EQ(svr->OnlineCount(), 0);
  svr->Stop();
}

INSTANTIATE_TEST_SUITE_P(DirectAndQueued, CommTcpSvrModeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Queued" : "Direct"; });

TEST(CommTcpSvrTest, LimitDropsTheOldestAndKeepsAccepting) {
  testing::LogCapture logs;
  auto svr = StartServer("/2");
  Client first(svr->ListenPort());
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 1; }));
  Client second(svr->ListenPort());
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 2; }));
  Client third(svr->ListenPort());
  EXPECT_TRUE(first.WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 2; }));
  Client fourth(svr->ListenPort());
  EXPECT_TRUE(second.WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 2; }));
  EXPECT_EQ(svr->Send(Bytes("ok"), 0), 2);
  EXPECT_EQ(third.Read(2), "ok");
  EXPECT_EQ(fourth.Read(2), "ok");
  svr->Stop();
}

TEST(CommTcpSvrTest, NegativeLimitKeepsOnlyTheNewest) {
  testing::LogCapture logs;
  auto svr = StartServer("/-1");
  Client a(svr->ListenPort());
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 1; }));
  Client b(svr->ListenPort());
  EXPECT_TRUE(a.WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 1; }));
  EXPECT_EQ(svr->Send(Bytes("b"), 0), 1);
  EXPECT_EQ(b.Read(1), "b");
  svr->Stop();
}

TEST(CommTcpSvrTest, KickOutDropsSilentClientsButNotTalkingOnes) {
  testing::LogCapture logs;
  auto svr = NewCommTcpSvrFromCmd("tcpsvr://127.0.0.1:0/0/1");
  svr->kick_check_period_for_test = 100ms;
  svr->Start();
  ASSERT_TRUE(WaitUntil([&] { return svr->IsListening(); }));
  auto rec = std::make_shared<RecordingListener>();
  svr->AddListener(rec);
  const auto t0 = std::chrono::steady_clock::now();
  Client silent(svr->ListenPort());
  Client talker(svr->ListenPort());
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 2; }));
  // The silent one goes once two whole seconds have passed since its connect (more than 1 s),
  // not before; the one that writes stays.
  bool closed = false;
  std::chrono::steady_clock::time_point closed_at;
  while (!closed && std::chrono::steady_clock::now() - t0 < 6s) {
    talker.Write(".");
    if (silent.WaitClosed(200ms)) {
      closed = true;
      closed_at = std::chrono::steady_clock::now();
    }
  }
  ASSERT_TRUE(closed);
  EXPECT_GE(closed_at - t0, 1900ms);
  EXPECT_EQ(svr->OnlineCount(), 1);
  // Bytes the server sends count as traffic too: a client that only receives stays online.
  std::size_t sent = 0;
  const auto t1 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t1 < 2500ms) {
    sent += static_cast<std::size_t>(svr->Send(Bytes("+"), 0));
    EXPECT_EQ(talker.Read(sent, 200ms).size(), sent);
    std::this_thread::sleep_for(200ms);  // pacing of the sender, not a wait for a result
  }
  EXPECT_EQ(svr->OnlineCount(), 1);
  svr->Stop();
}

TEST(CommTcpSvrTest, QueuedSlowClientDoesNotHoldUpTheOthers) {
  testing::LogCapture logs;
  auto svr = StartServer("/0/0/yes");
  Client stuck(svr->ListenPort(), 4096);  // never reads
  Client reader(svr->ListenPort());
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 2; }));
  const std::string block(4096, 'q');
  const int blocks = 3000;
  for (int i = 0; i < blocks; ++i) {
    ASSERT_EQ(svr->Send(Bytes(block), 0), 4096);
    // The reader keeps up; the stuck client's queue fills and its buffers are dropped.
    if (i % 256 == 255) (void)reader.Read(static_cast<std::size_t>(i + 1) * block.size());
  }
  EXPECT_EQ(reader.Read(blocks * block.size(), 20s).size(), blocks * block.size());
  EXPECT_TRUE(WaitUntil([&] { return HasMessage(logs, log::kLevelWarn, "入队列出现异常:队列超过堆积数量[1024]！"); }));
  svr->Stop();  // the stuck client's blocked write is woken; Stop returns
}

// The server's connection of the client whose own address is `remote`.
CommTcpSvr::ConnectionPtr ConnectionOf(const CommTcpSvr& svr, const std::string& remote) {
  for (const auto& c : svr.OnlineConnections()) {
    if (c->remoteAddr == remote) return c;
  }
  return nullptr;
}

struct StuckCase {
  std::string name;
  bool queued;
  // Blocks of 64 KiB as fast as the reader takes them, so that the stuck client falls too far
  // behind long before the write time-out; else 4 KiB blocks at a walk and a short time-out.
  bool flood;
};

class CommTcpSvrStuckClientTest : public ::testing::TestWithParam<StuckCase> {};

// A client that never reads goes, with one Warn line naming it, once it has taken nothing for the
// write time-out or has fallen too far behind. The sender is never held up by it, and a client
// reading beside it gets every byte meanwhile.
TEST_P(CommTcpSvrStuckClientTest, IsDroppedWhileTheReaderGetsEveryByte) {
  const StuckCase& param = GetParam();
  testing::LogCapture logs;
  auto svr = std::make_shared<CommTcpSvr>("127.0.0.1:0", 0, 0, param.queued);
  if (!param.flood) svr->write_timeout_for_test = 1s;
  svr->Start();
  ASSERT_TRUE(WaitUntil([&] { return svr->IsListening(); }));
  Client stuck(svr->ListenPort(), 4096);
  DrainingClient reader(svr->ListenPort());
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 2; }));
  const auto reader_conn = ConnectionOf(*svr, reader.local_address());
  ASSERT_TRUE(reader_conn);

  // The sender has a thread of its own: a Send held up by the stuck client shows as a sender that
  // does not finish, not as a test that hangs.
  // Flood: 16 MiB. Else 2 MB/s until the stuck client is gone (its socket's buffers first take a few
  // MB), then a little more.
  const std::size_t block_size = param.flood ? 64 << 10 : 4 << 10;
  std::string sent;
  std::atomic<bool> sender_done{false};
  std::jthread sender([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int after_drop = 0;
    for (int i = 0; param.flood ? i < 256 : after_drop < 50 && std::chrono::steady_clock::now() < deadline; ++i) {
      const std::string block(block_size, static_cast<char>('a' + i % 26));
      if (svr->Send(Bytes(block), 0) <= 0) break;  // the server has been stopped
      sent += block;
      if (param.flood) {
        (void)WaitUntil([&] { return reader_conn->BacklogBytes() < (1u << 20); }, 10s);
      } else {
        if (svr->OnlineCount() == 1) ++after_drop;
        std::this_thread::sleep_for(2ms);  // pacing of the sender, not a wait for a result
      }
    }
    sender_done = true;
  });
  const bool finished = WaitUntil([&] { return sender_done.load(); }, 30s);
  if (!finished) svr->Stop();  // wakes a Send blocked in a write
  sender.join();
  ASSERT_TRUE(finished) << "the sender was held up";
  EXPECT_TRUE(WaitUntil([&] { return reader.size() == sent.size(); }, 20s)) << reader.size() << " of " << sent.size();
  EXPECT_TRUE(reader.got() == sent);
  EXPECT_TRUE(stuck.WaitClosed(10s));
  EXPECT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 1; }));
  // One line for the stuck client (besides a push that raced its disconnection), none for the reader.
  const auto entries = logs.entries();
  const auto about_stuck = std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
    return e.level == log::kLevelWarn && e.msg.find(stuck.local_address()) != std::string::npos &&
           e.msg.find(support::kQueueTaskStoppedText) == std::string::npos;
  });
  EXPECT_EQ(about_stuck, 1) << stuck.local_address();
  EXPECT_EQ(CountMessages(logs, log::kLevelWarn, reader.local_address()), 0u);
  svr->Stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, CommTcpSvrStuckClientTest,
                         ::testing::Values(StuckCase{"DirectTimeOut", false, false},
                                           StuckCase{"DirectBacklog", false, true},
                                           StuckCase{"QueuedTimeOut", true, false},
                                           StuckCase{"QueuedBacklog", true, true}),
                         [](const ::testing::TestParamInfo<StuckCase>& p) { return p.param.name; });

TEST(CommTcpSvrTest, TwentyStuckClientsWriteAFewWarningLinesASecond) {
  testing::LogCapture logs;
  auto svr = NewCommTcpSvrFromCmd("tcpsvr://127.0.0.1:0/0/0/yes");
  svr->write_timeout_for_test = 60s;  // they stay, however slow the machine
  svr->Start();
  ASSERT_TRUE(WaitUntil([&] { return svr->IsListening(); }));
  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 20; ++i) stuck.push_back(std::make_unique<Client>(svr->ListenPort(), 4096));
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 20; }));
  // Once their sockets' buffers and queues are full, every buffer is refused by all twenty: for
  // at least three seconds after the first refusal.
  const std::string block(4096, 'f');
  const auto t0 = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> first_refusal;
  while (std::chrono::steady_clock::now() - t0 < 60s &&
         (!first_refusal || std::chrono::steady_clock::now() - *first_refusal < 3s)) {
    ASSERT_EQ(svr->Send(Bytes(block), 0), 4096);
    if (!first_refusal && HasMessage(logs, log::kLevelWarn, "入队列出现异常:队列超过堆积数量[1024]！")) {
      first_refusal = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(200us);  // pacing of the sender
  }
  ASSERT_TRUE(first_refusal);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *first_refusal).count();
  EXPECT_TRUE(HasMessage(logs, log::kLevelWarn, "held back"));
  // Of each kind of warning at most one line a second and one that counts those held back.
  const std::size_t warnings = CountMessages(logs, log::kLevelWarn, "");
  EXPECT_LE(warnings, static_cast<std::size_t>(2 * (seconds + 1))) << warnings << " in " << seconds << " s";
  svr->Stop();
}

TEST(CommTcpSvrTest, ConnectionLinesAreRateLimitedAndTheRestCounted) {
  testing::LogCapture logs;
  auto svr = StartServer("");
  constexpr std::size_t kClients = 100;
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(svr->ListenPort()));
    ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == static_cast<int>(kClients); }));
  }
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 0; }));
  // Every client is told, by a line of its own or in a count of lines held back.
  const std::regex held(R"((\d+) more clients came and (\d+) left)");
  const auto told = [&] {
    std::size_t came = 0;
    std::size_t left = 0;
    for (const auto& e : logs.entries()) {
      if (e.level != log::kLevelDebug) continue;
      if (e.msg.find("进入, 当前在线:") != std::string::npos) ++came;
      if (e.msg.find("断开, 当前在线:") != std::string::npos) ++left;
      if (std::smatch m; std::regex_search(e.msg, m, held)) {
        came += std::stoul(m[1].str());
        left += std::stoul(m[2].str());
      }
    }
    return std::pair{came, left};
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        return told() == std::pair{kClients, kClients};
      },
      10s))
      << told().first << " came, " << told().second << " left";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(CountMessages(logs, log::kLevelDebug, "进入, 当前在线:"), static_cast<std::size_t>(20 * (seconds + 1)));
  svr->Stop();
}

TEST(CommTcpSvrTest, AListeningSocketThatFailsIsOpenedAgainOnItsPort) {
  testing::LogCapture logs;
  auto svr = StartServer("");
  const std::uint16_t port = svr->ListenPort();
  const int fd = FindListeningFd(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);  // accept fails from now on (EINVAL)
  std::unique_ptr<Client> client;
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (!client || !client->connected()) client = std::make_unique<Client>(port);
        return client->connected() && svr->OnlineCount() == 1;
      },
      10s));
  EXPECT_EQ(svr->Send(Bytes("again"), 0), 5);
  EXPECT_EQ(client->Read(5), "again");
  EXPECT_EQ(svr->ListenPort(), port);
  EXPECT_EQ(CountMessages(logs, log::kLevelWarn, "listening socket failed"), 1u);
  svr->Stop();
}

TEST(CommTcpSvrTest, KickOutDropsAStuckClientWhileTheReaderGetsEveryByte) {
  testing::LogCapture logs;
  auto svr = NewCommTcpSvrFromCmd("tcpsvr://127.0.0.1:0/0/1/yes");
  svr->kick_check_period_for_test = 100ms;
  svr->Start();
  ASSERT_TRUE(WaitUntil([&] { return svr->IsListening(); }));
  Client stuck(svr->ListenPort(), 4096);  // never reads: its writes stop once its buffers are full
  Client reader(svr->ListenPort());
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 2; }));
  // Deliveries to the reader count as traffic, so only the stuck client goes idle.
  std::string sent;
  bool kicked = false;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (int i = 0; !kicked && std::chrono::steady_clock::now() < deadline; ++i) {
    const std::string block(1024, static_cast<char>('a' + i % 26));
    ASSERT_EQ(svr->Send(Bytes(block), 0), 1024);
    sent += block;
    if (i % 16 != 15) continue;
    ASSERT_EQ(reader.Read(sent.size(), 5s).size(), sent.size());
    kicked = svr->OnlineCount() == 1;
    std::this_thread::sleep_for(2ms);  // pacing: a few MB/s, enough to fill the stuck client's buffers
  }
  EXPECT_TRUE(kicked);
  EXPECT_TRUE(stuck.WaitClosed());
  EXPECT_EQ(reader.Read(sent.size()), sent);
  svr->Stop();
}

TEST(CommTcpSvrTest, StopThenStartListensAgainOnTheSamePort) {
  testing::LogCapture logs;
  auto probe = StartServer("");
  const std::uint16_t port = probe->ListenPort();
  probe->Stop();
  auto svr = NewCommTcpSvrFromCmd("tcpsvr://127.0.0.1:" + std::to_string(port));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    svr->Start();
    ASSERT_TRUE(WaitUntil([&] { return svr->IsListening(); }));
    Client c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 1; }));
    EXPECT_EQ(svr->Send(Bytes("r"), 0), 1);
    EXPECT_EQ(c.Read(1), "r");
    svr->Stop();
    EXPECT_FALSE(svr->IsListening());
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_FALSE(HasMessage(logs, log::kLevelErr, "出现异常"));
}

TEST(CommTcpSvrTest, StopRightAfterStartStaysStopped) {
  testing::LogCapture logs;
  auto probe = StartServer("");
  const std::uint16_t port = probe->ListenPort();
  probe->Stop();
  auto svr = NewCommTcpSvrFromCmd("tcpsvr://127.0.0.1:" + std::to_string(port));
  for (int round = 0; round < 50; ++round) {
    svr->Start();
    svr->Stop();
    ASSERT_FALSE(svr->IsListening()) << round;
  }
  Client c(port);
  EXPECT_FALSE(c.connected());  // nothing was left listening
}

TEST(CommTcpSvrTest, ListenFailureIsLoggedAndNotRetried) {
  testing::LogCapture logs;
  auto holder = StartServer("");
  auto svr = NewCommTcpSvrFromCmd("tcpsvr://127.0.0.1:" + std::to_string(holder->ListenPort()));
  svr->Start();
  const std::string text = "127.0.0.1:" + std::to_string(holder->ListenPort()) +
                           "侦听地址:127.0.0.1:" + std::to_string(holder->ListenPort()) + " 出现异常:";
  EXPECT_TRUE(WaitUntil([&] { return HasMessage(logs, log::kLevelErr, text); }));
  EXPECT_FALSE(svr->IsListening());
  svr->Stop();
}

TEST(CommTcpSvrTest, StopFromAListenerCallbackAndDestructionAreSafe) {
  testing::LogCapture logs;
  auto svr = StartServer("/0/0/1");
  auto rec = std::make_shared<RecordingListener>();
  rec->SetOnReceive([](I_Comm& sender) { sender.Stop(); });
  svr->AddListener(rec);
  Client a(svr->ListenPort());
  Client b(svr->ListenPort());
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 2; }));
  a.Write("stop");
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return !svr->IsListening(); }));
  const int receives = rec->receives();
  svr.reset();  // joins the receive thread the callback's Stop handed on
  EXPECT_EQ(rec->receives(), receives);
}

TEST(CommTcpSvrTest, AListenerMayDropTheLastReferenceToTheServerFromItsCallback) {
  testing::LogCapture logs;
  auto svr = StartServer("/0/0/yes");
  std::weak_ptr<CommTcpSvr> watch = svr;
  auto rec = std::make_shared<RecordingListener>();
  // The last reference, dropped by the callback on the receive thread (the destruction runs there,
  // outside the lock).
  std::mutex last_mu;
  std::shared_ptr<CommTcpSvr> last = svr;
  rec->SetOnReceive([&](I_Comm&) {
    std::shared_ptr<CommTcpSvr> dropped;
    {
      const std::lock_guard lock(last_mu);
      dropped.swap(last);
    }
  });
  svr->AddListener(rec);
  Client a(svr->ListenPort());
  Client b(svr->ListenPort());
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 2; }));
  svr.reset();
  a.Write("bye");
  // The server is destroyed on a's receive thread: both clients are closed, nothing is called
  // afterwards (asan and tsan watch the rest).
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(b.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));
  EXPECT_EQ(rec->receives(), 1);
  EXPECT_TRUE(rec->record().closed_origins.empty());
  const std::lock_guard lock(last_mu);
  EXPECT_FALSE(last);
}

// Bytes each of the 200 clients receives. RS_LOAD_STREAM_MB sets it (scripts/load-test asks for the
// full 10 MB per client, 2 GB through loopback in all); the suite's own figure keeps a loaded CI
// machine within seconds.
std::size_t LoadStreamBytes() {
  if (const char* mb = std::getenv("RS_LOAD_STREAM_MB"); mb != nullptr && std::atoi(mb) > 0) {
    return static_cast<std::size_t>(std::atoi(mb)) << 20;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 256 << 10;  // sanitizers slow every byte down tenfold
#else
  return 2 << 20;
#endif
}

std::uint8_t LoadByte(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 1021) % 251); }

TEST(CommTcpSvrTest, TwoHundredClientsGetEveryByteWhileAStuckOneFallsBehind) {
  testing::LogCapture logs;
  const std::size_t kLoadStreamBytes = LoadStreamBytes();
  // No kick-out: on a loaded machine admitting 200 clients can take longer than any short idle
  // limit, and the kick-out has a test of its own.
  auto svr = NewCommTcpSvrFromCmd("tcpsvr://127.0.0.1:0/0/0/yes");
  svr->Start();
  ASSERT_TRUE(WaitUntil([&] { return svr->IsListening(); }));
  Client stuck(svr->ListenPort(), 4096);  // never reads
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 1; }));
  const std::uint32_t stuck_handle = svr->OnlineConnections().front()->handle;
  constexpr int kClients = 200;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(svr->ListenPort());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    fds.push_back(fd);
  }
  ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == kClients + 1; }, 60s));

  // One thread reads all clients and checks every byte against the pattern.
  std::vector<std::size_t> got(kClients, 0);
  std::atomic<bool> corrupt{false};
  std::atomic<std::size_t> done_clients{0};
  std::jthread reader([&](std::stop_token stop) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    std::vector<std::uint8_t> buf(65536);
    while (!stop.stop_requested() && done_clients.load() < fds.size()) {
      if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(polls[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) {
          polls[i].fd = -polls[i].fd - 1;  // closed: no longer polled
          continue;
        }
        for (ssize_t k = 0; k < n; ++k) {
          if (buf[static_cast<std::size_t>(k)] != LoadByte(got[i] + static_cast<std::size_t>(k))) corrupt = true;
        }
        got[i] += static_cast<std::size_t>(n);
        if (got[i] == kLoadStreamBytes) done_clients.fetch_add(1);
      }
    }
  });

  std::vector<std::uint8_t> stream(kLoadStreamBytes);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = LoadByte(i);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t off = 0; off < stream.size(); off += 1024) {
    ASSERT_GT(svr->Send(std::span(stream).subspan(off, 1024), 0), 0);
    if ((off / 1024) % 256 != 255) continue;
    // Keep the healthy clients' queues short, whatever the stuck one does: the test measures
    // delivery, not what a queue drops when its reader falls behind.
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const auto& c : svr->OnlineConnections()) {
            if (c->handle != stuck_handle && c->QueuedCount() > 512) return false;
          }
          return true;
        },
        30s));
  }
  ASSERT_TRUE(WaitUntil([&] { return done_clients.load() == fds.size(); }, 60s)) << done_clients.load();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%d clients x %zu bytes in %.2f s: %.1f MB/s delivered in total\n", kClients, kLoadStreamBytes, seconds,
              kClients * static_cast<double>(kLoadStreamBytes) / seconds / 1e6);
  reader.request_stop();
  reader.join();
  EXPECT_FALSE(corrupt.load());
  // The healthy clients are all online; the stuck one lost what its queue dropped, or went once it
  // had taken nothing for the write time-out.
  EXPECT_GE(svr->OnlineCount(), kClients);
  svr->Stop();  // its blocked write is woken; Stop returns
  EXPECT_TRUE(stuck.WaitClosed(10s));
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace rtcmscope::endpoint
