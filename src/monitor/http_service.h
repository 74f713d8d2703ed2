#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "monitor/stream_board.h"
#include "support/result.h"

namespace rtcmscope::monitor {

/// A file the status page is made of, built into the program.
struct WebAsset {
  std::string_view content_type;
  std::string_view body;
};
/// Finds the asset served at a path ("/", "/app.js", …); none for a path that is not one.
using AssetLookup = std::function<std::optional<WebAsset>(std::string_view path)>;

/// How the HTTP service listens.
struct HttpOptions {
  /// ADDRESS:PORT; an address without port is refused, PORT 0 takes a free port. The default binds
  /// the loopback interface only.
  std::string listen = "127.0.0.1:9100";
  /// Users allowed in (HTTP Basic); empty: no authentication. Lines "USER:pbkdf2-sha256:ITERATIONS:SALT:HASH"
  /// (salt and hash in standard Base64), as scripts/http-passwd writes them; '#' lines are comments.
  std::string auth_file;
  /// PEM file with the certificate (chain) and its private key: HTTPS instead of HTTP.
  std::string cert_file;
  /// Series per message number in /metrics (off for very large networks).
  bool per_message_metrics = true;
  /// The status page's files.
  AssetLookup assets;
};

/// Serves a process's streams over HTTP/1.1: Prometheus metrics, health and readiness, a JSON API
/// with server-sent events, and the status page. Threads of its own, stopped and joined by the
/// destructor; the board must outlive the service.
class HttpService {
 public:
  /// Listens and serves; the error says why it cannot (address in use, a bad auth or certificate file).
  static support::Result<std::unique_ptr<HttpService>> Start(const StreamBoard& board, HttpOptions options);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  /// The port it listens on (the free port taken for PORT 0).
  std::uint16_t port() const;
  /// "http://127.0.0.1:9100" or "https://…", for the log line at start.
  std::string url() const;

  class Impl;

 private:
  explicit HttpService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Metrics options.
struct MetricsOptions {
  bool per_message = true;
};
/// The Prometheus text exposition (format 0.0.4) of the streams.
std::string FormatMetrics(const std::vector<StreamReport>& reports, const MetricsOptions& options);

}  // namespace rtcmscope::monitor
