/*
 * Tallies frame outcomes by code and renders a summary as text. CountOutcome leaves per_message
 * alone, so the per-number lines need counts filled in elsewhere.
 */
#include "app/run_summary.h"

#include <fmt/format.h>

#include "rtcm/frame_outcome.h"

namespace rtcmscope::app {

void CountOutcome(ReplaySummary& s, const rtcm::Rtcm3RawBuf& raw, int code) {
  switch (code) {
    case rtcm::kFrameComplete:
      ++s.frames;
      // Only complete frames add bytes; the failure codes raise just their own counter.
      s.bytes += raw.GetSize();
      break;
    case rtcm::kFrameCrcFailure: ++s.crc_failures; break;
    case rtcm::kFrameBrokenStart: ++s.broken_starts; break;
    default: break;
  }
}

std::string FormatSummary(const ReplaySummary& s) {
  std::string out = fmt::format("frame bytes:{}, frames:{}, crc failures:{}, broken starts:{}", s.bytes, s.frames,
                                s.crc_failures, s.broken_starts);
  // The line break leads each entry, so the text ends without one; the map yields ascending
  // message numbers.
  for (const auto& [msg_id, count] : s.per_message) out += fmt::format("\r\nmsgid:{}, frames:{}", msg_id, count);
  return out;
}

}  // namespace rtcmscope::app
