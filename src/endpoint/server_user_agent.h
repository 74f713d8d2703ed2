#pragma once

#include <optional>
#include <string>

namespace rtcmscope::endpoint {

/// The text the version-1 NTRIP server sends after "User-Agent:NTRIP ". "Larkcaster/1.0.1" until
/// the program sets its own. Thread-safe.
std::string ServerUserAgent();
void SetServerUserAgent(std::string agent);

/// The text NTRIP client sessions send as their user agent when their settings name none: unset
/// (each session picks one of its own) until the program is told one. Thread-safe.
std::optional<std::string> ClientUserAgent();
void SetClientUserAgent(std::optional<std::string> agent);

}  // namespace rtcmscope::endpoint
