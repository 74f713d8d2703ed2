#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rtcmscope::support {

/// Bytes from hexadecimal text (either case). Blanks, carriage returns and line feeds are removed
/// first; conversion stops at the first pair that is not two hex digits, and a lone last digit is
/// ignored. Never fails: the result is what was converted before the stop.
std::vector<std::uint8_t> HexStrToBuf(std::string_view text);

/// value = value * 16 + digit for every character, without validation or overflow check (the
/// arithmetic wraps modulo 2^64). '0'-'9' and 'a'-'f' are digits; any other character counts as
/// its code minus 55, which makes 'A'-'F' give 10-15. The empty text gives 0.
std::int64_t HexToInt(std::string_view text);

/// x rounded to `places` decimals: x * 10^places rounded half away from zero, divided back.
double Round64(double x, int places);

/// The outcome of CheckTrimPrefix.
struct TrimmedText {
  std::string rest;  ///< the text without the prefix, or the whole text when it was not found
  bool found = false;
};

/// Whether `text` starts with `prefix` (exact byte comparison), and the text without it.
TrimmedText CheckTrimPrefix(std::string_view text, std::string_view prefix);

/// The text as a signed decimal 32-bit integer (one leading '+' or '-' allowed, no blanks);
/// anything else, an out-of-range number included, gives `def`.
std::int32_t StrToIntDef(std::string_view text, std::int32_t def);

/// True exactly for "true", "TRUE", "1", "YES", "yes" and "是".
bool TryStrToBool(std::string_view text);

/// `text` in double quotes with C-style escapes ('"', '\\', "\n", control bytes as "\x01").
std::string QuoteText(std::string_view text);

/// Text from a stream or a peer made safe for a terminal and a log file: control bytes (C0, DEL,
/// and the C1 range U+0080-U+009F, which some terminals take as escape sequences) and bytes that
/// are not part of valid UTF-8 become "\xNN" (one per byte, uppercase hex); a backslash stays a
/// single backslash. The bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E,
/// U+2066-U+2069), which would reorder the rest of a terminal line, become "\uNNNN". Other valid
/// UTF-8 text is unchanged. `keep_line_ends` leaves CR and LF as they are.
std::string EscapeControlBytes(std::string_view text, bool keep_line_ends = false);

/// "[user[:password]@]address" with the password masked as "***": what lies between the first ':'
/// and the last '@' goes (an empty password is masked too). Text without both comes back as is.
std::string MaskUserInfo(std::string_view text);

}  // namespace rtcmscope::support
