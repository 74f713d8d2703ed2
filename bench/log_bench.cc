// Throughput of the asynchronous logger: records per second from one and two producer threads,
// into a writer that drops records and into the rolling file writer with the application's format.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log/app_logger.h"
#include "log/log_writers.h"
#include "log/safe_logger.h"

namespace {

using namespace rtcmscope::log;

class NullWriter final : public ILogWriter {
 public:
  // Marks the record as used and lets it go, so what is measured is the logger and not any output.
  void LogWrite(const std::shared_ptr<const LogRecord>& record) noexcept override { benchmark::DoNotOptimize(record); }
  void Close() noexcept override {}
};

constexpr int kRecords = 200000;

// Shares kRecords among the threads by stride: with two, thread 0 logs 0, 2, 4... and thread 1
// logs 1, 3, 5..., 100000 each, so the total stays the same for any thread count. The jthreads
// join when the vector is destroyed at return, so each Infof call has returned before the caller
// closes the logger.
void Produce(SafeLogger& logger, int threads) {
  std::vector<std::jthread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&logger, threads, t] {
      for (int i = t; i < kRecords; i += threads) {
        logger.Infof("msgid:%d, t:%s, between:%.2f, tow:%d", 1077, "2024-03-05 09:07:02", 0.25, i);
      }
    });
  }
}

void BM_SafeLogger_NullWriter(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto logger = NewSafeLogger(1024);
    logger->AddWriter(std::make_shared<NullWriter>());
    Produce(*logger, threads);
    // Closing is inside the timed loop, so its cost counts towards the records per second.
    logger->Close();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
// Wall time is used because the records are produced on other threads, whose CPU time the
// benchmark thread's clock would not show.
BENCHMARK(BM_SafeLogger_NullWriter)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SafeLogger_FileWriter(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  // The process id keeps two runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("rtcmscope-log-bench-" + std::to_string(::getpid()));
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // Each iteration starts without the previous log, so the file size added below belongs to this
    // iteration alone.
    std::filesystem::remove_all(dir);
    auto logger = NewSafeLogger(1024);
    auto file = NewLoggerTypeFileWriter((dir / "bench.log").string());
    file->SetMsgFormat(std::string(kAppFileFormat) + "\r\n");
    file->ConfigMaxFileSize(kAppLogFileMaxSize);
    logger->AddWriter(file);
    Produce(*logger, threads);
    logger->Close();
    // Read after Close, once the logger has finished with the file.
    bytes += static_cast<std::int64_t>(std::filesystem::file_size(dir / "bench.log"));
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SafeLogger_FileWriter)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
