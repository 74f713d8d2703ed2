#pragma once

#include <span>
#include <string>
#include <string_view>

namespace rtcmscope::log {

/// The language of the messages the logger writes.
enum class Language {
  kDefault,  ///< the texts as the system writes them
  kEnglish,  ///< every catalogued text in English
};

/// One text of the system and its English counterpart. Both are format texts with the same verbs in
/// the same order (printf verbs such as %s, %d, %.2f, %v, or {} placeholders); a text without verbs
/// may be a piece of a longer message.
struct CatalogueEntry {
  std::string_view text;
  std::string_view english;
};

/// Every text of the system that is not English, with its translation.
std::span<const CatalogueEntry> Catalogue();

/// The message in English: every catalogued text found in it (with the values its verbs stand for)
/// is replaced by its English counterpart carrying the same values; texts within texts are
/// translated from the inside out. A message without such a text comes back unchanged.
std::string TranslateToEnglish(std::string_view message);

/// The message in `language`.
std::string Localize(std::string_view message, Language language);

}  // namespace rtcmscope::log
