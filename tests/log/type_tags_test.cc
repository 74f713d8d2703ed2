#include "log/type_tags.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "testing/testing.h"

namespace rtcmscope::log {
namespace {

namespace fs = std::filesystem;

// Every type tag the code logs under has its English file name, and the table lists no other.
TEST(TypeTagsTest, EveryTagInTheCodeHasAnEnglishFileName) {
  std::set<std::string> listed;
  const std::regex file_name("[a-z0-9]+(-[a-z0-9]+)*");
  std::set<std::string> file_names;
  for (const TypeTagEntry& e : TypeTags()) {
    SCOPED_TRACE(std::string(e.tag));
    EXPECT_TRUE(listed.insert(std::string(e.tag)).second) << "listed twice";
    EXPECT_TRUE(std::regex_match(std::string(e.english_file_name), file_name)) << e.english_file_name;
    EXPECT_TRUE(file_names.insert(std::string(e.english_file_name)).second) << "two tags, one file";
  }
  // The tag is the first argument of the typed calls (WarnTypef, LimitedWarnTypefWith, ...), or
  // what a component is told to log under.
  const std::regex call(R"re((?:Typef|TypefWith)\(\s*"([^"]*)"|LogTypeStr\s*=\s*"([^"]*)")re");
  const fs::path src = testing::RepoRtcmDir().parent_path().parent_path().parent_path() / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  std::set<std::string> used;
  for (const auto& f : fs::recursive_directory_iterator(src)) {
    if (f.path().extension() != ".cc" && f.path().extension() != ".h") continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (std::sregex_iterator it(s.begin(), s.end(), call), end; it != end; ++it) {
      const std::string tag = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
      used.insert(tag);
      EXPECT_TRUE(listed.contains(tag)) << f.path().filename() << ": type tag \"" << tag << "\" has no file name";
    }
  }
  EXPECT_GE(used.size(), 5u);  // the scan found the tags
  for (const auto& tag : listed) EXPECT_TRUE(used.contains(tag)) << "\"" << tag << "\" is no longer used";
}

TEST(TypeTagsTest, FileNamesInEachLanguage) {
  const struct {
    std::string tag;
    const char* english;
    const char* as_written;
  } cases[] = {
      {"解码异常", "decoding-error", "解码异常"},
      {"GNSS-WARN", "gnss-warn", "GNSS-WARN"},
      {"BUG", "bug", "BUG"},
      {"", "", ""},  // untagged records: no part at all
      // Tags without an entry: safe ASCII in English, and never a separator or a control byte.
      {"NTRIP-T", "ntrip-t", "NTRIP-T"},
      {"Rtcm 3 / raw", "rtcm-3-raw", "Rtcm 3 - raw"},
      {"../../etc/x", "etc-x", "..-..-etc-x"},
      {"a\\b", "a-b", "a-b"},
      {"x\ny\x01\x7f", "x-y", "x-y--"},
      {"未知", "u672a-u77e5", "未知"},
      {"GPS时间异常2", "gps-u65f6-u95f4-u5f02-u5e38-2", "GPS时间异常2"},
      {"bad\xff\xfeutf8", "bad-xff-xfe-utf8", "bad\xff\xfeutf8"},
      {"\xe8\xa7", "xe8-xa7", "\xe8\xa7"},  // a character cut short
      {"...", "x2e-x2e-x2e", "..."},        // nothing but punctuation: still a name of its own
      {"/", "x2f", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tag));
    EXPECT_EQ(TypeFileName(c.tag, Language::kEnglish), c.english);
    EXPECT_EQ(TypeFileName(c.tag, Language::kDefault), c.as_written);
  }
}

}  // namespace
}  // namespace rtcmscope::log
