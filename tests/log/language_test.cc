#include "log/language.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace rtcmscope::log {
namespace {

// An environment of its own: the variables given, every other one unset.
EnvironmentGetter Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(LanguageTest, TheFirstLocaleVariableThatIsSetAndNotEmptyDecides) {
  const struct {
    std::map<std::string, std::string> env;
    Language want;
  } cases[] = {
      {{}, Language::kEnglish},  // no locale: the C locale
      {{{"LANG", "zh_CN.UTF-8"}}, Language::kDefault},
      {{{"LANG", "zh"}}, Language::kDefault},
      {{{"LANG", "zh_TW.Big5"}}, Language::kDefault},
      {{{"LANG", "zh_SG@stroke"}}, Language::kDefault},
      {{{"LANG", "en_US.UTF-8"}}, Language::kEnglish},
      {{{"LANG", "C"}}, Language::kEnglish},
      {{{"LANG", "POSIX"}}, Language::kEnglish},
      {{{"LANG", "C.UTF-8"}}, Language::kEnglish},
      {{{"LANG", ""}}, Language::kEnglish},
      {{{"LANG", "zu_ZA.UTF-8"}}, Language::kEnglish},  // a language of its own, not zh
      {{{"LANG", "zhx"}}, Language::kEnglish},
      // LC_ALL before LC_MESSAGES before LANG, whichever way they point.
      {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, Language::kEnglish},
      {{{"LC_ALL", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, Language::kDefault},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, Language::kEnglish},
      {{{"LC_MESSAGES", "zh_CN.UTF-8"}, {"LANG", "C"}}, Language::kDefault},
      {{{"LC_MESSAGES", "en_GB.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, Language::kEnglish},
      // Empty ones are passed over.
      {{{"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}}, Language::kDefault},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "en_US.UTF-8"}}, Language::kEnglish},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}}, Language::kEnglish},
      // Other categories and GNU's LANGUAGE list do not name the messages' locale here.
      {{{"LC_CTYPE", "zh_CN.UTF-8"}, {"LANGUAGE", "zh_CN:zh"}}, Language::kEnglish},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=\"" + v + "\" ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(LanguageOfLocale(Env(c.env)), c.want);
  }
}

TEST(LanguageTest, OptionValues) {
  const auto chinese = Env({{"LANG", "zh_CN.UTF-8"}});
  const auto english = Env({{"LANG", "en_US.UTF-8"}});
  EXPECT_EQ(LanguageFromName("zh", english), Language::kDefault);
  EXPECT_EQ(LanguageFromName("en", chinese), Language::kEnglish);
  EXPECT_EQ(LanguageFromName("auto", chinese), Language::kDefault);
  EXPECT_EQ(LanguageFromName("auto", english), Language::kEnglish);
  for (const char* bad : {"", "fr", "ZH", "Auto", "zh_CN.UTF-8", "en "}) {
    EXPECT_EQ(LanguageFromName(bad, chinese), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace rtcmscope::log
