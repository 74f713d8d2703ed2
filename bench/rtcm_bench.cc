// Throughput of the stream path over the shared captures, concatenated and repeated to ~100 MB.
#include <benchmark/benchmark.h>

#include "bench_captures.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "health/stream_stats.h"
#include "rtcm/resync_feeder.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "stream/gnss_rtcm_channel.h"
#include "support/crc24q.h"

namespace {

namespace fs = std::filesystem;
using rtcmscope::rtcm::NewRtcm32RawBuf;
using rtcmscope::stream::GnssRtcmData;
using rtcmscope::stream::NewGnssRtcmChannel;

// 104,857,600 bytes; Input() stops at the first whole number of copies that reaches it.
constexpr std::size_t kTargetBytes = 100u << 20;

using rtcmscope::bench::RtcmDir;

// Built on the first call and shared by the benchmarks after that, so reading the files is paid
// for once. Callers get a reference to the one buffer and must not expect it to be exactly
// kTargetBytes long.
const std::vector<std::uint8_t>& Input() {
  static const std::vector<std::uint8_t> input = [] {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(RtcmDir())) {
      if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
    }
    // Directory iteration has no specified order; sorting gives the same byte stream, and so
    // comparable figures, on every run over the same files.
    std::sort(files.begin(), files.end());
    std::vector<std::uint8_t> once;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      once.insert(once.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::uint8_t> all;
    // Without this return the loop below would never end, since inserting an empty range adds
    // nothing.
    if (once.empty()) return all;
    // The last copy overshoots the target by less than one copy, so this reserve rules out a
    // reallocation. With 30 MiB of captures, four copies make 120 MiB, within the 130 MiB
    // reserved.
    all.reserve(kTargetBytes + once.size());
    while (all.size() < kTargetBytes) all.insert(all.end(), once.begin(), once.end());
    return all;
  }();
  return input;
}

constexpr std::size_t kBlock = 1024;  // the endpoints' receive block size

// Each iteration starts with a new channel, so no partial frame left at the end of the data
// reaches the next pass. The frame count runs on over the iterations because SetItemsProcessed
// takes the total, and it goes up on each callback whatever its code.
void BM_GnssRtcmChannel_Feed(benchmark::State& state) {
  const auto& in = Input();
  if (in.empty()) {
    state.SkipWithError("no captures");
    return;
  }
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto ch = NewGnssRtcmChannel();
    ch->OnRtcmRec = [&](std::span<const std::uint8_t>, int, std::shared_ptr<GnssRtcmData> rec) {
      benchmark::DoNotOptimize(rec);
      ++frames;
    };
    // The last block may be short: 2500 bytes would be fed as 1024, 1024 and 452.
    for (std::size_t pos = 0; pos < in.size(); pos += kBlock) {
      ch->Feed({in.data() + pos, std::min(kBlock, in.size() - pos)});
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_GnssRtcmChannel_Feed)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same path with the stream statistics gathered as the program gathers them.
void BM_GnssRtcmChannel_FeedWithStats(benchmark::State& state) {
  const auto& in = Input();
  if (in.empty()) {
    state.SkipWithError("no captures");
    return;
  }
  for (auto _ : state) {
    // Declared before the channel so that it is destroyed after it: the channel's callbacks hold a
    // reference to it.
    rtcmscope::health::StreamStats stats(true, std::chrono::seconds(30));
    auto ch = NewGnssRtcmChannel();
    ch->OnDecodeRtcmBuf = [&](rtcmscope::rtcm::Rtcm3RawBuf& raw, int code) { stats.OnOutcome(raw, code); };
    ch->OnRtcmRec = [&](std::span<const std::uint8_t>, int code, std::shared_ptr<GnssRtcmData> rec) {
      // Only a record delivered with code 0 and a non-null pointer is counted; the other outcomes
      // reach the statistics through OnDecodeRtcmBuf.
      if (code == 0 && rec) stats.OnRecord(*rec);
    };
    for (std::size_t pos = 0; pos < in.size(); pos += kBlock) {
      const std::size_t n = std::min(kBlock, in.size() - pos);
      // Counted before the feed, so the outcomes of a block are never reported ahead of its bytes.
      stats.OnBytes(n);
      ch->Feed({in.data() + pos, n});
    }
    benchmark::DoNotOptimize(stats.bytes_received());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_GnssRtcmChannel_FeedWithStats)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Drives the assembler one byte at a time, without the channel or the resync feeder. Bytes taken
// by a rejected candidate are not offered again, so a frame that began inside one is missed here.
void BM_Rtcm3RawBuf_InputBuf(benchmark::State& state) {
  const auto& in = Input();
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto raw = NewRtcm32RawBuf();
    raw->OutputWarning = false;
    for (const auto b : in) {
      const int code = raw->InputBuf(b);
      // 0 means more bytes are needed. Any other code ends the candidate, and the buffer is reset
      // before the next byte; only code 1 counts as a frame.
      if (code != 0) {
        frames += code == 1;
        raw->Reset();
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_Rtcm3RawBuf_InputBuf)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The reference point: a byte-wise scan that checks preamble, length and a byte-at-a-time table
// CRC in place, with no framing state and no classification.
void BM_Reference_PlainScan(benchmark::State& state) {
  const auto& in = Input();
  std::int64_t frames = 0;
  for (auto _ : state) {
    std::size_t i = 0;
    // Six bytes are the shortest frame: a 3-byte header, no payload and a 3-byte CRC. The bound
    // also keeps the header reads below inside the input.
    while (i + 6 <= in.size()) {
      if (in[i] == 0xD3 && (in[i + 1] & 0xFC) == 0) {
        // The length is 10 bits, two from the second byte and eight from the third: D3 01 2C gives
        // 256 + 44 = 300, a frame of 306 bytes in all.
        const std::size_t len = ((in[i + 1] & 0x03u) << 8) | in[i + 2];
        if (i + len + 6 <= in.size()) {
          std::uint32_t crc = 0;
          // The CRC starts at 0 and covers header and payload, len + 3 bytes; the three bytes
          // after them hold the expected value, highest byte first.
          for (std::size_t k = i; k < i + len + 3; ++k) crc = rtcmscope::support::CRC24Q(crc, in[k]);
          const std::uint32_t parity =
              (std::uint32_t{in[i + len + 3]} << 16) | (std::uint32_t{in[i + len + 4]} << 8) | in[i + len + 5];
          if (crc == parity) {
            ++frames;
            // A match skips the whole frame. After a mismatch the scan moves on by a single byte,
            // so a real frame starting inside a false candidate is still found.
            i += len + 6;
            continue;
          }
        }
      }
      ++i;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_Reference_PlainScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Streams a peer can send to make the framer work: every 0xD3 here is a candidate frame start.
enum class Hostile {
  kLongHeaderFlood,  // "D3 03 FF" repeated: each 3 bytes announce a 1023-byte message
  kPreambleFlood,    // 0xD3 without end
  kRandom,           // uniformly random bytes
  kCapture,          // the real captures (no hostility: the reference point)
};

// The first call builds all three synthetic inputs whatever kind is asked for; the captures are
// loaded only for kCapture, through Input().
const std::vector<std::uint8_t>& HostileInput(Hostile kind) {
  constexpr std::size_t kHostileBytes = 4u << 20;
  static const std::vector<std::uint8_t> long_header = [] {
    std::vector<std::uint8_t> v;
    v.reserve(kHostileBytes);
    while (v.size() < kHostileBytes) v.insert(v.end(), {0xD3, 0x03, 0xFF});
    // Only whole triples are appended, so the size is 4,194,306 bytes, two more than
    // kHostileBytes.
    return v;
  }();
  static const std::vector<std::uint8_t> preambles(kHostileBytes, 0xD3);
  static const std::vector<std::uint8_t> random = [] {
    std::vector<std::uint8_t> v(kHostileBytes);
    // The fixed seed makes the same bytes in every run.
    std::mt19937 rng(5);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  }();
  switch (kind) {
    case Hostile::kLongHeaderFlood: return long_header;
    case Hostile::kPreambleFlood: return preambles;
    case Hostile::kRandom: return random;
    case Hostile::kCapture: break;
  }
  return Input();
}

// The framing alone (assembler and resync feeder, no classification), in receive blocks.
void BM_ResyncFeeder_Feed(benchmark::State& state, Hostile kind) {
  const auto& in = HostileInput(kind);
  // Can only hold for kCapture, as the synthetic inputs are never empty.
  if (in.empty()) {
    state.SkipWithError("no captures");
    return;
  }
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto raw = NewRtcm32RawBuf();
    raw->OutputWarning = false;
    // Created anew with the buffer in each iteration, so neither carries a pending candidate into
    // the next pass.
    rtcmscope::rtcm::ResyncFeeder feeder;
    for (std::size_t pos = 0; pos < in.size(); pos += kBlock) {
      feeder.Feed(*raw, {in.data() + pos, std::min(kBlock, in.size() - pos)},
                  [&](int code) { frames += code == rtcmscope::rtcm::kFrameComplete; });
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.SetItemsProcessed(frames);
}
BENCHMARK_CAPTURE(BM_ResyncFeeder_Feed, long_header_flood, Hostile::kLongHeaderFlood)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResyncFeeder_Feed, preamble_flood, Hostile::kPreambleFlood)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResyncFeeder_Feed, random, Hostile::kRandom)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResyncFeeder_Feed, capture, Hostile::kCapture)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The whole channel (framing and classification) on the same streams.
void BM_GnssRtcmChannel_FeedHostile(benchmark::State& state, Hostile kind) {
  const auto& in = HostileInput(kind);
  for (auto _ : state) {
    // No callback is set, so the figure holds the channel's own work without the cost of a
    // consumer.
    auto ch = NewGnssRtcmChannel();
    for (std::size_t pos = 0; pos < in.size(); pos += kBlock) {
      ch->Feed({in.data() + pos, std::min(kBlock, in.size() - pos)});
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK_CAPTURE(BM_GnssRtcmChannel_FeedHostile, long_header_flood, Hostile::kLongHeaderFlood)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GnssRtcmChannel_FeedHostile, preamble_flood, Hostile::kPreambleFlood)
    ->Unit(benchmark::kMillisecond);
// The captures are not registered here, since BM_GnssRtcmChannel_Feed already runs the channel
// over them.
BENCHMARK_CAPTURE(BM_GnssRtcmChannel_FeedHostile, random, Hostile::kRandom)->Unit(benchmark::kMillisecond);

// Runs the CRC over the whole input as one buffer, with no framing, which shows how much of the
// other figures the checksum alone could account for.
void BM_CRC24QBuf(benchmark::State& state) {
  const auto& in = Input();
  for (auto _ : state) {
    benchmark::DoNotOptimize(rtcmscope::support::CRC24QBuf(in));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CRC24QBuf)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
