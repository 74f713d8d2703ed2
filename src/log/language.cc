#include "log/language.h"

#include <cstdlib>

namespace rtcmscope::log {

const char* ProcessEnvironment(const char* name) { return std::getenv(name); }

bool IsChineseLocale(std::string_view locale) {
  if (locale.size() < 2) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (lower(locale[0]) != 'z' || lower(locale[1]) != 'h') return false;
  // "zh" alone or followed by its territory, codeset or modifier; "zh-CN" as some desktops write it.
  return locale.size() == 2 || std::string_view("_.@-").find(locale[2]) != std::string_view::npos;
}

Language LanguageOfLocale(const EnvironmentGetter& getenv) {
  // The order in which the C library looks for the locale of messages: the first variable that is
  // set and not empty decides, even when it names a locale without translations.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv ? getenv(name) : nullptr;
    if (value == nullptr || *value == '\0') continue;
    return IsChineseLocale(value) ? Language::kDefault : Language::kEnglish;
  }
  return Language::kEnglish;  // no locale at all is the C locale
}

std::optional<Language> LanguageFromName(std::string_view name, const EnvironmentGetter& getenv) {
  if (name == "zh") return Language::kDefault;
  if (name == "en") return Language::kEnglish;
  if (name == "auto") return LanguageOfLocale(getenv);
  return std::nullopt;
}

}  // namespace rtcmscope::log
