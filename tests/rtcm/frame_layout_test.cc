#include "rtcm/frame_layout.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/bit_fields.h"
#include "testing/testing.h"

namespace rtcmscope::rtcm {
namespace {

using rtcmscope::testing::FromHex;

TEST(FrameLayoutTest, EmptyMessageFrameIsTheKnownSixBytes) { EXPECT_EQ(MakeFrame({}), FromHex("D3 00 00 47 EA 4B")); }

// Frames written around a copied body and around a body already in place are the same, and the
// independent reference scan finds each as one whole frame of that message.
TEST(FrameLayoutTest, CopiedAndInPlaceBodiesGiveTheFrameTheReferenceScanFinds) {
  std::mt19937 rng(3);
  for (const std::size_t len : {1U, 19U, 255U, 256U, 1023U}) {
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> body(len);
    for (auto& b : body) b = static_cast<std::uint8_t>(rng());
    const std::vector<std::uint8_t> copied = MakeFrame(body);

    std::vector<std::uint8_t> in_place(len + 6 + 4, 0xEE);  // room to spare stays untouched
    std::copy(body.begin(), body.end(), in_place.begin() + 3);
    ASSERT_EQ(WriteFrame(in_place, std::span(in_place).subspan(3, len)), len + 6);
    EXPECT_EQ(std::vector<std::uint8_t>(in_place.begin(), in_place.begin() + static_cast<std::ptrdiff_t>(len + 6)),
              copied);
    EXPECT_EQ(std::vector<std::uint8_t>(in_place.end() - 4, in_place.end()), std::vector<std::uint8_t>(4, 0xEE));

    const auto found = testing::ReferenceScan(copied);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].offset, 0U);
    EXPECT_EQ(found[0].bytes, copied);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), copied.begin() + 3));
  }
}

TEST(FrameLayoutTest, TooShortAFrameIsRefusedUntouched) {
  const std::vector<std::uint8_t> body = {1, 2, 3};
  std::vector<std::uint8_t> frame(8, 0xEE);  // one byte short
  EXPECT_THROW(WriteFrame(frame, body), support::BitRangeError);
  EXPECT_EQ(frame, std::vector<std::uint8_t>(8, 0xEE));
}

}  // namespace
}  // namespace rtcmscope::rtcm
