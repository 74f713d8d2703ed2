// Sustained write throughput of filew:// fed in 1 KB blocks (with its default 4 KiB buffer, and
// through filewEx:// with a 64 KiB one), against dd (bs=1k) and cat copying the same data to the
// same directory, each run once without and once with the data forced to the disk at the end
// (fsync; dd conv=fsync; sync FILE after cat). Note that cat copies file to file inside the
// kernel (copy_file_range) where it can: its figure is the ceiling of the page cache and the disk,
// not of a program that writes the bytes it holds.
//
// The data are the shared captures repeated to 512 MiB; the files go to RS_BENCH_DIR (default:
// the working directory), so the comparison is on one disk. Run with repetitions and compare the
// medians, e.g.
//   file_writer_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include "bench_captures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "endpoint/comm_registry.h"
#include "log/logger.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTargetBytes = 512u << 20;
constexpr std::size_t kBlock = 1024;

fs::path BenchDir() {
  if (const char* env = std::getenv("RS_BENCH_DIR"); env != nullptr && *env != '\0') return env;
  return fs::current_path();
}

using rtcmscope::bench::RtcmDir;

// The captures concatenated and repeated to kTargetBytes (random bytes when there are none).
const std::vector<std::uint8_t>& Input() {
  static const std::vector<std::uint8_t> input = [] {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(RtcmDir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() != ".md") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::uint8_t> once;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      once.insert(once.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (once.empty()) {
      std::mt19937 rng(1);
      once.resize(1u << 20);
      for (auto& b : once) b = static_cast<std::uint8_t>(rng());
    }
    std::vector<std::uint8_t> all;
    all.reserve(kTargetBytes + once.size());
    while (all.size() < kTargetBytes) all.insert(all.end(), once.begin(), once.end());
    all.resize(kTargetBytes);
    return all;
  }();
  return input;
}

// The same data as a file for the copying tools; read once so that it sits in the page cache.
const fs::path& SourceFile() {
  static const fs::path path = [] {
    const fs::path p = BenchDir() / "file_writer_bench.src";
    const auto& in = Input();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), static_cast<long>(in.size()));
    std::ifstream back(p, std::ios::binary);
    std::vector<char> sink(1 << 20);
    while (back.read(sink.data(), static_cast<long>(sink.size()))) {
    }
    return p;
  }();
  return path;
}

fs::path TargetFile() { return BenchDir() / "file_writer_bench.out"; }

void RemoveTarget() {
  std::error_code ec;
  fs::remove(TargetFile(), ec);
  fs::remove(TargetFile().string() + ".1", ec);
}

void SyncFile(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool RunTool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using Clock = std::chrono::steady_clock;

// bufsize 0 is filew:// with its default 4096-byte buffer; others are filewEx:// with that buffer.
void BM_CommRawFileWriter_Send(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const std::int64_t bufsize = state.range(1);
  const std::string cmdline = bufsize == 0 ? "filew://1/" + TargetFile().string()
                                           : "filewEx://%7B%22isutc%22%3A1%2C%22bufsize%22%3A" +
                                                 std::to_string(bufsize) + "%7D/" + TargetFile().string();
  const auto& in = Input();
  for (auto _ : state) {
    RemoveTarget();
    const auto t0 = Clock::now();
    auto comm = rtcmscope::endpoint::CreateCommFromCmdLine(cmdline);
    if (!comm.ok()) {
      state.SkipWithError(comm.error().c_str());
      return;
    }
    (*comm)->Start();
    for (std::size_t at = 0; at < in.size(); at += kBlock) {
      if ((*comm)->Send(std::span(in).subspan(at, kBlock), static_cast<int>(kBlock)) != static_cast<int>(kBlock)) {
        state.SkipWithError("a block was refused");
        return;
      }
    }
    (*comm)->Stop();
    if (sync) SyncFile(TargetFile());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  RemoveTarget();
}

void BM_Dd_1K(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const auto& src = SourceFile();
  for (auto _ : state) {
    RemoveTarget();
    const auto t0 = Clock::now();
    std::vector<std::string> argv = {"dd", "if=" + src.string(), "of=" + TargetFile().string(), "bs=1k", "status=none"};
    if (sync) argv.push_back("conv=fsync");
    if (!RunTool(argv)) {
      state.SkipWithError("dd failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Input().size()));
  RemoveTarget();
}

void BM_Cat(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const auto& src = SourceFile();
  const std::string script = "cat '" + src.string() + "' > '" + TargetFile().string() + "'" +
                             (sync ? " && sync '" + TargetFile().string() + "'" : std::string());
  for (auto _ : state) {
    RemoveTarget();
    const auto t0 = Clock::now();
    if (!RunTool({"sh", "-c", script})) {
      state.SkipWithError("cat failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Input().size()));
  RemoveTarget();
}

BENCHMARK(BM_CommRawFileWriter_Send)
    ->ArgNames({"sync", "bufsize"})
    ->ArgsProduct({{0, 1}, {0, 65536}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dd_1K)->ArgName("sync")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cat)->ArgName("sync")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Keeps the writer's per-run Debug line out of the results; warnings and errors still show.
class QuietLogger final : public rtcmscope::log::ILogger {
 public:
  void Close() noexcept override {}
  void Log(const rtcmscope::log::LogCall& call) noexcept override {
    if (call.level >= rtcmscope::log::kLevelWarn) inner_.Log(call);
  }

 private:
  rtcmscope::log::DefaultLogger inner_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  rtcmscope::log::SetLogger(std::make_shared<QuietLogger>());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(BenchDir() / "file_writer_bench.src", ec);
  RemoveTarget();
  return 0;
}
