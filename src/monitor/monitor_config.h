#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "net/backoff_policy.h"
#include "support/result.h"

namespace rtcmscope::monitor {

// The configuration of a monitor of many streams: a TOML file naming streams one by one and casters
// whose source table is expanded into streams, with defaults that each entry may override.
//
//   watch = false            # reload when the file changes (SIGHUP always reloads)
//   format = "text"          # or "json": events and statistics as JSON lines on standard output
//   stats = "60s"            # statistics of every stream this often; "0s": only at the stop
//   shard = "1/4"            # keep only the streams of shard 1 of 4 (-shard overrides)
//   http = "127.0.0.1:9100"  # the HTTP listener: metrics, health, API and status page
//   http_auth_file = "users" # its users (HTTP Basic), lines written by scripts/http-passwd
//   http_cert_file = "cert.pem"  # certificate and key: HTTPS
//   metrics_per_message = true   # series per message number in /metrics
//   loop_threads = 2         # event loops that serve the streams' connections
//   connect_rate = 100       # new connections per second at most, over all streams
//
//   [defaults]               # every stream and caster unless it says otherwise
//   silence = "30s"          # a stream quiet this long is reported; "0s": never
//   retry_max = "256s"       # the longest wait between dials
//   retry_refused = "60s"    # the first wait after a refusal
//   user_agent = "NTRIP rtcmscope/…"
//
//   [[stream]]
//   name = "WUH1"                                    # unique; [A-Za-z0-9._-], 1..64 characters
//   source = "ntrip2clt://caster.example:2101/WUH1"  # any source endpoint command line
//   user = "me"                                      # optional credentials, put into the source
//   password_file = "/etc/rtcmscope/caster.pw"       # or password_env = "VAR", or password = "…"
//   silence = "10s"                                  # overrides of [defaults]
//
//   [[caster]]
//   url = "ntrip2clt://caster.example:2101"          # the caster, no mount point
//   name = "EXAMPLE"                                 # its label in the output; default host:port
//   user = "me"  password_env = "CASTER_PW"
//   include = "^FR"  exclude = "TEST"                # regular expressions on the mount point
//   max_streams = 50                                 # the account's limit of connections; 0: none
//   refresh = "10m"                                  # source table refresh
//
// Durations are strings of a number and a unit ("500ms", "30s", "10m", "2h") or integers (seconds).

/// One problem of a configuration file, at its line (0 when the file as a whole is meant).
struct ConfigError {
  std::string file;
  int line = 0;
  std::string reason;
  /// The name of the [[stream]] a rejected entry has, when it has a valid one: on reload the stream
  /// of that name goes on as it was.
  std::string entry;
  /// "FILE:LINE: REASON" (or "FILE: REASON" without a line).
  std::string Text() const;
};

/// What a stream may override of the defaults.
struct StreamSettings {
  std::chrono::milliseconds silence{std::chrono::seconds{30}};
  net::BackoffLimits backoff;  ///< ceiling from retry_max, refused_start from retry_refused
  std::string user_agent;      ///< empty: the program's own
};

/// One stream to watch.
struct StreamEntry {
  std::string name;
  /// The source endpoint's command line as it is used, credentials included: a secret, shown only
  /// through endpoint::MaskCmdLine.
  std::string source;
  std::string caster;  ///< the caster's label (from a [[caster]], or host:port of an NTRIP source); may be empty
  StreamSettings settings;
  /// Everything that makes the stream what it is (source, credentials, settings), to tell on reload
  /// whether its entry changed. Holds secrets: never shown.
  std::string key;
  int line = 0;  ///< where the entry begins in the file; 0 for streams of a caster's table
};

/// A caster whose source table is expanded into streams.
struct CasterEntry {
  std::string url;   ///< the caster's command line without mount point, credentials included (secret)
  std::string name;  ///< its label
  std::string include_text;
  std::string exclude_text;
  std::optional<std::regex> include;  ///< a mount point must match (std::regex_search) when given
  std::optional<std::regex> exclude;  ///< and must not match this
  std::size_t max_streams = 0;        ///< 0: as many as the table has
  std::chrono::seconds refresh{600};
  StreamSettings settings;  ///< for every stream of its table
  std::string key;          ///< as StreamEntry::key
  int line = 0;
};

/// A shard of a network split over N instances: shard `index` (1..count) of `count`.
struct Shard {
  unsigned index = 1;
  unsigned count = 1;
};

/// "I/N" with 1 <= I <= N <= 1024; none for anything else.
std::optional<Shard> ParseShard(std::string_view text);
/// The shard (1..count) a stream of this name belongs to: a stable hash of the name (64-bit
/// FNV-1a) modulo count, so that a stream stays on its shard when others are added or removed.
unsigned ShardOf(std::string_view name, unsigned count);
inline bool InShard(std::string_view name, const Shard& shard) { return ShardOf(name, shard.count) == shard.index; }

struct MonitorConfig {
  std::string path;  ///< the file read
  bool watch = false;
  bool json = false;
  std::chrono::seconds stats_period{60};
  std::optional<Shard> shard;
  std::string http;            ///< empty: none
  std::string http_auth_file;  ///< empty: no authentication
  std::string http_cert_file;  ///< empty: plain HTTP
  bool metrics_per_message = true;
  unsigned loop_threads = 2;
  unsigned connect_rate = 100;
  StreamSettings defaults;
  std::vector<StreamEntry> streams;  ///< in file order, names unique
  std::vector<CasterEntry> casters;
  /// Entries refused one by one (a [[stream]] or [[caster]] that is wrong in itself: no name, a
  /// duplicate name, a source that is not a source endpoint, an unreadable password file, a bad
  /// override). The rest of the file is good.
  std::vector<ConfigError> rejected;
};

/// Reads the environment (getenv in service; tests give a table).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
/// Looks the variable up with getenv.
EnvLookup ProcessEnvironment();

/// Reads and checks a configuration file. The error (ConfigError::Text, "FILE:LINE: REASON") is a
/// fault of the file as a whole (it cannot be read, a TOML syntax error, an unknown key, a value of
/// the wrong type or range outside the entries): nothing of it can be used. Faults of single entries
/// are in `rejected`. Relative password files are taken from the configuration file's folder.
support::Result<MonitorConfig> LoadMonitorConfig(const std::string& path, const EnvLookup& env = ProcessEnvironment());
/// As LoadMonitorConfig, from text (`path` names it in the errors and anchors relative files).
support::Result<MonitorConfig> ParseMonitorConfig(std::string_view text, const std::string& path,
                                                  const EnvLookup& env = ProcessEnvironment());

/// Whether `name` is a valid stream name: 1..64 characters of [A-Za-z0-9._-].
bool ValidStreamName(std::string_view name);

/// The streams of a caster's source table: the STR mount points (field 2) that pass the caster's
/// include and exclude, in table order, at most max_streams of them; each named by its mount point,
/// with the caster's url + "/" + mount point as source and the caster's settings. Names that are not
/// valid stream names are left out.
std::vector<StreamEntry> ExpandCaster(const CasterEntry& caster, const std::vector<std::vector<std::string>>& str);

}  // namespace rtcmscope::monitor
