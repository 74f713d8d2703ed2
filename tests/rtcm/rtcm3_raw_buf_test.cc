/*
 * Checks the CRC-24Q routines and the assembler that builds RTCM 3 frames from single bytes or
 * blocks. Each input byte gives a code: 0 while a candidate is still open, 1 for a complete frame,
 * -1 for a broken start and -2 for a parity mismatch. After a non-zero code the candidate stays
 * readable in the buffer until more input or a reset, so the tests copy it out first. The last
 * test puts ResyncFeeder in front of the assembler and compares what it finds with a reference
 * scan.
 */
#include "rtcm/rtcm3_raw_buf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "rtcm/resync_feeder.h"
#include "support/crc24q.h"
#include "support/hex_text.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::rtcm {
namespace {

using rtcmscope::testing::FromHex;
using rtcmscope::testing::MakeFrame;

// Keeps the zeros as well, so a test can tell at which byte a result appeared.
std::vector<int> FeedAll(Rtcm3RawBuf& raw, const std::vector<std::uint8_t>& bytes) {
  std::vector<int> codes;
  for (auto b : bytes) codes.push_back(raw.InputBuf(b));
  return codes;
}

TEST(CRC24QTest, KnownValues) {
  const std::string check = "123456789";
  // 0xCDE703 is the published check value of CRC-24Q for the digits 1 to 9, with a start value of
  // 0.
  EXPECT_EQ(support::CRC24QBuf({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0xCDE703u);
  EXPECT_EQ(support::CRC24QBuf({}), 0u);
  EXPECT_EQ(support::kCrc24QTable[1], 0x864CFBu);
  // Entry 2 is entry 1 shifted left once and reduced by the polynomial: 0x10C99F6 ^ 0x1864CFB =
  // 0x8AD50D.
  EXPECT_EQ(support::kCrc24QTable[2], 0x8AD50Du);
  // An empty-message frame closes with the CRC of its three header bytes.
  EXPECT_EQ(support::CRC24QBuf(FromHex("D3 00 00")), 0x47EA4Bu);
}

TEST(CRC24QTest, WholeBufferMatchesTheByteStep) {
  std::mt19937 rng(7);
  // Starts at length 0 and runs to 79, so a block-wise routine meets many different leftover
  // lengths at its tail.
  for (std::size_t len = 0; len < 80; ++len) {
    std::vector<std::uint8_t> bytes(len);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    std::uint32_t crc = 0;
    for (auto b : bytes) crc = support::CRC24Q(crc, b);
    ASSERT_EQ(support::CRC24QBuf(bytes), crc) << "length " << len;
  }
}

TEST(Rtcm3RawBufTest, BulkInputMatchesByteInput) {
  // Frames, junk and broken candidates cut at random points: both ways give the same results.
  std::mt19937 rng(99);
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < 300; ++i) {
    std::vector<std::uint8_t> msg(rng() % 40);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    auto f = MakeFrame(msg);
    // XOR with a non-zero value is sure to change the byte. The index may fall on the preamble,
    // length, message or parity, so broken starts and CRC failures both occur. Even an empty
    // message gives a frame of six bytes, so the modulus is not zero.
    if (rng() % 4 == 0) f[rng() % f.size()] ^= 0x21;
    stream.insert(stream.end(), f.begin(), f.end());
    if (rng() % 3 == 0) stream.push_back(rng() % 2 ? 0xD3 : 0x00);
  }
  auto byte_wise = NewRtcm32RawBuf();
  byte_wise->OutputWarning = false;
  std::vector<std::pair<int, std::vector<std::uint8_t>>> expected;
  for (auto b : stream) {
    const int code = byte_wise->InputBuf(b);
    // Zero codes are dropped because the bulk call reports per result and not per byte. The buffer
    // is copied at once, before the next byte changes it.
    if (code != 0)
      expected.emplace_back(code,
                            std::vector<std::uint8_t>(byte_wise->GetRawBuf().begin(), byte_wise->GetRawBuf().end()));
  }
  auto bulk = NewRtcm32RawBuf();
  bulk->OutputWarning = false;
  std::vector<std::pair<int, std::vector<std::uint8_t>>> got;
  std::size_t pos = 0;
  while (pos < stream.size()) {
    // The 1 + keeps a block from being empty, so the outer loop moves forward on each pass.
    const std::size_t block = std::min<std::size_t>(stream.size() - pos, 1 + rng() % 100);
    std::span<const std::uint8_t> rest(stream.data() + pos, block);
    // One call may stop at a result with part of the block unread. `used` says how far it got, and
    // the remainder is offered again until the block is gone.
    while (!rest.empty()) {
      std::size_t used = 0;
      const int code = bulk->InputBytes(rest, used);
      rest = rest.subspan(used);
      if (code != 0)
        got.emplace_back(code, std::vector<std::uint8_t>(bulk->GetRawBuf().begin(), bulk->GetRawBuf().end()));
    }
    pos += block;
  }
  // Rejected candidates are compared with their bytes too, so both ways must agree on where a
  // candidate ends, not just on the good frames.
  EXPECT_EQ(got, expected);
}

TEST(Rtcm3RawBufTest, EmptyMessageFrameCompletesAtItsSixthByte) {
  auto raw = NewRtcm32RawBuf();
  // A length of 0 leaves 3 header and 3 parity bytes, so the result comes with the sixth byte.
  EXPECT_EQ(FeedAll(*raw, FromHex("D3 00 00 47 EA 4B")), (std::vector<int>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(raw->GetSize(), 6);
  EXPECT_EQ(raw->GetRawLen(), 0);
  EXPECT_TRUE(raw->GetRtcmMsgBuf().empty());
}

TEST(Rtcm3RawBufTest, LongestFrameCompletesWithoutOverflow) {
  std::vector<std::uint8_t> msg(kMaxRtcmMsgLen);
  // Since 7 is odd, i * 7 runs through all 256 byte values, 0xD3 among them. A preamble value
  // inside a message must not restart the frame.
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
  const auto frame = MakeFrame(msg);
  // 3 header bytes, 1023 message bytes (the most a 10-bit length can state) and 3 parity bytes.
  ASSERT_EQ(frame.size(), 1029u);
  auto raw = NewRtcm32RawBuf();
  const auto codes = FeedAll(*raw, frame);
  for (std::size_t i = 0; i + 1 < codes.size(); ++i) ASSERT_EQ(codes[i], 0) << "byte " << i;
  EXPECT_EQ(codes.back(), 1);
  EXPECT_EQ(std::vector<std::uint8_t>(raw->GetRawBuf().begin(), raw->GetRawBuf().end()), frame);
  EXPECT_EQ(std::vector<std::uint8_t>(raw->GetRtcmMsgBuf().begin(), raw->GetRtcmMsgBuf().end()), msg);
}

TEST(Rtcm3RawBufTest, BrokenStartsReturnMinusOneWithTheirSize) {
  struct Case {
    const char* bytes;
    std::vector<int> codes;
    int size;
  };
  // The second byte has six reserved bits (mask 0xFC) above the two top bits of the length. 04 and
  // FC touch the mask and are refused at once; 03 does not.
  const Case cases[] = {
      {"41", {-1}, 1},
      {"D3 04", {0, -1}, 2},  // a reserved bit set
      {"D3 FC", {0, -1}, 2},
      {"D3 03", {0, 0}, 2},  // length bits only: still a candidate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto raw = NewRtcm32RawBuf();
    EXPECT_EQ(FeedAll(*raw, FromHex(c.bytes)), c.codes);
    // The refused byte is counted: a lone 41 leaves a size of 1, and D3 04 a size of 2.
    EXPECT_EQ(raw->GetSize(), c.size);
  }
}

TEST(Rtcm3RawBufTest, BadParityReturnsMinusTwoAndTheNextByteStartsAfresh) {
  auto frame = MakeFrame(FromHex("3E D0 01 02"));
  // Damages the parity alone, so header and message remain valid and just the final comparison can
  // fail.
  frame.back() ^= 0x01;
  auto raw = NewRtcm32RawBuf();
  raw->OutputWarning = false;
  const auto codes = FeedAll(*raw, frame);
  EXPECT_EQ(codes.back(), -2);
  EXPECT_EQ(raw->GetSize(), frame.size());
  // The byte after a rejected candidate is looked at as a possible preamble.
  const auto good = MakeFrame(FromHex("3E D0 01 02"));
  // There is no Reset in between: the assembler has to leave the rejected state by itself.
  EXPECT_EQ(FeedAll(*raw, good).back(), 1);
}

TEST(Rtcm3RawBufTest, ViewsHoldTheFrameUntilTheNextByte) {
  const auto msg = FromHex("3E D0 AA BB");
  const auto frame = MakeFrame(msg);
  auto raw = NewRtcm32RawBuf();
  FeedAll(*raw, frame);
  EXPECT_EQ(std::vector<std::uint8_t>(raw->GetRawBuf().begin(), raw->GetRawBuf().end()), frame);
  EXPECT_EQ(std::vector<std::uint8_t>(raw->GetRtcmMsgBuf().begin(), raw->GetRtcmMsgBuf().end()), msg);
  EXPECT_EQ(raw->BufAsHexStr(" "),
            "D3 00 04 3E D0 AA BB " + support::BufToHexStr(std::span<const std::uint8_t>(frame).subspan(7), 0, " "));
  // A new preamble opens the next candidate, so the size falls from 10 to 1 and the old views no
  // longer describe the first frame.
  EXPECT_EQ(raw->InputBuf(0xD3), 0);
  EXPECT_EQ(raw->GetSize(), 1);
}

TEST(Rtcm3RawBufTest, SharedFrameKeepsItsBytesAcrossResets) {
  const auto first = MakeFrame(FromHex("3E D0 11 22"));
  const auto second = MakeFrame(FromHex("3F 00 33 44 55"));
  auto raw = NewRtcm32RawBuf();
  FeedAll(*raw, first);
  // Taken before the reset. The second frame is 11 bytes against 10, so it would overwrite the
  // first one if the shared bytes were still the working buffer.
  const FrameBytes kept = raw->ShareRawBuf();
  raw->Reset();
  FeedAll(*raw, second);
  EXPECT_EQ(kept.ToVector(), first);
  EXPECT_EQ(raw->ShareRawBuf().ToVector(), second);
}

TEST(Rtcm3RawBufTest, OwnWarningsAndErrorHook) {
  auto frame = MakeFrame(FromHex("3E D0"));
  // Index 5 is the first parity byte after 3 header and 2 message bytes. The start of the hex dump
  // in the warning, D300023ED0, is therefore unchanged.
  frame[5] ^= 0xFF;
  {
    testing::LogCapture logs;
    auto raw = NewRtcm32RawBuf();
    raw->Id = "ch1";
    raw->LogTypeStr = "RTCM";
    FeedAll(*raw, frame);
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, "RTCM");
    EXPECT_EQ(entries[0].msg.rfind("[ch1]CRC校验失败,", 0), 0u) << entries[0].msg;
    EXPECT_NE(entries[0].msg.find(", rtcmBuf:D300023ED0"), std::string::npos) << entries[0].msg;
  }
  {
    testing::LogCapture logs;
    // OutputWarning is left as it was in the block above, so the silence checked below comes from
    // the hook.
    auto raw = NewRtcm32RawBuf();
    std::vector<int> codes;
    raw->OnErr = [&](int code, const std::string&) {
      codes.push_back(code);
      return true;
    };
    FeedAll(*raw, frame);
    EXPECT_EQ(codes, std::vector<int>{-2});
    EXPECT_TRUE(logs.entries().empty());  // the hook replaces the warning
  }
}

TEST(Rtcm3RawBufTest, CompleteFrameReachesTheFrameHook) {
  const auto frame = MakeFrame(FromHex("3E D0 01"));
  auto raw = NewRtcm32RawBuf();
  std::vector<std::vector<std::uint8_t>> seen;
  raw->OnRtcmBuf = [&](std::span<const std::uint8_t> f) { seen.emplace_back(f.begin(), f.end()); };
  FeedAll(*raw, frame);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], frame);
}

// The resync rule: bytes of a rejected candidate after its preamble are searched again.
TEST(ResyncFeederTest, FindsFramesHiddenInsideRejectedCandidates) {
  const auto a = MakeFrame(FromHex("3E D0 01 02 03"));
  const auto b = MakeFrame(FromHex("3F 00 04"));
  struct Case {
    std::string name;
    std::vector<std::uint8_t> stream;
  };
  std::vector<Case> cases;
  {
    // In D3 D3 the second byte has reserved bits set, so the pair is refused. The frame is found
    // only if that second D3 is tried again as a preamble.
    std::vector<std::uint8_t> s = {0xD3};  // stray preamble right before a frame
    s.insert(s.end(), a.begin(), a.end());
    s.insert(s.end(), b.begin(), b.end());
    cases.push_back({"stray D3", s});
  }
  {
    // A preamble whose length field claims more than follows: the candidate runs over both frames
    // and fails its CRC.
    std::vector<std::uint8_t> s = {0xD3, 0x00, 0x10};
    // Length 0x10 makes a candidate of 3 + 16 + 3 = 22 bytes: its own header, the 11 bytes of a
    // and 8 of the 9 of b. The last byte of b arrives after the failure, so searching old bytes
    // must run on into new input.
    s.insert(s.end(), a.begin(), a.end());
    s.insert(s.end(), b.begin(), b.end());
    s.resize(s.size() + 16, 0x00);
    cases.push_back({"long candidate", s});
  }
  {
    auto broken = a;
    broken[4] ^= 0x40;  // corrupted message byte: CRC failure, then the next frame
    std::vector<std::uint8_t> s = broken;
    s.insert(s.end(), b.begin(), b.end());
    cases.push_back({"corrupted frame", s});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = testing::ReferenceScan(c.stream);
    auto raw = NewRtcm32RawBuf();
    raw->OutputWarning = false;
    ResyncFeeder feeder;
    std::vector<std::vector<std::uint8_t>> found;
    // The frame is copied inside the callback, while the assembler still shows it.
    feeder.Feed(*raw, c.stream, [&](int code) {
      if (code == 1) found.emplace_back(raw->GetRawBuf().begin(), raw->GetRawBuf().end());
    });
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], expected[i].bytes);
    // Ties the result to a known frame, so agreement with the reference scan is not the sole
    // evidence.
    EXPECT_EQ(found.back(), b);
  }
}

}  // namespace
}  // namespace rtcmscope::rtcm
