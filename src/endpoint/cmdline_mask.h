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
/// '@' masked; a text without "//" or escapes comes back unchanged. Never throws.
std::string MaskCmdLine(std::string_view cmdline) noexcept;

}  // namespace rtcmscope::endpoint
