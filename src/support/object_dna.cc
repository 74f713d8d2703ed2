#include "support/object_dna.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

namespace rtcmscope::support {

namespace {

std::atomic<std::uint32_t> g_object_dna{0};

struct RandomSource {
  std::mutex mu;
  std::mt19937_64 engine{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count())};
};

// Built on first use rather than at static initialisation, so callers from other translation
// units' initialisers find it ready.
RandomSource& Source() {
  static RandomSource source;
  return source;
}

}  // namespace

std::uint32_t NewObjectDNA() { return g_object_dna.fetch_add(1, std::memory_order_relaxed) + 1; }

std::uint64_t RandomUint64() {
  RandomSource& s = Source();
  const std::lock_guard lock(s.mu);
  return s.engine();
}

std::int64_t RandomIntn(std::int64_t n) {
  if (n <= 0) return 0;
  RandomSource& s = Source();
  std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
  const std::lock_guard lock(s.mu);
  return dist(s.engine);
}

}  // namespace rtcmscope::support
