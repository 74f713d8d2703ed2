#include "endpoint/track_source.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "endpoint/cmdline_mask.h"
#include "log/logger.h"

namespace rtcmscope::endpoint {
namespace {

struct FileText {
  std::optional<std::string> text;
  std::string error;
};

// Reads at most max_bytes + 1 bytes. O_NONBLOCK keeps a FIFO without a writer from blocking the
// caller (it reads as empty); the cap keeps a device such as /dev/zero from filling memory.
FileText ReadFileCapped(const std::string& path, std::size_t max_bytes) {
  FileText r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    r.error = std::strerror(errno);
    return r;
  }
  std::string text;
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = std::strerror(errno);
      ::close(fd);
      return r;
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > max_bytes) {
      r.error = "file larger than " + std::to_string(max_bytes) + " bytes";
      ::close(fd);
      return r;
    }
  }
  ::close(fd);
  r.text = std::move(text);
  return r;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string text;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->text.size() + n > body->max_bytes) {
    body->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  body->text.append(data, n);
  return n;
}

struct HttpText {
  std::optional<std::string> text;
  std::string request_error;
  std::string body_error;
};

HttpText HttpGet(const std::string& url, const TrackSourceLimits& limits) {
  HttpText r;
  InitCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    r.request_error = "curl_easy_init failed";
    return r;
  }
  Body body;
  body.max_bytes = limits.max_bytes;
  std::array<char, CURL_ERROR_SIZE> err{};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, limits.max_redirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, limits.total_timeout_s);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err.data());
  const CURLcode code = curl_easy_perform(h);
  if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    r.body_error = "body larger than " + std::to_string(limits.max_bytes) + " bytes";
    return r;
  }
  if (code != CURLE_OK) {
    r.request_error = err[0] != '\0' ? std::string(err.data()) : std::string(curl_easy_strerror(code));
    return r;
  }
  r.text = std::move(body.text);
  return r;
}

}  // namespace

std::string MaskUrlPassword(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  // No http(s) URL: an endpoint command line given as a path, say; masked as command lines are.
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return MaskCmdLine(url);
  const std::size_t auth_begin = scheme_end + 3;
  const std::size_t auth_end = url.find_first_of("/?#", auth_begin);
  const std::string_view authority =
      url.substr(auth_begin, auth_end == std::string_view::npos ? url.npos : auth_end - auth_begin);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    // A password written with a raw '/' ends the authority early, at "user:pa", which is no
    // host:port: what lies up to the last '@' is hidden.
    const auto colon = authority.find(':');
    const auto last_at = url.rfind('@');
    const std::string_view port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
    if (colon == std::string_view::npos || last_at == std::string_view::npos || auth_end == std::string_view::npos ||
        last_at < auth_end || std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::string(url);
    }
    return std::string(url.substr(0, auth_begin + colon + 1)) + "***" + std::string(url.substr(last_at));
  }
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_begin + colon + 1));
  out += "***";
  out += url.substr(auth_begin + at);
  return out;
}

std::optional<std::string> ReadTrackSource(std::string_view path_view, const TrackSourceLimits& limits) {
  const std::string path(path_view);
  const std::string shown = MaskUrlPassword(path);
  std::optional<std::string> text;
  std::error_code ec;
  if (!path.empty() && std::filesystem::exists(path, ec)) {
    FileText f = ReadFileCapped(path, limits.max_bytes);
    if (!f.text) {
      log::ProcessLogger()->Warnf("gen-path文件(%s)读取异常: %s", shown, f.error);
      return std::nullopt;
    }
    text = std::move(f.text);
  } else if (path.starts_with("http")) {
    HttpText h = HttpGet(path, limits);
    if (!h.request_error.empty()) {
      log::ProcessLogger()->Warnf("gen-path Http读取(%s)读取异常:%s", shown, h.request_error);
      return std::nullopt;
    }
    if (!h.body_error.empty()) {
      log::ProcessLogger()->Warnf("gen-path Http(%s), 解析Body异常:%s", shown, h.body_error);
      return std::nullopt;
    }
    text = std::move(h.text);
  }
  if (!text || text->empty()) {
    log::ProcessLogger()->Warnf("gen-path 未知的路径:%s, 读取失败", shown);
    return std::nullopt;
  }
  return text;
}

}  // namespace rtcmscope::endpoint
