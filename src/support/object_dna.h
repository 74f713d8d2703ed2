#pragma once

#include <cstdint>

namespace rtcmscope::support {

/// The next process-wide object number; the first one handed out is 1. Thread-safe.
/// Endpoints and connections use it to tell themselves apart in log lines.
std::uint32_t NewObjectDNA();

/// A draw from the process's pseudo-random generator (64-bit Mersenne Twister seeded once, on
/// first use, from the wall clock in nanoseconds). Thread-safe.
std::uint64_t RandomUint64();

/// A uniform draw in [0, n); n <= 0 gives 0. Thread-safe.
std::int64_t RandomIntn(std::int64_t n);

}  // namespace rtcmscope::support
