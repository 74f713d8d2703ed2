/*
 * Checks how an option set registers named text and integer options, parses an argument list into
 * them and prints its help. Registering an option returns a pointer to its value. The tests keep
 * those pointers, call Parse, and then read the results through them, so registration has to come
 * first. Parsing works from left to right and reports its outcome as a status, while ParseOrExit
 * turns the same outcomes into process exit codes. Those exits, and the aborts on bad
 * registrations, are observed in child processes through death tests.
 */
#include "support/option_set.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace rtcmscope::support {
namespace {

using Args = std::vector<std::string>;

/// A set shaped like the program's own: a few text and integer options.
struct AnalyzerOptions {
  // Must stay the first member: members are initialised in declaration order, and the initialisers
  // below call into this set.
  OptionSet set{"rtcmscope"};
  std::string* useragent = set.String("useragent", "MV NTRIPClient/20131124", "");
  std::string* rtcmsrc = set.String("rtcmsrc", "", "");
  std::int64_t* obsflag = set.Int64("obsflag", 1, "");
  std::int64_t* msgid = set.Int64("msgid", 0, "");
};

// Each case builds its own AnalyzerOptions, so a value set by one case cannot show up as a default
// in the next.
TEST(OptionSetTest, ParsesOptionsUntilTheFirstNonOption) {
  struct Case {
    Args args;
    std::string rtcmsrc;
    std::int64_t msgid;
    Args rest;
  };
  // One dash or two mean the same, and only the first '=' separates name from value, so "M=1"
  // inside the address survives. The hexadecimal 0x43d is 4*256 + 3*16 + 13 = 1085. A "--" ends
  // the options and is itself dropped from the rest, while a lone "-" is an ordinary argument: it
  // stops parsing and stays in the rest.
  const Case cases[] = {
      {{}, "", 0, {}},
      {{"-rtcmsrc", "tcpcli://10.0.0.1:2101", "-msgid", "1077"}, "tcpcli://10.0.0.1:2101", 1077, {}},
      {{"--rtcmsrc=ntrip://u:p@h:2101/M=1", "--msgid=0x43d"}, "ntrip://u:p@h:2101/M=1", 1085, {}},
      {{"-rtcmsrc="}, "", 0, {}},
      {{"-rtcmsrc", "-msgid"}, "-msgid", 0, {}},  // a value is taken as it is, dash or not
      {{"-msgid", "-5"}, "", -5, {}},
      {{"-msgid", "1", "extra", "-rtcmsrc", "x"}, "", 1, {"extra", "-rtcmsrc", "x"}},
      {{"-msgid", "1", "--", "-rtcmsrc", "x"}, "", 1, {"-rtcmsrc", "x"}},
      {{"-", "-msgid", "1"}, "", 0, {"-", "-msgid", "1"}},
      {{"-msgid=2", "-msgid=3"}, "", 3, {}},  // the last one wins
  };
  for (const Case& c : cases) {
    // Prints the argument list with a failure; the expectations below are shared by all the cases
    // and would not tell which one broke.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    AnalyzerOptions o;
    const ParseStatus status = o.set.Parse(c.args);
    EXPECT_EQ(status.outcome, ParseOutcome::kOk);
    EXPECT_EQ(status.error, "");
    EXPECT_TRUE(o.set.Parsed());
    EXPECT_EQ(*o.rtcmsrc, c.rtcmsrc);
    EXPECT_EQ(*o.msgid, c.msgid);
    EXPECT_EQ(*o.obsflag, 1);  // untouched options keep their defaults
    EXPECT_EQ(*o.useragent, "MV NTRIPClient/20131124");
    EXPECT_EQ(o.set.Args(), c.rest);
  }
}

// Checks the exact error wording as well as the outcome. A help request is an outcome of its own
// with an empty error text, so callers have to look at the outcome and not just test for an error
// string.
TEST(OptionSetTest, ReportsBadArgumentsAndHelp) {
  struct Case {
    Args args;
    ParseOutcome outcome;
    std::string error;
  };
  // Messages name the option with one dash even if it was given with two, and they escape the
  // quoted value: a quote and a newline come out as \" and \n. The number 9223372036854775808 is
  // INT64_MAX + 1, well formed but too large, hence its separate message. In the last case parsing
  // ends at -h, so the undefined -y after it is not reported.
  const Case cases[] = {
      {{"-x"}, ParseOutcome::kError, "flag provided but not defined: -x"},
      {{"--x=1"}, ParseOutcome::kError, "flag provided but not defined: -x"},
      {{"-msgid", "abc"}, ParseOutcome::kError, "invalid value \"abc\" for flag -msgid: parse error"},
      {{"-msgid="}, ParseOutcome::kError, "invalid value \"\" for flag -msgid: parse error"},
      {{"-msgid", "a\"b\n"}, ParseOutcome::kError, "invalid value \"a\\\"b\\n\" for flag -msgid: parse error"},
      {{"-msgid", "9223372036854775808"},
       ParseOutcome::kError,
       "invalid value \"9223372036854775808\" for flag -msgid: value out of range"},
      {{"-msgid"}, ParseOutcome::kError, "flag needs an argument: -msgid"},
      {{"---msgid", "1"}, ParseOutcome::kError, "bad flag syntax: ---msgid"},
      {{"-=1"}, ParseOutcome::kError, "bad flag syntax: -=1"},
      {{"-h"}, ParseOutcome::kHelp, ""},
      {{"-help"}, ParseOutcome::kHelp, ""},
      {{"--help"}, ParseOutcome::kHelp, ""},
      {{"-msgid", "5", "-h", "-y"}, ParseOutcome::kHelp, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    AnalyzerOptions o;
    const ParseStatus status = o.set.Parse(c.args);
    EXPECT_EQ(status.outcome, c.outcome);
    EXPECT_EQ(status.error, c.error);
  }

  // Options read before the problem keep their values.
  AnalyzerOptions o;
  // The 7 is stored before -y turns out to be undefined, and the failure does not roll it back.
  // After kError a caller cannot assume that the options still hold their defaults.
  EXPECT_EQ(o.set.Parse(Args{"-msgid", "7", "-y"}).outcome, ParseOutcome::kError);
  EXPECT_EQ(*o.msgid, 7);
}

// The prefix picks the base: 0x for 16, 0o or a bare leading 0 for 8, 0b for 2, and otherwise 10.
// A sign goes before the prefix, as in -0x10, which is -16.
TEST(OptionSetTest, ReadsIntegersWithBasePrefixes) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  // Both 0o17 and 017 give 1*8 + 7 = 15. An underscore may stand between digits or right after a
  // prefix, so 0x_1f is 31. INT64_MIN has a magnitude one larger than INT64_MAX, so the range
  // check has to take the sign into account.
  const Case good[] = {
      {"0", 0},
      {"1085", 1085},
      {"+7", 7},
      {"-0x10", -16},
      {"0x43d", 1085},
      {"0X43D", 1085},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
  };
  for (const Case& c : good) {
    const auto r = ParseInt64Text(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result and a failed parse
    // has no value to read.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // "08" fails because its leading zero selects base 8, where 8 is no digit. Underscores at either
  // end or doubled are refused, and so is leading space. The last three are well formed and fail
  // only on range, each limit being passed by one in the two decimal cases.
  const std::pair<std::string, std::string> bad[] = {
      {"", "parse error"},
      {"-", "parse error"},
      {"0x", "parse error"},
      {"08", "parse error"},
      {"0b2", "parse error"},
      {"1e3", "parse error"},
      {" 1", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"0x1g", "parse error"},
      {"--1", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x10000000000000000", "value out of range"},
  };
  for (const auto& [text, error] : bad) EXPECT_EQ(ParseInt64Text(text).error(), error) << text;
}

// The names are registered out of alphabetical order, so sorted output would fail here. Text
// defaults are quoted and numbers are not. With an empty description the default follows the
// indent directly, and a newline inside a description continues on a line with the same indent.
TEST(OptionSetTest, UsageListsOptionsInRegistrationOrder) {
  OptionSet set("rtcmscope");
  set.String("useragent", "MV NTRIPClient/20131124", "");
  set.Int64("obsflag", 1, "");
  set.String("rtcmsrc", "", "endpoint command line\nsee the endpoint list");
  set.Int64("detaillvl", -2, "report detail level");
  EXPECT_EQ(set.Usage(),
            "Usage of rtcmscope:\n"
            "  -useragent string\n    \t(default \"MV NTRIPClient/20131124\")\n"
            "  -obsflag int\n    \t(default 1)\n"
            "  -rtcmsrc string\n    \tendpoint command line\n    \tsee the endpoint list (default \"\")\n"
            "  -detaillvl int\n    \treport detail level (default -2)\n");
  // A set without a name drops the "of" part of the heading as well.
  EXPECT_EQ(OptionSet().Usage(), "Usage:\n");
}

// Values are appended in command-line order even with another option in between.
TEST(OptionSetTest, RepeatableOptionsCollectEveryValueInOrder) {
  OptionSet set("rtcmscope");
  auto* out = set.StringList("out", "output endpoint");
  auto* lvl = set.Int64("detaillvl", 0, "");
  // The empty argument after the last -out counts as a value, so the list gets a third, empty
  // entry. "rest" then ends the options.
  const std::vector<std::string> args = {"-out", "filew://a", "-detaillvl", "2", "--out=tcpsvr://:1",
                                         "-out", "",          "rest"};
  ASSERT_EQ(set.Parse(args).outcome, ParseOutcome::kOk);
  EXPECT_EQ(*out, (std::vector<std::string>{"filew://a", "tcpsvr://:1", ""}));
  EXPECT_EQ(*lvl, 2);
  EXPECT_EQ(set.Args(), std::vector<std::string>{"rest"});
  EXPECT_EQ(set.Usage(),
            "Usage of rtcmscope:\n"
            "  -out string\n    \toutput endpoint (may be given several times)\n"
            "  -detaillvl int\n    \t(default 0)\n");
  // Without a value it is an error like any other option.
  OptionSet other;
  other.StringList("out", "");
  EXPECT_EQ(other.Parse(std::vector<std::string>{"-out"}).error, "flag needs an argument: -out");
}

// Help goes to the first stream and errors go to the second, so that requested help is kept apart
// from failure output. A successful parse prints nothing on either.
TEST(OptionSetTest, ParseAndReportPrintsHelpAndErrorsOnTheirStreams) {
  AnalyzerOptions o;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(ParseAndReport(o.set, Args{"-msgid", "3"}, out, err).outcome, ParseOutcome::kOk);
  EXPECT_EQ(out.str() + err.str(), "");

  EXPECT_EQ(ParseAndReport(o.set, Args{"-help"}, out, err).outcome, ParseOutcome::kHelp);
  EXPECT_EQ(out.str(), o.set.Usage());
  EXPECT_EQ(err.str(), "");

  // Clears the help text left by the previous call, so that the check below sees only what the
  // error case writes. The error stream is still empty at this point.
  out.str("");
  EXPECT_EQ(ParseAndReport(o.set, Args{"-nosuch"}, out, err).outcome, ParseOutcome::kError);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "flag provided but not defined: -nosuch\n" + o.set.Usage());
}

// Guards the storage of the values: the pointers handed out first must still refer to the live
// values after many more registrations.
TEST(OptionSetTest, ValuePointersStayValidAsOptionsAreAdded) {
  OptionSet set;
  std::string* first_text = set.String("first", "a", "");
  std::int64_t* first_number = set.Int64("n0", 5, "");
  // Adds 199 more options. If values sat directly in an array that moves its elements when it
  // grows, the two pointers taken above would dangle by now.
  for (int i = 1; i < 200; ++i) set.Int64("n" + std::to_string(i), i, "");
  ASSERT_TRUE(set.Parse(Args{"-first", "b", "-n0", "6", "-n199", "0b1"}).outcome == ParseOutcome::kOk);
  EXPECT_EQ(*first_text, "b");
  EXPECT_EQ(*first_number, 6);
  EXPECT_TRUE(set.Has("n199"));
  EXPECT_FALSE(set.Has("n200"));
  // Set reports the bare reason, unlike Parse, which wraps it in a message with the option's name
  // and the rejected value.
  EXPECT_EQ(set.Set("n200", "1").error(), "no such flag -n200");
  EXPECT_EQ(set.Set("n0", "0x").error(), "parse error");
}

// The literal has to match the name of the program these tests run in, so renaming that program
// means changing it here.
TEST(OptionSetTest, CommandLineIsNamedAfterTheProgram) { EXPECT_EQ(CommandLine().name(), "rs_support_tests"); }

class OptionSetDeathTest : public ::testing::Test {
 protected:
  // In this style the child runs the test binary afresh up to the death statement instead of
  // continuing from a plain fork, which matters when other threads may exist.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(OptionSetDeathTest, ParseOrExitEndsWithZeroForHelpAndTwoForErrors) {
  // Both streams are std::cerr because a death test matches its pattern against the child's
  // standard error only. The 7 differs from 0 and 2, so it proves that ParseOrExit returned
  // instead of exiting.
  const auto run = [](const Args& args) {
    AnalyzerOptions o;
    ParseOrExit(o.set, args, std::cerr, std::cerr);
    std::cerr << "parsed msgid=" << *o.msgid;
    std::exit(7);  // a good parse returns
  };
  EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), "^Usage of rtcmscope:\n  -useragent string\n");
  EXPECT_EXIT(run({"-msgid", "x1"}), ::testing::ExitedWithCode(2),
              "^invalid value \"x1\" for flag -msgid: parse error\nUsage of rtcmscope:\n");
  EXPECT_EXIT(run({"-msgid", "0x43d", "rest"}), ::testing::ExitedWithCode(7), "^parsed msgid=1085$");
}

// Names are unique across value types: the second registration asks for text and still collides
// with the integer option. A name that starts with a dash is refused as well.
TEST_F(OptionSetDeathTest, RegisteringANameTwiceAborts) {
  EXPECT_DEATH(
      {
        OptionSet set;
        set.Int64("msgid", 0, "");
        set.String("msgid", "", "");
      },
      "flag redefined: msgid");
  EXPECT_DEATH(OptionSet().String("-x", "", ""), "bad flag name: \"-x\"");
}

}  // namespace
}  // namespace rtcmscope::support
