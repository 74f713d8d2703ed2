#include "support/bit_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testing/testing.h"

namespace rtcmscope::support {
namespace {

using rtcmscope::testing::FromHex;

TEST(BitFieldsTest, UnsignedReads) {
  const auto hdr = FromHex("D3 00 13");
  EXPECT_EQ(GetBitU(hdr, 0, 12), 0xD30u);
  EXPECT_EQ(GetBitU(hdr, 4, 12), 0x300u);
  // The field starts in the last two bits of byte 1 and takes all of byte 2: 00 followed by 0001
  // 0011 gives 0x13.
  EXPECT_EQ(GetBitU(hdr, 14, 10), 0x13u);
  EXPECT_EQ(GetBitU(hdr, 3, 0), 0u);
  EXPECT_EQ(GetBitU8(hdr, 0, 8), 0xD3);
  EXPECT_EQ(GetBitU16(hdr, 0, 16), 0xD300);
  // A width beyond the result keeps the last bits read.
  EXPECT_EQ(GetBitU8(hdr, 0, 12), 0x30);
  const auto all = FromHex("01 23 45 67 89 AB CD EF F0");
  EXPECT_EQ(GetBitU64(all, 0, 64), 0x0123456789ABCDEFull);
  EXPECT_EQ(GetBitU64(all, 4, 64), 0x123456789ABCDEFFull);
  // 72 bits are read into a 64-bit result, so the first byte, 01, is shifted out. The 36-bit read
  // below loses its top four bits in the same way.
  EXPECT_EQ(GetBitU64(all, 0, 72), 0x23456789ABCDEFF0ull);
  EXPECT_EQ(GetBitU(all, 0, 36), 0x12345678u);
}

// Writing a field changes exactly its bits, wherever it starts and however wide it is: compared
// with a bit-at-a-time model over random buffers, positions, widths and values.
TEST(BitFieldsTest, WritesChangeExactlyTheFieldsBits) {
  std::mt19937_64 gen(7);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> buf(12);
    for (auto& b : buf) b = static_cast<std::uint8_t>(gen());
    auto model = buf;
    const std::size_t width = 1 + gen() % 64;
    // The + 1 lets a field end exactly on the last bit of the buffer, and the subtraction keeps it
    // from going past.
    const std::size_t pos = gen() % (buf.size() * 8 - width + 1);
    const std::uint64_t value = gen();
    for (std::size_t k = 0; k < width; ++k) {
      const std::size_t i = pos + k;
      const auto bit = static_cast<std::uint8_t>(0x80 >> (i & 7));
      // The field is stored top bit first, so step k takes bit width - 1 - k of the value. Bits of
      // the value above the width are never looked at, which is why the random value needs no mask
      // before the write.
      const bool on = ((value >> (width - 1 - k)) & 1) != 0;
      model[i / 8] = static_cast<std::uint8_t>(on ? model[i / 8] | bit : model[i / 8] & ~bit);
    }
    SetBitU64(buf, pos, width, value);
    ASSERT_EQ(buf, model) << "pos " << pos << " width " << width;
    // Width 64 is split off because shifting a 64-bit one by 64 is undefined.
    ASSERT_EQ(GetBitU64(buf, pos, width), width == 64 ? value : value & ((std::uint64_t{1} << width) - 1));
  }
}

TEST(BitFieldsTest, SignedReads) {
  // 15-bit fields 100 0000 0000 0000 and 011 1111 1111 1111, placed at bit 3.
  std::vector<std::uint8_t> b(4, 0);
  SetBitU64(b, 3, 15, 0x4000);
  // The top bit of the field counts as negative: 0x4000 in 15 bits is 16384 - 32768 = -16384.
  EXPECT_EQ(GetBitI32(b, 3, 15), -16384);
  SetBitU64(b, 3, 15, 0x3FFF);
  EXPECT_EQ(GetBitI32(b, 3, 15), 16383);
  const auto ones = FromHex("FF FF FF FF FF FF FF FF");
  EXPECT_EQ(GetBitI32(ones, 0, 32), -1);
  EXPECT_EQ(GetBitI32(ones, 0, 0), 0);
  EXPECT_EQ(GetBitI64(ones, 0, 64), -1);
  EXPECT_EQ(GetBitI64(ones, 0, 38), -1);
  EXPECT_EQ(GetBitI64(FromHex("80 00 00 00 00"), 0, 38), -(std::int64_t{1} << 37));
  EXPECT_EQ(GetBitI8(FromHex("F0"), 0, 4), -1);
  EXPECT_EQ(GetBitI16(FromHex("80 00"), 0, 16), -32768);
}

TEST(BitFieldsTest, SignMagnitudeReads) {
  // 1 0011 and 0 0011 at the top of a byte.
  EXPECT_EQ(GetBitG(FromHex("98"), 0, 5), -3.0);
  EXPECT_EQ(GetBitG(FromHex("18"), 0, 5), 3.0);
  const double neg_zero = GetBitG(FromHex("80"), 0, 5);
  EXPECT_EQ(neg_zero, 0.0);
  // -0.0 compares equal to 0.0, so only signbit shows that the sign of a zero magnitude survives
  // the read.
  EXPECT_TRUE(std::signbit(neg_zero));
}

TEST(BitFieldsTest, WritesTouchOnlyTheirBits) {
  // The 10-bit length of a frame header leaves the reserved bits alone.
  auto hdr = FromHex("D3 FC 00");
  // 0x213 is 10 0001 0011: its top two bits turn FC into FE and the other eight fill the last
  // byte.
  SetBitU64(hdr, 14, 10, 0x213);
  EXPECT_EQ(hdr, FromHex("D3 FE 13"));

  struct Case {
    std::int64_t value;
    std::size_t width;
    std::uint8_t expected;
  };
  // The sign bit comes from the sign of the value and the other bits from its low end. So 200
  // (1100 1000) in 8 bits is stored as 0100 1000, 0x48, and not as 0xC8.
  for (const Case& c :
       {Case{-1, 8, 0xFF}, Case{200, 8, 0x48}, Case{-128, 8, 0x80}, Case{5, 4, 0x50}, Case{-3, 4, 0xD0}}) {
    SCOPED_TRACE(c.value);
    std::vector<std::uint8_t> b(1, 0);
    SetBitI64(b, 0, c.width, c.value);
    EXPECT_EQ(b[0], c.expected);
  }

  auto unchanged = FromHex("A5 5A");
  // Widths of 0 and 65 are ignored without a throw, although 65 bits would not fit into these two
  // bytes either.
  SetBitU64(unchanged, 0, 0, ~0ull);
  SetBitU64(unchanged, 0, 65, 0);
  EXPECT_EQ(unchanged, FromHex("A5 5A"));
}

TEST(BitFieldsTest, RoundTripOfRandomFields) {
  std::mt19937_64 rng(20261215);
  std::vector<std::uint8_t> buf(32);
  for (int i = 0; i < 2000; ++i) {
    const std::size_t width = 1 + rng() % 64;
    const std::size_t pos = rng() % (buf.size() * 8 - width + 1);
    const std::uint64_t v = rng() & (width == 64 ? ~0ull : ((1ull << width) - 1));
    SetBitU64(buf, pos, width, v);
    ASSERT_EQ(GetBitU64(buf, pos, width), v) << "pos " << pos << " width " << width;
    // Moves the field's top bit to bit 63 and shifts back arithmetically, which copies the sign
    // downwards: 0xD at width 4 becomes -3. The width is at least 1, so neither shift reaches 64.
    const auto sv = static_cast<std::int64_t>(v << (64 - width)) >> (64 - width);
    SetBitI64(buf, pos, width, sv);
    ASSERT_EQ(GetBitI64(buf, pos, width), sv);
  }
}

TEST(BitFieldsTest, EveryFieldOfARandomBufferMatchesABitByBitRead) {
  // Fields inside the buffer and fields in its last eight bytes are read by different paths.
  std::mt19937_64 rng(57);
  std::vector<std::uint8_t> buf(19);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  const std::size_t bits = buf.size() * 8;
  for (std::size_t width = 1; width <= 64; ++width) {
    // The 19 bytes hold 152 bits, so every start from 0 to 152 - width is tried, including those
    // in the last eight bytes.
    for (std::size_t pos = 0; pos + width <= bits; ++pos) {
      std::uint64_t want = 0;
      for (std::size_t i = pos; i < pos + width; ++i) want = (want << 1) | ((buf[i / 8] >> (7 - i % 8)) & 1u);
      ASSERT_EQ(GetBitU64(buf, pos, width), want) << "pos " << pos << " width " << width;
    }
  }
}

TEST(BitFieldsTest, AccessOutsideTheBufferThrowsTheRangeFault) {
  const auto two = FromHex("00 01");
  EXPECT_EQ(GetBitU(two, 15, 1), 1u);  // the last bit is readable
  EXPECT_THROW((void)GetBitU(two, 16, 1), BitRangeError);
  EXPECT_THROW((void)GetBitU(two, 10, 7), BitRangeError);
  EXPECT_THROW((void)GetBitU64(two, 0, 200), BitRangeError);
  // SIZE_MAX - 3 + 8 wraps to 4, which would look like a field inside the 16 bits if the end were
  // computed by plain addition.
  EXPECT_THROW((void)GetBitI32(two, SIZE_MAX - 3, 8), BitRangeError);  // no wrap-around
  EXPECT_THROW((void)GetBitG({}, 0, 1), BitRangeError);
  EXPECT_THROW((void)GetBitU({}, 0, 1), BitRangeError);
  // A field without bits touches no byte, so it reads as 0 even from an empty buffer.
  EXPECT_EQ(GetBitU({}, 0, 0), 0u);

  // A failing write has changed the bits before the first one outside.
  std::vector<std::uint8_t> b(1, 0);
  EXPECT_THROW(SetBitU64(b, 4, 8, 0xFF), BitRangeError);
  // Bits 4 to 7 were set before bit 8 was refused, so a caller that catches the fault must expect
  // a partly written field.
  EXPECT_EQ(b[0], 0x0F);
  EXPECT_THROW(SetBitU64(b, SIZE_MAX - 2, 8, 0xFF), BitRangeError);  // no wrap-around
}

// A read into a field compiles only when the field holds every value of the width.
template <std::size_t width, class T>
constexpr bool kReads = requires(std::span<const std::uint8_t> b, T& f) {
  GetBitInto<width>(b, 0, f);
};
template <std::size_t width, class T>
constexpr bool kSignedReads = requires(std::span<const std::uint8_t> b, T& f) {
  GetBitSignedInto<width>(b, 0, f);
};
static_assert(kReads<8, std::uint8_t> && !kReads<9, std::uint8_t>);
static_assert(kReads<16, std::uint16_t> && !kReads<17, std::uint16_t>);
static_assert(kReads<7, std::int8_t> && !kReads<8, std::int8_t>);  // unsigned 8 bits do not fit a signed byte
static_assert(kReads<31, int> && !kReads<32, int> && kReads<64, std::uint64_t> && !kReads<65, std::uint64_t>);
static_assert(!kReads<0, std::uint8_t> && !kReads<1, bool>);
static_assert(kSignedReads<8, std::int8_t> && !kSignedReads<9, std::int8_t> && kSignedReads<64, std::int64_t>);
static_assert(!kSignedReads<5, std::uint8_t>);  // a signed field needs a signed destination

// Reads into fields give what the typed readers give for the same field: the unsigned value, or
// the sign-extended one, over random positions and every width each type holds.
TEST(BitFieldsTest, ReadsIntoFieldsMatchTheTypedReaders) {
  std::mt19937_64 rng(4242);
  std::vector<std::uint8_t> buf(24);
  for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
  const auto each_width = [&]<std::size_t... w>(std::index_sequence<w...>, auto check) {
    (check.template operator()<w + 1>(), ...);
  };
  for (int round = 0; round < 50; ++round) {
    const std::size_t pos = rng() % (buf.size() * 8 - 64);
    SCOPED_TRACE("pos " + std::to_string(pos));
    each_width(std::make_index_sequence<8>{}, [&]<std::size_t w>() {
      std::uint8_t u = 0;
      GetBitInto<w>(buf, pos, u);
      EXPECT_EQ(u, GetBitU8(buf, pos, w)) << w;
      std::int8_t s = 0;
      GetBitSignedInto<w>(buf, pos, s);
      EXPECT_EQ(s, GetBitI8(buf, pos, w)) << w;
    });
    each_width(std::make_index_sequence<31>{}, [&]<std::size_t w>() {
      int u = 0;
      GetBitInto<w>(buf, pos, u);
      EXPECT_EQ(static_cast<std::uint32_t>(u), GetBitU(buf, pos, w)) << w;
      std::int32_t s = 0;
      GetBitSignedInto<w>(buf, pos, s);
      EXPECT_EQ(s, GetBitI32(buf, pos, w)) << w;
    });
    each_width(std::make_index_sequence<64>{}, [&]<std::size_t w>() {
      std::uint64_t u = 0;
      GetBitInto<w>(buf, pos, u);
      EXPECT_EQ(u, GetBitU64(buf, pos, w)) << w;
      std::int64_t s = 0;
      GetBitSignedInto<w>(buf, pos, s);
      EXPECT_EQ(s, GetBitI64(buf, pos, w)) << w;
    });
  }
  // The range check of the whole field, and nothing written on failure.
  std::uint16_t kept = 7;
  EXPECT_THROW(GetBitInto<12>(FromHex("FF"), 0, kept), BitRangeError);
  EXPECT_EQ(kept, 7);
}

TEST(BitFieldsTest, CountsSetBits) {
  EXPECT_EQ(GetBitOnU64(0), 0);
  EXPECT_EQ(GetBitOnU64(~0ull), 64);
  EXPECT_EQ(GetBitOnU32(0x80000001u), 2);
}

}  // namespace
}  // namespace rtcmscope::support
