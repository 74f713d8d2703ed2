#include "endpoint/scheme_help.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint/comm_registry.h"

namespace rtcmscope::endpoint {
namespace {

// The words of a shell command as the shell splits them: blanks separate, '...' and "..." quote.
std::vector<std::string> ShellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (const char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The endpoint command lines of an example: the values of -rtcmsrc, -out and -sourcetable.
std::vector<std::string> CommandLinesOf(std::string_view example) {
  const std::vector<std::string> words = ShellWords(example);
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "-rtcmsrc" || words[i] == "-out") out.push_back(words[i + 1]);
  }
  return out;
}

TEST(SchemeHelpTest, EveryRegisteredSchemeHasItsHelpInRegistryOrder) {
  std::vector<std::string> helped;
  for (const SchemeHelp& h : SchemeHelpTable()) helped.emplace_back(h.scheme);
  EXPECT_EQ(helped, DefaultCreateFactory().Names()) << "a new scheme needs its line in scheme_help.cc";

  for (const SchemeHelp& h : SchemeHelpTable()) {
    SCOPED_TRACE(std::string(h.scheme));
    EXPECT_FALSE(h.summary.empty());
    EXPECT_FALSE(h.use.empty());
    EXPECT_TRUE(h.grammar.starts_with(h.scheme)) << h.grammar;
    EXPECT_EQ(h.grammar.find(' '), std::string_view::npos) << "one line, no blanks: " << h.grammar;
    EXPECT_NE(h.example.find(h.scheme), std::string_view::npos) << h.example;
    EXPECT_FALSE(h.parts.empty());
    EXPECT_GE(h.examples.size(), 2u);
    EXPECT_LE(h.examples.size(), 3u);
    EXPECT_EQ(h.settings.empty(), h.settings_where.empty());
    // Every part explained is a part of the grammar.
    for (const SchemeHelpItem& part : h.parts) {
      EXPECT_NE(h.grammar.find(part.name.substr(0, part.name.find(','))), std::string_view::npos) << part.name;
    }
  }
}

// The examples are command lines a user copies: each endpoint in them must be one the registry
// makes (nothing is started, so no peer is needed).
TEST(SchemeHelpTest, TheExamplesAreCommandLinesTheRegistryAccepts) {
  for (const SchemeHelp& h : SchemeHelpTable()) {
    std::vector<std::string_view> examples = {h.example};
    for (const SchemeHelpItem& e : h.examples) examples.push_back(e.name);
    for (const std::string_view example : examples) {
      for (const std::string& cmdline : CommandLinesOf(example)) {
        SCOPED_TRACE(cmdline);
        // Placeholders a user replaces, and files only the user has.
        if (cmdline.find("KEY") != std::string::npos || cmdline.starts_with("file://")) continue;
        const CommResult made = CreateCommFromCmdLine(cmdline);
        EXPECT_TRUE(made.ok()) << made.error();
      }
    }
  }
}

TEST(SchemeHelpTest, NamesAreFoundWithOrWithoutTheirSlashes) {
  const struct {
    const char* name;
    const char* scheme;  // null: none
  } cases[] = {
      {"ntrip2clt", "ntrip2clt://"},
      {"ntrip2clt://", "ntrip2clt://"},
      {"tcpsvr", "tcpsvr://"},
      {"filewex", "filewEx://"},
      {"FILEW", "filew://"},
      {"Tcp://", "tcp://"},
      {"nosuch", nullptr},
      {"", nullptr},
      {"ntrip", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SchemeHelp* found = FindSchemeHelp(c.name);
    if (c.scheme == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->scheme, c.scheme);
    }
  }
}

TEST(SchemeHelpTest, RefusalsQuoteTheGrammar) {
  EXPECT_EQ(SchemeRefusal("ntripsvr://", "the password is missing"),
            "ntripsvr://: the password is missing (ntripsvr://PASSWORD@HOST:PORT/MOUNT[/RECV_TIMEOUT])");
  EXPECT_EQ(SchemeRefusal("nosuch://", "the part is missing"), "nosuch://: the part is missing");
}

TEST(SchemeHelpTest, TheLongFormHoldsEveryPartSettingAndExample) {
  for (const SchemeHelp& h : SchemeHelpTable()) {
    SCOPED_TRACE(std::string(h.scheme));
    const std::string text = SchemeLongText(h, "prog");
    EXPECT_TRUE(text.starts_with(std::string(h.scheme) + " - ")) << text;
    EXPECT_NE(text.find("\n  " + std::string(h.grammar) + "\n"), std::string::npos);
    for (const SchemeHelpItem& part : h.parts)
      EXPECT_NE(text.find("\n  " + std::string(part.name) + "\n"), std::string::npos);
    for (const SchemeHelpItem& s : h.settings)
      EXPECT_NE(text.find("\n  " + std::string(s.name) + "\n"), std::string::npos);
    for (const SchemeHelpItem& e : h.examples) {
      EXPECT_NE(text.find("\n  prog " + std::string(e.name) + "\n"), std::string::npos) << e.name;
    }
  }
}

TEST(SchemeHelpTest, TextIsWrappedAtBlanksWithinTheWidth) {
  EXPECT_EQ(WrapHelpText("aa bb cc dd", 8, "  "), "  aa bb\n  cc dd\n");
  EXPECT_EQ(WrapHelpText("a-word-longer-than-the-line b", 8, ""), "a-word-longer-than-the-line\nb\n");
  EXPECT_EQ(WrapHelpText("", 8, "  "), "");
  for (const SchemeHelp& h : SchemeHelpTable()) {
    for (const SchemeHelpItem& part : h.parts) {
      const std::string wrapped = WrapHelpText(part.text, 100, "      ");
      for (std::size_t pos = 0, nl = 0; (nl = wrapped.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        EXPECT_LE(nl - pos, 100u) << wrapped.substr(pos, nl - pos);
      }
    }
  }
}

}  // namespace
}  // namespace rtcmscope::endpoint
