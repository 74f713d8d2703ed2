/*
 * Exercises the decoders of messages 31 to 34 on bodies assembled bit by bit, so each raw field
 * value is known in advance. A test writes the 12-bit message number and the coefficient fields,
 * calls a decoder at position 0, then compares the returned bit position and the scaled values in
 * the record. The remaining tests cover bodies that end too early, which must throw, and bodies of
 * another message, which must return -1.
 */
#include "gnss/ionosphere.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/bit_fields.h"

namespace rtcmscope::gnss {
namespace {

// A body whose message number is followed by `fields`, {offset after the number, width, raw}.
struct Field {
  std::size_t offset;
  std::size_t width;
  // Signed so that a test can write -1 directly; Body casts it to unsigned, and the low `width`
  // bits carry the two's complement pattern.
  std::int64_t raw;
};

// The length is fixed by `bytes` and not by the fields, which lets a test cut a body short. Bits
// that no field covers stay zero.
std::vector<std::uint8_t> Body(int msg_id, std::size_t bytes, std::initializer_list<Field> fields) {
  std::vector<std::uint8_t> b(bytes, 0);
  support::SetBitU64(b, 0, 12, static_cast<std::uint64_t>(msg_id));
  for (const auto& f : fields) support::SetBitU64(b, 12 + f.offset, f.width, static_cast<std::uint64_t>(f.raw));
  return b;
}

TEST(IonosphereTest, KlobucharCoefficientsOf31And33) {
  const std::int64_t raw[8] = {-1, 127, -128, 1, -128, 3, -2, 127};
  // Each scale is a power of two, so the products are exact and EXPECT_EQ needs no tolerance. For
  // the first beta, -128 * 2048 = -262144.
  const double want[8] = {-std::ldexp(1.0, -30),
                          127 * std::ldexp(1.0, -27),
                          -128 * std::ldexp(1.0, -24),
                          std::ldexp(1.0, -24),
                          -262144.0,
                          3 * 16384.0,
                          -2 * 65536.0,
                          127 * 65536.0};
  for (int id : {31, 33}) {
    SCOPED_TRACE(id);
    auto body = Body(id, 10, {});
    for (std::size_t i = 0; i < 8; ++i) support::SetBitU64(body, 12 + 8 * i, 8, static_cast<std::uint64_t>(raw[i]));
    std::vector<double> got;
    int pos = 0;
    if (id == 31) {
      Gnss31Bds r;
      pos = DecodeRtcm31(r, body, 0);
      got = {r.BDS_Alpha0, r.BDS_Alpha1, r.BDS_Alpha2, r.BDS_Alpha3,
             r.BDS_Beta0,  r.BDS_Beta1,  r.BDS_Beta2,  r.BDS_Beta3};
    } else {
      IgmasIonos r;
      pos = DecodeIgmas33(r, body, 0);
      EXPECT_EQ(r.MsgId, 33);
      got = {r.Alpha0, r.Alpha1, r.Alpha2, r.Alpha3, r.Beta0, r.Beta1, r.Beta2, r.Beta3};
    }
    // The eight coefficients fill 64 bits, but the position advances 68 past the number: 80 bits,
    // exactly the 10 bytes of the body.
    EXPECT_EQ(pos, 12 + 68);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i], want[i]) << "coefficient " << i;
  }
}

TEST(IonosphereTest, GlobalModelCoefficientsOf32) {
  // α1 has 10 unsigned bits; α3, α4 unsigned; α5 unsigned and negated; the others signed.
  const auto body = Body(32, 11,
                         {{0, 10, 0x3FF},
                          {10, 8, -1},
                          {18, 8, 0xFF},
                          {26, 8, 0x80},
                          {34, 8, 0x10},
                          {42, 8, -128},
                          {50, 8, 127},
                          {58, 8, 1},
                          {66, 8, -2}});
  Gnss32Bds r;
  EXPECT_EQ(DecodeRtcm32(r, body, 0), 12 + 76);
  // The step is 1/8 for all nine: 0x3FF is 1023, and 1023 / 8 = 127.875.
  EXPECT_EQ(r.BDS_Alpha1, 127.875);
  EXPECT_EQ(r.BDS_Alpha2, -0.125);
  EXPECT_EQ(r.BDS_Alpha3, 31.875);
  // Tells unsigned from signed reading: 0x80 is 128 / 8 = 16, where a signed read would give -16.
  EXPECT_EQ(r.BDS_Alpha4, 16.0);
  EXPECT_EQ(r.BDS_Alpha5, -2.0);
  EXPECT_EQ(r.BDS_Alpha6, -16.0);
  EXPECT_EQ(r.BDS_Alpha7, 15.875);
  EXPECT_EQ(r.BDS_Alpha8, 0.125);
  EXPECT_EQ(r.BDS_Alpha9, -0.25);
}

TEST(IonosphereTest, NeQuickParametersAndStormFlagsOf34) {
  struct Case {
    std::int64_t ai0, ai1, ai2, flags;
    double want_ai0, want_ai1, want_ai2;
    double want_flags[5];
  };
  // Raw extremes of each width with steps of 1/4, 1/256 and 1/32768, for example 2047 / 4 =
  // 511.75. The first flag is the most significant of the five bits, so 0x10 sets SF1 alone and
  // 0x05 sets SF3 and SF5.
  const Case cases[] = {
      {2047, -1024, -8192, 0x1F, 511.75, -4.0, -0.25, {1, 1, 1, 1, 1}},
      {4, 1023, 8191, 0x10, 1.0, 1023 / 256.0, 8191 / 32768.0, {1, 0, 0, 0, 0}},
      {0, 1, -1, 0x05, 0.0, 1 / 256.0, -1 / 32768.0, {0, 0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    const auto body = Body(34, 8, {{0, 11, c.ai0}, {11, 11, c.ai1}, {22, 14, c.ai2}, {36, 5, c.flags}});
    IgmasGalileoIonos r;
    EXPECT_EQ(DecodeIgmas34(r, body, 0), 12 + 44);
    EXPECT_EQ(r.MsgId, 34);
    EXPECT_EQ(r.Ai0, c.want_ai0);
    EXPECT_EQ(r.Ai1, c.want_ai1);
    EXPECT_EQ(r.Ai2, c.want_ai2);
    const double got[5] = {r.SF1, r.SF2, r.SF3, r.SF4, r.SF5};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], c.want_flags[i]) << "SF" << i + 1;
  }
}

TEST(IonosphereTest, ShortBodiesRaiseTheRangeFaultAndKeepWhatWasRead) {
  // 33 cut after 40 bits of coefficients: the first five are read, the sixth faults.
  auto body = Body(33, 7, {{0, 8, 1}, {32, 8, 1}});
  IgmasIonos r;
  EXPECT_THROW(DecodeIgmas33(r, body, 0), support::BitRangeError);
  EXPECT_EQ(r.Alpha0, std::ldexp(1.0, -30));
  EXPECT_EQ(r.Beta0, 2048.0);
  // The sixth coefficient would span bits 52 to 59 of a 56-bit body, so it keeps its initial zero.
  EXPECT_EQ(r.Beta1, 0.0);
  Gnss31Bds r31;
  EXPECT_THROW(DecodeRtcm31(r31, Body(31, 7, {}), 0), support::BitRangeError);
  Gnss32Bds r32;
  EXPECT_THROW(DecodeRtcm32(r32, Body(32, 10, {}), 0), support::BitRangeError);
  IgmasGalileoIonos r34;
  // Six bytes end at bit 48, just where the storm flags begin.
  EXPECT_THROW(DecodeIgmas34(r34, Body(34, 6, {}), 0), support::BitRangeError);
}

// Each decoder reads the message number itself and takes no other message's body, however long.
TEST(IonosphereTest, DecodersRefuseTheBodyOfAnotherMessage) {
  const auto ones = [](int msg_id) {
    auto b = Body(msg_id, 16, {});
    // Starting at byte 2 leaves the 12-bit number intact, while the ones make a wrongly accepted
    // body show up as non-zero values.
    for (std::size_t i = 2; i < b.size(); ++i) b[i] = 0xFF;
    return b;
  };
  for (const int other : {30, 31, 32, 33, 34, 35, 1005}) {
    SCOPED_TRACE(other);
    const auto body = ones(other);
    Gnss31Bds r31;
    Gnss32Bds r32;
    IgmasIonos r33;
    IgmasGalileoIonos r34;
    // Comparing two booleans checks both directions: a decoder must return -1 for foreign numbers
    // and something else for its own.
    EXPECT_EQ(DecodeRtcm31(r31, body, 0) == -1, other != 31);
    EXPECT_EQ(DecodeRtcm32(r32, body, 0) == -1, other != 32);
    EXPECT_EQ(DecodeIgmas33(r33, body, 0) == -1, other != 33);
    EXPECT_EQ(DecodeIgmas34(r34, body, 0) == -1, other != 34);
    // A refused body leaves the record as it was.
    EXPECT_EQ(r31.BDS_Alpha0 == 0.0, other != 31);
    EXPECT_EQ(r33.MsgId == 0, other != 33);
    EXPECT_EQ(r34.MsgId == 0, other != 34);
  }
}

}  // namespace
}  // namespace rtcmscope::gnss
