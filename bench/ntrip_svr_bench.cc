// Upload throughput of the NTRIP server endpoints (ntripsvr://, ntrip2svr://) to a caster on
// loopback that accepts the request and reads everything after it. Run e.g.
//   ntrip_svr_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/comm_ntrip_svr.h"
#include "endpoint/comm_registry.h"

namespace {

constexpr std::size_t kBlock = 1024;
// 32 MiB, which is 32768 blocks of kBlock; it must stay a multiple of kBlock for the byte figure
// to match what is sent.
constexpr std::size_t kRoundBytes = 32u << 20;  // sent per iteration

// A caster that answers one source's request and counts the bytes that follow it.
class SinkCaster {
 public:
  // The port is left at zero so that the kernel picks a free one, and getsockname then reads it
  // back for address(). The thread starts last, since Serve uses the listening socket.
  SinkCaster() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve may be blocked in accept4 or in recv. Shutting down the listening socket ends the first
  // and shutting down the connection ends the second; without them the join would wait for ever.
  ~SinkCaster() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (const int fd = conn_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint64_t received() const { return received_.load(); }

 private:
  // Takes a single connection. Until the request is answered, input gathers in head; after that,
  // bytes are only counted and thrown away.
  void Serve() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    conn_fd_ = fd;
    std::vector<char> buf(1 << 16);
    std::string head;
    bool answered = false;
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (answered) {
        received_.fetch_add(static_cast<std::uint64_t>(n));
        continue;
      }
      // The request may arrive in pieces, so the search for the blank line runs over all that has
      // come so far.
      head.append(buf.data(), static_cast<std::size_t>(n));
      const auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // A POST request gets an HTTP status line; any other request gets the ICY reply.
      const std::string ok = head.starts_with("POST") ? "HTTP/1.1 200 OK\r\n\r\n" : "ICY 200 OK\r\n";
      (void)::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
      // Upload bytes that came along with the request count too. With 120 bytes in head and the
      // blank line found at 100, 120 - 100 - 4 = 16 are payload.
      received_.fetch_add(head.size() - end - 4);
      answered = true;
    }
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Set by the serving thread and read by the destructor, hence atomic; -1 means no connection has
  // been accepted.
  std::atomic<int> conn_fd_{-1};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

void BM_NtripSvr_Upload(benchmark::State& state, const std::string& prefix) {
  SinkCaster caster;
  auto made = rtcmscope::endpoint::CreateCommFromCmdLine(prefix + caster.address() + "/MP");
  if (!made.ok()) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  auto svr = *made;
  svr->Start();
  // The loop below repeats this block until Send first takes it, which keeps connecting and the
  // request exchange out of the timed part.
  const std::vector<std::uint8_t> block(kBlock, 0xd3);
  while (svr->Send(block, static_cast<int>(kBlock)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Starts at one block for the Send that ended the waiting loop, as the caster counts that block
  // as well.
  std::uint64_t expected = kBlock;
  for (auto _ : state) {
    for (std::size_t sent = 0; sent < kRoundBytes; sent += kBlock) {
      // Adds what Send reports as taken. The round ends only when the caster has received that
      // total, so data still in socket buffers is not passed off as delivered.
      expected += static_cast<std::uint64_t>(svr->Send(block, static_cast<int>(kBlock)));
    }
    while (caster.received() < expected) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRoundBytes));
  svr->Stop();
}
// Wall time, because the caster reads on its own thread and the upload waits on it.
BENCHMARK_CAPTURE(BM_NtripSvr_Upload, v1, std::string("ntripsvr://pw@"))->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NtripSvr_Upload, v2, std::string("ntrip2svr://u:p@"))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
