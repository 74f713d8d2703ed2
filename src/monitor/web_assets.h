#pragma once

#include <optional>
#include <string_view>

#include "monitor/http_service.h"

namespace rtcmscope::monitor {

/// The status page's files, built into the program from web/ (cmake/embed_assets.cmake): each file
/// is served at "/NAME" and index.html also at "/"; the content type follows the extension. None
/// for any other path (no query string, no directories).
std::optional<WebAsset> FindWebAsset(std::string_view path);

}  // namespace rtcmscope::monitor
