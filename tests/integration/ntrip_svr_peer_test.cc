// The NTRIP server endpoints against real peers: a stream relay started as its own process, first as
// an NTRIP server uploading to the tests' casters (which shows they speak what real servers speak),
// then as an NTRIP client of the strict upload caster, which relays what the endpoints upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "endpoint/comm_ntrip_svr.h"
#include "endpoint/comm_registry.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/ntrip_caster.h"
#include "testing/ntrip_upload_caster.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::NtripCaster;
using rtcmscope::testing::NtripUploadCaster;
using rtcmscope::testing::WaitUntil;

TEST(NtripSvrPeerTest, TheTestCasterTakesARealNtripServersUpload) {
  const auto captures = testing::ListedCaptures();
  ASSERT_FALSE(captures.empty());
  const auto data = testing::ReadFileBytes(captures.front().file);
  NtripCaster caster("MP", "PASS", "", "");
  // The relay reads a paced TCP feed, so that the stream flows once its upload is connected.
  testing::LoopbackServer feeder(data);
  feeder.SetPacing(512, 10ms);
  testing::TempDir dir;
  testing::ChildProcess relay(
      {"str2str", "-in", "tcpcli://" + feeder.address(), "-out", "ntrips://:PASS@" + caster.address() + "/MP"},
      (dir.path() / "str2str.log").string());
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return c.sources_accepted() == 1; }))
      << testing::ReadText(dir.path() / "str2str.log") << ::testing::PrintToString(caster.requests());
  EXPECT_TRUE(caster.requests().front().starts_with("SOURCE PASS ")) << caster.requests().front();
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return c.uploaded().size() >= 4096; }, 20s));
  relay.Stop();
  // What arrived is a contiguous run of the stream (its start may have been read before the
  // upload was up).
  const std::string uploaded = caster.uploaded();
  const std::string stream(data.begin(), data.end());
  EXPECT_NE(stream.find(uploaded), std::string::npos);
}

TEST(NtripSvrPeerTest, TheStrictUploadCasterTakesARealNtripServersUpload) {
  const auto captures = testing::ListedCaptures();
  ASSERT_FALSE(captures.empty());
  const auto data = testing::ReadFileBytes(captures.front().file);
  NtripUploadCaster caster("MP", "PASS");
  caster.SetAnswerDelay(100ms);
  testing::LoopbackServer feeder(data);
  feeder.SetPacing(512, 10ms);
  testing::TempDir dir;
  testing::ChildProcess relay(
      {"str2str", "-in", "tcpcli://" + feeder.address(), "-out", "ntrips://:PASS@" + caster.address() + "/MP"},
      (dir.path() / "str2str.log").string());
  ASSERT_TRUE(caster.WaitFor([](const NtripUploadCaster& c) { return c.payload().size() >= 4096; }, 20s))
      << testing::ReadText(dir.path() / "str2str.log") << ::testing::PrintToString(caster.protocol_errors());
  relay.Stop();
  const auto uploads = caster.uploads();
  ASSERT_FALSE(uploads.empty());
  EXPECT_TRUE(uploads.front().request.starts_with("SOURCE PASS ")) << uploads.front().request;
  // The peer waits for the answer as this caster requires; what arrived is a run of the stream.
  EXPECT_EQ(caster.early_bytes(), 0u);
  const std::string stream(data.begin(), data.end());
  EXPECT_NE(stream.find(caster.payload()), std::string::npos);
}

class NtripSvrToRealClientTest : public ::testing::TestWithParam<const char*> {};

TEST_P(NtripSvrToRealClientTest, ARealNtripClientReceivesTheCaptureCompleteAndInOrder) {
  testing::LogCapture logs;
  const auto captures = testing::ListedCaptures();
  ASSERT_FALSE(captures.empty());
  const auto data = testing::ReadFileBytes(captures.front().file);
  // A caster that checks the upload strictly (chunks decoded) and relays it to its clients.
  NtripUploadCaster caster("MP", "s3cret", "user", "s3cret");
  testing::TempDir dir;
  const auto out = dir.path() / "out.rtcm";
  testing::ChildProcess client(
      {"str2str", "-in", "ntrip://" + caster.address() + "/MP", "-out", "file://" + out.string()},
      (dir.path() / "str2str.log").string());
  ASSERT_TRUE(caster.WaitFor([](const NtripUploadCaster& c) { return c.clients() == 1; }))
      << testing::ReadText(dir.path() / "str2str.log");

  auto made = CreateCommFromCmdLine(std::string(GetParam()) + caster.address() + "/MP");
  ASSERT_TRUE(made.ok()) << made.error();
  std::shared_ptr<I_Comm> svr = *made;
  svr->Start();
  // The first block goes once the caster has taken the upload; then the rest in 1 KB blocks.
  ASSERT_TRUE(WaitUntil([&] { return svr->Send(std::span(data).first(1024), 1024) == 1024; }));
  for (std::size_t off = 1024; off < data.size(); off += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, data.size() - off);
    ASSERT_EQ(svr->Send(std::span(data).subspan(off, n), static_cast<int>(n)), static_cast<int>(n));
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(out, ec) >= data.size();
      },
      20s))
      << testing::ReadText(dir.path() / "str2str.log");
  client.Stop();
  svr->Stop();
  EXPECT_EQ(testing::ReadFileBytes(out), data);
  EXPECT_EQ(caster.early_bytes(), 0u);
  EXPECT_TRUE(caster.protocol_errors().empty()) << ::testing::PrintToString(caster.protocol_errors());
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

INSTANTIATE_TEST_SUITE_P(BothVersions, NtripSvrToRealClientTest,
                         ::testing::Values("ntripsvr://s3cret@", "ntrip2svr://user:s3cret@"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param).starts_with("ntrip2") ? "Version2" : "Version1";
                         });

}  // namespace
}  // namespace rtcmscope::endpoint
