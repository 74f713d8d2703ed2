/*
 * Calls the help functions directly, without starting the program, and compares their texts with
 * the option set and the scheme tables they describe. Requests go through Ask, which captures both
 * output streams and the status; the option list, the manual page and the hint for a bare path are
 * also built by direct calls. Expected texts are mostly assembled from the same registries as the
 * help, so a newly registered option or scheme is checked without editing the tests.
 */
#include "app/help_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_options.h"
#include "endpoint/comm_registry.h"
#include "endpoint/scheme_help.h"
#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

// What one help request gave back. An empty status means the arguments were not answered as a help
// request, which is different from status 0, help shown.
struct Answer {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Each call gets fresh string streams, so text sent to the wrong stream shows up as a mismatch.
// "9.9.9" is the version handed to the request.
Answer Ask(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  Answer a;
  a.status = RunHelpRequest(args, "9.9.9", out, err);
  a.out = out.str();
  a.err = err.str();
  return a;
}

// Joins the names with ", " in the order the factory lists them, since the refusal of an unknown
// scheme is compared word for word.
std::string KnownSchemes() {
  std::string out;
  for (const std::string& name : endpoint::DefaultCreateFactory().Names()) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The analyzer's options on a set of their own, as the help shows them.
struct Options {
  Options() { (void)RegisterAppOptions(set); }
  // Initialized before the constructor body registers options in it. Ask passes no option set, so
  // the expected texts hold only while this name is the one the help request prints.
  support::OptionSet set{support::CommandLine().name()};
};

TEST(HelpPagesTest, HelpRequestsAreReadAsTheOptionParserReadsThem) {
  const Options o;
  const std::string tcp = endpoint::SchemeLongText(*endpoint::FindSchemeHelp("tcp"), o.set.name());
  const std::string list =
      "Endpoints: -rtcmsrc and -out take an endpoint command line, a scheme followed by its parts\n"
      "(\"" +
      o.set.name() +
      " -h endpoint NAME\" explains one in full, with its settings and "
      "examples):\n" +
      endpoint::SchemeListText();
  const struct {
    std::vector<std::string> args;
    std::optional<int> status;  // none: no help asked for (or a bad command line the run reports)
    std::string out;            // what `out` holds exactly; "*": the whole help
    std::string err;
  } cases[] = {
      {{"-h"}, 0, "*", ""},
      {{"--help"}, 0, "*", ""},
      {{"-rtcmsrc", "tcp://h:1", "-h"}, 0, "*", ""},
      {{"-h", "anything"}, 0, "*", ""},
      {{"-h", "endpoint", "tcp"}, 0, tcp, ""},
      {{"-h", "endpoint", "tcp://"}, 0, tcp, ""},
      {{"-help", "tcp://"}, 0, tcp, ""},
      {{"-rtcmsrc", "x", "-h", "endpoint", "tcp"}, 0, tcp, ""},
      {{"-h", "endpoint"}, 0, list, ""},
      {{"-h", "endpoint", "nosuch"},
       2,
       "",
       "-h endpoint nosuch: no such endpoint scheme; known schemes: " + KnownSchemes() + "\n"},
      {{"-h", "endpoint", "bad\x1b[0m"},
       2,
       "",
       "-h endpoint bad\\x1B[0m: no such endpoint scheme; known schemes: " + KnownSchemes() + "\n"},
      {{}, std::nullopt, "", ""},
      {{"-rtcmsrc", "tcp://h:1"}, std::nullopt, "", ""},
      {{"-nosuch", "-h"}, std::nullopt, "", ""},              // the bad option comes first
      {{"-msgid", "-h"}, std::nullopt, "", ""},               // "-h" is the value of -msgid
      {{"-rtcmsrc", "x", "--", "-h"}, std::nullopt, "", ""},  // after "--" nothing is an option
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Answer a = Ask(c.args);
    // Compares optionals: an empty status equals only another empty one, so a row that expects no
    // help fails if the request returns 0.
    EXPECT_EQ(a.status, c.status);
    if (c.out == "*") {
      EXPECT_EQ(a.out, HelpText(o.set));
    } else {
      EXPECT_EQ(a.out, c.out);
    }
    EXPECT_EQ(a.err, c.err);
  }
}

TEST(HelpPagesTest, TheHelpIsTheOptionListFollowedByEveryScheme) {
  const Options o;
  const std::string help = HelpText(o.set);
  EXPECT_TRUE(help.starts_with(o.set.Usage())) << help;
  // Walks the factory's names, not the help table, so that a scheme registered without a help
  // entry is noticed.
  for (const std::string& name : endpoint::DefaultCreateFactory().Names()) {
    SCOPED_TRACE(name);
    const endpoint::SchemeHelp* h = endpoint::FindSchemeHelp(name);
    // Must be an ASSERT: the pointer is dereferenced just below.
    ASSERT_NE(h, nullptr) << "a registered scheme without help";
    EXPECT_NE(help.find("\n  " + std::string(h->grammar) + "\n"), std::string::npos);
    EXPECT_NE(help.find("\te.g. " + std::string(h->example) + "\n"), std::string::npos);
  }
}

TEST(HelpPagesTest, TheShortUsageGivesTheGrammarOfEveryScheme) {
  const std::string usage = ShortUsage("prog");
  EXPECT_TRUE(usage.starts_with("Usage: prog -rtcmsrc ENDPOINT")) << usage;
  for (const endpoint::SchemeHelp& h : endpoint::SchemeHelpTable()) {
    EXPECT_NE(usage.find("\n  " + std::string(h.grammar) + "\n"), std::string::npos) << h.grammar;
  }
  EXPECT_NE(usage.find("prog -h endpoint NAME"), std::string::npos) << usage;
}

// A hyphen is escaped as \- in the page.
std::string RoffName(std::string_view name) {
  // For example "retry-max" becomes "retry\-max"; other characters pass unchanged.
  std::string out;
  for (const char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

TEST(HelpPagesTest, TheManualPageHasEveryOptionAndSchemeAndOnlyKnownRequests) {
  const Options o;
  const std::string page = ManPage(o.set, "9.9.9");
  EXPECT_TRUE(page.starts_with(".TH RTCMSCOPE 1 \"\" \"rtcmscope 9.9.9\" \"User Commands\"\n")) << page.substr(0, 80);
  std::vector<std::string> sections;
  // "\n.SH " is 5 characters, so a title starts at pos + 5, and the search for the line's end
  // starts at pos + 1 to skip the newline that opens the match. With a match at 100 and the line's
  // end at 109, the length is 109 - 100 - 5 = 4, as for NAME. The final ++pos keeps the same
  // heading from being found again.
  for (std::size_t pos = 0; (pos = page.find("\n.SH ", pos)) != std::string::npos; ++pos) {
    sections.push_back(page.substr(pos + 5, page.find('\n', pos + 1) - pos - 5));
  }
  EXPECT_EQ(sections, (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENDPOINTS",
                                                "\"EXIT STATUS\"", "FILES", "EXAMPLES"}));
  for (const std::string& name : o.set.Names()) {
    // The option's own leading hyphen is written out here as \-, because the names in the set come
    // without it; RoffName escapes those inside the name.
    EXPECT_NE(page.find("\n.TP\n\\fB\\-" + RoffName(name) + "\\fR \\fI"), std::string::npos) << name;
  }
  for (const std::string& name : endpoint::DefaultCreateFactory().Names()) {
    EXPECT_NE(page.find("\n.SS " + RoffName(name) + "\n"), std::string::npos) << name;
  }
  // A text line starting with '.' or '\'' would be read as a request: every one is a macro used here.
  const std::set<std::string> requests = {".TH", ".SH", ".SS", ".PP", ".TP", ".RS", ".RE",
                                          ".nf", ".fi", ".B",  ".br", ".nh", ".ad"};
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
    // The request is the text up to the first space. On a line without one, such as ".nf", find
    // returns npos and substr yields the whole line.
    EXPECT_TRUE(requests.contains(line.substr(0, line.find(' ')))) << line;
  }
  EXPECT_EQ(page.find("\n\n"), std::string::npos) << "a blank line is a paragraph break of its own";
}

TEST(HelpPagesTest, TheManualPageIsWrittenWhereAsked) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "rtcmscope.1";
  // With a path after "man" the page goes to that file and the output stream stays empty; without
  // one, as below, the same page goes to the stream.
  const Answer written = Ask({"-h", "man", path.string()});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "");
  // Binary mode keeps the bytes as written, so the comparison with the shown page is exact.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const Answer shown = Ask({"-h", "man"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_EQ(text.str(), shown.out);
  EXPECT_FALSE(shown.out.empty());

  // The parent directories do not exist, so the file cannot be created. That gives status 1,
  // whereas an unknown scheme gives 2.
  const Answer refused = Ask({"-h", "man", (dir.path() / "no" / "such" / "dir" / "x.1").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("cannot write ")) << refused.err;
}

TEST(HelpPagesTest, ABarePathAsTheSourceGetsTheFileHint) {
  testing::TempDir dir;
  const std::filesystem::path existing = dir.path() / "a//b.rtcm3";  // a "//" that is no scheme
  std::filesystem::create_directories(existing.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is there, one byte
  // long, before any hint is requested.
  std::ofstream(existing).put('x');
  const std::string hint =
      "hint: -rtcmsrc takes an endpoint command line, a scheme followed by its parts; a file is read with "
      "-rtcmsrc file://";
  const struct {
    std::string source;
    std::string hint;  // empty: none
  } cases[] = {
      {"capture.rtcm3", hint + "capture.rtcm3 (\"prog -h\" lists every scheme)"},
      {existing.string(), hint + existing.string() + " (\"prog -h\" lists every scheme)"},
      {"tcp:/host:1", hint + "tcp:/host:1 (\"prog -h\" lists every scheme)"},
      {"", ""},
      {"tcp://host:1", ""},
      {"file://missing.rtcm3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(BarePathHint(c.source, "prog"), c.hint);
  }
}

}  // namespace
}  // namespace rtcmscope::app
