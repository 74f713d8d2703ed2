#pragma once

#include <string>
#include <string_view>

namespace rtcmscope::endpoint {

/// An endpoint command line with its secrets replaced by "***", for log lines and error texts.
///
/// Masked: the password of [user[:password]@] (ntripclt://, ntripcltex://, ntrip2svr://, and
/// tcp://, tcpsvr://, tcpsvr2://, com:// should one be written there), the password@ of
/// ntripsvr://, and the key field of rsa-de-pri://. The key of rsa-en-pub:// is a public key
/// and stays. Inner command lines of wrappers (nmeagetter://, tasksender://, rsa-*://, the JSON
/// of multichannel://, configuration fields) are masked too, also when percent-escaped; an
/// escaped piece that changes is escaped again, with the "***" left readable.
/// A text of an unknown scheme gets everything between the first ':' after "//" and the last
/// '@' masked, and so does a text without "//" that holds user:password@ ("host:port" forms);
/// another text without "//" or escapes comes back unchanged. Never throws.
///
/// A line whose user name or password was written with a raw separator of its grammar (see
/// RawSeparatorInUserInfo) is masked as its writer meant it: from the first ':' to the last '@'.
std::string MaskCmdLine(std::string_view cmdline) noexcept;

/// Why `cmdline` cannot be read as its writer meant, in words that quote none of it; empty when
/// nothing gives it away. The separators a grammar splits at cannot appear raw in a user name or
/// password:
///   ntripclt://, ntripcltex://, ntrip2clt://, ntrip2clts://   split at '/': an '@' in the mount
///       point, the GGA part or a settings part that is no JSON object means a '/' in the user
///       information moved its rest there
///   tcp://      address/GGA: an '@' in the GGA part, the same (and the address takes none)
///   ntripsvr:// the password ends at the first '@': a second '@' means the password held one
/// Read as the program splits it, such a line would put pieces of the password into the address,
/// the mount point or the settings, and so into refusals, dial errors and log lines.
std::string RawSeparatorInUserInfo(std::string_view cmdline) noexcept;

}  // namespace rtcmscope::endpoint
