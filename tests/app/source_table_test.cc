#include "app/source_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

TEST(SourceTableFormatTest, PrintsTheStreamsAlignedAndCountsCastersAndNetworks) {
  const std::string body = testing::ReadText(testing::GoldenDir() / "source_table/caster_reply_body.txt");
  ASSERT_FALSE(body.empty());
  testing::ExpectGolden("source_table/table.txt", FormatSourceTable(endpoint::ParseSourceTable(body)));

  // Peer text is shown with its control bytes escaped; a table without streams still counts.
  const std::string hostile = FormatSourceTable(endpoint::ParseSourceTable("STR;M\x1b[2J;x\r\nCAS;a\r\n"));
  EXPECT_EQ(hostile.find('\x1b'), std::string::npos) << hostile;
  EXPECT_NE(hostile.find("STR: 1  CAS: 1  NET: 0"), std::string::npos);
  EXPECT_EQ(FormatSourceTable({}).substr(FormatSourceTable({}).find('\n') + 1), "STR: 0  CAS: 0  NET: 0\n");
}

}  // namespace
}  // namespace rtcmscope::app
