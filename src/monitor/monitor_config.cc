#include "monitor/monitor_config.h"

namespace rtcmscope::monitor {

std::string ConfigError::Text() const {
  return line > 0 ? file + ":" + std::to_string(line) + ": " + reason : file + ": " + reason;
}

}  // namespace rtcmscope::monitor
