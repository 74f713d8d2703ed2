#include "endpoint/server_user_agent.h"

#include <mutex>

namespace rtcmscope::endpoint {

namespace {
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::string& Agent() {
  static std::string agent = "Larkcaster/1.0.1";
  return agent;
}
std::optional<std::string>& ClientAgent() {
  static std::optional<std::string> agent;
  return agent;
}
}  // namespace

std::optional<std::string> ClientUserAgent() {
  std::lock_guard lock(Mu());
  return ClientAgent();
}

void SetClientUserAgent(std::optional<std::string> agent) {
  std::lock_guard lock(Mu());
  ClientAgent() = std::move(agent);
}

std::string ServerUserAgent() {
  std::lock_guard lock(Mu());
  return Agent();
}

void SetServerUserAgent(std::string agent) {
  std::lock_guard lock(Mu());
  Agent() = std::move(agent);
}

}  // namespace rtcmscope::endpoint
