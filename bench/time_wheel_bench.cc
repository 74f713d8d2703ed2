// Cost of one tick of the time wheel with 10,000 registered tasks spread over the 1024 slots, on a
// wheel with a manual tick so that nothing but the ticks is timed. Ticks are requested a revolution
// at a time; the figure "ns_per_tick" is the wall time per tick, hand-over of the batch included.
//   Idle: every task waits a million revolutions away, so a tick walks ~10 tasks and counts down.
//   Due:  every task comes due every 2048 ticks (~5 per tick) and is handed to an executor that
//         does nothing; the wheel then re-inserts it (new list node, clock read, slot maths).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "support/time_wheel.h"

namespace {

using namespace std::chrono_literals;
using rtcmscope::support::Time;
using rtcmscope::support::TimeWheel;
using rtcmscope::support::TWTaskPtr;

constexpr int kTasks = 10000;
constexpr auto kTick = 100ms;
constexpr int kBatch = TimeWheel::kSlotNum;

Time SteadyNow() {
  const auto ns = std::chrono::steady_clock::now().time_since_epoch();
  return Time::FromUnix(0, std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count());
}

// Task k lands k % 1024 + 1 slots ahead, `revolutions` full revolutions on.
std::shared_ptr<TimeWheel> LoadedWheel(std::int64_t revolutions, std::chrono::nanoseconds interval,
                                       std::atomic<std::int64_t>& handed_over) {
  auto wheel = std::make_shared<TimeWheel>(kTick, TimeWheel::ManualTickForTest{}, SteadyNow);
  wheel->SetExecTaskCb([&handed_over](const TWTaskPtr&) { handed_over.fetch_add(1, std::memory_order_relaxed); });
  wheel->StartThread();
  for (int k = 0; k < kTasks; ++k) {
    const auto first_delay = (k % kBatch) * kTick + kTick / 2 + revolutions * kBatch * kTick;
    wheel->AddTaskAfterInterval("bench", first_delay, interval, [] { return true; });
  }
  return wheel;
}

void RunTicks(benchmark::State& state, TimeWheel& wheel, const std::atomic<std::int64_t>& handed_over) {
  const std::int64_t before = handed_over.load();
  for (auto _ : state) {
    if (!wheel.TickForTest(kBatch)) state.SkipWithError("the wheel did not serve the ticks");
  }
  const double ticks = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["ns_per_tick"] = benchmark::Counter(ticks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["runs_per_tick"] = static_cast<double>(handed_over.load() - before) / ticks;
}

void BM_TimeWheel_TickIdle(benchmark::State& state) {
  std::atomic<std::int64_t> handed_over{0};
  auto wheel = LoadedWheel(1'000'000, 1'000'000 * kTick, handed_over);
  RunTicks(state, *wheel, handed_over);
}
BENCHMARK(BM_TimeWheel_TickIdle)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TimeWheel_TickDue(benchmark::State& state) {
  std::atomic<std::int64_t> handed_over{0};
  // Re-inserted a revolution and a half tick on: the same slot, one revolution to wait.
  auto wheel = LoadedWheel(0, kBatch * kTick + kTick / 2, handed_over);
  wheel->TickForTest(kBatch);  // the first runs, after which every task is on its 2048-tick cycle
  RunTicks(state, *wheel, handed_over);
}
BENCHMARK(BM_TimeWheel_TickDue)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
