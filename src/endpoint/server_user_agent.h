#pragma once

#include <string>

namespace rtcmscope::endpoint {

/// The text the version-1 NTRIP server sends after "User-Agent:NTRIP ". "Larkcaster/1.0.1" until
/// the program sets its own. Thread-safe.
std::string ServerUserAgent();
void SetServerUserAgent(std::string agent);

}  // namespace rtcmscope::endpoint
