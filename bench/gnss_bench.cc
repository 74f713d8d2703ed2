// Observation decoding speed over every MSM7 message of the shared captures.
#include <benchmark/benchmark.h>

#include "bench_captures.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "gnss/rtcm_msm.h"
#include "rtcm/rtcm3_raw_buf.h"

namespace {

namespace fs = std::filesystem;

using rtcmscope::bench::RtcmDir;

bool IsMsm7(const std::vector<std::uint8_t>& body) {
  if (body.size() < 2) return false;
  const int id = (body[0] << 4) | (body[1] >> 4);
  return id == 1077 || id == 1087 || id == 1097 || id == 1127;
}

// Message bodies of every CRC-valid MSM7 frame in the captures.
const std::vector<std::vector<std::uint8_t>>& Msm7Bodies() {
  static const std::vector<std::vector<std::uint8_t>> bodies = [] {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(RtcmDir())) {
      if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto raw = rtcmscope::rtcm::NewRtcm32RawBuf();
      raw->OutputWarning = false;
      for (const std::uint8_t byte : d) {
        const int code = raw->InputBuf(byte);
        if (code == 1) {
          const auto msg = raw->GetRtcmMsgBuf();
          std::vector<std::uint8_t> body(msg.begin(), msg.end());
          if (IsMsm7(body)) out.push_back(std::move(body));
        }
        if (code != 0) raw->Reset();
      }
    }
    return out;
  }();
  return bodies;
}

void BM_DecodeRtcmMsm_Msm7(benchmark::State& state) {
  const auto& bodies = Msm7Bodies();
  if (bodies.empty()) {
    state.SkipWithError("no MSM7 messages in the captures");
    return;
  }
  for (auto _ : state) {
    for (const auto& body : bodies) {
      auto r = rtcmscope::gnss::DecodeRtcmMsm(body, 0);
      benchmark::DoNotOptimize(r.Msm->ProcObs());
      benchmark::DoNotOptimize(r.Msm);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bodies.size()));
}
BENCHMARK(BM_DecodeRtcmMsm_Msm7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
