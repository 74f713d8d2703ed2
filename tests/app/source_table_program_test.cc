// Runs "rtcmscope -sourcetable" as a process against casters started for the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint/url_escape.h"
#include "testing/child_process.h"
#include "testing/ntrip2_caster.h"
#include "testing/str2str_caster.h"
#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

testing::CommandResult SourceTable(const std::string& endpoint) {
  return testing::RunCommand(std::string("'") + RTCMSCOPE_BIN + "' -sourcetable '" + endpoint + "' 2>&1");
}

TEST(SourceTableProgramTest, PrintsTheTableOfAVersion2CasterPlainAndOverTls) {
  const std::string body = testing::ReadText(testing::GoldenDir() / "source_table/caster_reply_body.txt");
  const std::string expected = testing::ReadText(testing::GoldenDir() / "source_table/table.txt");
  ASSERT_FALSE(expected.empty());
  testing::Ntrip2Caster caster;
  caster.SetSourceTable(body);

  const auto plain = SourceTable("ntrip2clt://" + caster.address());
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(plain.out, expected);

  testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.log();
  testing::TlsFrontEnd tls(certs.server(), caster.port());
  ASSERT_TRUE(tls.ok());
  const std::string conf = R"({"cafile":")" + certs.ca().string() + R"("})";
  const auto verified = SourceTable("ntrip2clts://" + tls.address() + "///" + endpoint::QueryEscapeUrl(conf));
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_EQ(verified.out, expected);

  // Without the CA the caster cannot be trusted: exit 1 with the reason.
  const auto unverified = SourceTable("ntrip2clts://user:Pa55word@" + tls.address());
  EXPECT_EQ(unverified.status, 1) << unverified.out;
  EXPECT_NE(unverified.out.find("unknown certificate authority"), std::string::npos) << unverified.out;
  EXPECT_NE(unverified.out.find("ntrip2clts://user:***@" + tls.address()), std::string::npos) << unverified.out;
  EXPECT_EQ(unverified.out.find("Pa55word"), std::string::npos);
}

TEST(SourceTableProgramTest, Version1CasterAndUnreachableCaster) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/week-rollover-STR24.rtcm3");
  testing::Str2strCaster caster(testing::ReadFileBytes(capture), "rover", "Pa55word", "MOUNT");
  ASSERT_TRUE(caster.ok()) << caster.log();
  const auto v1 = SourceTable("ntripclt://rover:Pa55word@" + caster.address());
  EXPECT_EQ(v1.status, 0) << v1.out;
  EXPECT_EQ(v1.out.rfind("MOUNTPOINT  ", 0), 0u) << v1.out;
  EXPECT_NE(v1.out.find("\nMOUNT"), std::string::npos) << v1.out;
  EXPECT_NE(v1.out.find("STR: 1  CAS: 0  NET: 0\n"), std::string::npos) << v1.out;

  const std::uint16_t closed = testing::FreeTcpPort();
  const auto down = SourceTable("ntrip2clt://rover:Pa55word@127.0.0.1:" + std::to_string(closed));
  EXPECT_EQ(down.status, 1) << down.out;
  EXPECT_NE(down.out.find("connection refused"), std::string::npos) << down.out;
  EXPECT_EQ(down.out.find("Pa55word"), std::string::npos) << down.out;
}

}  // namespace
}  // namespace rtcmscope::app
