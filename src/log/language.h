#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "log/catalogue.h"

namespace rtcmscope::log {

/// Reads one environment variable: its value, or null when it is not set.
using EnvironmentGetter = std::function<const char*(const char*)>;

/// The process's own environment (std::getenv).
const char* ProcessEnvironment(const char* name);

/// The language the message locale asks for. The first of LC_ALL, LC_MESSAGES and LANG that is
/// set and not empty names the locale; a Chinese one (zh, zh_CN.UTF-8, zh_TW, zh@…) gives the
/// texts as the system writes them, any other (C and POSIX included), and none at all, English.
Language LanguageOfLocale(const EnvironmentGetter& getenv = ProcessEnvironment);

/// Whether a locale name ("language[_territory][.codeset][@modifier]") is a Chinese one.
bool IsChineseLocale(std::string_view locale);

/// The language a -lang value names: "zh", "en", or "auto" (LanguageOfLocale of `getenv`);
/// nothing for any other text.
std::optional<Language> LanguageFromName(std::string_view name, const EnvironmentGetter& getenv = ProcessEnvironment);

}  // namespace rtcmscope::log
