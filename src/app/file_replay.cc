/*
 * Replays a captured stream through an RTCM channel and tallies the outcome. ReplayFile attaches
 * the counters with CountInto before the first Feed, then pushes the file in block by block; the
 * channel's callbacks fill the summary that FormatSummary turns into text.
 */
#include "app/file_replay.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "stream/gnss_rtcm_channel.h"

namespace rtcmscope::app {

void CountInto(stream::GnssRtcmChannel& channel, ReplaySummary& s) {
  channel.OnRtcmRec = [&s](std::span<const std::uint8_t> msg, int code, std::shared_ptr<stream::GnssRtcmData> rec) {
    // Added before the code check, so a delivery with a nonzero code counts too; a 19-byte message
    // adds 25.
    s.bytes += msg.size() + 6;
    if (code == 0 && rec) ++s.per_message[rec->MsgId];
  };
  channel.OnDecodeRtcmBuf = [&s](rtcm::Rtcm3RawBuf&, int code) {
    if (code == 1) ++s.frames;
    if (code == -2) ++s.crc_failures;
    if (code == -1) ++s.broken_starts;
  };
}

support::Result<ReplaySummary> ReplayFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::Error{fmt::format("cannot open {}: {}", path, std::strerror(errno))};
  ReplaySummary s;
  auto channel = stream::NewGnssRtcmChannel();
  CountInto(*channel, s);
  std::uint64_t file_bytes = 0;
  std::vector<std::uint8_t> block(1024);
  while (in) {
    // A short last read sets eof and fail, yet gcount still gives its bytes: a 2500-byte file
    // arrives as 1024, 1024 and 452.
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    file_bytes += n;
    channel->Feed({block.data(), n});
  }
  // Replaces the callback's tally, so bytes outside any frame count as well.
  s.bytes = file_bytes;
  if (in.bad()) return support::Error{fmt::format("read error on {}", path)};
  return s;
}

std::string FormatSummary(const ReplaySummary& s) {
  std::string out = fmt::format("bytes:{}, frames:{}, crc failures:{}, broken starts:{}\n", s.bytes, s.frames,
                                s.crc_failures, s.broken_starts);
  for (const auto& [msg_id, count] : s.per_message) out += fmt::format("msgid:{}, frames:{}\n", msg_id, count);
  return out;
}

}  // namespace rtcmscope::app
