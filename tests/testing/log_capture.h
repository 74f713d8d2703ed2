#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace rtcmscope::testing {

/// A logger that keeps every message; installed as the process logger for the life of the object.
class LogCapture {
 public:
  struct Entry {
    log::LogLevel level;
    std::string type;
    std::string msg;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const;
  /// Messages only, in order.
  std::vector<std::string> messages() const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<log::ILogger> previous_;
};

}  // namespace rtcmscope::testing
