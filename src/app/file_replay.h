#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "stream/gnss_rtcm_channel.h"
#include "support/result.h"

namespace rtcmscope::app {

/// What a replay of a captured stream found.
struct ReplaySummary {
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t crc_failures = 0;
  std::uint64_t broken_starts = 0;
  std::map<int, std::uint64_t> per_message;  ///< message number -> frames
};

/// Makes `channel` count its frames into `summary` (which must outlive the channel's deliveries).
void CountInto(stream::GnssRtcmChannel& channel, ReplaySummary& summary);

/// Feeds a captured stream file through the RTCM channel in receive-sized blocks and counts what
/// comes out. Stands in for the endpoint sources until they exist.
support::Result<ReplaySummary> ReplayFile(const std::string& path);

/// The summary as report lines.
std::string FormatSummary(const ReplaySummary& s);

}  // namespace rtcmscope::app
