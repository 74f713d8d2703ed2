// An hour against casters that refuse us, on a clock that jumps to each redial: every NTRIP
// endpoint that dials asks a few times an hour, not every second, and says so once.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "endpoint/comm_ntrip_client.h"
#include "endpoint/comm_ntrip_svr.h"
#include "endpoint/comm_registry.h"
#include "endpoint/comm_tcp_client.h"
#include "testing/jumping_clock.h"
#include "testing/log_capture.h"
#include "testing/ntrip2_caster.h"
#include "testing/ntrip_upload_caster.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using testing::JumpingClock;
using testing::Ntrip2Caster;
using testing::NtripUploadCaster;

std::vector<std::string> Warnings(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.entries()) {
    if (e.level == log::kLevelWarn) out.push_back(e.msg);
  }
  return out;
}

// One endpoint under test: how it is made and started on the clock, and how many requests its
// caster has seen.
struct Subject {
  std::shared_ptr<I_Comm> comm;
  std::function<std::size_t()> requests;
};

struct Case {
  std::string name;
  std::function<Subject(const std::shared_ptr<JumpingClock>&)> make;
  std::string warning;     // what the single Warn line says before its next attempt
  std::size_t least;       // fewest requests the back-off allows in the hour (longest draws)
  std::size_t most;        // most it allows (shortest draws), with the one at the end of the hour
  std::uint64_t refusals;  // least refusals counted (all requests but the last may still be under way)
};

TEST(RefusalPacingTest, AnHourOfRefusalsTakesAFewRequestsAndOneWarning) {
  // Kept alive for the whole test: the subjects' lambdas refer to them.
  Ntrip2Caster client_caster("rover", "right");
  client_caster.AddMount("MP", {{0xD3, 0x00, 0x00}, true, false});
  Ntrip2Caster busy_caster;
  busy_caster.AddMount("MP", {{0xD3, 0x00, 0x00}, true, false});
  busy_caster.ForceStatus("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 900");
  NtripUploadCaster upload_caster("MP", "pw", "u", "pw");
  upload_caster.SetAnswer(NtripUploadCaster::Answer::k401);
  NtripUploadCaster password_caster("MP", "pw", "u", "pw");
  password_caster.SetAnswer(NtripUploadCaster::Answer::kBadPassword);

  const auto client = [](const std::string& cmdline, Ntrip2Caster& caster) {
    return [cmdline, &caster](const std::shared_ptr<JumpingClock>& clock) {
      auto made = NewCommNtripClientFromCmd(cmdline);
      EXPECT_TRUE(made.ok()) << made.error();
      (*made)->Client().TcpClient().waitClock = clock;
      return Subject{*made, [&caster] { return caster.requests().size(); }};
    };
  };
  const auto server = [](const std::string& cmdline, NtripUploadCaster& caster, bool v2) {
    return [cmdline, &caster, v2](const std::shared_ptr<JumpingClock>& clock) {
      std::shared_ptr<CommNtripSvr> svr = v2 ? NewCommNtripSvrV2FromCmd(cmdline) : NewCommNtripSvrFromCmd(cmdline);
      EXPECT_TRUE(svr);
      svr->transport().waitClock = clock;
      return Subject{svr, [&caster] { return caster.uploads().size(); }};
    };
  };
  const std::string mp = " mount point \"MP\": ";
  // 60, 120, 240 s, then 256 s each, within their jitter of 20 %: 14 to 20 requests in the hour,
  // and the one made when the clock passed the hour.
  const std::vector<Case> cases = {
      {"version 1 client, bad password",
       client("ntripclt://rover:wrong@" + client_caster.address() + "/MP", client_caster),
       "NTRIP caster " + client_caster.address() + mp +
           "the caster refused the request: HTTP/1.1 401 Unauthorized (bad user name or password)",
       14, 21, 13},
      {"version 2 client, bad password",
       client("ntrip2clt://rover:wrong@" + client_caster.address() + "/MP", client_caster),
       "NTRIP caster " + client_caster.address() + mp +
           "the caster refused the request: HTTP/1.1 401 Unauthorized (bad user name or password)",
       14, 21, 13},
      // The caster's Retry-After asks for longer than the back-off: 0, 900, 1800, 2700 (3600) s.
      {"version 2 client, busy caster", client("ntrip2clt://" + busy_caster.address() + "/MP", busy_caster),
       "NTRIP caster " + busy_caster.address() + mp +
           "the caster refused the request: HTTP/1.1 503 Service Unavailable",
       4, 5, 3},
      {"version 2 upload, 401", server("ntrip2svr://u:wrong@" + upload_caster.address() + "/MP", upload_caster, true),
       "NTRIP 2 upload to " + upload_caster.address() + mp + "the caster refused the upload: HTTP/1.1 401 Unauthorized",
       14, 21, 13},
      {"version 1 upload, bad password",
       server("ntripsvr://wrong@" + password_caster.address() + "/MP", password_caster, false),
       "NTRIP 1 upload to " + password_caster.address() + mp + "the caster refused the upload: ERROR - Bad Password",
       14, 21, 13},
  };
  const std::regex next_attempt(
      "; next attempt in [0-9]+ s, at ([0-9]{4}-[0-9]{2}-[0-9]{2} )?[0-9]{2}:[0-9]{2}:[0-9]{2}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    const auto clock = std::make_shared<JumpingClock>(1h);
    Subject subject = c.make(clock);
    ASSERT_TRUE(subject.comm);
    const std::size_t before = subject.requests();
    subject.comm->Start();
    ASSERT_TRUE(clock->WaitPastHorizon(30s));
    // The request made as the clock passed the hour is refused too; then the endpoint sleeps.
    ASSERT_TRUE(testing::WaitUntil([&] {
      const auto dial = subject.comm->DialState();
      return dial && dial->state == net::DialStatus::State::kRefused && dial->next_in > 0ms;
    }));
    subject.comm->Stop();
    const std::size_t requests = subject.requests() - before;
    RecordProperty(c.name, static_cast<int>(requests));
    EXPECT_GE(requests, c.least);
    EXPECT_LE(requests, c.most);
    const auto dial = subject.comm->DialState();
    ASSERT_TRUE(dial);
    EXPECT_GE(dial->refusals, c.refusals);
    EXPECT_EQ(dial->state, net::DialStatus::State::kRefused);

    const auto warnings = Warnings(logs);
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    ASSERT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    EXPECT_TRUE(std::regex_match(warnings[0].substr(c.warning.size()), next_attempt)) << warnings[0];
  }
}

// The program's limits reach every endpoint that dials; an NTRIP client's JSON settings override
// them for its session, and waits under a second are not taken from there.
TEST(RefusalPacingTest, BackoffLimitsReachEveryDiallingEndpoint) {
  testing::LogCapture logs;
  CommCreateOptions options;
  options.backoff.ceiling = 100s;
  options.backoff.refused_start = 30s;
  struct LimitCase {
    std::string cmdline;
    std::string conf;
    std::chrono::milliseconds ceiling;
    std::chrono::milliseconds refused_start;
  };
  const LimitCase cases[] = {
      {"tcp://127.0.0.1:2101", "", 100s, 30s},
      {"ntripsvr://pw@127.0.0.1:2101/MP", "", 100s, 30s},
      {"ntrip2svr://u:pw@127.0.0.1:2101/MP", "", 100s, 30s},
      {"ntripclt://127.0.0.1:2101/MP", "", 100s, 30s},
      {"ntrip2clt://127.0.0.1:2101/MP/", R"({"retry-max": 40, "retry-refused": "20"})", 40s, 20s},
      {"ntripclt://127.0.0.1:2101/MP/", R"({"retry-max": 0, "retry-refused": -5})", 100s, 30s},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.cmdline + c.conf);
    auto made = DefaultCreateFactory().CreateCommFromCmdLineAndConf(c.cmdline, c.conf, options);
    ASSERT_TRUE(made.ok()) << made.error();
    const net::BackoffLimits* limits = nullptr;
    if (auto tcp = std::dynamic_pointer_cast<CommTcpClient>(*made)) limits = &tcp->transport().Backoff;
    if (auto svr = std::dynamic_pointer_cast<CommNtripSvr>(*made)) limits = &svr->transport().Backoff;
    if (auto clt = std::dynamic_pointer_cast<CommNtripClient>(*made)) limits = &clt->Client().TcpClient().Backoff;
    ASSERT_NE(limits, nullptr);
    EXPECT_EQ(limits->ceiling, c.ceiling);
    EXPECT_EQ(limits->refused_start, c.refused_start);
  }
}

}  // namespace
}  // namespace rtcmscope::endpoint
