// The appenders give exactly what printf gives, on the values where a hand-written conversion
// goes wrong: rounding ties, negative zero, values that round to zero, overflowing widths,
// magnitudes at the limit of the exact path, NaN and infinities; then many random values.
#include "support/text_append.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "support/hex_text.h"

namespace rtcmscope::support {
namespace {

std::string Printf(double x, int precision, int width) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%*.*f", width, precision, x);
  return buf;
}

std::string Fixed(double x, int precision, int width) {
  std::string out = "<";  // what is there already stays
  AppendFixed(out, x, precision, width);
  return out.substr(1);
}

TEST(TextAppendTest, FixedIsPrintfOnTheHardValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {0.0,
                           -0.0,
                           1.0625,
                           1.1875,
                           -1.0625,
                           35.0625,
                           0.0625,
                           2.5,
                           0.5,
                           -0.5,
                           1.5,
                           3.5,
                           0.0005,
                           0.0015,
                           -0.0004,
                           -1e-300,
                           1e-300,
                           4e-324,
                           999.9995,
                           999999999.9995,
                           1e9,
                           -1e8,
                           123456789012.3125,
                           4503599627370.4955,
                           4503599627370495.5,
                           4503599627370496.0,
                           9007199254740993.0,
                           1e22,
                           -1e300,
                           0.1,
                           0.7,
                           1.005,
                           2.675,
                           8.345,
                           1.45,
                           -2.5e-7,
                           24922297.434,
                           130967156.067,
                           -3694.043,
                           inf,
                           -inf,
                           nan,
                           -nan};
  for (const double x : values) {
    for (int precision : {0, 1, 2, 3, 4, 6, 9, 12}) {
      for (int width : {0, 1, 13, 20}) {
        SCOPED_TRACE(fmt::format("{} %{}.{}f", x, width, precision));
        // fmt's printf is what the reports used; the C library must agree with both.
        EXPECT_EQ(Fixed(x, precision, width), fmt::sprintf("%*.*f", width, precision, x));
        if (!std::isnan(x)) {
          EXPECT_EQ(Fixed(x, precision, width), Printf(x, precision, width));
        }
        std::string field;
        AppendFixed3Field(field, x);
        EXPECT_EQ(field, fmt::sprintf("%13.3f ", x));
      }
    }
  }
}

TEST(TextAppendTest, FixedIsPrintfOnRandomValuesOfEveryMagnitude) {
  std::mt19937_64 gen(20261215);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-12, 17);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int precision = 0; precision <= 9; ++precision) {
    for (int i = 0; i < 20000; ++i) {
      double x = mantissa(gen) * std::pow(10.0, exponent(gen));
      if (i % 4 == 0) x = std::ldexp(std::round(std::ldexp(x, 8)), -8);  // dyadic: many exact ties
      if (i % 97 == 0) {
        const std::uint64_t b = bits(gen);
        std::memcpy(&x, &b, sizeof x);  // any bit pattern
      }
      const std::string want = Printf(x, precision, 13);
      ASSERT_EQ(Fixed(x, precision, 13), std::isnan(x) ? fmt::sprintf("%13.*f", precision, x) : want)
          << fmt::format("{:a} at precision {}", x, precision);
      if (precision == 3) {
        std::string field;
        AppendFixed3Field(field, x);
        ASSERT_EQ(field, fmt::sprintf("%13.3f ", x)) << fmt::format("{:a}", x);
      }
    }
  }
}

// The observation field takes a digit-block path up to 10^13: every count of integer digits on
// both sides of the 13-column border, with and without a sign, zeros inside the number, and values
// that round up into one more digit.
TEST(TextAppendTest, ObservationFieldIsPrintfForEveryDigitCountAndSign) {
  std::mt19937_64 gen(1215);
  std::vector<double> values = {0.0,          -0.0,    0.0004,        -0.0004,       0.0005,
                                0.0015,       -0.0005, 99999999.9995, -9999999.9995, 999999999.9995,
                                1e13 - 0.001, 1e13,    -1e13,         100000000.001, -10000000.01};
  for (int digits = 0; digits <= 17; ++digits) {
    const double top = std::pow(10.0, digits);
    std::uniform_real_distribution<double> in_range(top / 10, top);
    std::uniform_int_distribution<std::int64_t> thousandths(0, static_cast<std::int64_t>(std::min(top * 1000, 9e15)));
    for (int i = 0; i < 4000; ++i) {
      const double x = i % 2 == 0 ? in_range(gen) : static_cast<double>(thousandths(gen)) / 1000;
      values.push_back(x);
      values.push_back(-x);
    }
  }
  for (const double x : values) {
    std::string field;
    AppendFixed3Field(field, x);
    ASSERT_EQ(field, fmt::sprintf("%13.3f ", x)) << fmt::format("{:a}", x);
  }
}

// A writer's pieces reach the string in order across its block's borders, long texts included.
TEST(TextAppendTest, WriterKeepsEveryPieceInOrderAcrossBlocks) {
  std::string out = "start|";
  std::string want = out;
  {
    TextWriter w(out);
    for (int i = 0; i < 2000; ++i) {
      w.Lit(", psrng:");
      w.Fixed3Field(i * 1234.5678);
      w.Int(-i, 5);
      w.Char('|');
      const std::string long_text(i % 7 == 0 ? TextWriter::kBlock : 3, static_cast<char>('a' + i % 26));
      w.Text(long_text);
      const std::uint8_t bytes[] = {static_cast<std::uint8_t>(i), 0xD3};
      w.Hex(bytes, " ");
      want += ", psrng:" + fmt::sprintf("%13.3f ", i * 1234.5678) + fmt::sprintf("%5d", -i) + "|" + long_text +
              fmt::format("{:02X} D3 ", i & 0xFF);
    }
  }
  EXPECT_EQ(out, want);
}

TEST(TextAppendTest, IntegersAreWrittenAsPrintfWritesThem) {
  const std::int64_t values[] = {0,
                                 1,
                                 -1,
                                 9,
                                 10,
                                 99,
                                 100,
                                 -100,
                                 604784000,
                                 2147483647,
                                 -2147483648LL,
                                 std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};
  for (const auto v : values) {
    for (int width : {0, 3, 12, 21, 600}) {  // 600: blanks wider than the writer's block
      std::string out;
      AppendInt(out, v, width);
      EXPECT_EQ(out, fmt::sprintf("%*lld", width, static_cast<long long>(v))) << v;
      out.clear();
      const auto u = static_cast<std::uint64_t>(v);
      AppendUint(out, u, width);
      EXPECT_EQ(out, fmt::sprintf("%*llu", width, static_cast<unsigned long long>(u))) << u;
    }
  }
  std::string out;
  AppendUint(out, std::numeric_limits<std::uint64_t>::max(), 22);
  EXPECT_EQ(out, "  18446744073709551615");
}

TEST(TextAppendTest, HexHasTwoUpperCaseDigitsPerByteAndTheSeparator) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // Lengths on both sides of the 16-byte blocks, so that the tail after the last block is covered
  // with low and high byte values.
  for (std::string_view sep : {"", " ", ", "}) {
    for (const std::size_t len : {0, 1, 15, 16, 17, 31, 33, 200, 256}) {
      for (const std::size_t from : {std::size_t{0}, 256 - len}) {
        std::string want;
        for (std::size_t i = from; i < from + len; ++i) want += fmt::format("{:02X}{}", i, sep);
        std::string out = "x";
        AppendHex(out, std::span(all).subspan(from, len), sep);
        EXPECT_EQ(out, "x" + want) << "separator '" << sep << "', " << len << " bytes from " << from;
      }
    }
  }
  EXPECT_EQ(BufToHexStr(all, 3, " "), "00 01 02 ");
  EXPECT_EQ(BufToHexStr({}, 0, " "), "");
}

}  // namespace
}  // namespace rtcmscope::support
