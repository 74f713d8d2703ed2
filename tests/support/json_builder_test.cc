/*
 * Pins the exact text produced for JSON values, escaped strings and builder chains, so a change in
 * number format or escaping shows up at once. Table-driven tests call ToJSONValString and
 * EscapeJsonStrSimple directly, while the later ones drive a JSONBuilder, which gathers text
 * across calls until Reset. The caller of the builder writes braces and commas, except that
 * AddValues puts the commas between its own pairs.
 */
#include "support/json_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace rtcmscope::support {
namespace {

// Its text holds a bare quote, which shows that the result of String() goes between quotes without
// escaping: st"1 prints as "st"1".
struct Station {
  std::string String() const { return "st\"1"; }
};

TEST(JSONBuilderTest, ValuesPrintAsJsonText) {
  struct Case {
    const char* name;
    JSONValue value;
    std::string want;
  };
  // The int8 row must print as a number and not as a character. The time row drops its fraction:
  // 999'999'999 nanoseconds do not round 05:04:09 up to 05:04:10.
  const Case cases[] = {
      {"null", nullptr, "null"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"negative int", -5, "-5"},
      {"int8", std::int8_t{-128}, "-128"},
      {"uint16", std::uint16_t{65535}, "65535"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"double", 0.1, "0.100000"},
      {"float", 1.5f, "1.500000"},
      {"negative double", -2.25, "-2.250000"},
      {"double rounds to six decimals", 2.0000009, "2.000001"},
      {"large double", 1e20, "100000000000000000000.000000"},
      {"text", "a\"b", "\"a\\\"b\""},
      {"std::string", std::string("x\ny"), "\"x\\ny\""},
      {"empty text", std::string_view(), "\"\""},
      {"time", Time::FromCivilUtc(2024, 3, 7, 5, 4, 9, 999'999'999), "\"2024-03-07 05:04:09\""},
      {"zero time", Time(), "\"\""},
      {"self-describing", Station{}, "\"st\"1\""},
      {"quoted as it is", JSONValue::Quoted{"a\\b"}, "\"a\\b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJSONValString(c.value), c.want);
  }
}

TEST(JSONBuilderTest, EscapesControlCharactersQuotesAndBackslashes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The control-character row gives its length of 4, because a view made from the bare literal
  // would end at the embedded zero byte.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
      {std::string_view("\x01\x1F\0\x7F", 4), std::string_view("\x01\x1F\0\x7F", 4)},  // left as they are
      {"/", "/"},
      {"解码异常", "解码异常"},
      {"\xF0\x9F\x9B\xB0", "\xF0\x9F\x9B\xB0"},  // four-byte sequence
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(EscapeJsonStrSimple(c.in), c.want);
  }
}

TEST(JSONBuilderTest, InvalidUtf8BecomesOneReplacementPerBadByte) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string_view in;
    std::string want;
  };
  // After a bad byte, decoding resumes at the very next one. In C3 C3 A9 the first C3 lacks a
  // continuation byte and is replaced, then C3 A9 is read as a valid pair.
  const Case cases[] = {
      {"stray continuation", "a\x80z", "a" + r + "z"},
      {"invalid lead byte", "\xFF", r},
      {"truncated sequence", "\xE8\xA7", r + r},
      {"truncated before ascii", "\xE8\xA7\"", r + r + "\\\""},
      {"overlong two-byte", "\xC0\xAF", r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"valid after invalid", "\xC3\xC3\xA9", r + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeJsonStrSimple(c.in), c.want);
  }
}

TEST(JSONBuilderTest, BuildsAnObjectMemberByMember) {
  JSONBuilder j;
  j.ObjectBegin().Add("name", "pool \"a\"").Spliter().Add("workers", 4u).Spliter().Add("ke\"y", nullptr);
  // The separator before AddValues is needed, since it writes no comma ahead of its first pair.
  j.Spliter().AddValues({"busy", true, "load", 0.5}).ObjectEnd();
  EXPECT_EQ(j.String(), R"({"name":"pool \"a\"","workers":4,"ke"y":null,"busy":true,"load":0.500000})");
  EXPECT_EQ(j.Builder().Len(), j.String().size());
  // Without the reset, the empty object would be appended to the text already gathered.
  j.Reset();
  j.ObjectBegin().ObjectEnd();
  EXPECT_EQ(j.String(), "{}");
}

TEST(JSONBuilderTest, AddValuesSkipsPairsWithoutTextKeysAndCommasOnlyBetweenWrittenPairs) {
  struct Case {
    const char* name;
    std::vector<JSONValue> kv;
    std::string want;
  };
  // A Time or Station prints in quotes but still does not count as a text key. Commas depend on
  // what was written, not on position: {5, "x", "b", 2} gives "b":2 with no comma in front.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"one pair", {"a", 1}, R"("a":1)"},
      {"first key skipped", {5, "x", "b", 2}, R"("b":2)"},
      {"middle key skipped", {"a", 1, nullptr, 2, "c", 3}, R"("a":1,"c":3)"},
      {"every key skipped", {1, 2, true, false, Time(), 3}, ""},
      {"described key skipped", {Station{}, 1, "d", 4}, R"("d":4)"},
      {"text value", {"s", std::string("line\n")}, R"("s":"line\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSONBuilder j;
    j.AddValues(c.kv);
    EXPECT_EQ(j.String(), c.want);
  }
}

TEST(JSONBuilderTest, AddValuesWithAnOddCountIsAFaultAndWritesNothing) {
  JSONBuilder j;
  j.ObjectBegin();
  try {
    j.AddValues({"a", 1, "b"});
    FAIL() << "expected std::logic_error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "kv Pairs 长度必须是双数");
  }
  // The complete pair "a", 1 must not appear either, so the count has to be checked before the
  // first write.
  EXPECT_EQ(j.String(), "{");
}

}  // namespace
}  // namespace rtcmscope::support
