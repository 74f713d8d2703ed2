#pragma once

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace rtcmscope::bench {

/// The RTCM 3 captures a benchmark reads: the larger collection (RS_DATA_DIR, else the build's
/// default) when it exists, else the captures the repository carries.
inline std::filesystem::path RtcmDir() {
  const char* env = std::getenv("RS_DATA_DIR");
  const std::filesystem::path collection =
      std::filesystem::path(env != nullptr && *env != '\0' ? env : RS_DEFAULT_DATA_DIR) / "rtcm";
  std::error_code ec;
  return std::filesystem::is_directory(collection, ec) ? collection : std::filesystem::path(RS_REPO_CAPTURE_DIR);
}

}  // namespace rtcmscope::bench
