// The cost of a scrape of the metrics of many streams: FormatMetrics over realistic reports, and
// the whole scrape over HTTP from a board that hands out those reports.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/monitor/fake_board.h"
#include "monitor/http_service.h"

namespace {

using rtcmscope::monitor::StreamReport;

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

std::size_t Series(const std::string& text) {
  std::size_t series = 0;
  bool line_start = true;
  for (char c : text) {
    if (line_start && c != '#' && c != '\n') ++series;
    line_start = c == '\n';
  }
  return series;
}

void BM_FormatMetrics_Scrape(benchmark::State& state) {
  const std::vector<StreamReport> reports = Reports(static_cast<int>(state.range(0)));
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

}  // namespace

BENCHMARK_MAIN();
