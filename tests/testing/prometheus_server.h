#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "testing/child_process.h"
#include "testing/testing.h"

namespace rtcmscope::testing {

/// The Prometheus server (/usr/bin/prometheus) on a free port of 127.0.0.1, scraping
/// 127.0.0.1:`scrape_port`/metrics every second with the alerting rules `rules` (a rule file's
/// text; empty: none), its data in a temporary directory. Stopped by process id.
class PrometheusServer {
 public:
  static constexpr const char* kProgram = "/usr/bin/prometheus";
  /// Whether the program is installed.
  static bool Available();

  PrometheusServer(std::uint16_t scrape_port, const std::string& rules = {});
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  /// It answered /-/ready (waited for up to 30 s).
  bool ready() const { return ready_; }
  /// What it printed, for a failure message.
  std::string log() const;
  std::uint16_t port() const { return port_; }

  /// The body of a GET of `path_and_query` on its web port when it answered 200.
  std::optional<std::string> Get(const std::string& path_and_query) const;
  /// The value of the first sample of an instant query, or none (no sample, an error).
  std::optional<double> Query(const std::string& expr) const;
  /// The state ("pending", "firing") of the alert `name` whose labels include stream=`stream`.
  std::optional<std::string> AlertState(const std::string& name, const std::string& stream) const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
};

/// `text` with every byte outside the unreserved set percent-encoded, for a query string.
std::string UrlEncode(const std::string& text);

}  // namespace rtcmscope::testing
