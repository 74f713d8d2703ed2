// Fan-out of the tcpsvr:// endpoint in queued mode to 1, 10 and 100 loopback clients (bytes
// delivered in total per second; a 1 KB block sent to 10 clients counts 10 KB), and the resident
// memory that 200 idle clients add to the server. Run e.g.
//   tcp_svr_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "endpoint/comm_tcp_svr.h"

namespace {

using rtcmscope::endpoint::CommTcpSvr;
using rtcmscope::endpoint::NewCommTcpSvrFromCmd;

constexpr std::size_t kBlock = 1024;
// 8 MiB is 8192 blocks per iteration, and each client receives all of them.
constexpr std::size_t kRoundBytes = 8u << 20;  // sent per iteration

// Returns a connected loopback socket that the caller must close, or -1 when the connection fails,
// in which case the descriptor is already closed.
int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::shared_ptr<CommTcpSvr> StartedServer() {
  // Port 0 lets the system pick a free port, so callers ask ListenPort() for the real one, which
  // is why this function waits until the server is listening.
  auto svr = NewCommTcpSvrFromCmd("tcpsvr://127.0.0.1:0/0/0/yes");
  svr->Start();
  while (!svr->IsListening()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return svr;
}

void BM_CommTcpSvr_FanOut(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  auto svr = StartedServer();
  std::vector<int> fds;
  for (std::size_t i = 0; i < clients; ++i) fds.push_back(Connect(svr->ListenPort()));
  while (svr->OnlineCount() < static_cast<int>(clients)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<std::uint64_t> received{0};
  // One thread drains all the clients, so the client side costs the same single thread at 1 and at
  // 100 connections.
  std::jthread reader([&](std::stop_token stop) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    std::vector<char> buf(1 << 16);
    while (!stop.stop_requested()) {
      // The 50 ms timeout bounds how long a stop request can go unnoticed while no data arrives.
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (auto& p : polls) {
        if ((p.revents & POLLIN) == 0) continue;
        const ssize_t n = ::recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) received.fetch_add(static_cast<std::uint64_t>(n));
      }
    }
  });
  const std::vector<std::uint8_t> block(kBlock, 0x5a);
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < kRoundBytes; sent += kBlock) {
      svr->Send(block, 0);
      // Neither this total nor the received one is reset between iterations, so the wait at the
      // end of each round compares running sums. With 10 clients each block adds 10,240 bytes.
      expected += clients * kBlock;
      // Back-pressure: nobody's queue may overflow, or bytes would be dropped instead of counted.
      if ((sent / kBlock) % 128 == 127) {
        for (;;) {
          bool full = false;
          // This check runs after every 128 blocks and lets a queue of up to 512 pass, so a queue
          // can hold about 640 blocks before the next check.
          for (const auto& c : svr->OnlineConnections()) full = full || c->QueuedCount() > 512;
          if (!full) break;
          std::this_thread::yield();
        }
      }
    }
    while (received.load() < expected) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(expected));
  // The reader polls the client sockets, so it is stopped and joined before they are closed; a
  // closed descriptor number could otherwise be reused while still being polled.
  reader.request_stop();
  reader.join();
  svr->Stop();
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_CommTcpSvr_FanOut)->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// The first two fields of statm are the total and the resident size in pages. With 4096-byte
// pages, 1000 resident pages give 4000 KiB.
std::int64_t RssKiB() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_CommTcpSvr_IdleClientsRss(benchmark::State& state) {
  for (auto _ : state) {
    auto svr = StartedServer();
    // Taken once the server is listening, so its own start-up memory stays out of the difference.
    // The client ends live in this process too, and any resident memory they cost is included.
    const std::int64_t before = RssKiB();
    std::vector<int> fds;
    for (int i = 0; i < 200; ++i) fds.push_back(Connect(svr->ListenPort()));
    while (svr->OnlineCount() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let every worker settle idle
    state.counters["rss_added_KiB"] = static_cast<double>(RssKiB() - before);
    state.counters["rss_total_KiB"] = static_cast<double>(RssKiB());
    svr->Stop();
    for (int fd : fds) ::close(fd);
  }
}
// One iteration only: the counters are overwritten on each pass, and freed memory may stay
// resident, which would raise the baseline of a second pass and shrink its difference.
BENCHMARK(BM_CommTcpSvr_IdleClientsRss)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
