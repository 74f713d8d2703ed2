// The analyzer reading an encrypted stream, as a process: the test encrypts a capture through
// rsa-en-pub:// around a TCP server of its own, the analyzer decrypts it through rsa-de-pri://
// around a TCP client, lists every frame and writes the private key nowhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "endpoint/comm_registry.h"
#include "endpoint/comm_rsa.h"
#include "endpoint/comm_tcp_svr.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/rsa_test_keys.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

using namespace std::chrono_literals;

TEST(RsaProgramTest, AnalyzerDecryptsACaptureSentThroughTheEncryptingServer) {
  testing::LogCapture logs;
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");  // 66 frames, 21 of 1004
  const auto data = testing::ReadFileBytes(capture);
  testing::TempDir keydir;
  const auto keys = testing::MakeRsaTestKeys(2048, keydir.path());
  ASSERT_EQ(keys.bits, 2048);
  const std::uint16_t port = testing::FreeTcpPort();
  auto made = endpoint::CreateCommFromCmdLine("rsa-en-pub://" + keys.public_escaped +
                                              "/0/tcpsvr://127.0.0.1:" + std::to_string(port) + "/0/0/1");
  ASSERT_TRUE(made.ok()) << made.error();
  auto enc = std::dynamic_pointer_cast<endpoint::CommRSAEncrptPublic>(*made);
  auto svr = std::dynamic_pointer_cast<endpoint::CommTcpSvr>(enc->InnerComm());
  ASSERT_TRUE(svr);
  enc->Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return svr->IsListening(); }));

  // Everything the run writes goes under `dir`, so every file can be searched for the key.
  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  const auto log = dir.path() / "run.log";
  testing::ChildProcess program(
      {RTCMSCOPE_BIN, "-rtcmsrc", "rsa-de-pri://" + keys.private_escaped + "/0/tcp://127.0.0.1:" + std::to_string(port),
       "-logfile", log.string(), "-loglevel", "debug"},
      out.string());
  ASSERT_TRUE(testing::WaitUntil([&] { return svr->OnlineCount() == 1; }, 10s)) << testing::ReadText(out);
  std::size_t cipher_bytes = 0;
  for (std::size_t off = 0; off < data.size(); off += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, data.size() - off);
    const int sent = enc->Send(std::span(data).subspan(off, n), static_cast<int>(n));
    ASSERT_GT(sent, 0);
    cipher_bytes += static_cast<std::size_t>(sent);
  }
  ASSERT_TRUE(testing::WaitUntil([&] {
    const auto online = svr->OnlineConnections();
    return !online.empty() && online.front()->SendBytes() == cipher_bytes;
  }));
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return testing::CountOccurrences(testing::ReadText(out), "header:msgid:1004") == 21u; }, 20s))
      << testing::ReadText(out).substr(0, 4000);
  enc->Stop();
  EXPECT_TRUE(
      testing::WaitUntil([&] { return testing::ReadText(out).find("处理接受时出现了异常:EOF") != std::string::npos; }));
  EXPECT_EQ(program.Stop(), 0);
  const std::string text = testing::ReadText(out);
  EXPECT_NE(text.find("frames:66, crc failures:0, broken starts:0"), std::string::npos) << text.substr(0, 4000);

  // Neither the key's Base64 text nor its escaped form is in any file the run wrote.
  const std::string secret = keys.private_base64.substr(keys.private_base64.size() / 2, 40);
  const std::string secret_escaped = keys.private_escaped.substr(keys.private_escaped.size() / 2, 40);
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string content = testing::ReadText(entry.path());
    EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
    EXPECT_EQ(content.find(secret_escaped), std::string::npos) << entry.path();
  }
  EXPECT_GE(files, 1);
}

}  // namespace
}  // namespace rtcmscope::app
