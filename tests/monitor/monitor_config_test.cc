#include "monitor/monitor_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "endpoint/ntrip_protocol.h"
#include "support/text_helpers.h"
#include "testing/testing.h"

namespace rtcmscope::monitor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

EnvLookup EnvOf(std::map<std::string, std::string> table) {
  return [table = std::move(table)](const std::string& name) -> std::optional<std::string> {
    const auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

support::Result<MonitorConfig> Parse(std::string_view text, const EnvLookup& env = EnvOf({})) {
  return ParseMonitorConfig(text, "net.toml", env);
}

std::vector<std::string> RejectedTexts(const MonitorConfig& config) {
  std::vector<std::string> out;
  for (const ConfigError& e : config.rejected) out.push_back(e.Text());
  return out;
}

std::vector<std::string> StreamNames(const MonitorConfig& config) {
  std::vector<std::string> out;
  for (const StreamEntry& s : config.streams) out.push_back(s.name);
  return out;
}

void WriteFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ConfigErrorTest, NamesFileAndLine) {
  EXPECT_EQ((ConfigError{"net.toml", 7, "no source", ""}).Text(), "net.toml:7: no source");
  EXPECT_EQ((ConfigError{"net.toml", 0, "cannot be read", ""}).Text(), "net.toml: cannot be read");
}

TEST(MonitorConfigTest, ReadsEveryKey) {
  const auto config = Parse(R"(
watch = true
format = "json"
stats = "2m"
shard = "3/8"
http = "127.0.0.1:9100"
http_auth_file = "users"
http_cert_file = "/etc/rtcmscope/cert.pem"
metrics_per_message = false
loop_threads = 4
connect_rate = 250

[defaults]
silence = "45s"
retry_max = "10m"
retry_refused = "90s"
user_agent = "NTRIP lab/2"

[[stream]]
name = "WUH1"
source = "ntrip2clt://caster.example:2101/WUH1"
silence = "1.5s"
retry_max = 120
retry_refused = "1.5s"
user_agent = "NTRIP other/1"

[[stream]]
name = "FILE_1"
source = "file:///data/x.rtcm"
caster = "local"

[[caster]]
url = "ntrip2clts://caster.example:443/"
include = "^FR"
exclude = "TEST"
max_streams = 5
refresh = "1h"
silence = "0s"
)");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->path, "net.toml");
  EXPECT_TRUE(config->watch);
  EXPECT_TRUE(config->json);
  EXPECT_EQ(config->stats_period, seconds{120});
  ASSERT_TRUE(config->shard.has_value());
  EXPECT_EQ(config->shard->index, 3u);
  EXPECT_EQ(config->shard->count, 8u);
  EXPECT_EQ(config->http, "127.0.0.1:9100");
  EXPECT_EQ(config->http_auth_file, "users");  // beside the file, which has no folder here
  EXPECT_EQ(config->http_cert_file, "/etc/rtcmscope/cert.pem");
  EXPECT_FALSE(config->metrics_per_message);
  EXPECT_EQ(config->loop_threads, 4u);
  EXPECT_EQ(config->connect_rate, 250u);
  EXPECT_EQ(config->defaults.silence, seconds{45});
  EXPECT_EQ(config->defaults.backoff.ceiling, seconds{600});
  EXPECT_EQ(config->defaults.backoff.refused_start, seconds{90});
  EXPECT_EQ(config->defaults.user_agent, "NTRIP lab/2");
  EXPECT_TRUE(config->rejected.empty()) << ::testing::PrintToString(RejectedTexts(*config));

  ASSERT_EQ(config->streams.size(), 2u);
  const StreamEntry& wuh1 = config->streams[0];
  EXPECT_EQ(wuh1.name, "WUH1");
  EXPECT_EQ(wuh1.source, "ntrip2clt://caster.example:2101/WUH1");
  EXPECT_EQ(wuh1.caster, "caster.example:2101");
  EXPECT_EQ(wuh1.line, 19);
  EXPECT_EQ(wuh1.settings.silence, milliseconds{1500});
  EXPECT_EQ(wuh1.settings.backoff.ceiling, seconds{120});
  EXPECT_EQ(wuh1.settings.backoff.refused_start, milliseconds{1500});
  EXPECT_EQ(wuh1.settings.user_agent, "NTRIP other/1");
  const StreamEntry& file = config->streams[1];
  EXPECT_EQ(file.caster, "local");
  EXPECT_EQ(file.line, 27);
  EXPECT_EQ(file.settings.silence, seconds{45});  // the defaults, whatever their place in the file
  EXPECT_EQ(file.settings.backoff.ceiling, seconds{600});
  EXPECT_EQ(file.settings.user_agent, "NTRIP lab/2");

  ASSERT_EQ(config->casters.size(), 1u);
  const CasterEntry& caster = config->casters[0];
  EXPECT_EQ(caster.url, "ntrip2clts://caster.example:443");
  EXPECT_EQ(caster.name, "caster.example:443");
  EXPECT_EQ(caster.include_text, "^FR");
  EXPECT_EQ(caster.exclude_text, "TEST");
  EXPECT_EQ(caster.max_streams, 5u);
  EXPECT_EQ(caster.refresh, seconds{3600});
  EXPECT_EQ(caster.settings.silence, milliseconds{0});
  EXPECT_EQ(caster.settings.backoff.refused_start, seconds{90});
  EXPECT_EQ(caster.line, 32);
}

TEST(MonitorConfigTest, EmptyFileGivesTheDefaults) {
  const auto config = Parse("# nothing yet\n");
  ASSERT_TRUE(config.ok()) << config.error();
  const StreamSettings defaults;
  EXPECT_FALSE(config->watch);
  EXPECT_FALSE(config->json);
  EXPECT_EQ(config->stats_period, seconds{60});
  EXPECT_FALSE(config->shard.has_value());
  EXPECT_EQ(config->loop_threads, 2u);
  EXPECT_EQ(config->connect_rate, 100u);
  EXPECT_EQ(config->defaults.silence, defaults.silence);
  EXPECT_EQ(config->defaults.backoff.ceiling, defaults.backoff.ceiling);
  EXPECT_EQ(config->defaults.backoff.refused_start, defaults.backoff.refused_start);
  EXPECT_TRUE(config->streams.empty());
  EXPECT_TRUE(config->casters.empty());
}

// Every way of writing a duration, read through [defaults] silence.
TEST(MonitorConfigTest, ReadsDurations) {
  const struct {
    std::string value;
    std::optional<long long> ms;  // none: refused
  } kCases[] = {
      {"\"500ms\"", 500}, {"\"30s\"", 30'000},     {"\"10m\"", 600'000}, {"\"2h\"", 7'200'000},
      {"\"1.5s\"", 1500}, {"\"0.25m\"", 15'000},   {"45", 45'000},       {"\"0s\"", 0},
      {"0", 0},           {"\"0.0005s\"", 0},      {"\"\"", {}},         {"\"s\"", {}},
      {"\"30\"", {}},     {"\"30x\"", {}},         {"\"-5s\"", {}},      {"-5", {}},
      {"\"5 s\"", {}},    {"\" 5s\"", {}},         {"\"1.5.2s\"", {}},   {"\".5s\"", {}},
      {"\"5.s\"", {}},    {"\"5sec\"", {}},        {"\"5S\"", {}},       {"1.5", {}},
      {"true", {}},       {"\"9999999999h\"", {}}, {"[1]", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    const auto config = Parse("[defaults]\nsilence = " + c.value + "\n");
    if (c.ms) {
      ASSERT_TRUE(config.ok()) << config.error();
      EXPECT_EQ(config->defaults.silence.count(), *c.ms);
    } else {
      EXPECT_EQ(config.error(),
                "net.toml:2: silence: a duration is a number with ms, s, m or h (\"30s\"), or whole seconds");
    }
  }
}

// Faults of the file as a whole: nothing of it is used, and the first fault in the file is told.
TEST(MonitorConfigTest, RefusesBadFilesWithTheFirstFault) {
  const struct {
    std::string text;
    std::string error;
  } kCases[] = {
      {"watch = false\nsillence = \"3s\"\n", "net.toml:2: unknown key \"sillence\""},
      {"[defaults]\nsilence = \"3s\"\nretry = \"3s\"\n", "net.toml:3: unknown key \"retry\""},
      {"[[stream]]\nname = \"A\"\nsource = \"tcp://h:1\"\npasword = \"x\"\n", "net.toml:4: unknown key \"pasword\""},
      {"[[caster]]\nurl = \"ntripclt://h:1\"\nincluded = \"^A\"\n", "net.toml:3: unknown key \"included\""},
      {"[[stream]]\nname = \"A\"\nsource = \"tcp://h:1\"\n[stream.extra]\nx = 1\n",
       "net.toml:4: unknown key \"extra\""},
      {"[streams]\nname = \"A\"\n", "net.toml:1: unknown key \"streams\""},
      {"[stream]\nname = \"A\"\n", "net.toml:1: stream: must be [[stream]] tables"},
      {"caster = [1]\n", "net.toml:1: caster: must be [[caster]] tables"},
      {"defaults = 3\n", "net.toml:1: defaults: must be a table ([defaults])"},
      {"watch = \"yes\"\n", "net.toml:1: watch: must be true or false"},
      {"format = \"xml\"\n", "net.toml:1: format: must be \"text\" or \"json\""},
      {"http = 9100\n", "net.toml:1: http: must be a string"},
      {"\nstats = \"5 s\"\n",
       "net.toml:2: stats: a duration is a number with ms, s, m or h (\"30s\"), or whole seconds"},
      {"stats = \"500ms\"\n", "net.toml:1: stats: must be whole seconds"},
      {"shard = \"0/4\"\n", "net.toml:1: shard: must be \"I/N\" with 1 <= I <= N <= 1024"},
      {"shard = \"5/4\"\n", "net.toml:1: shard: must be \"I/N\" with 1 <= I <= N <= 1024"},
      {"loop_threads = 0\n", "net.toml:1: loop_threads: must be a whole number from 1 to 64"},
      {"loop_threads = 65\n", "net.toml:1: loop_threads: must be a whole number from 1 to 64"},
      {"loop_threads = 2.0\n", "net.toml:1: loop_threads: must be a whole number from 1 to 64"},
      {"connect_rate = 100001\n", "net.toml:1: connect_rate: must be a whole number from 1 to 100000"},
      {"[defaults]\nretry_max = \"500ms\"\n", "net.toml:2: retry_max: must be from 1s to 24h"},
      {"[defaults]\nretry_refused = \"25h\"\n", "net.toml:2: retry_refused: must be from 1s to 24h"},
      {"[defaults]\nretry_max = \"30s\"\n", "net.toml:2: retry_refused (60s) must not exceed retry_max (30s)"},
      {"[defaults]\nretry_refused = \"300s\"\n", "net.toml:2: retry_refused (300s) must not exceed retry_max (256s)"},
      {"[defaults]\nuser_agent = \"a\\r\\nX-Injected: 1\"\n",
       "net.toml:2: user_agent: must not hold control characters"},
      // The first fault by line, whichever part of the file is checked first.
      {"[[stream]]\nname = \"A\"\nsource = \"tcp://h:1\"\nsilense = 1\n[defaults]\nsilence = \"x\"\n",
       "net.toml:4: unknown key \"silense\""},
      // Entries that are good do not save a file with a fault.
      {"[[stream]]\nname = \"A\"\nsource = \"tcp://h:1\"\n[[stream]]\nname = \"B\"\nsource = \"tcp://h:2\"\nx = 1\n",
       "net.toml:7: unknown key \"x\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto config = Parse(c.text);
    EXPECT_EQ(config.error(), c.error);
  }
}

TEST(MonitorConfigTest, SyntaxErrorNamesItsLine) {
  const auto config = Parse("watch = true\n\nstats = \"30s\n");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().rfind("net.toml:3: ", 0), 0u) << config.error();
  EXPECT_GT(config.error().size(), std::string("net.toml:3: ").size());
}

// Faults of single entries: the entry is refused at its line, the rest is kept.
TEST(MonitorConfigTest, RejectsBadEntriesAndKeepsTheRest) {
  const struct {
    std::string entry;  // one [[stream]] or [[caster]], placed at line 4 after a good stream
    std::string reason;
  } kCases[] = {
      {"[[stream]]\nsource = \"tcp://h:1\"\n", "stream: a name is required"},
      {"[[stream]]\nname = 5\n", "stream: name: must be a string"},
      {"[[stream]]\nname = \"has space\"\n",
       "stream: name \"has space\" is not valid: 1 to 64 characters of A-Z a-z 0-9 . _ -"},
      {"[[stream]]\nname = \"" + std::string(65, 'a') + "\"\n",
       "stream: name \"" + std::string(65, 'a') + "\" is not valid: 1 to 64 characters of A-Z a-z 0-9 . _ -"},
      {"[[stream]]\nname = \"GOOD\"\nsource = \"tcp://h:9\"\n", "stream \"GOOD\": the name is already used at line 1"},
      {"[[stream]]\nname = \"B\"\n", "stream \"B\": a source is required"},
      {"[[stream]]\nname = \"B\"\nsource = \"\"\n", "stream \"B\": the source is empty"},
      {"[[stream]]\nname = \"B\"\nsource = \"me:secret@caster:2101/M\"\n",
       "stream \"B\": source \"me:***@caster:2101/M\" is not a command line \"scheme://...\""},
      {"[[stream]]\nname = \"B\"\nsource = \"://h:1\"\n",
       "stream \"B\": source \"://h:1\" is not a command line \"scheme://...\""},
      {"[[stream]]\nname = \"B\"\nsource = \"tcp://h:1\"\nsilence = \"often\"\n",
       "stream \"B\": silence: a duration is a number with ms, s, m or h (\"30s\"), or whole seconds"},
      {"[[stream]]\nname = \"B\"\nsource = \"tcp://h:1\"\nretry_max = \"20s\"\n",
       "stream \"B\": retry_refused (60s) must not exceed retry_max (20s)"},
      {"[[stream]]\nname = \"B\"\nsource = \"tcp://h:1\"\nretry_max = \"2d\"\n",
       "stream \"B\": retry_max: a duration is a number with ms, s, m or h (\"30s\"), or whole seconds"},
      {"[[stream]]\nname = \"B\"\nsource = \"tcp://h:1\"\nuser_agent = \"a\\nb\"\n",
       "stream \"B\": user_agent: must not hold control characters"},
      {"[[stream]]\nname = \"B\"\nsource = \"tcp://h:1\"\ncaster = \"x\\u001b[31m\"\n",
       "stream \"B\": caster: must not hold control characters"},
      {"[[stream]]\nname = \"B\"\nsource = \"ntripclt://h:1/M\"\nuser = \"u\"\npassword = \"p\"\npassword_env = "
       "\"P\"\n",
       "stream \"B\": give at most one of password, password_env and password_file"},
      {"[[stream]]\nname = \"B\"\nsource = \"ntripclt://h:1/M\"\npassword = \"p\"\n",
       "stream \"B\": a password needs a user"},
      {"[[stream]]\nname = \"B\"\nsource = \"ntripclt://u:p@h:1/M\"\nuser = \"u\"\n",
       "stream \"B\": credentials both in source and in keys"},
      {"[[stream]]\nname = \"B\"\nsource = \"tcp://h:1\"\nuser = \"u\"\npassword = \"p\"\n",
       "stream \"B\": user and password keys are only for ntripclt://, ntripcltex://, ntrip2clt:// and "
       "ntrip2clts:// sources"},
      {"[[stream]]\nname = \"B\"\nsource = \"ntripclt://h:1/M\"\nuser = \"u\"\npassword_env = \"NOPE\"\n",
       "stream \"B\": password_env: the variable \"NOPE\" is not set"},
      {"[[stream]]\nname = \"B\"\nsource = \"ntripclt://h:1/M\"\nuser = \"u\"\npassword_env = \"EMPTY\"\n",
       "stream \"B\": password_env: the variable \"EMPTY\" is empty"},
      {"[[stream]]\nname = \"B\"\nsource = \"ntripclt://h:1/M\"\nuser = \"u\"\npassword_file = \"/nonexistent/pw\"\n",
       "stream \"B\": password_file \"/nonexistent/pw\" cannot be read: No such file or directory"},
      {"[[caster]]\nname = \"C\"\n", "caster \"C\": a url is required"},
      {"[[caster]]\nurl = \"tcp://h:1\"\n",
       "caster: url \"tcp://h:1\" must be ntripclt://, ntrip2clt:// or ntrip2clts:// with host:port and no mount "
       "point"},
      {"[[caster]]\nname = \"C\"\nurl = \"ntrip2clt://me:secret@h:2101/MOUNT\"\n",
       "caster \"C\": url \"ntrip2clt://me:***@h:2101/MOUNT\" must be ntripclt://, ntrip2clt:// or ntrip2clts:// "
       "with host:port and no mount point"},
      {"[[caster]]\nurl = \"ntripclt://h\"\n",
       "caster: url \"ntripclt://h\" must be ntripclt://, ntrip2clt:// or ntrip2clts:// with host:port and no mount "
       "point"},
      {"[[caster]]\nurl = \"ntripclt://h:2101\"\nname = \"\"\n", "caster: name: must not be empty"},
      {"[[caster]]\nurl = \"ntripclt://h:2101\"\ninclude = \"(FR\"\n",
       "caster \"h:2101\": include: not a valid regular expression (Mismatched '(' and ')' in regular expression)"},
      {"[[caster]]\nurl = \"ntripclt://h:2101\"\nexclude = 3\n", "caster \"h:2101\": exclude: must be a string"},
      {"[[caster]]\nurl = \"ntripclt://h:2101\"\nmax_streams = -1\n",
       "caster \"h:2101\": max_streams: must be a whole number, 0 or more"},
      {"[[caster]]\nurl = \"ntripclt://h:2101\"\nrefresh = \"5s\"\n",
       "caster \"h:2101\": refresh: must be whole seconds, at least 10s"},
      {"[[caster]]\nurl = \"ntripclt://h:2101\"\nuser = \"u\"\npassword_env = \"NOPE\"\n",
       "caster \"h:2101\": password_env: the variable \"NOPE\" is not set"},
      {"[[caster]]\nurl = \"ntripclt://u:p@h:2101\"\nuser = \"u\"\n",
       "caster \"h:2101\": credentials both in source and in keys"},
      {"[[caster]]\nurl = \"ntripclt://h:2101\"\nname = \"K\"\n", "caster \"K\": the name is already used at line 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry);
    // The good entry of the same kind first, so that a duplicate has something to collide with.
    const bool caster = c.entry.rfind("[[caster]]", 0) == 0;
    const std::string good = caster ? "[[caster]]\nurl = \"ntripclt://k:2101\"\nname = \"K\"\n"
                                    : "[[stream]]\nname = \"GOOD\"\nsource = \"tcp://h:1\"\n";
    const auto config = Parse(good + c.entry, EnvOf({{"EMPTY", ""}}));
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(RejectedTexts(*config), std::vector<std::string>{"net.toml:4: " + c.reason});
    EXPECT_EQ(caster ? config->casters.size() : config->streams.size(), 1u);
  }
}

// A refused duplicate does not free the name: the later entry is the one refused, load after load,
// even when the earlier one is refused for a reason of its own.
TEST(MonitorConfigTest, FirstEntryKeepsItsNameWhenRefused) {
  const auto config = Parse(R"([[stream]]
name = "A"
source = "nothing"
[[stream]]
name = "A"
source = "tcp://h:1"
[[stream]]
name = "B"
source = "tcp://h:2"
)");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(
      RejectedTexts(*config),
      (std::vector<std::string>{"net.toml:1: stream \"A\": source \"nothing\" is not a command line \"scheme://...\"",
                                "net.toml:4: stream \"A\": the name is already used at line 1"}));
  EXPECT_EQ(StreamNames(*config), std::vector<std::string>{"B"});
}

// Credentials from keys go into the source escaped so that the endpoint decodes them back exactly.
TEST(MonitorConfigTest, PutsCredentialsIntoTheSourceEscaped) {
  testing::TempDir dir;
  WriteFile(dir.path() / "caster.pw", "file pw:/@%\t \r\nsecond line\n");
  WriteFile(dir.path() / "empty.pw", "\r\n");
  const std::string password = "p:a/s%s@ w\xC3\xA9";
  const auto config = ParseMonitorConfig(R"([[stream]]
name = "ENV"
source = "ntrip2clt://caster.example:2101/M1"
user = "me@x"
password_env = "PW"

[[stream]]
name = "FILE"
source = "ntripclt://caster.example:2101/M2/"
user = "u"
password_file = "caster.pw"

[[stream]]
name = "INLINE"
source = "ntripcltex://10.0.0.1:2101/M3"
user = "u"
password = ""

[[stream]]
name = "USERONLY"
source = "ntrip2clts://caster.example:443/M4"
user = "guest"

[[stream]]
name = "EMPTYFILE"
source = "ntripclt://caster.example:2101/M5"
user = "u"
password_file = "empty.pw"

[[caster]]
url = "ntrip2clt://caster.example:2101/"
user = "c/u"
password_env = "PW"
)",
                                         (dir.path() / "net.toml").string(), EnvOf({{"PW", password}}));
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(RejectedTexts(*config),
            std::vector<std::string>{(dir.path() / "net.toml").string() + ":24: stream \"EMPTYFILE\": password_file " +
                                     support::QuoteText((dir.path() / "empty.pw").string()) + " is empty"});
  ASSERT_EQ(config->streams.size(), 4u);
  const struct {
    std::string source;
    std::string user;
    std::string pass;
  } kWant[] = {
      {"ntrip2clt://me%40x:p%3Aa%2Fs%25s%40%20w%C3%A9@caster.example:2101/M1", "me@x", password},
      {"ntripclt://u:file%20pw%3A%2F%40%25@caster.example:2101/M2/", "u", "file pw:/@%"},
      {"ntripcltex://u:@10.0.0.1:2101/M3", "u", ""},
      {"ntrip2clts://guest@caster.example:443/M4", "guest", ""},
  };
  for (std::size_t i = 0; i < std::size(kWant); ++i) {
    const StreamEntry& s = config->streams[i];
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.source, kWant[i].source);
    // The caster label never carries the credentials.
    EXPECT_EQ(s.caster, i == 2 ? "10.0.0.1:2101" : i == 3 ? "caster.example:443" : "caster.example:2101");
    // Read back as the NTRIP endpoints read it.
    const auto parts = endpoint::SplitNtripClientCmd(s.source.substr(s.source.find("://") + 3));
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->user, kWant[i].user);
    EXPECT_EQ(parts->pass, kWant[i].pass);
    EXPECT_EQ(parts->address, i == 2 ? "10.0.0.1:2101" : i == 3 ? "caster.example:443" : "caster.example:2101");
  }
  ASSERT_EQ(config->casters.size(), 1u);
  EXPECT_EQ(config->casters[0].url, "ntrip2clt://c%2Fu:p%3Aa%2Fs%25s%40%20w%C3%A9@caster.example:2101");
}

// No password, however it was given, shows in any refusal of an entry or of the file.
TEST(MonitorConfigTest, ErrorsNeverShowSecrets) {
  const std::string secret = "Zq7Vx9Kw";
  const std::string file = R"([[stream]]
name = "A"
source = "ntripclt://me:Zq7Vx9Kw@h:2101/M"
user = "me"
[[stream]]
name = "B"
source = "me:Zq7Vx9Kw@h:2101/M"
[[stream]]
name = "C"
source = "ntripclt://h:2101/M"
password_env = "PW"
[[stream]]
name = "D"
source = "tcp://h:1"
user = "u"
password = "Zq7Vx9Kw"
[[caster]]
url = "ntrip2clt://me:Zq7Vx9Kw@h:2101/M"
[[caster]]
url = "ntrip2clt://me:Zq7Vx9Kw@h:2101"
user = "me"
[[caster]]
url = "ntrip2clt://me:Zq7Vx9Kw@h:2101"
include = "["
)";
  const auto config = Parse(file, EnvOf({{"PW", secret}}));
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->rejected.size(), 7u);
  std::string all;
  for (const std::string& text : RejectedTexts(*config)) all += text + "\n";
  // A file error in the same file does not quote it either.
  all += Parse(file + "oops = 1\n", EnvOf({{"PW", secret}})).error();
  for (const std::string& piece : testing::SecretPieces(secret)) EXPECT_EQ(all.find(piece), std::string::npos) << all;
}

// The key of an entry changes exactly when what the stream is changes: layout, order of keys and
// values equal to the defaults leave it alone.
TEST(MonitorConfigTest, KeysFollowWhatDefinesTheStream) {
  const std::string base = R"([defaults]
silence = "30s"
[[stream]]
name = "A"
source = "ntripclt://h:2101/M"
user = "u"
password_env = "PW"
[[caster]]
url = "ntripclt://h:2101"
include = "^F"
)";
  const auto KeysOf = [](const std::string& text, const std::string& password) {
    const auto config = Parse(text, EnvOf({{"PW", password}, {"PW2", password}}));
    EXPECT_TRUE(config.ok()) << config.error();
    EXPECT_TRUE(config.ok() && config->rejected.empty());
    if (!config.ok() || config->streams.size() != 1 || config->casters.size() != 1)
      return std::pair<std::string, std::string>();
    return std::pair{config->streams[0].key, config->casters[0].key};
  };
  const auto Edit = [&base](std::string_view from, std::string_view to) {
    std::string text = base;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const auto [stream_key, caster_key] = KeysOf(base, "pw");
  EXPECT_EQ(KeysOf(base, "pw"), std::pair(stream_key, caster_key));

  const struct {
    std::string what;
    std::string text;
    std::string password;
    bool stream_same;
    bool caster_same;
  } kEdits[] = {
      {"comments and blank lines", "# network\n\n" + Edit("name = \"A\"", "name = \"A\"  # first\n"), "pw", true, true},
      {"keys reordered", Edit("user = \"u\"\npassword_env = \"PW\"", "password_env = \"PW\"\nuser = \"u\""), "pw", true,
       true},
      {"the default written out", Edit("name = \"A\"", "name = \"A\"\nretry_max = \"256s\""), "pw", true, true},
      {"another variable, same password", Edit("\"PW\"", "\"PW2\""), "pw", true, true},
      {"password changed", base, "pw2", false, true},
      {"same password given inline", Edit("password_env = \"PW\"", "password = \"pw\""), "pw", true, true},
      {"user changed", Edit("user = \"u\"", "user = \"v\""), "pw", false, true},
      {"source changed", Edit("h:2101/M", "h:2101/N"), "pw", false, true},
      {"caster label given", Edit("name = \"A\"", "name = \"A\"\ncaster = \"X\""), "pw", false, true},
      {"silence of the defaults", Edit("silence = \"30s\"", "silence = \"31s\""), "pw", false, false},
      {"retry_refused of the defaults", Edit("silence = \"30s\"", "retry_refused = \"61s\""), "pw", false, false},
      {"user agent of the defaults", Edit("silence = \"30s\"", "user_agent = \"x\""), "pw", false, false},
      {"retry_max of the stream", Edit("name = \"A\"", "name = \"A\"\nretry_max = \"100s\""), "pw", false, true},
      {"include of the caster", Edit("\"^F\"", "\"^G\""), "pw", true, false},
      {"exclude of the caster", Edit("include = \"^F\"", "include = \"^F\"\nexclude = \"X\""), "pw", true, false},
      {"max_streams of the caster", Edit("include = \"^F\"", "include = \"^F\"\nmax_streams = 3"), "pw", true, false},
      {"refresh of the caster", Edit("include = \"^F\"", "include = \"^F\"\nrefresh = \"11m\""), "pw", true, false},
      {"url of the caster", Edit("url = \"ntripclt://h:2101\"", "url = \"ntrip2clt://h:2101\""), "pw", true, false},
      {"trailing slash of the url", Edit("url = \"ntripclt://h:2101\"", "url = \"ntripclt://h:2101/\""), "pw", true,
       true},
  };
  for (const auto& e : kEdits) {
    SCOPED_TRACE(e.what);
    const auto [s, c] = KeysOf(e.text, e.password);
    EXPECT_EQ(s == stream_key, e.stream_same);
    EXPECT_EQ(c == caster_key, e.caster_same);
  }
}

TEST(MonitorConfigTest, ValidStreamNames) {
  for (const std::string& name : std::vector<std::string>{"A", "WUH1", "a.b_c-D9", std::string(64, 'x')})
    EXPECT_TRUE(ValidStreamName(name)) << name;
  for (const std::string& name :
       std::vector<std::string>{"", std::string(65, 'x'), "a b", "a/b", "a:b", "\xC3\xA9", std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidStreamName(name)) << name;
  }
}

TEST(MonitorConfigTest, LoadsFilesAndTellsWhyNot) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "net.toml").string();
  WriteFile(path, "[[stream]]\nname = \"A\"\nsource = \"tcp://h:1\"\n");
  const auto loaded = LoadMonitorConfig(path, EnvOf({}));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->path, path);
  EXPECT_EQ(StreamNames(*loaded), std::vector<std::string>{"A"});

  const std::string missing = (dir.path() / "none.toml").string();
  EXPECT_EQ(LoadMonitorConfig(missing, EnvOf({})).error(), missing + ": cannot be read: No such file or directory");
  EXPECT_EQ(LoadMonitorConfig(dir.path().string(), EnvOf({})).error(),
            dir.path().string() + ": cannot be read: Is a directory");
}

// The example shipped with the program stays a file the program takes whole.
TEST(MonitorConfigTest, ExampleFileLoads) {
  const auto example = testing::GoldenDir().parent_path().parent_path() / "examples" / "network.toml";
  testing::TempDir dir;
  std::filesystem::copy_file(example, dir.path() / "network.toml");
  WriteFile(dir.path() / "caster.pw", "secret\n");
  const auto config = LoadMonitorConfig((dir.path() / "network.toml").string(), EnvOf({{"CASTER_PW", "pw"}}));
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_TRUE(config->rejected.empty()) << ::testing::PrintToString(RejectedTexts(*config));
  EXPECT_EQ(StreamNames(*config), (std::vector<std::string>{"WUH1", "POTS", "LAB.serial"}));
  EXPECT_EQ(config->casters.size(), 1u);
}

CasterEntry MakeCaster(std::optional<std::string> include, std::optional<std::string> exclude, std::size_t max) {
  const std::string text =
      "[[caster]]\nurl = \"ntrip2clt://u:p@caster.example:2101/\"\nname = \"EX\"\nsilence = \"5s\"\n" +
      (include ? "include = \"" + *include + "\"\n" : "") + (exclude ? "exclude = \"" + *exclude + "\"\n" : "") +
      "max_streams = " + std::to_string(max) + "\n";
  const auto config = Parse(text);
  EXPECT_TRUE(config.ok() && config->casters.size() == 1) << config.error();
  return config.ok() && config->casters.size() == 1 ? config->casters[0] : CasterEntry{};
}

TEST(MonitorConfigTest, ExpandsACastersTable) {
  const std::vector<std::vector<std::string>> table = {
      {"STR", "FRA1", "Paris"}, {"STR", "TEST_FR", "x"}, {"STR", "bad mount", "x"}, {"STR"},
      {"STR", "DEU1", "Bonn"},  {"STR", "FRB2", "x"},    {"STR", "FRA1", "again"},  {"STR", "FRC3", "x"},
  };
  const struct {
    std::optional<std::string> include;
    std::optional<std::string> exclude;
    std::size_t max_streams;
    std::vector<std::string> names;
  } kCases[] = {
      {{}, {}, 0, {"FRA1", "TEST_FR", "DEU1", "FRB2", "FRC3"}},
      {"^FR", {}, 0, {"FRA1", "FRB2", "FRC3"}},
      {{}, "TEST", 0, {"FRA1", "DEU1", "FRB2", "FRC3"}},
      {"FR", "^TEST|2$", 0, {"FRA1", "FRC3"}},
      {"FR", {}, 2, {"FRA1", "TEST_FR"}},
      {{}, "TEST", 3, {"FRA1", "DEU1", "FRB2"}},
      {"^NONE", {}, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.include.value_or("-") + " / " + c.exclude.value_or("-") + " / " + std::to_string(c.max_streams));
    const auto streams = ExpandCaster(MakeCaster(c.include, c.exclude, c.max_streams), table);
    std::vector<std::string> names;
    for (const StreamEntry& s : streams) names.push_back(s.name);
    EXPECT_EQ(names, c.names);
  }

  // Each stream as a [[stream]] of the same source, label and settings would be.
  const auto streams = ExpandCaster(MakeCaster("^FRA", {}, 0), table);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].source, "ntrip2clt://u:p@caster.example:2101/FRA1");
  EXPECT_EQ(streams[0].caster, "EX");
  EXPECT_EQ(streams[0].line, 0);
  EXPECT_EQ(streams[0].settings.silence, seconds{5});
  const auto same = Parse(
      "[[stream]]\nname = \"FRA1\"\nsource = \"ntrip2clt://u:p@caster.example:2101/FRA1\"\ncaster = \"EX\"\n"
      "silence = \"5s\"\n");
  ASSERT_TRUE(same.ok() && same->streams.size() == 1) << same.error();
  EXPECT_EQ(streams[0].key, same->streams[0].key);
}

TEST(MonitorConfigTest, ParsesShards) {
  const struct {
    std::string text;
    std::optional<std::pair<unsigned, unsigned>> shard;
  } kCases[] = {
      {"1/1", std::pair(1u, 1u)},
      {"3/8", std::pair(3u, 8u)},
      {"1024/1024", std::pair(1024u, 1024u)},
      {"01/4", std::pair(1u, 4u)},
      {"0/4", {}},
      {"5/4", {}},
      {"1/1025", {}},
      {"1/0", {}},
      {"1/", {}},
      {"/4", {}},
      {"1", {}},
      {"1/4/5", {}},
      {" 1/4", {}},
      {"1/4 ", {}},
      {"+1/4", {}},
      {"-1/4", {}},
      {"a/b", {}},
      {"", {}},
      {"99999999999999999999/4", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto shard = ParseShard(c.text);
    ASSERT_EQ(shard.has_value(), c.shard.has_value());
    if (shard) {
      EXPECT_EQ(std::pair(shard->index, shard->count), *c.shard);
    }
  }
}

TEST(MonitorConfigTest, ShardsAreStableAndBalanced) {
  // 64-bit FNV-1a of "a" is 0xaf63dc4c8601ec8c, of "" the offset basis 0xcbf29ce484222325.
  EXPECT_EQ(ShardOf("a", 1000), 0xaf63dc4c8601ec8cULL % 1000 + 1);
  EXPECT_EQ(ShardOf("", 7), 0xcbf29ce484222325ULL % 7 + 1);
  // Pinned: a stream must not move between instances from one release to the next.
  EXPECT_EQ(ShardOf("WUH1", 4), 3u);
  EXPECT_EQ(ShardOf("POTS", 4), 2u);
  EXPECT_EQ(ShardOf("FRA1", 16), 4u);
  EXPECT_EQ(ShardOf("anything", 1), 1u);

  constexpr unsigned kCount = 4;
  std::vector<unsigned> sizes(kCount + 1, 0);
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "ST" + std::to_string(i);
    unsigned in = 0;
    for (unsigned index = 1; index <= kCount; ++index) in += InShard(name, Shard{index, kCount}) ? 1 : 0;
    EXPECT_EQ(in, 1u) << name;
    ++sizes[ShardOf(name, kCount)];
  }
  for (unsigned index = 1; index <= kCount; ++index) {
    EXPECT_GT(sizes[index], 200u) << index;
    EXPECT_LT(sizes[index], 300u) << index;
  }
}

}  // namespace
}  // namespace rtcmscope::monitor
