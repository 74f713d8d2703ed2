#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"

namespace rtcmscope::testing {

/// A logger that keeps every message; installed as the process logger for the life of the object.
/// It starts the stream warnings' rate limit afresh, so that what earlier tests of the same process
/// logged does not hold back the warnings this one expects.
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
