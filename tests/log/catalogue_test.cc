#include "log/catalogue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log/log_record.h"
#include "testing/testing.h"

namespace rtcmscope::log {
namespace {

namespace fs = std::filesystem;

// Works on UTF-8 bytes without decoding them. Lead bytes E3 to E9 start the characters U+3000 to
// U+9FFF, and continuation bytes lie between 80 and BF, so the middle of another character cannot
// match.
bool HasChinese(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xE3 && b <= 0xE9) return true;
    // The mask takes second bytes BC and BD, which is U+FF00 to U+FF7F with full-width punctuation
    // such as "！" (EF BC 81). A byte order mark (EF BB BF) does not match.
    if (b == 0xEF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xFE) == 0xBC) return true;
  }
  return false;
}

// The string literals of a C++ source outside comments, with their escapes resolved.
std::vector<std::string> StringLiterals(const std::string& src) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < src.size(); ++i) {
    // Comments are tested before quotes, so a quote inside a comment opens no literal. A "//"
    // inside a literal is not seen here either, because the string branch below consumes the whole
    // literal at once.
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      // Leaving the loop matters: ++i would wrap npos round to 0 and the scan would start over
      // from the beginning.
      if (i == std::string::npos) break;
    } else if (src.compare(i, 2, "/*") == 0) {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      // find() stopped at the '*'; this step and the loop's own ++i move past the '/'.
      ++i;
    } else if (src[i] == '\'') {
      // A character literal ('"' included); a digit separator (1'000) is one quote alone.
      if (i + 2 < src.size() && src[i + 1] == '\\') {
        i = src.find('\'', i + 2);
      } else if (i + 2 < src.size() && src[i + 2] == '\'') {
        i += 2;
      }
      if (i == std::string::npos) break;
    } else if (src[i] == '"') {
      std::string lit;
      for (++i; i < src.size() && src[i] != '"'; ++i) {
        // A backslash that is the last character of the source has nothing to escape and is kept
        // as text.
        if (src[i] != '\\' || i + 1 >= src.size()) {
          lit += src[i];
          continue;
        }
        const char e = src[++i];
        lit += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      }
      // Adjacent literals are stored one by one, not joined as the compiler would join them, so a
      // text split over two literals is looked up as two texts.
      out.push_back(lit);
    }
  }
  return out;
}

// Verbs of a format text, in order: printf verbs and {} fields (%% is no verb).
std::vector<std::string> Verbs(std::string_view f) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] == '%') {
      if (i + 1 < f.size() && f[i + 1] == '%') {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < f.size() && std::string_view("-+ #0123456789.lhz").find(f[j]) != std::string_view::npos) ++j;
      // For "%.4X" the scan skips ".4" and stops at X, so the whole verb is stored with its
      // precision. For a '%' at the very end, j equals the size and substr cuts the piece down to
      // "%".
      out.emplace_back(f.substr(i, j + 1 - i));
      i = j;
    } else if (f[i] == '{') {
      const auto j = f.find('}', i);
      // A brace that is never closed ends the list; verbs after it are not collected.
      if (j == std::string_view::npos) break;
      out.emplace_back(f.substr(i, j + 1 - i));
      i = j;
    }
  }
  return out;
}

// Every text in the code that is not English has its entry, so -lang en leaves none behind.
TEST(CatalogueTest, EveryChineseTextInTheCodeHasAnEntryWithTheSameVerbs) {
  std::set<std::string> catalogued;
  for (const CatalogueEntry& e : Catalogue()) {
    SCOPED_TRACE(std::string(e.text));
    EXPECT_TRUE(catalogued.insert(std::string(e.text)).second) << "listed twice";
    // The lists are compared in order, so a translation may not swap two verbs, drop one or change
    // a width or precision.
    EXPECT_EQ(Verbs(e.text), Verbs(e.english));
    EXPECT_FALSE(HasChinese(e.english));
    EXPECT_TRUE(HasChinese(e.text));
  }
  // Words the program reads rather than writes.
  const std::set<std::string> input_words = {"是"};
  // The source root is taken to be three levels above RepoRtcmDir(). The assertion stops the test
  // if src is not there, since the directory iterator below would throw on a missing path.
  const fs::path src = testing::RepoRtcmDir().parent_path().parent_path().parent_path() / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  std::set<std::string> used;
  for (const auto& f : fs::recursive_directory_iterator(src)) {
    if (f.path().extension() != ".cc" && f.path().extension() != ".h") continue;
    // Literals in catalogue.cc are left out, so an entry cannot count as its own use in the last
    // check.
    if (f.path().filename() == "catalogue.cc") continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    for (const std::string& lit : StringLiterals(text.str())) {
      if (!HasChinese(lit) || input_words.contains(lit)) continue;
      used.insert(lit);
      EXPECT_TRUE(catalogued.contains(lit)) << f.path().filename() << ": \"" << lit << "\" has no English entry";
    }
  }
  EXPECT_GT(used.size(), 100u);  // the scan found the texts
  // The reverse direction: an entry whose text was reworded or removed in the code fails here,
  // which keeps stale translations out.
  for (const auto& text : catalogued) EXPECT_TRUE(used.contains(text)) << "\"" << text << "\" is no longer used";
}

TEST(CatalogueTest, MessagesAreTranslatedWithTheirValues) {
  const struct {
    const char* message;
    const char* english;
  } cases[] = {
      {"[127.0.0.1:2101]CRC校验失败,1234!=ABCD, rtcmBuf:D3 00 13",
       "[127.0.0.1:2101]CRC check failed,1234!=ABCD, rtcmBuf:D3 00 13"},
      {"[file://x.rtcm3]CRC校验失败", "[file://x.rtcm3]CRC check failed"},
      {"[时间异常]时间相差85014.54秒, msgid:1004, buf:3E C0 0D",
       "[time anomaly]time off by 85014.54 s, msgid:1004, buf:3E C0 0D"},
      // Texts within texts, and a line that quotes one.
      {"src err: 创建(tcp://h:1)I_COMM失败: 非法的命令符",
       "src err: creating (tcp://h:1) I_COMM failed: invalid command"},
      {"3 more warnings like \"RTCM解码异常\" held back (at most one a second is written)",
       "3 more warnings like \"RTCM decoding error\" held back (at most one a second is written)"},
      // A caption left out because it was empty, and a quote cut after its first words.
      {"CRC校验失败", "CRC check failed"},
      {"2 more warnings like \"[时间异常]时间相差245471.77秒, msgid:1077, buf:43 50 00 30 AB…\" held back",
       "2 more warnings like \"[time anomaly]time off by 245471.77 s, msgid:1077, buf:43 50 00 30 AB…\" held back"},
      {"[3][127.0.0.1:2101]处理接受时出现了异常:EOF", "[3][127.0.0.1:2101]error while receiving:EOF"},
      {"[ntrip]断开连接:[ntrip]超时无数据返回断开连接",
       "[ntrip]disconnected:[ntrip]no data returned in time: disconnected"},
      // Durations: each unit in place.
      {"gen-path 路径解析成功, 全程需要: 1天 2小时 3分钟 4秒",
       "gen-path track parsed, the whole track takes: 1 d 2 h 3 min 4 s"},
      {"非法的命令行参数(ntripclt://u:***@h:1/M): a '/' in a user name or password must be written as %2F",
       "invalid command line (ntripclt://u:***@h:1/M): a '/' in a user name or password must be written as %2F"},
      {"CellMask下标[70]超过64, 卫星数(satN:10), 信号数(SigN:7)\r\n",
       "CellMask index [70] beyond 64, satellites (satN:10), signals (SigN:7)\r\n"},
      // Nothing to translate: unchanged, also a text the catalogue does not know.
      {"frame bytes:8297, frames:66, crc failures:0, broken starts:0",
       "frame bytes:8297, frames:66, crc failures:0, broken starts:0"},
      {"caster says 你好", "caster says 你好"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(TranslateToEnglish(c.message), c.english);
  }
}

TEST(CatalogueTest, TheDefaultLanguageLeavesMessagesAsTheyAre) {
  EXPECT_EQ(Localize("[x]CRC校验失败", Language::kDefault), "[x]CRC校验失败");
  EXPECT_EQ(Localize("[x]CRC校验失败", Language::kEnglish), "[x]CRC check failed");
}

// The language belongs to a writer's format, not to the process: two formats side by side write
// the same record each in its own language.
TEST(CatalogueTest, FormatsOfDifferentLanguagesWriteTheSameRecordSideBySide) {
  LogRecord record;
  record.Msg = "[x]CRC校验失败";
  const RecordFormat chinese("%M\n"), english("%M\n", Language::kEnglish);
  std::string a, b;
  chinese.Append(a, record);
  english.Append(b, record);
  chinese.Append(a, record);
  EXPECT_EQ(a, "[x]CRC校验失败\n[x]CRC校验失败\n");
  EXPECT_EQ(b, "[x]CRC check failed\n");
}

}  // namespace
}  // namespace rtcmscope::log
