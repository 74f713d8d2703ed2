#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/option_set.h"

namespace rtcmscope::app {

/// The analyzer's command-line options, pointing into the option set they were registered on.
struct AppOptions {
  std::string* useragent = nullptr;
  std::string* rtcmsrc = nullptr;
  std::int64_t* obsflag = nullptr;
  std::int64_t* savehex = nullptr;
  std::int64_t* detaillvl = nullptr;
  std::int64_t* msgid = nullptr;
  std::vector<std::string>* out = nullptr;
  std::int64_t* outframes = nullptr;
  std::int64_t* stats = nullptr;
  std::string* format = nullptr;
  std::int64_t* quiet = nullptr;
  std::int64_t* silence = nullptr;
  std::int64_t* giveup = nullptr;
  std::int64_t* retry_max = nullptr;
  std::int64_t* retry_refused = nullptr;
  std::string* lang = nullptr;
  std::int64_t* version = nullptr;
  std::string* reftime = nullptr;
  std::string* sourcetable = nullptr;
  // A monitor of many streams.
  std::string* config = nullptr;  ///< its configuration file
  std::string* shard = nullptr;   ///< "I/N": only the streams of that shard
  // The HTTP service.
  std::string* http = nullptr;       ///< ADDRESS:PORT
  std::string* http_auth = nullptr;  ///< its users
  std::string* http_cert = nullptr;  ///< its certificate and key
  // Logging.
  std::string* loglevel = nullptr;  ///< least level on the console: debug, info, warn or error
};

/// The server user agent until the options say otherwise.
inline constexpr const char* kDefaultUserAgent = "MV NTRIPClient/20131124";

/// Registers the analyzer's options on `set` in their fixed order (useragent, logfile, logfmt,
/// dumpfile, rtcmsrc, obsflag, savehex, detaillvl, msgid), all with empty help texts, then the
/// relay options (out, outframes), the stream health options (stats, format, quiet, silence, giveup) and
/// the redial limits (retry-max, retry-refused). The dump option is registered through
/// CmdFlagPrepareDumpFile when `set` is the process's command line.
AppOptions RegisterAppOptions(support::OptionSet& set);

}  // namespace rtcmscope::app
