#include "rtcm/resync_feeder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "reference_resync_feeder.h"
#include "rtcm/crc24q_range.h"
#include "support/crc24q.h"
#include "testing/testing.h"

namespace rtcmscope::rtcm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using rtcmscope::testing::FromHex;
using rtcmscope::testing::MakeFrame;

// ---------------------------------------------------------------------------------------------
// Streams

void Append(Bytes& to, const Bytes& what) { to.insert(to.end(), what.begin(), what.end()); }

Bytes Repeat(const Bytes& unit, std::size_t bytes) {
  Bytes out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) Append(out, unit);
  out.resize(bytes);
  return out;
}

Bytes RandomBytes(std::mt19937& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Bytes in which candidate starts are everywhere: preambles, bytes that pass as reserved bits and
// length, and a little of anything.
Bytes CandidateDense(std::mt19937& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) {
    const unsigned pick = rng() % 10;
    b = pick < 4 ? 0xD3 : pick < 7 ? static_cast<std::uint8_t>(rng() % 4) : static_cast<std::uint8_t>(rng());
  }
  return out;
}

Bytes RandomFrame(std::mt19937& rng) {
  // Mostly short messages, some up to the longest.
  const std::size_t len = rng() % 4 == 0 ? rng() % 1024 : rng() % 60;
  return MakeFrame(RandomBytes(rng, len));
}

// Good frames with junk between them: random runs, stray preambles, broken starts, headers whose
// length runs over the next frames.
Bytes FramesAndJunk(std::mt19937& rng, int frames) {
  Bytes out;
  for (int i = 0; i < frames; ++i) {
    Append(out, RandomFrame(rng));
    switch (rng() % 6) {
      case 0: Append(out, RandomBytes(rng, rng() % 20)); break;
      case 1: out.push_back(0xD3); break;
      case 2: Append(out, {0xD3, static_cast<std::uint8_t>(0x04 | rng() % 0xFC)}); break;
      case 3: Append(out, {0xD3, static_cast<std::uint8_t>(rng() % 4), static_cast<std::uint8_t>(rng())}); break;
      default: break;
    }
  }
  return out;
}

// Frames damaged the ways a link damages them: a flipped bit anywhere (header, message, CRC), a
// frame cut short, a doubled header.
Bytes DamagedFrames(std::mt19937& rng, int frames) {
  Bytes out;
  for (int i = 0; i < frames; ++i) {
    Bytes f = RandomFrame(rng);
    switch (rng() % 5) {
      case 0: f[rng() % f.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 1: f.resize(1 + rng() % (f.size() - 1)); break;
      case 2: f.insert(f.begin(), f.begin(), f.begin() + 3); break;
      default: break;
    }
    Append(out, f);
  }
  return out;
}

const Bytes kLongHeader = {0xD3, 0x03, 0xFF};  // announces a 1023-byte message

struct Stream {
  std::string name;
  Bytes bytes;
};

std::vector<Stream> HostileStreams() {
  std::mt19937 rng(2024);
  std::vector<Stream> s;
  s.push_back({"random bytes", RandomBytes(rng, 64 << 10)});
  s.push_back({"candidate-dense bytes", CandidateDense(rng, 64 << 10)});
  s.push_back({"frames and junk", FramesAndJunk(rng, 400)});
  s.push_back({"damaged frames", DamagedFrames(rng, 400)});
  s.push_back({"long-header flood", Repeat(kLongHeader, 21000)});
  s.push_back({"preamble flood", Bytes(20000, 0xD3)});
  s.push_back({"empty-frame headers", Repeat({0xD3, 0x00, 0x00}, 12000)});
  s.push_back({"D3 00 flood", Repeat({0xD3, 0x00}, 12000)});
  {
    // Good frames inside and right after a flood of long headers: found once the candidates that
    // cover them have failed.
    Bytes b = Repeat(kLongHeader, 3000);
    for (int i = 0; i < 30; ++i) Append(b, RandomFrame(rng));
    Append(b, Repeat(kLongHeader, 600));
    for (int i = 0; i < 30; ++i) Append(b, RandomFrame(rng));
    s.push_back({"frames in a long-header flood", b});
  }
  {
    Bytes b(3000, 0xD3);
    for (int i = 0; i < 30; ++i) {
      Append(b, RandomFrame(rng));
      b.push_back(0xD3);
    }
    s.push_back({"frames in a preamble flood", b});
  }
  {
    // A header whose length points past the end of the stream, with frames after it: the candidate
    // never completes, so they are never judged.
    Bytes b;
    for (int i = 0; i < 20; ++i) Append(b, RandomFrame(rng));
    Append(b, {0xD3, 0x02, 0x80});
    for (int i = 0; i < 5; ++i) Append(b, MakeFrame(RandomBytes(rng, 20)));
    s.push_back({"length past the end", b});
  }
  {
    // A header whose length covers several frames and some junk: they are found after it fails.
    Bytes b = {0xD3, 0x01, 0x40};
    for (int i = 0; i < 8; ++i) Append(b, MakeFrame(RandomBytes(rng, 30)));
    Append(b, RandomBytes(rng, 400));
    Append(b, RandomFrame(rng));
    s.push_back({"frames inside a long candidate", b});
  }
  {
    Bytes all;
    for (const auto& x : s) Append(all, x.bytes);
    s.push_back({"all of them in a row", all});
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Comparing the two feeders

// One thing a feeder made the assembler tell: an outcome with what the assembler then held, a
// frame hook call, an error report.
struct Event {
  int kind = 0;  // 0 outcome, 1 OnRtcmBuf, 2 OnErr
  int code = 0;
  std::size_t size = 0;
  std::size_t rawlen = 0;
  std::size_t msg = 0;
  int decode_step = 0;
  std::uint64_t hash = 0;  // of the bytes held, or of the report text
  bool operator==(const Event&) const = default;
};

std::uint64_t Fnv1a(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::string Describe(const Event& e) {
  static const char* const kKinds[] = {"outcome", "frame hook", "error report"};
  return std::string(kKinds[e.kind]) + " code " + std::to_string(e.code) + " size " + std::to_string(e.size) +
         " rawlen " + std::to_string(e.rawlen) + " msg " + std::to_string(e.msg) + " step " +
         std::to_string(e.decode_step) + " hash " + std::to_string(e.hash);
}

// An assembler set up as a feeder's owner might (hooks on, so the hooks' calls are compared too),
// recording what it says.
struct Recorded {
  std::unique_ptr<Rtcm3RawBuf> raw = NewRtcm32RawBuf();
  std::vector<Event> events;

  Recorded() {
    raw->Id = "diff";
    raw->OnRtcmBuf = [this](std::span<const std::uint8_t> f) {
      events.push_back({1, 0, f.size(), 0, 0, 0, Fnv1a(f.data(), f.size())});
    };
    raw->OnErr = [this](int code, const std::string& text) {
      events.push_back({2, code, 0, 0, 0, 0, Fnv1a(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())});
      return true;
    };
  }
  void Outcome(int code) {
    const auto held = raw->GetRawBuf();
    events.push_back({0, code, held.size(), raw->GetRawLen(), raw->GetRtcmMsgBuf().size(), raw->GetDecodeStep(),
                      Fnv1a(held.data(), held.size())});
  }
};

// Ways of cutting a stream into Feed calls.
enum class Cut { kWhole, kBytes, kReceiveBlocks, kRandom };

std::vector<std::size_t> Pieces(Cut cut, std::size_t n, std::uint32_t seed) {
  std::vector<std::size_t> sizes;
  std::mt19937 rng(seed);
  for (std::size_t at = 0; at < n;) {
    std::size_t k = n - at;
    if (cut == Cut::kBytes) k = 1;
    if (cut == Cut::kReceiveBlocks) k = std::min<std::size_t>(k, 1024);
    if (cut == Cut::kRandom) k = std::min<std::size_t>(k, 1 + rng() % (rng() % 8 == 0 ? 12000 : 700));
    sizes.push_back(k);
    at += k;
  }
  return sizes;
}

// Feeds `bytes` to the reference and to the bounded feeder in the same pieces and compares what
// the assemblers say during each call; returns the outcome counts (index: code + 2).
std::array<std::size_t, 4> ExpectSameAsReference(const Bytes& bytes, Cut cut, std::uint32_t seed = 1) {
  Recorded ref_rec;
  Recorded new_rec;
  ReferenceResyncFeeder reference;
  ResyncFeeder feeder;
  std::array<std::size_t, 4> counts{};
  std::size_t at = 0;
  std::size_t call = 0;
  for (const std::size_t k : Pieces(cut, bytes.size(), seed)) {
    const std::span<const std::uint8_t> piece(bytes.data() + at, k);
    reference.Feed(*ref_rec.raw, piece, [&](int code) { ref_rec.Outcome(code); });
    feeder.Feed(*new_rec.raw, piece, [&](int code) { new_rec.Outcome(code); });
    if (ref_rec.events != new_rec.events) {
      const auto [r, n] =
          std::mismatch(ref_rec.events.begin(), ref_rec.events.end(), new_rec.events.begin(), new_rec.events.end());
      ADD_FAILURE() << "call " << call << " (bytes " << at << " .. " << at + k << "), event "
                    << (r - ref_rec.events.begin()) << ": reference "
                    << (r != ref_rec.events.end() ? Describe(*r) : "none") << ", feeder "
                    << (n != new_rec.events.end() ? Describe(*n) : "none");
      return counts;
    }
    for (const Event& e : new_rec.events) {
      if (e.kind == 0) ++counts[static_cast<std::size_t>(e.code + 2)];
    }
    ref_rec.events.clear();
    new_rec.events.clear();
    at += k;
    ++call;
  }
  return counts;
}

TEST(ResyncFeederTest, SaysWhatTheReferenceSaysOnEveryKindOfStream) {
  const std::vector<Stream> streams = HostileStreams();
  for (const Stream& s : streams) {
    for (const Cut cut : {Cut::kWhole, Cut::kBytes, Cut::kReceiveBlocks, Cut::kRandom}) {
      // The streams one after the other: only where the window moves on in its own rhythm.
      if (&s == &streams.back() && (cut == Cut::kWhole || cut == Cut::kBytes)) continue;
      SCOPED_TRACE(s.name + ", cut " + std::to_string(static_cast<int>(cut)));
      const auto counts = ExpectSameAsReference(s.bytes, cut, static_cast<std::uint32_t>(s.bytes.size()));
      if (::testing::Test::HasFailure()) return;
      // Every stream gives something to compare.
      EXPECT_GT(counts[0] + counts[1] + counts[3], 0u);
    }
  }
}

TEST(ResyncFeederTest, SaysWhatTheReferenceSaysOnEveryCapture) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const fs::path& dir : {testing::RepoRtcmDir(), testing::CollectionRtcmDir()}) {
    if (dir.empty() || !fs::is_directory(dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
    }
  }
  if (files.empty()) GTEST_SKIP() << "no captures in either capture folder";
  std::size_t bytes = 0;
  std::size_t frames = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const Bytes data = testing::ReadFileBytes(file);
    for (const Cut cut : {Cut::kReceiveBlocks, Cut::kRandom}) {
      frames += ExpectSameAsReference(data, cut, static_cast<std::uint32_t>(data.size()))[3];
      if (::testing::Test::HasFailure()) return;
    }
    bytes += data.size();
  }
  std::printf("[ compare ] %zu captures, %zu bytes, %zu frames found alike\n", files.size(), bytes, frames / 2);
}

// ---------------------------------------------------------------------------------------------
// Work per byte

// What the bounded feeder finds in `bytes` fed in `cut` pieces, and its work units.
struct Framed {
  std::vector<Bytes> frames;
  std::array<std::size_t, 4> counts{};
  std::uint64_t work = 0;
};

Framed FrameWithFeeder(const Bytes& bytes, Cut cut) {
  Framed out;
  auto raw = NewRtcm32RawBuf();
  raw->OutputWarning = false;
  ResyncFeeder feeder;
  std::size_t at = 0;
  for (const std::size_t k : Pieces(cut, bytes.size(), 3)) {
    feeder.Feed(*raw, {bytes.data() + at, k}, [&](int code) {
      ++out.counts[static_cast<std::size_t>(code + 2)];
      if (code == kFrameComplete) out.frames.emplace_back(raw->GetRawBuf().begin(), raw->GetRawBuf().end());
    });
    at += k;
  }
  out.work = feeder.WorkUnits();
  return out;
}

TEST(ResyncFeederTest, WorkPerByteIsBoundedWhateverThePeerSends) {
  // A peer could make the plain resync rule frame every byte hundreds of times ("D3 03 FF": each
  // third byte starts a 1029-byte candidate that fails its CRC). The bounded feeder's work, in
  // steps of constant cost, stays within a few steps a byte on every stream.
  constexpr auto kMaxWorkPerByte = static_cast<double>(ResyncFeeder::kMaxWorkUnitsPerByte);
  constexpr std::size_t kBytes = 256u << 10;
  std::mt19937 rng(77);
  std::vector<Stream> streams = {
      {"long-header flood", Repeat(kLongHeader, kBytes)},
      {"preamble flood", Bytes(kBytes, 0xD3)},
      {"random bytes", RandomBytes(rng, kBytes)},
      {"candidate-dense bytes", CandidateDense(rng, kBytes)},
      {"empty-frame headers", Repeat({0xD3, 0x00, 0x00}, kBytes)},
      {"D3 00 flood", Repeat({0xD3, 0x00}, kBytes)},
      {"D3 00 00 D3 03 FF flood", Repeat({0xD3, 0x00, 0x00, 0xD3, 0x03, 0xFF}, kBytes)},
      {"frames and junk", FramesAndJunk(rng, 1000)},
      {"damaged frames", DamagedFrames(rng, 1000)},
  };
  for (Stream& s : streams) {
    // Every candidate is judged by the end (the scan does not wait for a length that runs past it).
    s.bytes.resize(s.bytes.size() + kRtcmFrameBufSize, 0x00);
    // The frames must be those of the independent scan (the streams are too long for the
    // reference feeder at its cost).
    const auto scanned = testing::ReferenceScan(s.bytes);
    for (const Cut cut : {Cut::kReceiveBlocks, Cut::kBytes, Cut::kRandom}) {
      SCOPED_TRACE(s.name + ", cut " + std::to_string(static_cast<int>(cut)));
      const Framed got = FrameWithFeeder(s.bytes, cut);
      const double per_byte = static_cast<double>(got.work) / static_cast<double>(s.bytes.size());
      EXPECT_LE(per_byte, kMaxWorkPerByte);
      ASSERT_EQ(got.frames.size(), scanned.size());
      for (std::size_t i = 0; i < scanned.size(); ++i) ASSERT_EQ(got.frames[i], scanned[i].bytes) << "frame " << i;
      if (cut == Cut::kReceiveBlocks) {
        std::printf("[ work ] %-24s %4.2f units a byte, %zu frames, %zu CRC failures, %zu broken starts\n",
                    s.name.c_str(), per_byte, got.counts[3], got.counts[0], got.counts[1]);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The pieces

TEST(ResyncFeederTest, CandidatesSharedDuringTheirOutcomeKeepTheirBytes) {
  // A CRC failure is held where it lies in the feeder's window; shared, it is copied, so what the
  // owner keeps survives the window moving on. A good frame keeps the assembler's buffer.
  auto bad = MakeFrame(FromHex("3E D0 01 02 03"));
  bad.back() ^= 0x01;
  const Bytes good = MakeFrame(FromHex("3F 00 04 05"));
  Bytes stream;
  Append(stream, bad);
  Append(stream, good);
  std::mt19937 rng(4);
  Append(stream, RandomBytes(rng, 40000));  // moves the window down several times
  auto raw = NewRtcm32RawBuf();
  raw->OutputWarning = false;
  ResyncFeeder feeder;
  std::vector<std::pair<int, FrameBytes>> kept;
  for (std::size_t at = 0; at < stream.size(); at += 1000) {
    feeder.Feed(*raw, {stream.data() + at, std::min<std::size_t>(1000, stream.size() - at)}, [&](int code) {
      if (code != kFrameBrokenStart && kept.size() < 2) kept.emplace_back(code, raw->ShareRawBuf());
    });
  }
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].first, kFrameCrcFailure);
  EXPECT_EQ(kept[0].second.ToVector(), bad);
  EXPECT_EQ(kept[1].first, kFrameComplete);
  EXPECT_EQ(kept[1].second.ToVector(), good);
}

TEST(Crc24QRangeTest, StretchCrcFollowsFromTheRunningCrcAtItsEnds) {
  std::mt19937 rng(11);
  const Bytes data = RandomBytes(rng, 5000);
  std::vector<std::uint32_t> running(data.size() + 1, 0);
  running[0] = 0x5A5A5A;  // a running CRC may start from any value
  for (std::size_t i = 0; i < data.size(); ++i) running[i + 1] = support::CRC24Q(running[i], data[i]);
  for (int k = 0; k < 2000; ++k) {
    const std::size_t n = k < 10 ? static_cast<std::size_t>(k) : rng() % (kMaxCrcShiftBytes + 1);
    const std::size_t a = rng() % (data.size() - n);
    ASSERT_EQ(Crc24QBetween(running[a], running[a + n], n), support::CRC24QBuf({data.data() + a, n}))
        << "bytes " << a << " .. " << a + n;
  }
}

}  // namespace
}  // namespace rtcmscope::rtcm
