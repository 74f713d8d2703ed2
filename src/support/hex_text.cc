#include "support/hex_text.h"

namespace rtcmscope::support {

std::string BufToHexStr(std::span<const std::uint8_t> bytes, int limit, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::size_t n = bytes.size();
  if (limit > 0 && static_cast<std::size_t>(limit) < n) n = static_cast<std::size_t>(limit);
  std::string out;
  out.reserve(n * (2 + separator.size()));
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
    out.append(separator);
  }
  return out;
}

}  // namespace rtcmscope::support
