#include <gtest/gtest.h>

#include <string>

#include "support/text_helpers.h"

namespace rtcmscope::support {
namespace {

TEST(EscapeControlBytesTest, ControlBytesAndBrokenUtf8AreEscapedValidTextStays) {
  struct Case {
    std::string in;
    std::string out;
    bool keep_line_ends = false;
  };
  const Case cases[] = {
      {"TRIMBLE NETR9", "TRIMBLE NETR9"},
      {"\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},      // terminal title
      {"\x1b[31mRED\x1b[0m", "\\x1B[31mRED\\x1B[0m"},  // colours
      {std::string("a\0b", 3), "a\\x00b"},             // NUL
      {"tab\tdel\x7f", "tab\\x09del\\x7F"},            // TAB and DEL
      {"line\r\nnext", "line\\x0D\\x0Anext"},          // line ends escaped by default
      {"line\r\nnext", "line\r\nnext", true},          // ...or kept for multi-line replies
      {"\xc2\x9b"
       "31m",
       "\\xC2\\x9B31m"},  // C1 CSI in UTF-8 form
      {"\x9b"
       "31m",
       "\\x9B31m"},  // bare C1 byte (not UTF-8)
      {"\xe5\xa4\xa9\xe7\xba\xbf \xc2\xb0 \xf0\x9f\x9b\xb0", "\xe5\xa4\xa9\xe7\xba\xbf \xc2\xb0 \xf0\x9f\x9b\xb0"},
      {"\xc0\xaf", "\\xC0\\xAF"},                    // overlong '/'
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},           // surrogate
      {"\xe5\xa4", "\\xE5\\xA4"},                    // truncated sequence at the end
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
      // Bidirectional controls would reorder the line on a terminal: right-to-left override,
      // left-to-right mark, isolates, the Arabic letter mark. Other punctuation nearby stays.
      {"abc\xe2\x80\xae"
       "txt.exe",
       "abc\\u202Etxt.exe"},
      {"a\xe2\x80\x8e"
       "b\xe2\x81\xa6"
       "c\xe2\x81\xa9"
       "d\xd8\x9c"
       "e",
       "a\\u200Eb\\u2066c\\u2069d\\u061Ce"},
      {"\xe2\x80\x94 \xe2\x80\xaf \xe2\x81\xaa", "\xe2\x80\x94 \xe2\x80\xaf \xe2\x81\xaa"},  // dash, NNBSP, U+206A
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QuoteText(c.in));
    EXPECT_EQ(EscapeControlBytes(c.in, c.keep_line_ends), c.out);
  }
}

TEST(EscapeControlBytesTest, EveryByteValueComesOutPrintable) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string out = EscapeControlBytes(all);
  for (const char c : out) {
    const auto u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 && u < 0x7F) << static_cast<int>(u);  // lone high bytes are never valid UTF-8
  }
}

TEST(MaskUserInfoTest, ThePasswordGoesWhateverItHolds) {
  const std::pair<std::string, std::string> cases[] = {
      {"u:secret@127.0.0.1:1", "u:***@127.0.0.1:1"},
      {"u:p@ss@host:2101", "u:***@host:2101"},
      {"u:@host:2101", "u:***@host:2101"},
      {"host:2101", "host:2101"},
      {"user@host", "user@host"},  // no password
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MaskUserInfo(in), out) << in;
}

}  // namespace
}  // namespace rtcmscope::support
