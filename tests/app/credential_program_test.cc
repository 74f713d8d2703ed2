// Passwords written with the separators of a command line's grammar, run as the program: whatever
// the line, no piece of a password reaches the console or the log file.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A raw '/' with '@' and ':' around it; "9431" makes the first piece a valid port number.
const char* const kPasswords[] = {"Pq1/Pq2", "Pq1/Pq2@Pq3", "Pq1@Pq2/Pq3", "Pq1:Pq2/Pq3", "9431/Pq2@Pq3"};

struct Scheme {
  const char* line;     // {} stands for the password, CASTER for a closed port of 127.0.0.1
  const char* refusal;  // the words of the refusal; empty: read as meant (and dialled in vain)
  bool only_with_at;    // refused only when the password holds an '@'
  const char* dialled;  // the label of the dial failure of a line read as meant
};
const Scheme kSchemes[] = {
    {"ntripclt://rover:{}@CASTER/MP", "a '/' in a user name or password must be written as %2F", false, ""},
    {"ntripcltex://rover:{}@CASTER/MP/114.5,30.5", "a '/' in a user name or password must be written as %2F", false,
     ""},
    {"ntrip2clt://rover:{}@CASTER/MP", "a '/' in a user name or password must be written as %2F", false, ""},
    {"ntrip2clts://rover:{}@CASTER/MP", "a '/' in a user name or password must be written as %2F", false, ""},
    {"tcp://rover:{}@CASTER", "user or password in an address that takes none", false, ""},
    {"ntripsvr://{}@CASTER/MP", "a '@' in the password must be written as %40", true, "NTRIP 1 upload to"},
    {"ntrip2svr://rover:{}@CASTER/MP", "", false, "NTRIP 2 upload to"},
};

TEST(CredentialProgramTest, RawSeparatorsInAPasswordAreRefusedInWordsAndShownNowhere) {
  const std::string caster = "127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  for (const Scheme& s : kSchemes) {
    for (const std::string password : kPasswords) {
      std::string line = s.line;
      line.replace(line.find("{}"), 2, password);
      line.replace(line.find("CASTER"), 6, caster);
      const bool refused = s.refusal[0] != '\0' && (!s.only_with_at || password.find('@') != std::string::npos);
      const struct {
        const char* name;
        std::vector<std::string> args;
        std::string prefix;  // of the refusal's line
        bool exits;          // a refused line ends the run
      } positions[] = {
          {"source", {"-rtcmsrc", line}, "src err: ", true},
          {"output", {"-rtcmsrc", "tcp://" + caster, "-out", line}, "out err: ", true},
          {"channel",
           {"-rtcmsrc", R"(multichannel://{"list":[{"cmdline":)" + JsonQuoted(line) + "}]}"},
           "channel配置[",
           false},
      };
      for (const auto& p : positions) {
        SCOPED_TRACE(std::string(p.name) + " " + line);
        testing::TempDir dir;
        const auto console = dir.path() / "console.txt";
        const auto log = dir.path() / "run.log";
        std::vector<std::string> argv = {RTCMSCOPE_BIN};
        argv.insert(argv.end(), p.args.begin(), p.args.end());
        argv.insert(argv.end(), {"-logfile", log.string()});
        testing::ChildProcess program(argv, console.string());
        // Refused: the reason in words; read as meant: the caster it dials cannot be reached.
        const std::string told = refused ? std::string(s.refusal) : std::string(s.dialled);
        const auto has_told = [&](const std::string& text) {
          const auto at = text.find(refused ? p.prefix : told);
          return at != std::string::npos && text.find(told, at) != std::string::npos;
        };
        ASSERT_TRUE(testing::WaitUntil(
            [&] { return has_told(testing::ReadText(console)) || (refused && p.exits && !program.running()); },
            std::chrono::seconds(15)))
            << testing::ReadText(console);
        const int status = program.Stop();
        if (refused && p.exits) {
          EXPECT_EQ(status, 1);
        }
        const std::string out = testing::ReadText(console);
        const std::string text = testing::ReadText(log);
        EXPECT_TRUE(has_told(out)) << out;
        EXPECT_TRUE(has_told(text)) << text;
        for (const std::string& piece : testing::SecretPieces(password)) {
          EXPECT_EQ(out.find(piece), std::string::npos) << out;
          EXPECT_EQ(text.find(piece), std::string::npos) << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace rtcmscope::app
