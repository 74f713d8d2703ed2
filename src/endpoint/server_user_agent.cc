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
}  // namespace

std::string ServerUserAgent() {
  std::lock_guard lock(Mu());
  return Agent();
}

void SetServerUserAgent(std::string agent) {
  std::lock_guard lock(Mu());
  Agent() = std::move(agent);
}

}  // namespace rtcmscope::endpoint
