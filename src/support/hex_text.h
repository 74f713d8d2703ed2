#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rtcmscope::support {

/// Each byte as two upper-case hex digits followed by `separator` (also after the last byte).
/// With limit > 0 only the first `limit` bytes are shown.
std::string BufToHexStr(std::span<const std::uint8_t> bytes, int limit, std::string_view separator);

}  // namespace rtcmscope::support
