/*
 * Checks an NTRIP 2 client from the bytes up: decoding a chunked body, parsing the HTTP reply head
 * and building the request. The decoder tests feed a body in pieces and append the output to one
 * vector, because neither the bytes nor the verdict may depend on where a read ends. One of them
 * compares a captured chunked stream with a plain capture, frame by frame; the other runs a table
 * of small hand-written bodies. The request tests compare whole strings, so header order and line
 * ends count too.
 */
#include "endpoint/ntrip2_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "endpoint/ntrip_client.h"
#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Feeds `in` in blocks of random sizes (1..max_block) and returns the decoded bytes.
std::vector<std::uint8_t> FeedInBlocks(ChunkedDecoder& dec, const std::vector<std::uint8_t>& in, std::size_t max_block,
                                       unsigned seed, bool* ok) {
  // mt19937 gives the same sequence for a given seed on every platform, so a failing split can be
  // repeated from the seed in the trace.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out;
  *ok = true;
  for (std::size_t i = 0; i < in.size();) {
    // The 1 + keeps a block from being empty, which would stall the loop, and the min stops at the
    // end of the input. With max_block 3 and 2 bytes left, a draw of 3 becomes 2. max_block must
    // not be 0, as it is the divisor. Feed stands left of the && below, so later blocks are still
    // fed after a failure, and one false result sticks.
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
  // Without this check, two empty frame lists would compare equal and prove nothing.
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
      // The size check above must come first: a longer decoded body would put the start iterator
      // before plain.begin().
      EXPECT_TRUE(
          std::equal(decoded.begin(), decoded.end(), plain.end() - static_cast<std::ptrdiff_t>(decoded.size())));
      const auto frames = testing::ReferenceScan(decoded);
      // Equal counts mean that the extra bytes at the head of the plain capture hold no complete
      // frame of their own. The assert also keeps the index below valid for both lists.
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
  // Sizes are hexadecimal, so A and a both announce 10 bytes. In the look-alike case the size 5
  // covers 0, CR, LF, CR, LF, which must come out as data and not end the body. The too large case
  // has eleven hex digits: its leading 1 alone is worth 16^10 = 2^40, and the remaining digits
  // push it over.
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and again one byte at a time: the outcome must not depend on where reads end.
    for (const std::size_t block : {c.body.size() + 1, std::size_t{1}}) {
      ChunkedDecoder dec;
      std::vector<std::uint8_t> out;
      bool ok = true;
      for (std::size_t i = 0; i < c.body.size(); i += block) {
        // Here ok holds only the result of the last Feed, unlike in FeedInBlocks. Fed by single
        // bytes, the zz body fails at its first byte, so Feed must go on returning false for the
        // rest. substr shortens the final block by itself.
        ok = dec.Feed(Bytes(std::string_view(c.body).substr(i, block)), out);
      }
      EXPECT_EQ(std::string(out.begin(), out.end()), c.data) << "block " << block;
      EXPECT_EQ(ok, c.ok) << "block " << block;
      EXPECT_EQ(dec.done(), c.done) << "block " << block;
      EXPECT_NE(dec.error().find(c.error), std::string::npos) << dec.error();
      // The extra chunk is well formed on its own, so only a remembered failure can make Feed
      // refuse it.
      if (!c.ok) {
        // Once malformed, nothing more is decoded.
        EXPECT_FALSE(dec.Feed(Bytes("1\r\nz\r\n"), out));
        EXPECT_EQ(std::string(out.begin(), out.end()), c.data);
      }
    }
  }
}

TEST(HttpReplyHeadTest, ParsesStatusLinesAndHeaders) {
  // The header names differ in case from the lookups below, chunked is the second item of a list
  // with stray spaces, and the last line has no colon, which must not fail the whole head.
  const auto ok = ParseHttpReplyHead(
      "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\ntransfer-encoding:  gzip, Chunked \r\nContent-Type: gnss/data\r\n"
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

  // With no reason phrase, the rebuilt status line must not end in a space.
  const auto no_reason = ParseHttpReplyHead("HTTP/1.0 404\r\n");
  ASSERT_TRUE(no_reason);
  EXPECT_EQ(no_reason->status, 404);
  EXPECT_EQ(no_reason->StatusLine(), "HTTP/1.0 404");
  EXPECT_FALSE(no_reason->Chunked());

  const auto reason_with_spaces = ParseHttpReplyHead("HTTP/1.1 503 Service Unavailable");
  ASSERT_TRUE(reason_with_spaces);
  EXPECT_EQ(reason_with_spaces->reason, "Service Unavailable");

  // Rejected are other protocol words, a version without a minor number, a status of two or four
  // digits, a missing status and empty input.
  for (const char* bad : {"ICY 200 OK\r\n", "SOURCETABLE 200 OK\r\n", "HTTP/2 200\r\n", "HTTP/1.1 20\r\n",
                          "HTTP/1.1 2000 OK\r\n", "HTTP/1.1\r\n", ""}) {
    EXPECT_FALSE(ParseHttpReplyHead(bad)) << bad;
  }
}

TEST(Ntrip2ClientTest, RequestHasTheVersion2HeadersAndBasicCredentials) {
  // The mount point gains a leading slash and the agent an NTRIP prefix. The expected credential
  // comes from NtripBase64 itself, so this checks what is encoded and where it goes, not the
  // encoding.
  EXPECT_EQ(Ntrip2Client::BuildRequest("caster.example:2101", "MP1", "rtcmscope/1.0", "us", "p@ss"),
            "GET /MP1 HTTP/1.1\r\n"
            "Host: caster.example:2101\r\n"
            "Ntrip-Version: Ntrip/2.0\r\n"
            "User-Agent: NTRIP rtcmscope/1.0\r\n"
            "Authorization: Basic " +
                NtripBase64("us:p@ss") +
                "\r\n"
                "Connection: close\r\n\r\n");
  // Without a user no credential is sent (a source table request usually needs none).
  EXPECT_EQ(
      Ntrip2Client::BuildRequest("h:1", "", "a", "", ""),
      "GET / HTTP/1.1\r\nHost: h:1\r\nNtrip-Version: Ntrip/2.0\r\nUser-Agent: NTRIP a\r\nConnection: close\r\n\r\n");

  Ntrip2Client client;
  client.SetNtripClientUser("us", "secret");
  client.SetRemoteAddress("127.0.0.1:2101");
  client.SetRequestMountPoint("MP");
  // The printable name shows the user but masks the password.
  EXPECT_EQ(client.String(), "[" + std::to_string(client.TcpClient().GetObjectID()) + "]us:***@127.0.0.1:2101/MP");
  EXPECT_TRUE(client.RequestBytes().empty());
  // The setters alone leave the request empty; Reload builds it from the values set before, so it
  // has to follow them.
  client.Reload();
  const auto req = client.RequestBytes();
  EXPECT_EQ(std::string(req.begin(), req.end()),
            Ntrip2Client::BuildRequest("127.0.0.1:2101", "MP", client.GetUserAgent(), "us", "secret"));
}

}  // namespace
}  // namespace rtcmscope::endpoint
