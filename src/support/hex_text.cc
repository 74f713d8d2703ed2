/*
 * Renders a byte span as hex text, shortening the view before AppendHex builds the string.
 */
#include "support/hex_text.h"

#include "support/text_append.h"

namespace rtcmscope::support {

std::string BufToHexStr(std::span<const std::uint8_t> bytes, int limit, std::string_view separator) {
  // Without the limit > 0 test, the 0 that WriteReport passes would empty its dump.
  if (limit > 0 && static_cast<std::size_t>(limit) < bytes.size()) bytes = bytes.first(static_cast<std::size_t>(limit));
  std::string out;
  AppendHex(out, bytes, separator);
  return out;
}

}  // namespace rtcmscope::support
