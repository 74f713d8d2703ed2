/*
 * Checks the percent-escaping of URL text and the way back. Tables of fixed inputs pin down what
 * the integer modes escape, and random bytes are then sent through EscapeExUrl and UnescapeEx.
 * Both directions must be given the same mode, because it decides which characters stay bare and
 * whether '+' means a blank.
 */
#include "endpoint/url_escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace rtcmscope::endpoint {
namespace {

TEST(UrlEscapeTest, EscapesWhatTheModeAsksFor) {
  struct Case {
    int mode;
    const char* in;
    const char* out;
  };
  // The input u@h:1/p?x tells the modes apart: 2 escapes '@', ':' and '/' but keeps '?', 1 does
  // the reverse, and 4 keeps all four. '%' is escaped even in mode 4, or unescaping would take it
  // for the start of an escape.
  const Case cases[] = {
      {3, "a b/c", "a+b%2Fc"},
      {3, "a=1&b=2", "a%3D1%26b%3D2"},
      {3, "abc-._~XYZ09", "abc-._~XYZ09"},
      {3, "$&+,/:;=?@", "%24%26%2B%2C%2F%3A%3B%3D%3F%40"},
      {3, "100%\"{}\x01\xff", "100%25%22%7B%7D%01%FF"},
      {3, "主", "%E4%B8%BB"},
      {0, "a b?", "a%20b%3F"},  // any other mode escapes as the query mode, but a blank as %20
      {9, "@", "%40"},
      {2, "u@h:1/p?x", "u%40h%3A1%2Fp?x"},
      {1, "u@h:1/p?x", "u@h:1/p%3Fx"},
      {1, "a b", "a%20b"},
      {4, "u@h:1/p?x &", "u@h:1/p?x%20&"},
      {4, "%", "%25"},
      {3, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.in);
    EXPECT_EQ(EscapeExUrl(c.in, c.mode), c.out);
  }
  EXPECT_EQ(QueryEscapeUrl("a b/c"), "a+b%2Fc");
}

TEST(UrlEscapeTest, UnescapesAndNamesTheFirstBadEscape) {
  using namespace std::string_literals;
  // The texts are std::string because one expected output contains a NUL byte, where a C string
  // would end.
  struct Case {
    int mode;
    std::string in;
    std::string out;    // when the text is well formed
    std::string error;  // else
  };
  // An error quotes at most three characters from the first bad '%': "%zz1" names "%zz", and
  // "ok%41%" passes the good %41 and names the lone "%". The literal with \x01 is split so that
  // the 2 is not read as another hex digit.
  const Case cases[] = {
      {3, "a+b%2Fc", "a b/c", ""},
      {1, "a+b%2fc", "a+b/c", ""},  // '+' is a blank in the query mode only; hex either case
      {3, "%E4%B8%BB%00", "主\0"s, ""},
      {3, "plain", "plain", ""},
      {3, "", "", ""},
      {3, "%4", "", "invalid URL escape \"%4\""},
      {3, "%zz1", "", "invalid URL escape \"%zz\""},
      {3, "ok%41%", "", "invalid URL escape \"%\""},
      {2, "x%4g%zz", "", "invalid URL escape \"%4g\""},
      {3,
       "%\x01"
       "2",
       "", "invalid URL escape \"%\\x012\""},
      {3, "%\"", "", "invalid URL escape \"%\\\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto r = UnescapeEx(c.in, c.mode);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(*QueryUnescape("a+b%2Fc"), "a b/c");
  EXPECT_EQ(QueryUnescape("%4").error(), EscapeError{"%4"}.Message());
}

TEST(UrlEscapeTest, EveryModeRoundTripsRandomBytes) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 64);
  for (int i = 0; i < 3000; ++i) {
    std::string text(static_cast<std::size_t>(length(rng)), '\0');
    // The full byte range brings in NUL, '%', '+' and bytes that are not valid UTF-8.
    for (char& c : text) c = static_cast<char>(byte(rng));
    for (const int mode : {1, 2, 3, 4}) {
      const std::string escaped = EscapeExUrl(text, mode);
      if (mode == 3) {
        // The query form is a safe last field of a command line: no '/', '@', ':' or blank.
        EXPECT_EQ(escaped.find_first_of("/@: \r\n"), std::string::npos) << escaped;
      }
      const auto back = UnescapeEx(escaped, mode);
      ASSERT_TRUE(back.ok()) << back.error();
      ASSERT_EQ(*back, text) << "mode " << mode << " escaped " << escaped;
    }
  }
}

}  // namespace
}  // namespace rtcmscope::endpoint
