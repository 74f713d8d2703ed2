#pragma once

#include <span>
#include <string>
#include <string_view>

#include "log/catalogue.h"

namespace rtcmscope::log {

/// A log type tag the system logs under, and the form it takes in file names in English:
/// lower-case ASCII words joined by hyphens.
struct TypeTagEntry {
  std::string_view tag;
  std::string_view english_file_name;
};

/// Every type tag the system logs under, with its English file-name form.
std::span<const TypeTagEntry> TypeTags();

/// The part of a per-type log file's name that stands for `tag` (NAME-PART.EXT), in `language`.
/// In English a listed tag takes its entry; any other is made safe ASCII: letters and digits in
/// lower case, each other character a code point ("u89e3") or byte ("xff") of its own, words joined by
/// hyphens. As the system writes them, the tag stays as it is. Either way a path separator or a
/// control byte never reaches the file name. Empty for an empty tag.
std::string TypeFileName(std::string_view tag, Language language);

}  // namespace rtcmscope::log
