/*
 * Checks the options RegisterAppOptions adds to an OptionSet: defaults and parsed values, order,
 * help text and rejected input. Each test, and each case in a table, builds a fresh set and
 * registers before calling Parse, Names or Usage, so no parsed value carries over to the next.
 */
#include "app/app_options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace rtcmscope::app {
namespace {

TEST(AppOptionsTest, DefaultsAndValues) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t msgid;
    std::string useragent;
    std::int64_t obsflag;
  };
  // Covers one and two dashes, and a value after "=" or as the next argument. Hex is accepted:
  // 0x43d is 1024 + 48 + 13 = 1085. An explicit empty value replaces the default user agent.
  const Case cases[] = {
      {{}, 0, kDefaultUserAgent, 1},
      {{"-msgid", "0x43d"}, 1085, kDefaultUserAgent, 1},
      {{"--msgid=1077", "-obsflag", "2"}, 1077, kDefaultUserAgent, 2},
      {{"-useragent="}, 0, "", 1},
      {{"-useragent", "NTRIP probe/2"}, 0, "NTRIP probe/2", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    support::OptionSet set("rtcmscope");
    // Taken before Parse and dereferenced after it, so the handles must show the parsed values.
    const AppOptions o = RegisterAppOptions(set);
    ASSERT_EQ(set.Parse(c.args).outcome, support::ParseOutcome::kOk);
    EXPECT_EQ(*o.msgid, c.msgid);
    EXPECT_EQ(*o.useragent, c.useragent);
    EXPECT_EQ(*o.obsflag, c.obsflag);
    EXPECT_EQ(*o.detaillvl, 0);
    EXPECT_EQ(*o.savehex, 0);
    EXPECT_TRUE(o.rtcmsrc->empty());
  }
}

TEST(AppOptionsTest, RegisteredInTheirFixedOrder) {
  support::OptionSet set("rtcmscope");
  RegisterAppOptions(set);
  const std::vector<std::string> names = set.Names();
  std::size_t last = 0;
  for (const char* name : {"useragent", "logfile", "logfmt", "dumpfile", "rtcmsrc", "obsflag", "savehex", "detaillvl",
                           "msgid", "out", "outframes"}) {
    const auto at = std::find(names.begin(), names.end(), name);
    ASSERT_NE(at, names.end()) << name;
    // Only relative order counts; other options may stand between these.
    EXPECT_GE(static_cast<std::size_t>(at - names.begin()), last) << name;
    last = static_cast<std::size_t>(at - names.begin());
  }
}

// Every option is described, under the headings the README uses, with none left over.
TEST(AppOptionsTest, HelpDescribesEveryOptionUnderItsHeading) {
  support::OptionSet set("rtcmscope");
  RegisterAppOptions(set);
  const std::string usage = set.Usage();
  for (const std::string& name : set.Names()) {
    SCOPED_TRACE(name);
    // The trailing space keeps "-out" from matching "-outframes".
    const auto at = usage.find("  -" + name + " ");
    ASSERT_NE(at, std::string::npos);
    const auto text = usage.find("    \t", at);
    ASSERT_NE(text, std::string::npos);
    // Skips the four spaces and the tab, landing on the description's first character.
    EXPECT_NE(usage[text + 5], '(') << "no description";
  }
  for (const char* heading :
       {"\nSource:\n", "\nReports:\n", "\nStream health:\n", "\nRelay and record:\n", "\nRedials:\n", "\nLogging:\n"}) {
    EXPECT_NE(usage.find(heading), std::string::npos) << heading;
  }
  EXPECT_EQ(usage.find("Other options:"), std::string::npos) << usage;
  EXPECT_LT(usage.find("  -rtcmsrc "), usage.find("  -detaillvl "));
}

TEST(AppOptionsTest, BadValuesAreErrors) {
  // A value that is no number, an unknown name, and an option missing its value.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-msgid", "abc"}, {"-nosuch", "1"}, {"-detaillvl"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    support::OptionSet set("rtcmscope");
    RegisterAppOptions(set);
    EXPECT_EQ(set.Parse(args).outcome, support::ParseOutcome::kError);
  }
}

}  // namespace
}  // namespace rtcmscope::app
