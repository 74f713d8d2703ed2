// What an operator reads when a real caster will not serve: one Warn line per change of state.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/comm_ntrip_client.h"
#include "endpoint/comm_registry.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/str2str_caster.h"
#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;

// The endpoint of a client command line, or null when it is refused.
std::shared_ptr<CommNtripClient> Made(std::string_view cmdline) {
  auto comm = NewCommNtripClientFromCmd(cmdline);
  return comm.ok() ? *comm : nullptr;
}

std::vector<std::string> Warnings(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.entries()) {
    if (e.level == log::kLevelWarn) out.push_back(e.msg);
  }
  return out;
}

// Waits (at most 10 s) until `count` Warn lines have been logged.
bool WaitForWarnings(const testing::LogCapture& logs, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Warnings(logs).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Waits (at most 10 s) until `count` messages of any level contain `text`.
bool WaitForMessages(const testing::LogCapture& logs, const std::string& text, int count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    int n = 0;
    for (const auto& m : logs.messages()) n += m.find(text) != std::string::npos ? 1 : 0;
    if (n >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(CasterRefusalTest, BadCredentialsUnknownMountPointAndADownCasterAreToldOnceInWords) {
  // A few RTCM frames are enough: the caster only has to be up.
  const std::vector<std::uint8_t> frame = testing::MakeFrame({0x3E, 0xD0, 0x00, 0x00});
  std::vector<std::uint8_t> data;
  for (int i = 0; i < 64; ++i) data.insert(data.end(), frame.begin(), frame.end());
  testing::Str2strCaster caster(data, "rover", "s3cret", "MOUNT");
  ASSERT_TRUE(caster.ok()) << caster.log();

  struct Case {
    std::string cmdline;
    std::string warning;
  };
  const Case cases[] = {
      {"ntripclt://rover:wrong@" + caster.address() + "/MOUNT",
       "NTRIP caster " + caster.address() +
           " mount point \"MOUNT\": the caster refused the request: HTTP/1.0 401 Unauthorized (bad user name or "
           "password)"},
      {"ntripclt://rover:s3cret@" + caster.address() + "/NOSUCH",
       "NTRIP caster " + caster.address() +
           " mount point \"NOSUCH\": mount point \"NOSUCH\" not found: the caster answered with its source table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    testing::LogCapture logs;
    auto comm = Made(c.cmdline);
    ASSERT_TRUE(comm);
    comm->Client().TcpClient().reconnectInterval = 100ms;
    comm->Client().TcpClient().Backoff.refused_start = 100ms;
    comm->Start();
    ASSERT_TRUE(WaitForWarnings(logs, 1));
    // Several more refusals: still one line.
    ASSERT_TRUE(WaitForMessages(logs, "断开连接", 3));
    comm->Stop();
    const auto w = Warnings(logs);
    ASSERT_EQ(w.size(), 1u) << ::testing::PrintToString(w);
    // The caster's words, then when the next request goes out.
    EXPECT_TRUE(w[0].starts_with(c.warning + "; next attempt in 0 s, at ")) << w[0];
  }

  // The caster goes away: refused connections are told once, with the reason.
  const std::string address = caster.address();
  testing::LogCapture logs;
  auto comm = Made("ntripclt://rover:s3cret@" + address + "/MOUNT");
  ASSERT_TRUE(comm);
  comm->Client().TcpClient().reconnectInterval = 100ms;
  comm->Client().TcpClient().retryPause = 100ms;
  caster.Stop();
  comm->Start();
  ASSERT_TRUE(WaitForWarnings(logs, 1));
  comm->Stop();
  const auto w = Warnings(logs);
  ASSERT_EQ(w.size(), 1u) << ::testing::PrintToString(w);
  const std::string told = "NTRIP caster " + address +
                           " mount point \"MOUNT\": cannot connect: connection refused (dial tcp " + address +
                           ": connect: Connection refused); retrying in 0 s, at ";
  EXPECT_TRUE(w[0].starts_with(told)) << w[0];
}

}  // namespace
}  // namespace rtcmscope::endpoint
