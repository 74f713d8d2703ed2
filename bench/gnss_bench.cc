// Observation decoding and assembly speed over the observation messages of the shared captures:
// every MSM7, the MSM6/MSM7 mix, and every observation message the decoder takes.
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

// The message number is the first 12 bits of the body: all of byte 0, then the high half of byte
// 1. Bytes 0x43 0x50 give 0x430 | 0x5 = 1077. A body under two bytes gives -1, which none of the
// filters below takes.
int MsgId(const std::vector<std::uint8_t>& body) { return body.size() < 2 ? -1 : (body[0] << 4) | (body[1] >> 4); }

// Takes just these four numbers. 1107, 1117 and 1137 also end in 7 and pass IsMsm6Or7, but not
// this filter.
bool IsMsm7(const std::vector<std::uint8_t>& body) {
  const int id = MsgId(body);
  return id == 1077 || id == 1087 || id == 1097 || id == 1127;
}

// The last digit of an MSM number is its type, so 1076 and 1137 pass and 1075 does not. The range
// test is needed as well: 1006 and 1007 end in the same digits but are not MSM.
bool IsMsm6Or7(const std::vector<std::uint8_t>& body) {
  const int id = MsgId(body);
  return id >= 1071 && id <= 1137 && (id % 10 == 6 || id % 10 == 7);
}

// Legacy observations are listed by range, which leaves out 1005 to 1008 between them. In the MSM
// range the last digit must be 1 to 7, so 1078 and 1080 fail.
bool IsObservation(const std::vector<std::uint8_t>& body) {
  const int id = MsgId(body);
  if ((id >= 1001 && id <= 1004) || (id >= 1009 && id <= 1012)) return true;
  return id >= 1071 && id <= 1137 && id % 10 >= 1 && id % 10 <= 7;
}

// Message bodies of every CRC-valid frame in the captures that `keep` takes.
std::vector<std::vector<std::uint8_t>> Bodies(bool (*keep)(const std::vector<std::uint8_t>&)) {
  std::vector<fs::path> files;
  // This form of the iterator throws when the directory cannot be opened, which ends the benchmark
  // run.
  for (const auto& e : fs::recursive_directory_iterator(RtcmDir())) {
    if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting gives the same message sequence on each run over the
  // same captures.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto raw = rtcmscope::rtcm::NewRtcm32RawBuf();
    raw->OutputWarning = false;
    for (const std::uint8_t byte : d) {
      // One byte at a time: 0 means carry on, 1 means a whole message is ready. The body is copied
      // out before the Reset that follows a non-zero code.
      const int code = raw->InputBuf(byte);
      if (code == 1) {
        const auto msg = raw->GetRtcmMsgBuf();
        std::vector<std::uint8_t> body(msg.begin(), msg.end());
        if (keep(body)) out.push_back(std::move(body));
      }
      if (code != 0) raw->Reset();
    }
  }
  return out;
}

// DecodeRtcmMsm and ProcObs over `bodies`, one item per message.
void DecodeAndAssemble(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& bodies) {
  if (bodies.empty()) {
    state.SkipWithError("no such messages in the captures");
    return;
  }
  for (auto _ : state) {
    for (const auto& body : bodies) {
      // The result passes through DoNotOptimize so that the compiler cannot drop the work being
      // timed.
      auto r = rtcmscope::gnss::DecodeRtcmMsm(body, 0);
      benchmark::DoNotOptimize(r.Msm->ProcObs());
      benchmark::DoNotOptimize(r.Msm);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bodies.size()));
}

void BM_DecodeRtcmMsm_Msm7(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static reads and parses the captures on the first call only.
  static const auto bodies = Bodies(IsMsm7);
  DecodeAndAssemble(state, bodies);
}
BENCHMARK(BM_DecodeRtcmMsm_Msm7)->Unit(benchmark::kMillisecond);

void BM_DecodeRtcmMsm_Msm6Msm7(benchmark::State& state) {
  static const auto bodies = Bodies(IsMsm6Or7);
  DecodeAndAssemble(state, bodies);
}
BENCHMARK(BM_DecodeRtcmMsm_Msm6Msm7)->Unit(benchmark::kMillisecond);

// 1004 prints its standard-output lines: run with stdout redirected.
void BM_DecodeRtcmMsm_EveryObservation(benchmark::State& state) {
  static const auto bodies = Bodies(IsObservation);
  DecodeAndAssemble(state, bodies);
}
BENCHMARK(BM_DecodeRtcmMsm_EveryObservation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
