#include "app/app_options.h"

#include <gtest/gtest.h>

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
  const std::string usage = set.Usage();
  std::size_t last = 0;
  for (const char* name : {"useragent", "logfile", "logfmt", "dumpfile", "rtcmsrc", "obsflag", "savehex", "detaillvl",
                           "msgid", "out", "outframes"}) {
    const auto at = usage.find(std::string("-") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

TEST(AppOptionsTest, BadValuesAreErrors) {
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
