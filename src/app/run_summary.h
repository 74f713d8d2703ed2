#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "rtcm/rtcm3_raw_buf.h"

namespace rtcmscope::app {

/// What the channel found in a run: logged when the run ends.
struct ReplaySummary {
  std::uint64_t bytes = 0;  ///< bytes of good frames
  std::uint64_t frames = 0;
  std::uint64_t crc_failures = 0;
  std::uint64_t broken_starts = 0;
  std::map<int, std::uint64_t> per_message;  ///< message number -> frames
};

/// Counts one outcome of the channel's frame assembly (its OnDecodeRtcmBuf code, a frame outcome).
void CountOutcome(ReplaySummary& summary, const rtcm::Rtcm3RawBuf& raw, int code);

/// The summary as report lines.
std::string FormatSummary(const ReplaySummary& s);

}  // namespace rtcmscope::app
