// The cost of a scrape of the metrics of many streams: FormatMetrics over realistic reports, and
// the whole scrape over HTTP from a board that hands out those reports.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../tests/monitor/fake_board.h"
#include "monitor/http_service.h"

namespace {

using rtcmscope::monitor::StreamReport;

// Mount names differ for each stream while the casters repeat every eight: n = 1000 gives
// MOUNT10000 to MOUNT10999, with 125 streams on each caster.
std::vector<StreamReport> Reports(int n) {
  std::vector<StreamReport> reports;
  reports.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    reports.push_back(rtcmscope::testing::RealisticReport("MOUNT" + std::to_string(10000 + i),
                                                          "caster" + std::to_string(i % 8) + ".example:2101",
                                                          static_cast<unsigned>(i)));
  }
  return reports;
}

// Counts the lines that carry a sample, skipping empty lines and those starting with '#' (help and
// type lines). "# TYPE x gauge\nx 1\n\n" gives 1.
std::size_t Series(const std::string& text) {
  std::size_t series = 0;
  // Starts true because no newline precedes the first line, which would otherwise go uncounted.
  bool line_start = true;
  for (char c : text) {
    if (line_start && c != '#' && c != '\n') ++series;
    line_start = c == '\n';
  }
  return series;
}

void BM_FormatMetrics_Scrape(benchmark::State& state) {
  const std::vector<StreamReport> reports = Reports(static_cast<int>(state.range(0)));
  // Kept outside the loop so that the last scrape's text can be counted afterwards, untimed.
  std::string text;
  for (auto _ : state) {
    text = rtcmscope::monitor::FormatMetrics(reports, {});
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["series"] = static_cast<double>(Series(text));
  state.counters["bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FormatMetrics_Scrape)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// GET /metrics over a fresh connection; the bytes of the answer (head and body), 0 on a failure.
std::size_t ScrapeOverHttp(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::size_t got = 0;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // A short send counts as a failure. MSG_NOSIGNAL turns a connection closed by the peer into an
  // error instead of a SIGPIPE, which would end the process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[1 << 16];
    // Reads until the peer closes the connection (0) or recv fails (-1), so the time of a scrape
    // includes the wait for that close.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got;
}

void BM_HttpService_Scrape(benchmark::State& state) {
  rtcmscope::testing::FakeBoard board;
  board.Set(Reports(static_cast<int>(state.range(0))));
  rtcmscope::monitor::HttpOptions options;
  // Port 0 lets the system pick a free port; the loop asks the service for the one it got.
  options.listen = "127.0.0.1:0";
  auto http = rtcmscope::monitor::HttpService::Start(board, options);
  if (!http.ok()) {
    state.SkipWithError(http.error().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = ScrapeOverHttp((*http)->port());
    if (bytes == 0) {
      state.SkipWithError("no answer");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// The benchmark thread mostly sits blocked in recv, which CPU time leaves out, so the wall clock
// decides.
BENCHMARK(BM_HttpService_Scrape)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
