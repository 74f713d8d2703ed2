/*
 * Turns the TOML text of a configuration into a MonitorConfig and works out the streams a caster's
 * source table stands for. LoadMonitorConfig reads the bytes and hands them to ParseMonitorConfig,
 * which runs a Parser once over the parsed tables: top-level keys, then defaults, then stream and
 * caster entries, which start from those defaults. Faults have two levels: one in the file's own
 * structure or top-level keys fails the load, while one inside an entry usually puts just that
 * entry on the rejected list. ExpandCaster later applies a caster entry's filters and limit to
 * table records and builds stream entries with the same key function as written ones.
 */
#include "monitor/monitor_config.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <toml++/toml.h>

#include "endpoint/cmdline_mask.h"
#include "endpoint/url_escape.h"
#include "support/text_helpers.h"

namespace rtcmscope::monitor {

std::string ConfigError::Text() const {
  return line > 0 ? file + ":" + std::to_string(line) + ": " + reason : file + ": " + reason;
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kDurationHelp = "a duration is a number with ms, s, m or h (\"30s\"), or whole seconds";
constexpr std::string_view kNameHelp = "1 to 64 characters of A-Z a-z 0-9 . _ -";
// Both ends are allowed values, and they bound retry_max as well as retry_refused. The fault text
// in ReadSettings spells the range out, so it has to change along with these.
constexpr milliseconds kRetryMin = seconds{1};
constexpr milliseconds kRetryMax = std::chrono::hours{24};
constexpr seconds kRefreshMin{10};
// The shard fault text in ReadTop repeats this number.
constexpr unsigned kMaxShards = 1024;
// A password file is read up to its first line break; a path that names a device or a huge file by
// mistake is not read further than this.
constexpr std::size_t kMaxPasswordFileBytes = 64 * 1024;

// The standard 64-bit FNV offset basis and prime. ShardOf's answers follow from them, so a change
// to either would move names to other shards.
constexpr std::uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// A new key needs an entry here as well as code that reads it: CheckKeys fails the file for a key
// that is missing from its set.
const std::set<std::string_view> kTopKeys = {"watch",        "format",         "stats",          "shard",
                                             "http",         "http_auth_file", "http_cert_file", "metrics_per_message",
                                             "loop_threads", "connect_rate",   "defaults",       "stream",
                                             "caster"};
// These are the keys ReadSettings reads. The stream and caster sets repeat them, because entries
// go through the same function for their overrides.
const std::set<std::string_view> kDefaultsKeys = {"silence", "retry_max", "retry_refused", "user_agent"};
const std::set<std::string_view> kStreamKeys = {"name",      "source",        "caster",        "user",
                                                "password",  "password_env",  "password_file", "silence",
                                                "retry_max", "retry_refused", "user_agent"};
const std::set<std::string_view> kCasterKeys = {
    "url",     "name",        "user",    "password", "password_env", "password_file", "include",
    "exclude", "max_streams", "refresh", "silence",  "retry_max",    "retry_refused", "user_agent"};

// The client schemes whose command line carries [user[:password]@]host:port first: the only ones
// credential keys can be put into.
constexpr std::string_view kNtripClientSchemes[] = {"ntripclt", "ntripcltex", "ntrip2clt", "ntrip2clts"};
// The schemes that can fetch a source table.
constexpr std::string_view kCasterSchemes[] = {"ntripclt", "ntrip2clt", "ntrip2clts"};

// toml++ counts lines from 1, which leaves 0 free to mean "no line".
int LineOf(const toml::source_region& region) { return static_cast<int>(region.begin.line); }

// The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be negative
// there and count as below 0x20.
bool HasControlBytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Takes plain decimal digits and nothing else: "", "+5", "-5" and "12x" fail. Nine digits give at
// most 999,999,999, so callers can multiply in 64 bits without a check of their own. `out` may
// have been written even on failure ("12x" leaves 12), so the result must be tested first.
bool ParseDigits(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 9) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "<digits>[.<digits>]<unit>", at most nine digits on either side of the point (a billion hours
// is far beyond any use and keeps the arithmetic inside 64 bits). Below a millisecond is dropped.
std::optional<milliseconds> ParseDurationText(std::string_view text) {
  // Everything up to the first character that is neither digit nor point is the number, and the
  // rest must be exactly a unit. A quoted "30" therefore fails for want of a unit, although the
  // bare integer 30 is accepted by ReadDuration.
  std::size_t unit_at = 0;
  while (unit_at < text.size() && ((text[unit_at] >= '0' && text[unit_at] <= '9') || text[unit_at] == '.')) ++unit_at;
  const std::string_view number = text.substr(0, unit_at);
  const std::string_view unit = text.substr(unit_at);
  std::uint64_t unit_ms = 0;
  if (unit == "ms") {
    unit_ms = 1;
  } else if (unit == "s") {
    unit_ms = 1000;
  } else if (unit == "m") {
    unit_ms = 60'000;
  } else if (unit == "h") {
    unit_ms = 3'600'000;
  } else {
    return std::nullopt;
  }
  const auto point = number.find('.');
  std::uint64_t whole = 0;
  // Without a point, substr(0, npos) takes the whole number. Digits are required before a point,
  // so ".5s" is refused.
  if (!ParseDigits(number.substr(0, point), whole)) return std::nullopt;
  std::uint64_t total = whole * unit_ms;
  if (point != std::string_view::npos) {
    const std::string_view fraction = number.substr(point + 1);
    std::uint64_t digits = 0;
    // Refuses "1.s", whose fraction is empty, and "1.2.3s", whose fraction "2.3" is not all
    // digits.
    if (!ParseDigits(fraction, digits)) return std::nullopt;
    // The scale comes from the fraction's length, not its value, so leading zeros count: "1.05s"
    // has digits 5 and scale 100, adding 5 * 1000 / 100 = 50 for 1050 ms.
    std::uint64_t scale = 1;
    for (std::size_t i = 0; i < fraction.size(); ++i) scale *= 10;
    // Multiplying before dividing keeps the precision: "1.5h" adds 5 * 3,600,000 / 10 = 1,800,000
    // for 5,400,000 ms in total. The largest product is about 3.6e15, well inside 64 bits.
    total += digits * unit_ms / scale;
  }
  return milliseconds{static_cast<milliseconds::rep>(total)};
}

// How a duration is written back in texts: whole hours in hours, else seconds as the defaults are
// written ("256s", "60s"), else milliseconds.
std::string DurationText(milliseconds d) {
  const auto ms = d.count();
  // Zero divides evenly by an hour too; the first test sends it on to be written "0s". Ninety
  // minutes is not a whole number of hours and comes out as "5400s".
  if (ms != 0 && ms % 3'600'000 == 0) return std::to_string(ms / 3'600'000) + "h";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// A fault at a line: a file error or the reason of a rejected entry.
struct Fault {
  // FileFault orders faults by this line. The entry readers take just the reason and report the
  // line of the entry instead.
  int line = 0;
  std::string reason;
};

std::string Where(std::string_view key, std::string_view what) { return std::string(key) + ": " + std::string(what); }

// Typed reads of one key: nothing when absent, the value, or a fault at the value's line.
template <class T>
struct Read {
  // The Read functions set at most one of the two, and neither for an absent key. ReadCaster adds
  // a fault to a name that already has a value, so test `fault` before `value`.
  std::optional<T> value;
  std::optional<Fault> fault;
};

// Values are not converted: a bare number where text is expected, such as user = 123, is a fault.
Read<std::string> ReadString(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  if (const auto* s = node->as_string()) return {s->get(), std::nullopt};
  return {std::nullopt, Fault{LineOf(node->source()), Where(key, "must be a string")}};
}

Read<bool> ReadBool(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  if (const auto* b = node->as_boolean()) return {b->get(), std::nullopt};
  return {std::nullopt, Fault{LineOf(node->source()), Where(key, "must be true or false")}};
}

// A value of another type and one outside the range get the same text, so `range_text` has to
// describe both type and bounds. Both bounds are allowed values, and a float such as 5.0 is not an
// integer.
Read<std::int64_t> ReadInteger(const toml::table& table, std::string_view key, std::int64_t min, std::int64_t max,
                               std::string_view range_text) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  if (const auto* i = node->as_integer(); i != nullptr && i->get() >= min && i->get() <= max) {
    return {i->get(), std::nullopt};
  }
  return {std::nullopt, Fault{LineOf(node->source()), Where(key, range_text)}};
}

Read<milliseconds> ReadDuration(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return {};
  std::optional<milliseconds> value;
  if (const auto* s = node->as_string()) {
    value = ParseDurationText(s->get());
  } else if (const auto* i = node->as_integer(); i != nullptr && i->get() >= 0 && i->get() <= 999'999'999) {
    value = seconds{i->get()};
  }
  if (!value) return {std::nullopt, Fault{LineOf(node->source()), Where(key, kDurationHelp)}};
  return {value, std::nullopt};
}

// Finds the line to blame for a value that was read well but breaks a rule; the fallback serves
// when the key is not in this table.
int KeyLine(const toml::table& table, std::string_view key, int fallback) {
  const toml::node* node = table.get(key);
  return node != nullptr ? LineOf(node->source()) : fallback;
}

// The overrides of the defaults that a table gives, applied to `settings`. `fallback_line` is
// where a fault that belongs to no single key (retry_refused beyond retry_max) is placed.
std::optional<Fault> ReadSettings(const toml::table& table, StreamSettings& settings, int fallback_line) {
  // Settings are overwritten one by one, so after a fault `settings` may hold part of the new
  // values. Both callers then give up what they were filling, the file or the entry. Zero passes
  // for silence, which has no range of its own here.
  auto silence = ReadDuration(table, "silence");
  if (silence.fault) return silence.fault;
  if (silence.value) settings.silence = *silence.value;
  const std::pair<std::string_view, milliseconds*> retries[] = {{"retry_max", &settings.backoff.ceiling},
                                                                {"retry_refused", &settings.backoff.refused_start}};
  // Both retry keys share one range check; the pointer says which field receives the value once it
  // has passed.
  for (const auto& [key, target] : retries) {
    auto retry = ReadDuration(table, key);
    if (retry.fault) return retry.fault;
    if (!retry.value) continue;
    if (*retry.value < kRetryMin || *retry.value > kRetryMax) {
      return Fault{KeyLine(table, key, fallback_line), Where(key, "must be from 1s to 24h")};
    }
    *target = *retry.value;
  }
  auto user_agent = ReadString(table, "user_agent");
  if (user_agent.fault) return user_agent.fault;
  if (user_agent.value) {
    // It goes into a request header: a line break there would start a header of its own.
    if (HasControlBytes(*user_agent.value)) {
      return Fault{KeyLine(table, "user_agent", fallback_line), "user_agent: must not hold control characters"};
    }
    settings.user_agent = *user_agent.value;
  }
  // Compared after the overrides, so inherited values count. An entry that gives only retry_max =
  // "30s" is refused when [defaults] has set retry_refused to "5m".
  if (settings.backoff.refused_start > settings.backoff.ceiling) {
    // Blames the line of retry_refused if this table gives it, else that of retry_max, else the
    // fallback.
    return Fault{KeyLine(table, "retry_refused", KeyLine(table, "retry_max", fallback_line)),
                 "retry_refused (" + DurationText(settings.backoff.refused_start) + ") must not exceed retry_max (" +
                     DurationText(settings.backoff.ceiling) + ")"};
  }
  return std::nullopt;
}

// A length before every field keeps two different entries from giving the same text.
void AppendKeyField(std::string& key, std::string_view label, std::string_view value) {
  // The source "ab" gives "source=2:ab" and a line feed. With the length known, a value that
  // itself holds a line feed and "caster=" cannot pass for a second field.
  key.append(label).append("=").append(std::to_string(value.size())).append(":").append(value).append("\n");
}

// A setting left out here would let two entries that differ only in it have equal keys. A field
// added to StreamSettings belongs here too.
void AppendSettings(std::string& key, const StreamSettings& s) {
  AppendKeyField(key, "silence_ms", std::to_string(s.silence.count()));
  AppendKeyField(key, "ceiling_ms", std::to_string(s.backoff.ceiling.count()));
  AppendKeyField(key, "refused_start_ms", std::to_string(s.backoff.refused_start.count()));
  AppendKeyField(key, "reset_after_ms", std::to_string(s.backoff.reset_after.count()));
  AppendKeyField(key, "jitter", std::to_string(s.backoff.jitter));
  AppendKeyField(key, "user_agent", s.user_agent);
}

// Call it once source, caster and settings are final. Name and line stay out, so moving or
// renaming an entry leaves its key as it was. The source includes any credentials from the entry's
// keys, so a new password gives a new key, and the key is not a text to print.
std::string StreamKey(const StreamEntry& e) {
  std::string key;
  AppendKeyField(key, "source", e.source);
  AppendKeyField(key, "caster", e.caster);
  AppendSettings(key, e.settings);
  return key;
}

std::string CasterKey(const CasterEntry& c) {
  std::string key;
  AppendKeyField(key, "url", c.url);
  AppendKeyField(key, "name", c.name);
  // Patterns are compared by their text, since std::regex has no comparison. The marker keeps an
  // absent pattern apart from a given one that is empty.
  AppendKeyField(key, "include", c.include ? c.include_text : std::string_view("\x01none"));
  AppendKeyField(key, "exclude", c.exclude ? c.exclude_text : std::string_view("\x01none"));
  AppendKeyField(key, "max_streams", std::to_string(c.max_streams));
  AppendKeyField(key, "refresh_s", std::to_string(c.refresh.count()));
  AppendSettings(key, c.settings);
  return key;
}

// A command line split at its "scheme://".
struct SchemeSplit {
  // Both views point into the command line passed to SplitScheme and are valid only as long as
  // that text is.
  std::string_view scheme;
  std::string_view rest;
};

std::optional<SchemeSplit> SplitScheme(std::string_view cmdline) {
  const auto sep = cmdline.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = cmdline.substr(0, sep);
  const bool word = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
  if (!word) return std::nullopt;
  return SchemeSplit{scheme, cmdline.substr(sep + 3)};
}

// The comparison is exact, case included, so "NtripClt" is not found.
template <std::size_t N>
bool OneOf(std::string_view scheme, const std::string_view (&schemes)[N]) {
  return std::find(std::begin(schemes), std::end(schemes), scheme) != std::end(schemes);
}

// "[user[:password]@]host:port" of an NTRIP line's rest: its first '/'-separated field.
std::string_view ConnectField(std::string_view rest) { return rest.substr(0, rest.find('/')); }

// Cuts at the last '@', so "u:p@h:2101" gives "h:2101" and an unescaped '@' in the user info stays
// on the side that is dropped.
std::string_view AddressOf(std::string_view connect) {
  const auto at = connect.rfind('@');
  return at == std::string_view::npos ? connect : connect.substr(at + 1);
}

// The last colon separates the port, which lets a bracketed IPv6 address such as "[::1]:2101"
// through. The host only has to be non-empty; "h:", "h:0" and "h:65536" fail on the port.
bool ValidHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::uint64_t port = 0;
  return ParseDigits(address.substr(colon + 1), port) && port >= 1 && port <= 65535;
}

// Reads the first line of a password file, without its line end and trailing blanks.
support::Result<std::string> ReadPasswordFile(const std::filesystem::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return support::Error{std::strerror(errno)};
  std::string line;
  int c = 0;
  // The size is tested first, so no further byte is read at the limit. `c` is an int because EOF
  // has to differ from the byte 0xFF.
  while (line.size() < kMaxPasswordFileBytes && (c = std::fgetc(f)) != EOF && c != '\n') {
    line.push_back(static_cast<char>(c));
  }
  // The stream's state and errno are saved before fclose, which may change errno and after which
  // `f` must not be used.
  const bool failed = std::ferror(f) != 0;
  const int error = errno;
  std::fclose(f);
  if (failed) return support::Error{std::strerror(error)};
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  // An empty first line is returned as a success; WithCredentials turns it into a fault that names
  // the file. Leading blanks are kept as part of the password.
  return line;
}

// Serves one Run, which moves the configuration out. Readers report through FileFault, which dooms
// the whole load, or through Reject and RejectStream, which drop one entry; after a file fault
// they still go on, so that an earlier line can replace it.
class Parser {
 public:
  Parser(std::string path, const EnvLookup& env) : path_(std::move(path)), env_(env) {
    // Uses the member because the parameter has been moved from. For a bare file name the folder
    // is empty, and relative paths then stay relative to the working directory.
    folder_ = std::filesystem::path(path_).parent_path();
  }

  // The defaults have to be read before the entries, since each entry copies them when it is read.
  // Streams come before casters, so their rejections are listed first too, wherever they stand in
  // the file.
  support::Result<MonitorConfig> Run(std::string_view text) {
    toml::table root;
    try {
      root = toml::parse(text, std::string_view(path_));
    } catch (const toml::parse_error& e) {
      // After a syntax error there are no tables to go through, so it is the only fault told.
      return support::Error{ConfigError{path_, LineOf(e.source()), std::string(e.description()), {}}.Text()};
    }
    config_.path = path_;
    CheckKeys(root, kTopKeys);
    ReadTop(root);
    ReadDefaults(root);
    ReadEntries(root, "stream", [this](const toml::table& t) { ReadStream(t); });
    ReadEntries(root, "caster", [this](const toml::table& t) { ReadCaster(t); });
    // Tested only after all sections: an entry's unknown key can be a file fault on an earlier
    // line than one found before it. Entries already collected are dropped with the file.
    if (file_error_) return support::Error{ConfigError{path_, file_error_->line, file_error_->reason, {}}.Text()};
    return std::move(config_);
  }

 private:
  // The whole file is unusable; of several faults the first in the file is told.
  void FileFault(Fault fault) {
    // The comparison is strict, so of two faults on one line the first reported stays.
    if (!file_error_ || fault.line < file_error_->line) file_error_ = std::move(fault);
  }
  // Lets callers pass a Read's fault without testing it; nothing happens when there is none.
  void FileFault(const std::optional<Fault>& fault) {
    if (fault) FileFault(*fault);
  }

  // The last field stays empty, so the fault is tied to no stream name. It serves casters and
  // streams whose name is missing, invalid or already taken by another entry.
  void Reject(int line, std::string reason) {
    config_.rejected.push_back(ConfigError{path_, line, std::move(reason), {}});
  }
  // A [[stream]] with a valid name of its own refused for another fault: on reload the stream of
  // that name goes on.
  void RejectStream(int line, const std::string& name, std::string reason) {
    config_.rejected.push_back(ConfigError{path_, line, std::move(reason), name});
  }

  // A mistyped key would silently fall back to a default, or drop a stream's credentials: every
  // key that is not known fails the file.
  void CheckKeys(const toml::table& table, const std::set<std::string_view>& known) {
    // Looks at the table's own keys only; nested tables are checked by their own readers. An
    // unknown key inside a [[stream]] or [[caster]] fails the whole file too, not just that entry.
    for (const auto& [key, node] : table) {
      if (known.count(key.str()) == 0) {
        FileFault(Fault{LineOf(key.source()), "unknown key " + support::QuoteText(key.str())});
      }
    }
  }

  // Each key is read, its fault handed on, and reading continues. A key that is absent or faulty
  // leaves its field at the configuration's default, or at false or empty text where value_or says
  // so.
  void ReadTop(const toml::table& root) {
    auto watch = ReadBool(root, "watch");
    FileFault(watch.fault);
    config_.watch = watch.value.value_or(false);

    auto format = ReadString(root, "format");
    FileFault(format.fault);
    // "text" is accepted but changes nothing, leaving `json` as the configuration starts out.
    if (format.value) {
      if (*format.value == "json") {
        config_.json = true;
      } else if (*format.value != "text") {
        FileFault(Fault{KeyLine(root, "format", 0), "format: must be \"text\" or \"json\""});
      }
    }

    auto stats = ReadDuration(root, "stats");
    FileFault(stats.fault);
    if (stats.value) {
      // "500ms" would become "0s", which means something else entirely.
      if (stats.value->count() % 1000 != 0) {
        FileFault(Fault{KeyLine(root, "stats", 0), "stats: must be whole seconds"});
      } else {
        // The cast would drop a part of a second, but the test above has let only multiples of
        // 1000 ms through.
        config_.stats_period = std::chrono::duration_cast<seconds>(*stats.value);
      }
    }

    auto shard = ReadString(root, "shard");
    FileFault(shard.fault);
    if (shard.value) {
      config_.shard = ParseShard(*shard.value);
      if (!config_.shard) {
        FileFault(Fault{KeyLine(root, "shard", 0), "shard: must be \"I/N\" with 1 <= I <= N <= 1024"});
      }
    }

    auto http = ReadString(root, "http");
    FileFault(http.fault);
    config_.http = http.value.value_or("");
    // Files the HTTP listener reads, taken from the configuration's folder when relative.
    for (const auto& [key, target] :
         {std::pair<std::string_view, std::string*>{"http_auth_file", &config_.http_auth_file},
          {"http_cert_file", &config_.http_cert_file}}) {
      // An empty file name counts as not given and leaves the target alone; otherwise joining it
      // to the folder would name the folder itself.
      auto file = ReadString(root, key);
      FileFault(file.fault);
      if (file.value && !file.value->empty()) {
        std::filesystem::path p(*file.value);
        if (p.is_relative()) p = folder_ / p;
        *target = p.string();
      }
    }
    auto per_message = ReadBool(root, "metrics_per_message");
    FileFault(per_message.fault);
    if (per_message.value) config_.metrics_per_message = *per_message.value;

    auto loop_threads = ReadInteger(root, "loop_threads", 1, 64, "must be a whole number from 1 to 64");
    FileFault(loop_threads.fault);
    // The range check has already bounded the value to 1 to 64, so the narrowing loses nothing.
    if (loop_threads.value) config_.loop_threads = static_cast<unsigned>(*loop_threads.value);

    auto connect_rate = ReadInteger(root, "connect_rate", 1, 100'000, "must be a whole number from 1 to 100000");
    FileFault(connect_rate.fault);
    if (connect_rate.value) config_.connect_rate = static_cast<unsigned>(*connect_rate.value);
  }

  // Writes into `config_.defaults`, which EntrySettings copies for each entry. Without a
  // [defaults] table the built-in settings stay.
  void ReadDefaults(const toml::table& root) {
    const toml::node* node = root.get("defaults");
    if (node == nullptr) return;
    const toml::table* table = node->as_table();
    if (table == nullptr) {
      FileFault(Fault{LineOf(node->source()), "defaults: must be a table ([defaults])"});
      return;
    }
    CheckKeys(*table, kDefaultsKeys);
    // A fault here is the file's, unlike the same fault in an entry, because every entry would
    // inherit it.
    FileFault(ReadSettings(*table, config_.defaults, LineOf(table->source())));
  }

  // Calls `read_one` for each table in file order. A single [stream] table instead of [[stream]]
  // is not an array and fails the file, as does an array element that is no table, though the
  // elements after it are still read.
  template <class ReadOne>
  void ReadEntries(const toml::table& root, std::string_view key, ReadOne read_one) {
    const toml::node* node = root.get(key);
    if (node == nullptr) return;
    const std::string shape = std::string(key) + ": must be [[" + std::string(key) + "]] tables";
    const toml::array* array = node->as_array();
    if (array == nullptr) {
      FileFault(Fault{LineOf(node->source()), shape});
      return;
    }
    for (const toml::node& element : *array) {
      const toml::table* table = element.as_table();
      if (table == nullptr) {
        FileFault(Fault{LineOf(element.source()), shape});
        continue;
      }
      read_one(*table);
    }
  }

  // The credential keys of an entry put into an NTRIP command line's "scheme://" + rest. The fault
  // reason names the key, never its value.
  support::Result<std::string> WithCredentials(const toml::table& table, std::string_view scheme,
                                               std::string_view rest) {
    auto user = ReadString(table, "user");
    if (user.fault) return support::Error{user.fault->reason};
    std::optional<std::string> password;
    int given = 0;
    for (const std::string_view key : {"password", "password_env", "password_file"}) {
      auto value = ReadString(table, key);
      if (value.fault) return support::Error{value.fault->reason};
      if (!value.value) continue;
      // Counts keys that are present, whatever they hold, so two of them are refused even if they
      // agree.
      if (++given > 1) return support::Error{"give at most one of password, password_env and password_file"};
      if (key == "password") {
        password = *value.value;
      } else if (key == "password_env") {
        // A lookup that holds no function counts as a variable that is not set, rather than being
        // called.
        auto found = env_ ? env_(*value.value) : std::nullopt;
        if (!found)
          return support::Error{"password_env: the variable " + support::QuoteText(*value.value) + " is not set"};
        if (found->empty())
          return support::Error{"password_env: the variable " + support::QuoteText(*value.value) + " is empty"};
        password = std::move(*found);
      } else {
        std::filesystem::path file(*value.value);
        if (file.is_relative()) file = folder_ / file;
        auto read = ReadPasswordFile(file);
        // Messages show the path, never what was read from the file.
        const std::string shown = "password_file " + support::QuoteText(file.string());
        if (!read.ok()) return support::Error{shown + " cannot be read: " + read.error()};
        if (read->empty()) return support::Error{shown + " is empty"};
        password = std::move(*read);
      }
    }
    std::string cmdline = std::string(scheme) + "://";
    // Without credential keys the line goes back as it was, so sources of any scheme get through
    // here.
    if (!user.value && !password) return cmdline.append(rest);
    if (!OneOf(scheme, kNtripClientSchemes)) {
      return support::Error{
          "user and password keys are only for ntripclt://, ntripcltex://, ntrip2clt:// and "
          "ntrip2clts:// sources"};
    }
    if (!user.value || user.value->empty()) return support::Error{"a password needs a user"};
    // Only the part before the first '/' is searched, so an '@' further on, in a mount point, is
    // no conflict.
    if (ConnectField(rest).find('@') != std::string_view::npos) {
      return support::Error{"credentials both in source and in keys"};
    }
    // The endpoints decode %XX in user and password; ':' '@' '/' and '%' themselves must be escaped.
    cmdline.append(endpoint::EscapeExUrl(*user.value, endpoint::kEscapeAtSlashColon));
    // A user alone is allowed and gives "u@h:2101/M" without a colon.
    if (password) cmdline.append(":").append(endpoint::EscapeExUrl(*password, endpoint::kEscapeAtSlashColon));
    return cmdline.append("@").append(rest);
  }

  // Settings of an entry: the defaults with its overrides; the fault is the entry's.
  std::optional<std::string> EntrySettings(const toml::table& table, StreamSettings& settings) {
    settings = config_.defaults;
    if (auto fault = ReadSettings(table, settings, 0)) return fault->reason;
    return std::nullopt;
  }

  // A label shown in the output: text without control characters, or the fault.
  static std::optional<std::string> CheckLabel(const Read<std::string>& label, std::string_view key) {
    // An absent label passes, since no text is returned. The fault is tested first because
    // ReadCaster can set it beside a value.
    if (label.fault) return label.fault->reason;
    if (label.value && HasControlBytes(*label.value)) return Where(key, "must not hold control characters");
    return std::nullopt;
  }

  // The name is settled first, because later refusals carry it both in their text and in
  // RejectStream's name field. Each refusal returns at once, so an entry is rejected at most once
  // and told only its first fault.
  void ReadStream(const toml::table& table) {
    CheckKeys(table, kStreamKeys);
    const int line = LineOf(table.source());
    auto name = ReadString(table, "name");
    if (name.fault) return Reject(line, "stream: " + name.fault->reason);
    if (!name.value) return Reject(line, "stream: a name is required");
    if (!ValidStreamName(*name.value)) {
      return Reject(line,
                    "stream: name " + support::QuoteText(*name.value) + " is not valid: " + std::string(kNameHelp));
    }
    const std::string prefix = "stream \"" + *name.value + "\": ";
    // A name is taken by its first entry even when that entry is refused for another reason, so
    // which of two entries is refused does not change from one load to the next.
    const auto [used, fresh] = stream_lines_.emplace(*name.value, line);
    // emplace leaves an existing name alone, so `used` is the first entry and its line is the one
    // told. Plain Reject is used because the name belongs to that first entry.
    if (!fresh) return Reject(line, prefix + "the name is already used at line " + std::to_string(used->second));

    StreamEntry entry;
    entry.name = *name.value;
    entry.line = line;
    auto source = ReadString(table, "source");
    if (source.fault) return RejectStream(line, *name.value, prefix + source.fault->reason);
    if (!source.value) return RejectStream(line, *name.value, prefix + "a source is required");
    if (source.value->empty()) return RejectStream(line, *name.value, prefix + "the source is empty");
    // The split points into `source.value`, which must stay unchanged until the caster label below
    // has been taken from it.
    const auto split = SplitScheme(*source.value);
    if (!split) {
      // The source may hold a password, so the message shows its masked form.
      return RejectStream(line, *name.value,
                          prefix + "source " + support::QuoteText(endpoint::MaskCmdLine(*source.value)) +
                              " is not a command line \"scheme://...\"");
    }
    // The returned text is the reason to refuse the source; empty means there is none.
    if (auto raw = endpoint::RawSeparatorInUserInfo(*source.value); !raw.empty()) {
      return RejectStream(line, *name.value, prefix + "source: " + raw);
    }
    auto cmdline = WithCredentials(table, split->scheme, split->rest);
    if (!cmdline.ok()) return RejectStream(line, *name.value, prefix + cmdline.error());
    entry.source = std::move(*cmdline);

    auto caster = ReadString(table, "caster");
    if (auto fault = CheckLabel(caster, "caster")) return RejectStream(line, *name.value, prefix + *fault);
    if (caster.value) {
      entry.caster = *caster.value;
    } else if (split->scheme.substr(0, 5) == "ntrip") {
      entry.caster = std::string(AddressOf(ConnectField(split->rest)));
    }
    if (auto fault = EntrySettings(table, entry.settings)) return RejectStream(line, *name.value, prefix + *fault);
    // Made last, since it is built from the source, caster and settings filled in above.
    entry.key = StreamKey(entry);
    config_.streams.push_back(std::move(entry));
  }

  // The label is worked out before most checks so that their messages can name the caster. Until
  // the url is known to be good, only a name given in the entry can serve.
  void ReadCaster(const toml::table& table) {
    CheckKeys(table, kCasterKeys);
    const int line = LineOf(table.source());
    auto url = ReadString(table, "url");
    auto name = ReadString(table, "name");
    // An empty label further down means that none could be found, so an empty name is refused
    // instead of being taken for that.
    if (name.value && name.value->empty()) name.fault = Fault{line, "name: must not be empty"};
    if (auto fault = CheckLabel(name, "name")) return Reject(line, "caster: " + *fault);
    if (url.fault)
      return Reject(line, (name.value ? "caster \"" + *name.value + "\": " : "caster: ") + url.fault->reason);
    if (!url.value)
      return Reject(line, (name.value ? "caster \"" + *name.value + "\": " : "caster: ") + "a url is required");

    // ntripclt://[user[:password]@]host:port[/]
    const auto split = SplitScheme(*url.value);
    // For a url that could not be split, the rest is empty and the views below are empty too;
    // `good` then comes out false.
    const std::string_view rest = split ? split->rest : std::string_view();
    const std::string_view connect = ConnectField(rest);
    // Either empty or starting with '/'. "h:2101/" leaves "/" and passes, while "h:2101/M" leaves
    // "/M" and is refused as a mount point.
    const std::string_view after = rest.substr(connect.size());
    // `split` has to be tested first, since the next term reads through it.
    const bool good = split && OneOf(split->scheme, kCasterSchemes) && ValidHostPort(AddressOf(connect)) &&
                      (after.empty() || after == "/") && endpoint::RawSeparatorInUserInfo(*url.value).empty();
    const std::string label = name.value ? *name.value : good ? std::string(AddressOf(connect)) : std::string();
    const std::string prefix = label.empty() ? "caster: " : "caster \"" + label + "\": ";
    if (!good) {
      return Reject(line, prefix + "url " + support::QuoteText(endpoint::MaskCmdLine(*url.value)) +
                              " must be ntripclt://, ntrip2clt:// or ntrip2clts:// with host:port and no mount point");
    }
    // Unlike a stream's name, a label is taken only once the url is good. Two unnamed casters at
    // one address have the same label, so the second is refused unless it gets a name.
    const auto [used, fresh] = caster_lines_.emplace(label, line);
    if (!fresh) return Reject(line, prefix + "the name is already used at line " + std::to_string(used->second));

    CasterEntry entry;
    entry.name = label;
    entry.line = line;
    // Passes the connect field instead of the rest, which drops a trailing '/'.
    auto cmdline = WithCredentials(table, split->scheme, connect);
    if (!cmdline.ok()) return Reject(line, prefix + cmdline.error());
    entry.url = std::move(*cmdline);

    for (const auto& [key, text, regex] :
         {std::tuple{std::string_view("include"), &entry.include_text, &entry.include},
          std::tuple{std::string_view("exclude"), &entry.exclude_text, &entry.exclude}}) {
      auto pattern = ReadString(table, key);
      if (pattern.fault) return Reject(line, prefix + pattern.fault->reason);
      if (!pattern.value) continue;
      try {
        // Compiled here so that a bad pattern is refused at load. The text is stored only
        // afterwards, so it goes with a regex that exists.
        regex->emplace(*pattern.value, std::regex::ECMAScript);
      } catch (const std::regex_error& e) {
        return Reject(line, prefix + std::string(key) + ": not a valid regular expression (" + e.what() + ")");
      }
      *text = *pattern.value;
    }
    auto max_streams = ReadInteger(table, "max_streams", 0, INT64_MAX, "must be a whole number, 0 or more");
    if (max_streams.fault) return Reject(line, prefix + max_streams.fault->reason);
    // 0, also used when the key is absent, means no limit in ExpandCaster.
    entry.max_streams = static_cast<std::size_t>(max_streams.value.value_or(0));
    auto refresh = ReadDuration(table, "refresh");
    if (refresh.fault) return Reject(line, prefix + refresh.fault->reason);
    if (refresh.value) {
      // "10500ms" is long enough but refused: the field holds seconds, and the cast below would
      // drop the half.
      if (*refresh.value < kRefreshMin || refresh.value->count() % 1000 != 0) {
        return Reject(line, prefix + "refresh: must be whole seconds, at least 10s");
      }
      entry.refresh = std::chrono::duration_cast<seconds>(*refresh.value);
    }
    if (auto fault = EntrySettings(table, entry.settings)) return Reject(line, prefix + *fault);
    // Has to follow all the fields above, filters and limits included, because the key covers
    // them.
    entry.key = CasterKey(entry);
    config_.casters.push_back(std::move(entry));
  }

  std::string path_;
  std::filesystem::path folder_;
  // A reference: the lookup must outlive the parser. ParseMonitorConfig keeps to this by using a
  // temporary Parser within the call.
  const EnvLookup& env_;
  MonitorConfig config_;
  std::optional<Fault> file_error_;
  // The line of the first entry for each name. Streams and casters have separate maps, so a stream
  // may share its name with a caster.
  std::map<std::string, int> stream_lines_;
  std::map<std::string, int> caster_lines_;
};

// A pattern the regex engine gives up on (too complex) decides nothing: the mount point is left
// out rather than let through unchecked.
std::optional<bool> Search(const std::string& text, const std::regex& regex) {
  try {
    // Matches anywhere in the text, so "BRU" also finds "XBRU0"; a pattern for the whole name
    // needs ^ and $.
    return std::regex_search(text, regex);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// "3/8" gives shard 3 of 8. "0/8", "9/8" and "1/2048" fail the range, and "1/2/3" fails because
// "2/3" is not all digits. The index counts from 1, as ShardOf's result does.
std::optional<Shard> ParseShard(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  if (!ParseDigits(text.substr(0, slash), index) || !ParseDigits(text.substr(slash + 1), count)) return std::nullopt;
  if (index < 1 || index > count || count > kMaxShards) return std::nullopt;
  return Shard{static_cast<unsigned>(index), static_cast<unsigned>(count)};
}

// FNV-1a over the name's bytes, so the answer depends on nothing but name and count. Processes
// that share out one set of names must use the same count, or some names would be taken twice or
// not at all.
unsigned ShardOf(std::string_view name, unsigned count) {
  // Also covers a count of 0, which would otherwise be a division by zero below.
  if (count <= 1) return 1;
  std::uint64_t hash = kFnvOffset;
  for (const char c : name) {
    // The cast gives bytes from 0x80 up the same value whether char is signed or not.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  // The remainder runs from 0 to count - 1; for a count of 8, a remainder of 7 is shard 8.
  return static_cast<unsigned>(hash % count) + 1;
}

// ExpandCaster also uses this for mount points, which it puts into a source unescaped; the set
// holds no '/', '@', ':' or '%' that could change its meaning. The ASCII ranges do not depend on
// the locale.
bool ValidStreamName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied, since a later change of the environment may invalidate the pointer. A variable set
    // to nothing comes back as empty text, which WithCredentials reports differently from an unset
    // one.
    return std::string(value);
  };
}

// Run answers TOML syntax errors itself; other exceptions, from path handling or memory for
// instance, become an error without a line here.
support::Result<MonitorConfig> ParseMonitorConfig(std::string_view text, const std::string& path,
                                                  const EnvLookup& env) {
  try {
    return Parser(path, env).Run(text);
  } catch (const std::exception& e) {
    return support::Error{ConfigError{path, 0, std::string("cannot be read: ") + e.what(), {}}.Text()};
  }
}

support::Result<MonitorConfig> LoadMonitorConfig(const std::string& path, const EnvLookup& env) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return support::Error{ConfigError{path, 0, std::string("cannot be read: ") + std::strerror(errno), {}}.Text()};
  std::string text;
  char buffer[16 * 1024];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  // fread returns 0 at the end of the file as well as on an error; ferror tells them apart. errno
  // is saved before fclose can change it.
  const bool failed = std::ferror(f) != 0;
  const int error = errno;
  std::fclose(f);
  if (failed)
    return support::Error{ConfigError{path, 0, std::string("cannot be read: ") + std::strerror(error), {}}.Text()};
  return ParseMonitorConfig(text, path, env);
}

// Takes records in table order, with the mount point as the second field. Records that are too
// short, badly named, filtered out or repeated are passed over without a report.
std::vector<StreamEntry> ExpandCaster(const CasterEntry& caster, const std::vector<std::vector<std::string>>& str) {
  // Trailing slashes go so that exactly one stands between address and mount point.
  std::string base = caster.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<StreamEntry> out;
  std::set<std::string> seen;
  for (const auto& record : str) {
    // Counts the streams accepted so far, so skipped records do not use up the limit: with a limit
    // of 2, the first two records that pass are taken.
    if (caster.max_streams != 0 && out.size() >= caster.max_streams) break;
    // The size is tested before the second field is read.
    if (record.size() < 2 || !ValidStreamName(record[1])) continue;
    const std::string& mount = record[1];
    // Comparing the optional with true and, below, with false leaves the mount point out in both
    // cases when the search gave no answer.
    if (caster.include && Search(mount, *caster.include) != true) continue;
    if (caster.exclude && Search(mount, *caster.exclude) != false) continue;
    // Of records with the same mount point the first one stays.
    if (!seen.insert(mount).second) continue;
    StreamEntry entry;
    entry.name = mount;
    entry.source = base;
    entry.source += '/';
    entry.source += mount;
    entry.caster = caster.name;
    entry.settings = caster.settings;
    // The same key function as for written entries: a [[stream]] with this source, caster label
    // and settings has an equal key.
    entry.key = StreamKey(entry);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace rtcmscope::monitor
