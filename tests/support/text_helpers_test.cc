/*
 * Runs the text helpers over tables of input and expected result, then checks the object counter
 * and the random helper. The parsers differ in how they take bad input: one stops and keeps what
 * it has, one computes on regardless, one returns the caller's default and one answers false. The
 * table tests name the current input through SCOPED_TRACE, so a failure shows its case. The
 * counter test relies on its threads being joined before their results are merged.
 */
#include "support/text_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/object_dna.h"
#include "testing/testing.h"

namespace rtcmscope::support {
namespace {

using rtcmscope::testing::FromHex;

TEST(TextHelpersTest, HexStrToBufConvertsUntilTheFirstBadPair) {
  struct Case {
    std::string_view in;
    std::string_view want_hex;
  };
  const Case cases[] = {
      {"01 ab\r\nFF", "01 AB FF"},
      {"01zz02", "01"},
      {"0", ""},
      {"", ""},
      {"d3 0 0 13", "D3 00 13"},  // blanks go before pairing, so they may split a pair
      {"abc", "AB"},              // a lone last digit is ignored
      {"0g12", ""},               // a bad pair stops at once
      {"12\t34", "12"},           // only blank, CR and LF are removed
      {"-1", ""},
      {"0x12", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(HexStrToBuf(c.in), FromHex(c.want_hex));
  }
}

// Each character does value * 16 + digit, so "1A" gives 1 * 16 + 10 = 26. Bad characters go
// through the same sum: 'G' is 71 - 55 = 16, and "1 " is 16 + (32 - 55) = -7.
TEST(TextHelpersTest, HexToIntAccumulatesWithoutValidation) {
  struct Case {
    std::string_view in;
    std::int64_t want;
  };
  const Case cases[] = {
      {"1A", 26},
      {"1a", 26},
      {"", 0},
      {"7FFFFFFFFFFFFFFF", INT64_MAX},
      {"FFFFFFFFFFFFFFFF", -1},     // wraps into the sign
      {"10000000000000000", 0},     // the 17th digit shifts everything out
      {"G", 'G' - 55},              // not a digit: code minus 55
      {"1 ", 16 * 1 + (' ' - 55)},  // a blank counts negative
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(HexToInt(c.in), c.want);
  }
}

TEST(TextHelpersTest, Round64RoundsHalvesAwayFromZero) {
  struct Case {
    double x;
    int places;
    double want;
  };
  // Negative places round to the left of the decimal point: 1234.5 with -2 goes to whole hundreds,
  // 1200.
  const Case cases[] = {
      {2.5, 0, 3},           {-2.5, 0, -3},      {0.5, 0, 1},  {1.23456, 2, 1.23}, {1.5, 0, 2},
      {-1.23456, 3, -1.235}, {1234.5, -2, 1200}, {-0.4, 0, 0}, {7.0, 3, 7.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << " to " << c.places);
    EXPECT_DOUBLE_EQ(Round64(c.x, c.places), c.want);
  }
  // NaN is unequal even to itself, so it can't go through the table's comparison.
  EXPECT_TRUE(std::isnan(Round64(NAN, 2)));
}

TEST(TextHelpersTest, CheckTrimPrefixComparesBytesExactly) {
  struct Case {
    std::string_view text, prefix, rest;
    bool found;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:2101", "tcp://", "127.0.0.1:2101", true},
      {"TCP://host", "tcp://", "TCP://host", false},
      {"abc", "abc", "", true},
      {"ab", "abc", "ab", false},
      {"abc", "", "abc", true},
      {"", "", "", true},
      {"xabc", "abc", "xabc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.prefix));
    const auto [rest, found] = CheckTrimPrefix(c.text, c.prefix);
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(found, c.found);
  }
}

TEST(TextHelpersTest, StrToIntDefParsesSigned32BitDecimalsOrGivesTheDefault) {
  struct Case {
    std::string_view in;
    std::int32_t want;
  };
  // A default that no valid row parses to, so a rejected text can't be mistaken for a parsed 0
  // such as "-0".
  constexpr std::int32_t kDef = -77;
  const Case cases[] = {
      {"123", 123},
      {"-123", -123},
      {"+7", 7},
      {"007", 7},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", kDef},
      {"-2147483649", kDef},
      {"99999999999999999999999", kDef},
      {"", kDef},
      {"+", kDef},
      {"-", kDef},
      {"+-1", kDef},
      {"--1", kDef},
      {" 1", kDef},
      {"1 ", kDef},
      {"1.5", kDef},
      {"0x10", kDef},
      {"1_000", kDef},
      {"١", kDef},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(StrToIntDef(c.in, kDef), c.want);
  }
}

TEST(TextHelpersTest, TryStrToBoolAcceptsOnlyTheListedTexts) {
  for (const char* text : {"true", "TRUE", "1", "YES", "yes", "是"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(TryStrToBool(text));
  }
  for (const char* text : {"True", "Yes", "yES", "0", "false", "", " true", "true ", "2", "否", "t", "y"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(TryStrToBool(text));
  }
}

TEST(ObjectDNATest, NumbersAreUniqueAndConsecutiveAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  // Sized before the threads start: each thread appends only to its own inner vector, and the
  // outer one must not reallocate meanwhile.
  std::vector<std::vector<std::uint32_t>> got(kThreads);
  {
    // The jthreads join when this block ends, so got is complete before it is read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&got, t] {
        for (int i = 0; i < kEach; ++i) got[t].push_back(NewObjectDNA());
      });
    }
  }
  std::vector<std::uint32_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // Only a lower bound, because earlier calls in the same process may already have taken numbers.
  ASSERT_GE(all.front(), 1u);
  // After sorting, a step of exactly 1 proves both claims: a duplicate would give a step of 0, a
  // lost number a step of 2.
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1);
  EXPECT_GT(NewObjectDNA(), all.back());
}

TEST(ObjectDNATest, RandomIntnStaysInRange) {
  // With n = 1 the half-open range [0, n) leaves 0 as the sole result.
  for (const std::int64_t n : {1, 2, 7, 1'000'000'007}) {
    SCOPED_TRACE(n);
    for (int i = 0; i < 200; ++i) {
      const std::int64_t v = RandomIntn(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
    }
  }
  // An empty or negative range gives 0.
  EXPECT_EQ(RandomIntn(0), 0);
  EXPECT_EQ(RandomIntn(-5), 0);
}

}  // namespace
}  // namespace rtcmscope::support
