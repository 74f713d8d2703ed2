/*
 * Exercises source table handling in three steps: splitting one line into fields, sorting a body's
 * records by type, and fetching that body from a caster. Splitting and parsing work on text alone,
 * while the fetches talk to test casters started inside each test. A fetch yields either the body
 * or an error text, and the tests check that text as closely as the result.
 */
#include "endpoint/ntrip_source_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/loopback_server.h"
#include "testing/ntrip2_caster.h"
#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

using Fields = std::vector<std::string>;

TEST(SourceTableTest, SplitsRecordsWithQuotedAndMissingFields) {
  struct Case {
    const char* line;
    Fields fields;
  };
  // A quote counts only at the start of a field: there it shields semicolons, and left open it
  // takes the rest of the line, while the one in mid"quote stays as text. A trailing semicolon
  // opens one more empty field, so the four in STR;MP;;; give five fields.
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

TEST(SourceTableTest, ReadsTheRecordsOfABody) {
  const std::string body = testing::ReadText(testing::GoldenDir() / "source_table/caster_reply_body.txt");
  ASSERT_FALSE(body.empty());
  const SourceTable table = ParseSourceTable(body);
  // Fatal, because the last check indexes the fourth record.
  ASSERT_EQ(table.str.size(), 4u);
  EXPECT_EQ(table.cas.size(), 2u);
  EXPECT_EQ(table.net.size(), 2u);
  // The semicolon inside the value shows that quoting is honoured for a whole body too.
  EXPECT_EQ(table.str[3][2], "Virtual; reference station");
}

TEST(SourceTableTest, FetchesFromVersion2CasterAndTellsFailures) {
  const std::string body = testing::ReadText(testing::GoldenDir() / "source_table/caster_reply_body.txt");
  testing::Ntrip2Caster caster("us", "secret");
  caster.SetSourceTable(body);
  // The endpoint names no user although the caster was given one, and the table is still expected.
  const auto got = FetchSourceTable("ntrip2clt://" + caster.address(), std::chrono::seconds(5));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, body);
  ASSERT_TRUE(caster.WaitRequests(1));
  // Searching backwards from position 0 can match only there, so this is a prefix test; later
  // headers are left open.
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
    // Only a part of the message is compared, so each case names just the words that tell its
    // failure apart.
    EXPECT_NE(failed.error().find(c.error), std::string::npos) << failed.error();
  }
}

// Version 1 casters answer in several forms; the table is the body whatever its head, and a reply
// that carries none is told in words.
TEST(SourceTableTest, Version1RepliesAndRefusals) {
  const std::string table = "STR;MP;Id;RTCM 3.2\r\nENDSOURCETABLE\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool close;  // the caster closes after its reply
    std::string body;
    std::string error;
  };
  // Where the caster keeps the connection open, the fetch has to find the end of the body itself.
  // The second case gives no length either, which leaves the ENDSOURCETABLE line to mark it.
  const Case cases[] = {
      {"SOURCETABLE 200 OK", "SOURCETABLE 200 OK\r\nServer: x\r\nContent-Length: 36\r\n\r\n" + table, false, table, ""},
      {"HTTP 200 text/plain", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + table, false, table, ""},
      {"HTTP 200 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nSTR;A\r\n0\r\n\r\n", true,
       "STR;A", ""},
      {"body ended by the close", "SOURCETABLE 200 OK\r\n\r\nSTR;A\r\n", true, "STR;A\r\n", ""},
      {"refused", "HTTP/1.1 401 Unauthorized\r\n\r\n", false, "",
       "the caster refused the request: HTTP/1.1 401 Unauthorized (bad user name or password)"},
      {"a stream", "ICY 200 OK\r\n", false, "", "the caster sent a stream instead of its source table"},
      {"no status line", "\xD3\x01\x13\r\n", false, "", "the caster's reply is not a source table: \\xD3\\x01\\x13"},
      {"head cut by the close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", true, "",
       "the caster's reply ended inside its head"},
      {"nothing", "", true, "", "the caster closed the connection without a reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackServer caster(std::vector<std::uint8_t>(c.reply.begin(), c.reply.end()));
    caster.SetCloseAfterPayload(c.close);
    const auto got = FetchSourceTable("ntripclt://rover:pw@" + caster.address(), std::chrono::seconds(5));
    // An empty error marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, c.body);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
    // The request may arrive in pieces, so wait for the blank line that ends its head before
    // comparing it whole.
    ASSERT_TRUE(caster.WaitReceived([](const std::string& r) { return r.ends_with("\r\n\r\n"); }));
    EXPECT_EQ(caster.received(), "GET / HTTP/1.0\r\nUser-Agent:NTRIP rtcmscope/1.0\r\nAuthorization: Basic " +
                                     std::string("cm92ZXI6cHc=") + "\r\n\r\n");
  }
}

}  // namespace
}  // namespace rtcmscope::endpoint
