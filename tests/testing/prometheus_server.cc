/*
 * Runs a real Prometheus as a child process for tests and reads its state back over its HTTP API.
 * The constructor writes the configuration, launches the program and polls until it reports ready,
 * so construction can block for up to about half a minute. Queries then go through one plain
 * socket exchange per call, with JSON parsed on top. Failures along the way mostly collapse into
 * an empty optional, so callers cannot tell an unreachable server from a missing sample.
 */
#include "testing/prometheus_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/wait_until.h"

namespace rtcmscope::testing {
namespace {

// One HTTP/1.0 exchange with 127.0.0.1:port; the status and the body, or none.
std::optional<std::pair<int, std::string>> HttpGet(std::uint16_t port, const std::string& target) {
  const int fd = ConnectTcp(port);
  if (fd < 0) return std::nullopt;
  // HTTP/1.0 without keep-alive makes the server close the connection after its reply, so the read
  // loop can take end of stream as the end of the body, with no length or chunk parsing.
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Polling in 100 ms slices lets the loop recheck its deadline; a bare recv could block past
      // it.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const std::size_t head_end = reply.find("\r\n\r\n");
  // In "HTTP/1.0 200" the status digits occupy offsets 9 to 11, hence the minimum of 12 bytes.
  if (!reply.starts_with("HTTP/1.") || reply.size() < 12 || head_end == std::string::npos) return std::nullopt;
  return std::make_pair(std::stoi(reply.substr(9, 3)), reply.substr(head_end + 4));
}

}  // namespace

bool PrometheusServer::Available() { return std::filesystem::exists(kProgram); }

PrometheusServer::PrometheusServer(std::uint16_t scrape_port, const std::string& rules) : port_(FreeTcpPort()) {
  const auto config = dir_.path() / "prometheus.yml";
  {
    // The enclosing block closes the stream, so the file is flushed before the child process reads
    // it.
    std::ofstream out(config);
    out << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n";
    if (!rules.empty()) out << "rule_files: ['" << (dir_.path() / "rules.yml").string() << "']\n";
    out << "scrape_configs:\n  - job_name: rtcmscope\n    scrape_interval: 1s\n    scrape_timeout: 1s\n"
        << "    static_configs:\n      - targets: ['127.0.0.1:" << scrape_port << "']\n";
  }
  if (!rules.empty()) std::ofstream(dir_.path() / "rules.yml") << rules;
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kProgram, "--config.file=" + config.string(),
                               "--storage.tsdb.path=" + (dir_.path() / "data").string(),
                               "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
      (dir_.path() / "prometheus.log").string());
  // A timeout does not throw; it only leaves ready_ false.
  ready_ = WaitUntil(
      [&] {
        const auto r = HttpGet(port_, "/-/ready");
        return r && r->first == 200;
      },
      std::chrono::seconds(30));
}

PrometheusServer::~PrometheusServer() {
  // Members are destroyed after this body, so the process stops while its directory still exists.
  if (process_) process_->Stop();
}

std::string PrometheusServer::log() const { return ReadText(dir_.path() / "prometheus.log"); }

std::optional<std::string> PrometheusServer::Get(const std::string& path_and_query) const {
  const auto r = HttpGet(port_, path_and_query);
  if (!r || r->first != 200) return std::nullopt;
  return r->second;
}

std::optional<double> PrometheusServer::Query(const std::string& expr) const {
  const std::optional<std::string> body = Get("/api/v1/query?query=" + UrlEncode(expr));
  if (!body) return std::nullopt;
  const nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
  const nlohmann::json& result = j["data"]["result"];
  if (!result.is_array() || result.empty()) return std::nullopt;
  // An instant vector sample is a [timestamp, "value"] pair: [1700000000, "3.5"] yields 3.5. The
  // value is text because JSON numbers cannot express NaN or infinity.
  const nlohmann::json& value = result[0]["value"];
  if (!value.is_array() || value.size() != 2 || !value[1].is_string()) return std::nullopt;
  return std::stod(value[1].get<std::string>());
}

std::optional<std::string> PrometheusServer::AlertState(const std::string& name, const std::string& stream) const {
  const std::optional<std::string> body = Get("/api/v1/alerts");
  if (!body) return std::nullopt;
  const nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j["data"]["alerts"].is_array()) return std::nullopt;
  for (const nlohmann::json& a : j["data"]["alerts"]) {
    // An absent label reads as "", so an empty `stream` matches alerts without that label.
    if (a["labels"].value("alertname", "") == name && a["labels"].value("stream", "") == stream) {
      return a.value("state", "");
    }
  }
  return std::nullopt;
}

std::string UrlEncode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the table index in range: 0xC3 gives 12 and 3, hence "%C3".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace rtcmscope::testing
