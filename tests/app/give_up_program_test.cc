// -giveup, -retry-max and -retry-refused of the rtcmscope program, run as a process.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/loopback_server.h"
#include "testing/ntrip_upload_caster.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCapture = "swiftnav-gnss-converters/geo++_ASH1.rtcm";  // 66 frames, 8297 bytes
constexpr const char* k401 = "HTTP/1.1 401 Unauthorized\r\n\r\n";

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Runs the program until it ends by itself (at most 60 s): its exit status (-1 when it had to be
// stopped) and what it wrote.
testing::CommandResult RunToItsEnd(const std::vector<std::string>& args) {
  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  std::vector<std::string> argv{RTCMSCOPE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ChildProcess program(argv, out.string());
  testing::CommandResult r;
  const bool ended = testing::WaitUntil([&] { return !program.running(); }, 60s);
  r.status = program.Stop();
  if (!ended) r.status = -1;
  r.out = testing::ReadText(out);
  return r;
}

TEST(GiveUpProgramTest, MeaninglessValuesAreRefused) {
  const struct {
    const char* args;
    const char* error;
  } cases[] = {
      {"-giveup -1", "invalid value -giveup -1: the time in seconds must be 0 to 86400\n"},
      {"-giveup 86401", "invalid value -giveup 86401: the time in seconds must be 0 to 86400\n"},
      {"-retry-max 0", "invalid value -retry-max 0: the time in seconds must be 1 to 86400\n"},
      {"-retry-max 86401 -retry-refused 60",
       "invalid value -retry-max 86401: the time in seconds must be 1 to 86400\n"},
      {"-retry-refused 0", "invalid value -retry-refused 0: the time in seconds must be 1 to 86400\n"},
      {"-retry-refused 300",
       "invalid value -retry-refused 300: the first wait after a refusal cannot be longer than -retry-max (256 s)\n"},
      {"-retry-max 30 -retry-refused 31",
       "invalid value -retry-refused 31: the first wait after a refusal cannot be longer than -retry-max (30 s)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file:///dev/null " + c.args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out.find(c.error), 0u) << r.out;  // the reason first, then the option list
    EXPECT_NE(r.out.find("  -retry-refused int"), std::string::npos) << r.out;
  }
  for (const char* good : {"-retry-max 30 -retry-refused 30", "-retry-max 1 -retry-refused 1 -giveup 86400"}) {
    SCOPED_TRACE(good);
    const auto r = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file:///dev/null " + good);
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

// A source that delivers no valid frame in time ends the run with status 3, the reason (its link
// state, dials and bytes) at Err level and the usual statistics after it.
TEST(GiveUpProgramTest, ASourceWithoutAValidFrameInTimeEndsTheRunWithTheReason) {
  testing::LoopbackServer refusing(Bytes(k401));
  refusing.SetCloseAfterPayload(true);
  testing::LoopbackServer junk(std::vector<std::uint8_t>(500, 'x'));
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  const struct {
    std::string source;
    std::vector<std::string> reason;  // parts of the give-up line, in order
  } cases[] = {
      {"tcp://" + dead,
       {"[EROR] -giveup 2: no valid frame from tcp://" + dead + " within 2 s (failed: cannot connect: ", " dial",
        "; no bytes received)"}},
      {"ntripclt://rover:Secret9@" + refusing.address() + "/MOUNT",
       {"[EROR] -giveup 2: no valid frame from ntripclt://rover:***@" + refusing.address() + "/MOUNT within 2 s (",
        "refused: the caster refused the request: HTTP/1.1 401 Unauthorized (bad user name or password); 1 dial, 1 "
        "refusal; no bytes received)"}},
      {"tcp://" + junk.address(),
       {"[EROR] -giveup 2: no valid frame from tcp://" + junk.address() +
        " within 2 s (connected; 1 dial; 500 bytes received, none in a valid frame)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto r = RunToItsEnd({"-rtcmsrc", c.source, "-giveup", "2", "-quiet", "1"});
    EXPECT_EQ(r.status, 3) << r.out;
    std::size_t at = r.out.find(c.reason.front());
    ASSERT_NE(at, std::string::npos) << r.out;
    for (const std::string& part : c.reason) {
      at = r.out.find(part, at);
      EXPECT_NE(at, std::string::npos) << part << "\n" << r.out;
    }
    EXPECT_EQ(testing::CountOccurrences(r.out, "-giveup 2:"), 1u) << r.out;
    EXPECT_NE(r.out.find("frames:0, crc failures:0", r.out.find("-giveup 2:")), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Secret9"), std::string::npos) << r.out;
  }
}

// The first valid frame in time ends the check for good: the run goes on while the stream lasts
// longer than -giveup, and after it, as a stop signal ends it.
TEST(GiveUpProgramTest, AValidFrameInTimeKeepsTheRunGoing) {
  RS_CAPTURE_OR_SKIP(path, kCapture);
  testing::LoopbackServer server(testing::ReadFileBytes(path));
  server.SetPacing(150, 100ms);  // about 5.5 s for the whole capture
  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  testing::ChildProcess program(
      {RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + server.address(), "-giveup", "3", "-quiet", "1", "-stats", "1"},
      out.string());
  ASSERT_TRUE(server.WaitAccepted(1));
  // The whole capture has come only well after the 3 s.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return testing::ReadText(out).find("frames:66, crc failures:0") != std::string::npos; }, 30s));
  EXPECT_TRUE(program.running());
  EXPECT_EQ(program.Stop(), 0);
  EXPECT_EQ(testing::ReadText(out).find("-giveup 3:"), std::string::npos) << testing::ReadText(out);
}

// A replay that ends before the time is up ends the run as usual, valid frames or none.
TEST(GiveUpProgramTest, AReplayThatEndsInTimeIsNotGivenUp) {
  testing::TempDir dir;
  const auto junk = dir.path() / "junk.bin";
  std::ofstream(junk, std::ios::binary) << std::string(5000, 'x');
  std::vector<std::string> replays{junk.string()};
  if (const auto capture = testing::CapturePath(kCapture)) replays.push_back(capture->string());
  for (const std::string& replay : replays) {
    SCOPED_TRACE(replay);
    const auto r = RunToItsEnd({"-rtcmsrc", "file://" + replay, "-giveup", "30", "-quiet", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("-giveup 30:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frame bytes:"), std::string::npos) << r.out;
  }
}

// -retry-refused and -retry-max pace the redials of every endpoint that dials, source and outputs:
// at 1 s each, a refusing caster is dialled seven times in a few seconds (the defaults would wait a
// minute after the first refusal, and double the waits after it).
TEST(GiveUpProgramTest, RetryOptionsPaceTheRedialsOfTheSourceAndTheOutputs) {
  const std::vector<std::string> fast{"-retry-max", "1", "-retry-refused", "1", "-quiet", "1"};
  {
    SCOPED_TRACE("source");
    testing::LoopbackServer caster(Bytes(k401));
    caster.SetCloseAfterPayload(true);
    std::vector<std::string> argv{RTCMSCOPE_BIN, "-rtcmsrc", "ntripclt://rover:pass@" + caster.address() + "/MOUNT"};
    argv.insert(argv.end(), fast.begin(), fast.end());
    testing::ChildProcess program(argv);
    EXPECT_TRUE(caster.WaitAccepted(7, 30s)) << caster.accepted();
    EXPECT_EQ(program.Stop(), 0);
  }
  {
    SCOPED_TRACE("output");
    testing::LoopbackServer silent_source;
    testing::NtripUploadCaster caster("MOUNT", "PASS");
    caster.SetAnswer(testing::NtripUploadCaster::Answer::kBadPassword);
    std::vector<std::string> argv{RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + silent_source.address(), "-out",
                                  "ntripsvr://PASS@" + caster.address() + "/MOUNT"};
    argv.insert(argv.end(), fast.begin(), fast.end());
    testing::ChildProcess program(argv);
    EXPECT_TRUE(caster.WaitFor([](const testing::NtripUploadCaster& c) { return c.refused() >= 7; }, 30s))
        << caster.refused();
    EXPECT_EQ(program.Stop(), 0);
  }
}

}  // namespace
}  // namespace rtcmscope::app
