/*
 * Feeds byte streams to a packet cutter that collects everything from a start sequence through an
 * end sequence. InputBuf reports a result, GetDecodeL tells how many bytes that call consumed, and
 * GetRawBuf shows the bytes collected so far. The caller advances its input by the consumed count
 * and calls Reset after any result except "need more", which keeps the partial packet for the next
 * call.
 */
#include "support/se_buf_pack.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rtcmscope::support {
namespace {

// The span borrows the characters, so the text must outlive it. The string literals and named
// strings used here do.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string Text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

SEBufPack Nmea(int max_size = 1024) {
  SEBufPack pack(max_size);
  pack.SetSEBuf(Bytes("$"), Bytes("*"));
  return pack;
}

// The results are 1 for a complete packet, 0 for more input needed, -1 for bytes that do not match
// the start, and -2 for a full buffer without an end.
TEST(SEBufPackTest, CutsPacketsAcrossCallsAndReportsWhatItConsumed) {
  struct Step {
    std::string input;
    int limit;
    int result;
    int consumed;
    std::string packet;  // GetRawBuf afterwards
  };
  struct Case {
    std::string name;
    std::string start, end;
    int max_size;
    std::vector<Step> steps;
  };
  // A limit of 0 means the whole input. In the first case 9 of 11 bytes are consumed, leaving "47"
  // to the caller. In the last, 'A' matches but 'C' breaks the start, and both bytes count as
  // consumed.
  const Case cases[] = {
      {"whole sentence", "$", "*", 1024, {{"$GPGGA,1*47", 0, 1, 9, "$GPGGA,1*"}}},
      {"across two calls", "$", "*", 1024, {{"$GPG", 0, 0, 4, "$GPG"}, {"A,1*47", 0, 1, 4, "$GPGA,1*"}}},
      {"junk before a start", "$", "*", 1024, {{"x$GP", 0, -1, 1, "x"}}},
      {"limit cuts the input", "$", "*", 1024, {{"$GPGGA,1*47", 3, 0, 3, "$GP"}}},
      {"no end within the maximum", "$", "*", 8, {{"$GPGGA,1,2,3*", 0, -2, 8, "$GPGGA,1"}}},
      {"start alone fills the maximum", "$$", "*", 2, {{"$$x", 0, -2, 2, "$$"}}},
      {"multi-byte sequences",
       "\xB5\x62",
       "\r\n",
       64,
       {{"\xB5\x62"
         "ab\rc\r",
         0, 0, 7,
         "\xB5\x62"
         "ab\rc\r"},
        {"\nrest", 0, 1, 1,
         "\xB5\x62"
         "ab\rc\r\n"}}},
      {"a broken start inside the start sequence", "AB", "*", 64, {{"AC*", 0, -1, 2, "AC"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One cutter serves all steps of a case without a Reset, so the second step continues the
    // packet, even in the middle of a sequence.
    SEBufPack pack(c.max_size);
    pack.SetSEBuf(Bytes(c.start), Bytes(c.end));
    for (const Step& s : c.steps) {
      EXPECT_EQ(pack.InputBuf(Bytes(s.input), s.limit), s.result);
      EXPECT_EQ(pack.GetDecodeL(), s.consumed);
      EXPECT_EQ(Text(pack.GetRawBuf()), s.packet);
    }
  }
}

TEST(SEBufPackTest, TheCallerLoopFindsEverySentenceAndForceAppendTakesTheChecksum) {
  const std::string stream = "x$GPGGA,1*47junk$GPRMC,2*1A$$GPVTG*00";
  SEBufPack pack = Nmea();
  std::vector<std::string> found;
  std::span<const std::uint8_t> rest = Bytes(stream);
  while (!rest.empty()) {
    const int result = pack.InputBuf(rest);
    // Must come before ForceAppend: the two checksum characters begin right where the consumed
    // bytes end. For "$GPGGA,1*47" that is after 9 bytes.
    rest = rest.subspan(static_cast<std::size_t>(pack.GetDecodeL()));
    if (result == SEBufPack::kComplete) {
      const int took = pack.ForceAppend(rest, 2);
      rest = rest.subspan(static_cast<std::size_t>(took));
      found.push_back(Text(pack.GetRawBuf()));
    }
    if (result != SEBufPack::kNeedMore) pack.Reset();
  }
  // In "$$GPVTG" the first '$' starts the packet and the second is an ordinary byte of it.
  EXPECT_EQ(found, (std::vector<std::string>{"$GPGGA,1*47", "$GPRMC,2*1A", "$$GPVTG*00"}));
  // ForceAppend stops at the end of the bytes and of the buffer.
  SEBufPack small = Nmea(4);
  EXPECT_EQ(small.InputBuf(Bytes("$a*")), SEBufPack::kComplete);
  // "$a*" fills 3 of the 4 places, so only one of the two bytes fits.
  EXPECT_EQ(small.ForceAppend(Bytes("47"), 2), 1);
  EXPECT_EQ(Text(small.GetRawBuf()), "$a*4");
  EXPECT_EQ(Nmea().ForceAppend(Bytes("4"), 2), 1);
}

TEST(SEBufPackTest, ResetStartsAFreshPacketAndMissingSequencesAreAProgrammingError) {
  SEBufPack pack = Nmea();
  EXPECT_EQ(pack.InputBuf(Bytes("$GP*")), SEBufPack::kComplete);
  pack.Reset();
  EXPECT_EQ(pack.GetSize(), 0);
  // The end match restarts too: a '*' left half-matched must not complete the next packet early.
  SEBufPack two(64);
  two.SetSEBuf(Bytes("$"), Bytes("**"));
  // Leaves the end sequence "**" half matched. If Reset kept that state, the first '*' of "$b*c**"
  // would complete the packet too early.
  EXPECT_EQ(two.InputBuf(Bytes("$a*")), SEBufPack::kNeedMore);
  two.Reset();
  EXPECT_EQ(two.InputBuf(Bytes("$b*c**")), SEBufPack::kComplete);
  EXPECT_EQ(Text(two.GetRawBuf()), "$b*c**");

  SEBufPack unset(16);
  EXPECT_THROW(unset.InputBuf(Bytes("$a*")), std::logic_error);
}

}  // namespace
}  // namespace rtcmscope::support
