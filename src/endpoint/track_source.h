#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rtcmscope::endpoint {

/// Limits on fetching a track text.
struct TrackSourceLimits {
  long connect_timeout_s = 10;        ///< dialling an http(s) host
  long total_timeout_s = 30;          ///< the whole request, redirects included
  long max_redirects = 5;             ///< redirects followed (http and https only)
  std::size_t max_bytes = 16u << 20;  ///< a larger file or body is refused
};

/// The text of a track source: the content of `path` when it names an existing file, else the
/// body of an HTTP GET when it begins with "http" (the status code is not looked at).
/// Failures are logged at Warn level with the source's own lines and give no text:
///   "gen-path文件(%s)读取异常: %s"            the file could not be read
///   "gen-path Http读取(%s)读取异常:%s"        the request failed (dial, TLS, protocol, redirects)
///   "gen-path Http(%s), 解析Body异常:%s"      the body could not be taken (too large)
///   "gen-path 未知的路径:%s, 读取失败"         neither a file nor a URL, or the content is empty
/// URLs are fetched with certificate checks on, over http and https only (redirects too). A
/// password inside a URL is shown as "***" in these lines. Blocks for at most the time-outs.
std::optional<std::string> ReadTrackSource(std::string_view path, const TrackSourceLimits& limits = {});

/// `url` with the password of its user information ("scheme://user:password@host") replaced by
/// "***", also when the password holds a raw '/'; a text with another scheme than http(s) is
/// masked as an endpoint command line (MaskCmdLine); anything else comes back unchanged.
std::string MaskUrlPassword(std::string_view url);

}  // namespace rtcmscope::endpoint
