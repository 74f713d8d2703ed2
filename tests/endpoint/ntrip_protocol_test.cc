// The NTRIP protocol without a socket: request texts, the classification of casters' replies,
// chunked bodies and the parts of client command lines.
#include "endpoint/ntrip_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(NtripProtocolTest, RequestsByteForByte) {
  const NtripCredentials creds{"us", "p@ss"};
  struct Case {
    const char* name;
    std::string built;
    std::string expected;
  };
  const Case cases[] = {
      {"client v1 with credentials", NtripClientRequest(NtripVersion::k1, "h:1", "MP", "test/2", creds),
       "GET /MP HTTP/1.0\r\nUser-Agent:NTRIP test/2\r\nAuthorization: Basic dXM6cEBzcw==\r\n\r\n"},
      {"client v1 with an empty user and password: the encoding of \":\"",
       NtripClientRequest(NtripVersion::k1, "h:1", "RTCM32", "test/2", NtripCredentials{}),
       "GET /RTCM32 HTTP/1.0\r\nUser-Agent:NTRIP test/2\r\nAuthorization: Basic Og==\r\n\r\n"},
      {"client v1 without credentials", NtripClientRequest(NtripVersion::k1, "h:1", "RTCM32", "test/2", std::nullopt),
       "GET /RTCM32 HTTP/1.0\r\nUser-Agent:NTRIP test/2\r\n\r\n"},
      {"client v2 with credentials",
       NtripClientRequest(NtripVersion::k2, "caster.example:2101", "MP1", "rtcmscope/1.0", creds),
       "GET /MP1 HTTP/1.1\r\nHost: caster.example:2101\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP "
       "rtcmscope/1.0\r\nAuthorization: Basic dXM6cEBzcw==\r\nConnection: close\r\n\r\n"},
      {"client v2 without credentials", NtripClientRequest(NtripVersion::k2, "h:1", "MP", "a", std::nullopt),
       "GET /MP HTTP/1.1\r\nHost: h:1\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP a\r\nConnection: "
       "close\r\n\r\n"},
      {"source table v1 with a user", NtripSourceTableRequest(NtripVersion::k1, "h:1", "rtcmscope/1.0", creds),
       "GET / HTTP/1.0\r\nUser-Agent:NTRIP rtcmscope/1.0\r\nAuthorization: Basic dXM6cEBzcw==\r\n\r\n"},
      {"source table v1: a password without a user is not sent",
       NtripSourceTableRequest(NtripVersion::k1, "h:1", "rtcmscope/1.0", {"", "pw"}),
       "GET / HTTP/1.0\r\nUser-Agent:NTRIP rtcmscope/1.0\r\n\r\n"},
      {"source table v2 without a user", NtripSourceTableRequest(NtripVersion::k2, "h:1", "a", {}),
       "GET / HTTP/1.1\r\nHost: h:1\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP a\r\nConnection: "
       "close\r\n\r\n"},
      {"server v1: only the password",
       NtripServerRequest(NtripVersion::k1, "h:1", "MP", "Larkcaster/1.0.1", {"u", "s3cret"}),
       "SOURCE s3cret /MP\r\nUser-Agent:NTRIP Larkcaster/1.0.1\r\n\r\n"},
      {"server v2", NtripServerRequest(NtripVersion::k2, "h:2101", "A/B", "Station/3", {"user", "pa:ss"}),
       "POST /A/B HTTP/1.1\r\nHost: h:2101\r\nNtrip-Version: Ntrip/2.0\r\nAuthorization: Basic "
       "dXNlcjpwYTpzcw==\r\nUser-Agent: NTRIP Station/3\r\nConnection: close\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"},
      {"server v2 without credentials: no Authorization",
       NtripServerRequest(NtripVersion::k2, "h:2101", "MP", "Station/3", {}),
       "POST /MP HTTP/1.1\r\nHost: h:2101\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP "
       "Station/3\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;

  EXPECT_EQ(MaskRequestCredential(cases[0].built),
            "GET /MP HTTP/1.0\r\nUser-Agent:NTRIP test/2\r\nAuthorization: Basic ***\r\n\r\n");
  EXPECT_EQ(MaskRequestCredential(cases[2].built), cases[2].built);
  EXPECT_EQ(MaskRequestCredential("Authorization: Basic abc"), "Authorization: Basic ***");
  EXPECT_EQ(NtripBase64(""), "");
  EXPECT_EQ(NtripBase64("user:pass"), "dXNlcjpwYXNz");
}

TEST(NtripProtocolTest, ClassifiesCasterReplies) {
  using K = CasterReplyKind;
  using F = CasterReplyForm;
  constexpr auto k1 = NtripVersion::k1;
  constexpr auto k2 = NtripVersion::k2;
  const std::string long_head = "HTTP/1.1 200 OK\r\n" + std::string(kMaxCasterReplyHead, 'x');
  struct Case {
    const char* name;
    std::string reply;
    NtripVersion asked;
    bool at_end;
    K kind;
    F form;
    std::size_t head_size;
    int status;
    std::string refusal;  // Refusal("MP")
  };
  const std::vector<Case> cases = {
      {"ICY to v1", "ICY 200 OK\r\n\r\nDATA", k1, true, K::kStream, F::kIcy, 14, 0, ""},
      {"ICY to v2: version 1 answer", "ICY 200 OK\r\n\r\nDATA", k2, false, K::kVersion1, F::kIcy, 14, 0, ""},
      {"ICY line ends split off", "ICY 200 OK\r", k1, true, K::kStream, F::kIcy, 11, 0, ""},
      {"piece of ICY to v2: need more", "ICY 2", k2, false, K::kNeedMore, F::kNone, 0, 0, ""},
      {"piece of ICY as a v1 first block: data", "ICY 2", k1, true, K::kStream, F::kNone, 0, 0, ""},
      {"HTTP 200 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd", k2, false, K::kStream,
       F::kHttp, 47, 200, ""},
      {"HTTP 200 plain", "HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n\r\n\xD3", k2, false, K::kStream, F::kHttp, 44,
       200, ""},
      {"HTTP 200 head without its empty line, v1 first block", "HTTP/1.0 200 OK\r\n", k1, true, K::kStream, F::kHttp,
       17, 200, ""},
      {"401 with reason", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n", k2, false,
       K::kRefused, F::kHttp, 64, 401,
       "the caster refused the request: HTTP/1.1 401 Unauthorized (bad user name or password)"},
      {"401 as a v1 first block", "HTTP/1.0 401 Unauthorized\r\n", k1, true, K::kRefused, F::kHttp, 27, 401,
       "the caster refused the request: HTTP/1.0 401 Unauthorized (bad user name or password)"},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\n", k2, false, K::kRefused, F::kHttp, 26, 404,
       "the caster refused the request: HTTP/1.1 404 Not Found (mount point not found)"},
      {"other status, control bytes escaped", "HTTP/1.1 503 Service \x1b[31mUnavailable\r\n\r\n", k2, false,
       K::kRefused, F::kHttp, 41, 503, "the caster refused the request: HTTP/1.1 503 Service \\x1B[31mUnavailable"},
      {"SOURCETABLE 200 OK", "SOURCETABLE 200 OK\r\nServer: x\r\n\r\nSTR;A\r\n", k1, true, K::kSourceTable,
       F::kSourceTable, 33, 0, "mount point \"MP\" not found: the caster answered with its source table"},
      {"SOURCETABLE 200 OK to v2", "SOURCETABLE 200 OK\r\n", k2, false, K::kSourceTable, F::kSourceTable, 20, 0,
       "mount point \"MP\" not found: the caster answered with its source table"},
      {"HTTP 200 gnss/sourcetable", "HTTP/1.1 200 OK\r\nContent-Type: gnss/sourcetable\r\n\r\nSTR;", k2, false,
       K::kSourceTable, F::kHttp, 51, 200, "mount point \"MP\" not found: the caster answered with its source table"},
      // The content type does not name a source table: a stream client cannot tell it from data
      // (the source table fetch takes any 200 body).
      {"HTTP 200 text/plain carrying a table", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nSTR;A;B\r\n", k1,
       true, K::kStream, F::kHttp, 45, 200, ""},
      {"ERROR line", "ERROR - Bad Password\r\n", k2, false, K::kRefused, F::kError, 0, 0,
       "the caster refused the request: ERROR - Bad Password"},
      {"HTTP/2 is no HTTP/1.x head", "HTTP/2 200\r\n", k2, false, K::kRefused, F::kError, 0, 0,
       "the caster refused the request: HTTP/2 200"},
      {"data at once to v1", "\xD3\x01\x13\x3E", k1, true, K::kStream, F::kNone, 0, 0, ""},
      {"data at once to v2, judged at a line end", "\xD3\x01\x13\n", k2, false, K::kVersion1, F::kNone, 0, 0, ""},
      {"data at once to v2, judged at 256 bytes", std::string(kMaxCasterStatusLine, 'x'), k2, false, K::kVersion1,
       F::kNone, 0, 0, ""},
      {"a frame's first bytes to v2: no status line can begin so", "\xD3\x01\x13", k2, false, K::kVersion1, F::kNone, 0,
       0, ""},
      {"a frame's first bytes to v1, more to come", "\xD3\x01\x13", k1, false, K::kStream, F::kNone, 0, 0, ""},
      {"piece of ERROR: need more", "ERR", k1, false, K::kNeedMore, F::kNone, 0, 0, ""},
      // A caster that closes after its status line, without header fields or an empty line.
      {"bare 401 status line at the end, v2", "HTTP/1.1 401 Unauthorized\r\n", k2, true, K::kRefused, F::kHttp, 27, 401,
       "the caster refused the request: HTTP/1.1 401 Unauthorized (bad user name or password)"},
      {"bare 401 status line without its line end", "HTTP/1.0 401 Unauthorized", k2, true, K::kRefused, F::kHttp, 25,
       401, "the caster refused the request: HTTP/1.0 401 Unauthorized (bad user name or password)"},
      {"bare 401 status line, more may come", "HTTP/1.0 401 Unauthorized\r\n", k1, false, K::kNeedMore, F::kHttp, 0, 0,
       ""},
      {"partial HTTP head", "HTTP/1.1 200 OK\r\nContent-Ty", k2, false, K::kNeedMore, F::kHttp, 0, 0, ""},
      {"piece of HTTP/1.", "HTT", k2, false, K::kNeedMore, F::kHttp, 0, 0, ""},
      {"piece of HTTP/1. as a v1 first block: data", "HTT", k1, true, K::kStream, F::kNone, 0, 0, ""},
      {"garbage status code", "HTTP/1.1 2000 OK\r\n\r\n", k2, false, K::kMalformed, F::kHttp, 20, 0,
       "the caster sent a malformed reply: HTTP/1.1 2000 OK"},
      {"head too long", long_head, k2, false, K::kMalformed, F::kHttp, 0, 0, "the caster's reply head is too long"},
      {"nothing yet", "", k2, false, K::kNeedMore, F::kNone, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CasterReply r = ClassifyCasterReply(c.reply, c.asked, c.at_end);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.form, c.form);
    EXPECT_EQ(r.head_size, c.head_size);
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.Refusal("MP"), c.refusal);
  }
  EXPECT_TRUE(ClassifyCasterReply(cases[5].reply, k2).http->Chunked());
  EXPECT_FALSE(ClassifyCasterReply(cases[6].reply, k2).http->Chunked());
}

// A head that arrives in pieces is judged once, at the byte that completes it, with the same
// result as whole; the bytes after it are the body.
TEST(NtripProtocolTest, AHeadSplitAcrossReadsIsJudgedWhenComplete) {
  struct Case {
    std::string reply;
    NtripVersion asked;
    std::size_t decided_at;  // bytes needed for the verdict
    CasterReplyKind kind;
  };
  const std::string http = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string refused = "HTTP/1.1 401 Unauthorized\r\n\r\n";
  const Case cases[] = {
      {http + "4\r\nabcd\r\n", NtripVersion::k2, http.size(), CasterReplyKind::kStream},
      {refused, NtripVersion::k2, refused.size(), CasterReplyKind::kRefused},
      {"ICY 200 OK\r\nDATA", NtripVersion::k2, 12, CasterReplyKind::kVersion1},
      {"SOURCETABLE 200 OK\r\n\r\n", NtripVersion::k1, 20, CasterReplyKind::kSourceTable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const CasterReply whole = ClassifyCasterReply(c.reply, c.asked);
    ASSERT_EQ(whole.kind, c.kind);
    for (std::size_t n = 0; n <= c.reply.size(); ++n) {
      const CasterReply part = ClassifyCasterReply(std::string_view(c.reply).substr(0, n), c.asked);
      if (n < c.decided_at) {
        ASSERT_EQ(part.kind, CasterReplyKind::kNeedMore) << n;
      } else {
        ASSERT_EQ(part.kind, c.kind) << n;
        if (c.kind == CasterReplyKind::kStream) {
          EXPECT_EQ(part.head_size, http.size()) << n;
        }
      }
    }
  }
}

TEST(NtripProtocolTest, ClassifiesUploadRepliesOnlyOnceWholeAndNeverTakesAnUnknownAnswer) {
  using K = UploadReplyKind;
  constexpr auto k1 = NtripVersion::k1;
  constexpr auto k2 = NtripVersion::k2;
  struct Case {
    std::string reply;
    NtripVersion asked;
    K kind;
    std::string words;
    std::size_t head_size;
  };
  const std::string ok2 = "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {ok2, k2, K::kAccepted, "HTTP/1.1 200 OK", ok2.size()},
      {ok2 + "PING", k2, K::kAccepted, "HTTP/1.1 200 OK", ok2.size()},
      {"HTTP/1.0 200 OK\r\n\r\n", k1, K::kAccepted, "HTTP/1.0 200 OK", 19},
      {"ICY 200 OK\r\n", k1, K::kAccepted, "ICY 200 OK", 12},
      {"ICY 200 OK\r\n", k2, K::kVersion1, "ICY 200 OK", 12},
      {"OK\r\n", k2, K::kVersion1, "OK", 4},
      {"OK\n", k1, K::kAccepted, "OK", 3},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"/MP\"\r\n\r\n", k2, K::kRefused,
       "HTTP/1.1 401 Unauthorized", 66},
      {"HTTP/1.1 404 Not Found\r\n\r\n", k2, K::kRefused, "HTTP/1.1 404 Not Found", 26},
      {"HTTP/1.1 409 Conflict\r\n\r\n", k2, K::kRefused, "HTTP/1.1 409 Conflict", 25},
      {"HTTP/1.1 400 Bad Request\r\n\r\n", k2, K::kRefused, "HTTP/1.1 400 Bad Request", 28},
      {"HTTP/1.1 401 \x1b[31mNo\r\n\r\n", k2, K::kRefused, "HTTP/1.1 401 \\x1B[31mNo", 24},
      {"ERROR - Bad Password\r\n", k1, K::kRefused, "ERROR - Bad Password", 22},
      {"ERROR - Mount Point Taken or Invalid\r\n", k2, K::kRefused, "ERROR - Mount Point Taken or Invalid", 38},
      {"ICY 401 Unauthorized\r\n", k1, K::kRefused, "ICY 401 Unauthorized", 22},
      {"SOURCETABLE 200 OK\r\n", k1, K::kRefused, "SOURCETABLE 200 OK", 20},
      {"OKAY\r\n", k1, K::kRefused, "OKAY", 6},
      {"\r\n", k1, K::kRefused, "an empty line", 2},
      {"HTTP/1.1 2x0 OK\r\n\r\n", k2, K::kRefused, "HTTP/1.1 2x0 OK", 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const UploadReply whole = ClassifyUploadReply(c.reply, c.asked);
    EXPECT_EQ(whole.kind, c.kind);
    EXPECT_EQ(whole.words, c.words);
    EXPECT_EQ(whole.head_size, c.head_size);
    // A caster's answer may come a byte at a time: no piece of it is judged before its end.
    for (std::size_t n = 1; n < c.head_size; ++n) {
      EXPECT_EQ(ClassifyUploadReply(c.reply.substr(0, n), c.asked).kind, K::kNeedMore) << n;
    }
  }
  EXPECT_EQ(ClassifyUploadReply("", k2, true).kind, K::kNeedMore);
  // The caster closed: what it sent is all of its answer.
  const UploadReply cut = ClassifyUploadReply("HTTP/1.1 401 Unauthorized\r\n", k2, true);
  EXPECT_EQ(cut.kind, K::kRefused);
  EXPECT_EQ(cut.words, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(ClassifyUploadReply("ERROR - Bad Password", k1, true).words, "ERROR - Bad Password");
  // A line that never ends, or a head that never ends, is judged after a bound.
  EXPECT_EQ(ClassifyUploadReply(std::string(kMaxCasterStatusLine, 'x'), k1).kind, K::kRefused);
  EXPECT_EQ(ClassifyUploadReply("HTTP/1.1 200 OK\r\n" + std::string(kMaxCasterReplyHead, 'x'), k2).kind, K::kRefused);
}

TEST(NtripProtocolTest, UploadChunksFrameEachBlockAndDecodeBack) {
  const std::string block(26, 'a');
  EXPECT_EQ(Text(NtripUploadChunk(Bytes(block))), "1A\r\n" + block + "\r\n");
  EXPECT_EQ(Text(NtripUploadChunk(Bytes("x"))), "1\r\nx\r\n");
  EXPECT_TRUE(NtripUploadChunk({}).empty());  // a zero-size chunk would end the body
  std::vector<std::uint8_t> body;
  std::string sent;
  for (std::size_t n : {1u, 15u, 16u, 255u, 4096u, 70000u}) {
    const std::string b(n, static_cast<char>('0' + n % 10));
    sent += b;
    const auto chunk = NtripUploadChunk(Bytes(b));
    body.insert(body.end(), chunk.begin(), chunk.end());
  }
  body.insert(body.end(), kNtripUploadLastChunk.begin(), kNtripUploadLastChunk.end());
  ChunkedDecoder dec;
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(dec.Feed(body, out)) << dec.error();
  EXPECT_TRUE(dec.done());
  EXPECT_EQ(Text(out), sent);
}

// The header lines some casters add after "ICY 200 OK" end at their empty line; a stream that
// follows the status line directly keeps every byte.
TEST(NtripProtocolTest, MeasuresTheHeaderLinesAfterAnIcyLine) {
  const std::string frame = "\xD3\x00\x04\x3E\xD0\x00\x00\x01\x02\x03";
  struct Case {
    const char* name;
    std::string rest;  // the bytes after "ICY 200 OK\r\n"
    bool complete;
    std::size_t size;
  };
  const Case cases[] = {
      {"nothing yet", "", false, 0},
      {"an RTCM frame at once", frame, true, 0},
      {"empty line, then a frame", "\r\n" + frame, true, 2},
      {"bare LF empty line", "\n" + frame, true, 1},
      {"field lines and the empty line", "Content-Length: 0\r\nConnection: close\r\n\r\n" + frame, true, 40},
      {"field lines, empty line still to come", "Content-Length: 0\r\nConnection: close\r\n", false, 38},
      {"a name in pieces", "Content-Len", false, 0},
      {"a value in pieces", "Content-Length: 0\r\nServer: x", false, 19},
      {"CR of the empty line only", "Server: x\r\n\r", false, 11},
      {"text that is no field line", "$GPGGA,1,2\r\n", true, 0},
      {"colon without a name", ": x\r\n\r\n", true, 0},
      {"field lines, then a frame without an empty line", "Server: x\r\n" + frame, true, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IcyHeaderLines got = MeasureIcyHeaderLines(c.rest);
    EXPECT_EQ(got.complete, c.complete);
    EXPECT_EQ(got.size, c.size);
    // Fed in growing pieces, the block is complete only once the whole text is there.
    if (!c.complete) continue;
    for (std::size_t n = 0; n < c.rest.size(); ++n) {
      const IcyHeaderLines part = MeasureIcyHeaderLines(std::string_view(c.rest).substr(0, n));
      if (part.complete) {
        EXPECT_EQ(part.size, c.size) << n;
      }
    }
  }
}

TEST(NtripProtocolTest, SplitsClientCommandLinesAndDecodesCredentials) {
  struct Case {
    const char* rest;
    bool ok;
    NtripClientCmdParts parts;
  };
  const Case cases[] = {
      {"us%3Aer:p%2Fw@h:2101/MP/1,2/%7B%22a%22%3A1%7D", true, {"us:er", "p/w", "h:2101", "MP", "1,2", R"({"a":1})"}},
      {"p%40ss:w%25rd%40@h:1/MP", true, {"p@ss", "w%rd@", "h:1", "MP", "", ""}},
      {"h:1/MP", true, {"", "", "h:1", "MP", "", ""}},
      {"u@h:1/", true, {"u", "", "h:1", "", "", ""}},
      {"a:b@c:d@h:1/MP", true, {"a", "b@c:d", "h:1", "MP", "", ""}},    // split at the last '@'
      {"u:50%off@h:1/MP", true, {"u", "50%off", "h:1", "MP", "", ""}},  // not an escape: as written
      {R"(h:1/MP//{"p":"a/b"})", true, {"", "", "h:1", "MP", "", R"({"p":"a/b"})"}},
      {"h:1/MP/g/%zz", true, {"", "", "h:1", "MP", "g", ""}},  // ill-escaped configuration: none
      {"h:1", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    const auto got = SplitNtripClientCmd(c.rest);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->user, c.parts.user);
    EXPECT_EQ(got->pass, c.parts.pass);
    EXPECT_EQ(got->address, c.parts.address);
    EXPECT_EQ(got->mount_point, c.parts.mount_point);
    EXPECT_EQ(got->gga, c.parts.gga);
    EXPECT_EQ(got->config, c.parts.config);
  }
  EXPECT_EQ(DecodeCredential("a%2fb%2F%40%3a%25"), "a/b/@:%");
  EXPECT_EQ(DecodeCredential("%G0"), "%G0");
  // Servers take their credentials as written.
  const NtripConnectString raw = SplitNtripConnectString("u%40:p%2F@h:1/MP", false);
  EXPECT_EQ(raw.credentials.user, "u%40");
  EXPECT_EQ(raw.credentials.pass, "p%2F");
  EXPECT_EQ(raw.address, "h:1/MP");
}

// Feeds `in` in blocks of random sizes (1..max_block) and returns the decoded bytes.
std::vector<std::uint8_t> FeedInBlocks(ChunkedDecoder& dec, const std::vector<std::uint8_t>& in, std::size_t max_block,
                                       unsigned seed, bool* ok) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out;
  *ok = true;
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t n = std::min<std::size_t>(1 + rng() % max_block, in.size() - i);
    *ok = dec.Feed(std::span(in).subspan(i, n), out) && *ok;
    i += n;
  }
  return out;
}

TEST(ChunkedDecoderTest, RealCasterBodyDecodesToThePlainStreamAtAnySplit) {
  RS_CAPTURE_OR_SKIP(chunked_path, "pygnssutils/ntrip_encode_chunked.bin");
  RS_CAPTURE_OR_SKIP(plain_path, "pygnssutils/ntrip_encode_none.bin");
  const auto chunked = testing::ReadFileBytes(chunked_path);
  const auto plain = testing::ReadFileBytes(plain_path);
  const auto plain_frames = testing::ReferenceScan(plain);
  ASSERT_FALSE(plain_frames.empty());
  // Block sizes from single bytes (every boundary inside a size line or a CRLF) to large reads.
  for (const std::size_t max_block : {1u, 3u, 17u, 700u, 4096u, 70000u}) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE("max " + std::to_string(max_block) + " seed " + std::to_string(seed));
      ChunkedDecoder dec;
      bool ok = false;
      const auto decoded = FeedInBlocks(dec, chunked, max_block, seed, &ok);
      ASSERT_TRUE(ok) << dec.error();
      EXPECT_EQ(dec.error(), "");
      // The plain capture holds the same stream from a little earlier: the decoded body is its tail.
      ASSERT_LE(decoded.size(), plain.size());
      EXPECT_TRUE(
          std::equal(decoded.begin(), decoded.end(), plain.end() - static_cast<std::ptrdiff_t>(decoded.size())));
      const auto frames = testing::ReferenceScan(decoded);
      ASSERT_EQ(frames.size(), plain_frames.size());
      for (std::size_t k = 0; k < frames.size(); ++k)
        ASSERT_EQ(frames[k].bytes, plain_frames[k].bytes) << "frame " << k;
    }
  }
}

TEST(ChunkedDecoderTest, FramingVariantsAndMalformedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string data;   // expected decoded bytes
    bool ok;            // Feed's result after the whole body
    bool done;          // last chunk and trailer seen
    const char* error;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"plain", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", true, true, ""},
      {"hex digits both cases", "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n", "01234567890123456789", true, true,
       ""},
      {"extensions", "3;name=val;x\r\nabc\r\n1 ; y\r\nd\r\n0;end\r\n\r\n", "abcd", true, true, ""},
      {"trailer fields", "2\r\nhi\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n", "hi", true, true, ""},
      {"bare line feeds", "2\nhi\n0\n\n", "hi", true, true, ""},
      {"data that looks like a last chunk", "5\r\n0\r\n\r\n\r\n0\r\n\r\n", "0\r\n\r\n", true, true, ""},
      {"unfinished: no last chunk yet", "5\r\nhel", "hel", true, false, ""},
      {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", "abc", true, true, ""},
      {"bytes after the end are ignored", "1\r\na\r\n0\r\n\r\nGARBAGE", "a", true, true, ""},
      {"not a size", "zz\r\nabc\r\n", "", false, false, "bad byte 0x7A"},
      {"extension without a size", ";x\r\n", "", false, false, "without a size"},
      {"empty size line", "\r\n", "", false, false, "without a size"},
      {"data longer than its size", "2\r\nabc\r\n", "ab", false, false, "not followed by CRLF"},
      {"CR without LF after the size", "2\rab", "", false, false, "not ended by CRLF"},
      {"size beyond 2^40", "12345678901\r\n", "", false, false, "too large"},
      // A size line is bounded with its extensions: a caster trickling one is cut off.
      {"extension up to the bound", "3;" + std::string(kMaxChunkSizeLine - 2, 'x') + "\r\nabc\r\n", "abc", true, false,
       ""},
      {"extension beyond the bound", "3;" + std::string(kMaxChunkSizeLine - 1, 'x'), "", false, false,
       "chunk size line longer than 1024 bytes"},
      {"endless extension after data", "2\r\nhi\r\n1 " + std::string(3000, ';'), "hi", false, false,
       "chunk size line longer than"},
      {"endless trailer", "1\r\na\r\n0\r\n" + std::string(kMaxCasterReplyHead + 1, 'T'), "a", false, false,
       "trailer longer than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and again one byte at a time: the outcome must not depend on where reads end.
    for (const std::size_t block : {c.body.size() + 1, std::size_t{1}}) {
      ChunkedDecoder dec;
      std::vector<std::uint8_t> out;
      bool ok = true;
      for (std::size_t i = 0; i < c.body.size(); i += block) {
        ok = dec.Feed(Bytes(std::string_view(c.body).substr(i, block)), out);
      }
      EXPECT_EQ(std::string(out.begin(), out.end()), c.data) << "block " << block;
      EXPECT_EQ(ok, c.ok) << "block " << block;
      EXPECT_EQ(dec.done(), c.done) << "block " << block;
      EXPECT_NE(dec.error().find(c.error), std::string::npos) << dec.error();
      if (!c.ok) {
        // Once malformed, nothing more is decoded.
        EXPECT_FALSE(dec.Feed(Bytes("1\r\nz\r\n"), out));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.data);
      }
    }
  }
}

TEST(HttpReplyHeadTest, ParsesStatusLinesAndHeaders) {
  const auto ok = ParseHttpReplyHead(
      "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\ntransfer-encoding:  gzip, Chunked \r\nContent-Type: "
      "gnss/data\r\n"
      "Broken header line\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, "HTTP/1.1");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->reason, "OK");
  EXPECT_EQ(ok->Header("NTRIP-VERSION"), "Ntrip/2.0");
  EXPECT_EQ(ok->Header("Content-Type"), "gnss/data");
  EXPECT_EQ(ok->Header("Missing"), "");
  EXPECT_TRUE(ok->Chunked());
  EXPECT_EQ(ok->StatusLine(), "HTTP/1.1 200 OK");

  const auto no_reason = ParseHttpReplyHead("HTTP/1.0 404\r\n");
  ASSERT_TRUE(no_reason);
  EXPECT_EQ(no_reason->status, 404);
  EXPECT_EQ(no_reason->StatusLine(), "HTTP/1.0 404");
  EXPECT_FALSE(no_reason->Chunked());

  const auto reason_with_spaces = ParseHttpReplyHead("HTTP/1.1 503 Service Unavailable");
  ASSERT_TRUE(reason_with_spaces);
  EXPECT_EQ(reason_with_spaces->reason, "Service Unavailable");

  for (const char* bad : {"ICY 200 OK\r\n", "SOURCETABLE 200 OK\r\n", "HTTP/2 200\r\n", "HTTP/1.1 20\r\n",
                          "HTTP/1.1 2000 OK\r\n", "HTTP/1.1\r\n", ""}) {
    EXPECT_FALSE(ParseHttpReplyHead(bad)) << bad;
  }
}

TEST(HttpReplyHeadTest, RetryAfterInSecondsOrAsADate) {
  // 2027-01-02 12:00:00 UTC.
  const auto now = std::chrono::system_clock::from_time_t(1'798'891'200);
  struct Case {
    std::string value;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"120", 120},
      {" 0 ", 0},
      {"99999999999999", 999'999'999},  // absurdly long: the caller caps it
      {"Sat, 02 Jan 2027 12:10:00 GMT", 600},
      {"Sat, 02 Jan 2027 11:00:00 GMT", 0},  // already past
      // Centuries away, beyond the clock's nanosecond range.
      {"Sun, 06 Nov 0997 08:49:37 GMT", 0},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253'402'300'799 - 1'798'891'200},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sat, 02 Jan 2027 12:10:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto got = ParseRetryAfter(c.value, now);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds);
    }
  }
  const auto head = ParseHttpReplyHead("HTTP/1.1 503 Service Unavailable\r\nretry-after: 300\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->RetryAfter(now), std::chrono::seconds(300));
  EXPECT_FALSE(ParseHttpReplyHead("HTTP/1.1 401 Unauthorized\r\n")->RetryAfter(now));
  // An upload refusal carries it too.
  const UploadReply refused = ClassifyUploadReply("HTTP/1.1 503 Busy\r\nRetry-After: 42\r\n\r\n", NtripVersion::k2);
  EXPECT_EQ(refused.kind, UploadReplyKind::kRefused);
  EXPECT_EQ(refused.retry_after, std::chrono::seconds(42));
}

// What a client hands on after an ICY status line: nothing while a header block may go on, then
// the bytes after its empty line; an endless block or a frame's first byte is the stream itself.
TEST(NtripProtocolTest, TakesTheStreamAfterIcyHeaderLines) {
  struct Case {
    std::string pending;
    std::optional<std::string> stream;
  };
  const std::vector<Case> cases = {
      {"Server: x\r\n", std::nullopt},
      {"Server: x\r\n\r\n\xD3\x00", std::string("\xD3\x00")},
      {"\xD3\x00\x13", std::string("\xD3\x00\x13")},
      {std::string(kMaxCasterReplyHead + 1, 'a'), std::string(kMaxCasterReplyHead + 1, 'a')},
  };
  for (const Case& c : cases) {
    std::string pending = c.pending;
    EXPECT_EQ(TakeStreamAfterIcyHeaderLines(pending), c.stream) << c.pending.substr(0, 20);
    EXPECT_EQ(pending.empty(), c.stream.has_value());
  }
  std::string received = "HTTP/1.1 200 OK\r\n\r\nDATA";
  EXPECT_EQ(TakeStreamAfterHead(received, 19), "DATA");
  EXPECT_TRUE(received.empty());
  received = "short";
  EXPECT_EQ(TakeStreamAfterHead(received, 99), "");
}

}  // namespace
}  // namespace rtcmscope::endpoint
