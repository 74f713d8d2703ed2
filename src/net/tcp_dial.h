#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace rtcmscope::net {

/// Host and port of a "host:port" address ("[v6]:port" for IPv6 literals).
struct HostPort {
  std::string host;
  std::string port;
};
support::Result<HostPort> SplitHostPort(std::string_view address);

/// Whether `address` can ever be dialled: "host:port" (or "[v6]:port") with a port number from 1 to
/// 65535. The error says why not, in English, and quotes no user information: nothing before an
/// '@' (shown as "***"), and of what follows the host only a port made of digits.
support::Status CheckDialAddress(std::string_view address);

/// Connects a TCP socket to `address` within `timeout`, trying every resolved address in turn.
/// `cancelled` is polled while waiting (every 100 ms), so a stop request ends the dial promptly.
/// Returns the connected descriptor (close-on-exec, blocking) or the error text.
support::Result<int> DialTcp(std::string_view address, std::chrono::milliseconds timeout,
                             const std::function<bool()>& cancelled);

/// The peer of a connected socket as "ip:port"; empty when unknown.
std::string PeerAddress(int fd);

}  // namespace rtcmscope::net
