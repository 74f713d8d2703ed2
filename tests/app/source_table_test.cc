#include "app/source_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/ntrip2_caster.h"
#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

using Fields = std::vector<std::string>;

TEST(SourceTableTest, SplitsRecordsWithQuotedAndMissingFields) {
  struct Case {
    const char* line;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"STR;MP;Id;RTCM 3.2\r", {"STR", "MP", "Id", "RTCM 3.2"}},
      {R"x(STR;MP;"a;b";"1004(1),1005(5)";x)x", {"STR", "MP", "a;b", "1004(1),1005(5)", "x"}},
      {"STR;MP;;;", {"STR", "MP", "", "", ""}},
      {R"x(STR;"";"unterminated;x)x", {"STR", "", "unterminated;x"}},
      {R"x(STR;mid"quote;x)x", {"STR", "mid\"quote", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitSourceTableLine(c.line), c.fields);
  }
}

TEST(SourceTableTest, PrintsTheStreamsAlignedAndCountsCastersAndNetworks) {
  const std::string body = testing::ReadText(testing::GoldenDir() / "source_table/caster_reply_body.txt");
  ASSERT_FALSE(body.empty());
  const SourceTable table = ParseSourceTable(body);
  ASSERT_EQ(table.str.size(), 4u);
  EXPECT_EQ(table.cas.size(), 2u);
  EXPECT_EQ(table.net.size(), 2u);
  EXPECT_EQ(table.str[3][2], "Virtual; reference station");
  testing::ExpectGolden("source_table/table.txt", FormatSourceTable(table));

  // Peer text is shown with its control bytes escaped; a table without streams still counts.
  const std::string hostile = FormatSourceTable(ParseSourceTable("STR;M\x1b[2J;x\r\nCAS;a\r\n"));
  EXPECT_EQ(hostile.find('\x1b'), std::string::npos) << hostile;
  EXPECT_NE(hostile.find("STR: 1  CAS: 1  NET: 0"), std::string::npos);
  EXPECT_EQ(FormatSourceTable({}).substr(FormatSourceTable({}).find('\n') + 1), "STR: 0  CAS: 0  NET: 0\n");
}

TEST(SourceTableTest, FetchesFromVersion2CasterAndTellsFailures) {
  const std::string body = testing::ReadText(testing::GoldenDir() / "source_table/caster_reply_body.txt");
  testing::Ntrip2Caster caster("us", "secret");
  caster.SetSourceTable(body);
  const auto got = FetchSourceTable("ntrip2clt://" + caster.address(), std::chrono::seconds(5));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, body);
  ASSERT_TRUE(caster.WaitRequests(1));
  EXPECT_EQ(caster.requests()[0].rfind("GET / HTTP/1.1\r\nHost: " + caster.address() + "\r\n", 0), 0u);

  struct Case {
    std::string endpoint;
    std::string error;
  };
  const std::uint16_t closed_port = testing::FreeTcpPort();
  for (const Case& c : {
           Case{"ntrip2clt://127.0.0.1:" + std::to_string(closed_port), "connection refused"},
           Case{"ntrip2clt://" + caster.address() + "/MP", "give the caster without a mount point"},
           Case{"tcp://" + caster.address(), "give the caster as ntrip2clt://"},
           Case{"ntrip2clt://host", "host"},
       }) {
    SCOPED_TRACE(c.endpoint);
    const auto failed = FetchSourceTable(c.endpoint, std::chrono::seconds(5));
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find(c.error), std::string::npos) << failed.error();
  }
}

}  // namespace
}  // namespace rtcmscope::app
