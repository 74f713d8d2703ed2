#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace rtcmscope::endpoint {

/// Escaping modes of EscapeExUrl and UnescapeEx. Any other number escapes every reserved byte as
/// kEscapeQuery does, but writes a blank as "%20" and leaves '+' a '+' when unescaping.
inline constexpr int kEscapeQuestionOnly = 1;  ///< of the reserved bytes only '?' is escaped
inline constexpr int kEscapeAtSlashColon = 2;  ///< of the reserved bytes only '@', '/', ':'
inline constexpr int kEscapeQuery = 3;         ///< all reserved bytes; a blank becomes '+'
inline constexpr int kEscapeNoReserved = 4;    ///< no reserved byte is escaped

/// An ill-formed '%' escape: `text` is the offending substring (from the '%', at most 3 bytes).
struct EscapeError {
  std::string text;
  /// "invalid URL escape " followed by the text in double quotes with backslash escapes.
  std::string Message() const;
};

/// `text` with every byte that `mode` asks for written as '%' and two upper-case hex digits.
/// Unreserved bytes (A-Z a-z 0-9 - . _ ~) are never escaped; the reserved ones ($ & + , / : ; = ? @)
/// as the mode says; all others always. In kEscapeQuery a blank becomes '+', in the other modes
/// "%20". A text with nothing to change comes back as it is.
std::string EscapeExUrl(std::string_view text, int mode);

/// The bytes that `text` escapes: "%XX" (either case) is one byte, '+' is a blank in
/// kEscapeQuery and stays '+' otherwise. Fails with EscapeError::Message() as the error text.
support::Result<std::string> UnescapeEx(std::string_view text, int mode);

/// EscapeExUrl in kEscapeQuery: the form that lets a configuration ride as the last
/// "/"-separated field of a command line.
std::string QueryEscapeUrl(std::string_view text);

/// UnescapeEx in kEscapeQuery.
support::Result<std::string> QueryUnescape(std::string_view text);

}  // namespace rtcmscope::endpoint
