// The analyzer passing its source on while it analyzes it (-out, -outframes): recorded, served to a
// real TCP client and uploaded to a caster whose real NTRIP client receives it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/ntrip_caster.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::NtripCaster;

void WriteBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An error counts as size 0, so a caller can poll for a file that its writer has not created yet
// without an exception ending the wait.
std::uintmax_t FileSize(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// A listening socket on 127.0.0.1 that the analyzer's tcp:// source dials; the test decides when
// the stream starts.
class FeedSocket {
 public:
  // The port in `sa` is left 0, so the kernel picks a free one at bind and getsockname reads it
  // back. Listening starts here, before any accept, so the analyzer's connection can complete and
  // wait in the backlog until SendAndClose is called.
  FeedSocket() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  // `conn_` is still open here only if a send failed midway; after a complete send it is -1 and is
  // not closed a second time.
  ~FeedSocket() {
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  /// Accepts the analyzer, writes `bytes` and closes.
  bool SendAndClose(const std::vector<std::uint8_t>& bytes) {
    // Blocks until the analyzer has connected, and returns at once if it is already queued.
    // SOCK_CLOEXEC keeps the descriptor out of programs executed later; a copy held there would
    // keep the stream open after the close below.
    conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
      // send may take fewer bytes than offered, so the loop advances by what it returns: 10000
      // bytes go out as 4096, 4096 and 1808 if each call takes all. MSG_NOSIGNAL turns a closed
      // peer into an error return instead of a SIGPIPE that would kill the test process.
      const ssize_t n =
          ::send(conn_, bytes.data() + done, std::min<std::size_t>(4096, bytes.size() - done), MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    ::close(conn_);
    conn_ = -1;
    return true;
  }

 private:
  int listen_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
};

TEST(RelayProgramTest, RecordsTheStreamWholeOrItsValidFramesOnly) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  const auto frames_bytes = testing::ReadFileBytes(capture);
  // Junk before the frames, an NMEA sentence and a frame with a broken CRC between them.
  std::vector<std::uint8_t> input = {'j', 'u', 'n', 'k', 0xD3};
  // `input` collects everything the source delivers, `valid` only the frames found by the
  // reference scan. The junk ends in 0xD3, the RTCM 3 preamble byte, so a false frame start stands
  // directly before the first real frame.
  std::vector<std::uint8_t> valid;
  const auto frames = testing::ReferenceScan(frames_bytes);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    input.insert(input.end(), frames[i].bytes.begin(), frames[i].bytes.end());
    valid.insert(valid.end(), frames[i].bytes.begin(), frames[i].bytes.end());
    // Done once, after the eleventh frame, so real frames follow the disturbance and the analyzer
    // has to find them again.
    if (i == 10) {
      const std::string nmea = "$GPGGA,000000.00,,,,,0,00,,,M,,M,,*66\r\n";
      input.insert(input.end(), nmea.begin(), nmea.end());
      auto broken = frames[i].bytes;
      // The last byte belongs to the frame's CRC, so flipping one bit leaves header, length and
      // body intact and only the checksum fails. The change is made on a copy that goes into
      // `input` alone.
      broken.back() ^= 0x01;
      input.insert(input.end(), broken.begin(), broken.end());
    }
  }
  testing::TempDir dir;
  const auto in = dir.path() / "in.rtcm3";
  WriteBytes(in, input);
  struct Case {
    std::string outframes;
    std::vector<std::uint8_t> expected;
  };
  for (const Case& c : {Case{"0", input}, Case{"1", valid}}) {
    SCOPED_TRACE("-outframes " + c.outframes);
    const auto rec = dir.path() / ("rec" + c.outframes + ".rtcm3");
    const auto out = dir.path() / ("out" + c.outframes + ".txt");
    const auto status = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" + in.string() +
                                            " -detaillvl 0 -obsflag 0 -outframes " + c.outframes + " -out filew://1/" +
                                            rec.string() + " > " + out.string() + " 2>&1");
    EXPECT_EQ(status.status, 0) << testing::ReadText(out);
    EXPECT_EQ(testing::ReadFileBytes(rec), c.expected);
    // The count is of bytes handed to the output, not of bytes read: with -outframes 1 the junk,
    // the sentence and the broken frame are not in it.
    EXPECT_NE(testing::ReadText(out).find("bytes passed " + std::to_string(c.expected.size()) + ", blocks dropped 0"),
              std::string::npos)
        << testing::ReadText(out);
  }
}

// An output that cannot start (its port is held by another server, its file cannot be created)
// ends the run at once with the reason and exit status 1, before the source is read.
TEST(RelayProgramTest, AnOutputThatCannotStartEndsTheRunWithStatusOne) {
  RS_CAPTURE_OR_SKIP(capture, "rtklib/GMSD7_20121014.rtcm3");
  testing::TempDir dir;
  FeedSocket holder;  // listens on its port: a second server there cannot
  const std::string port = std::to_string(holder.port());
  struct Case {
    std::string out;
    std::string error;
  };
  // The first message is known in full because the test chose the port. The second is compared
  // only up to the colon, leaving the system's reason open; nothing can be created under /proc,
  // not even with root rights.
  for (const Case& c : {Case{"tcpsvr://127.0.0.1:" + port,
                             "out err: tcpsvr://127.0.0.1:" + port + ": cannot listen on 127.0.0.1:" + port},
                        Case{"filew://1//proc/nope/x.rtcm3", "out err: filew://1//proc/nope/x.rtcm3: "}}) {
    SCOPED_TRACE(c.out);
    const auto out = dir.path() / "out.txt";
    const auto status = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" + capture.string() +
                                            " -quiet 1 -out " + c.out + " > " + out.string() + " 2>&1");
    const std::string text = testing::ReadText(out);
    EXPECT_EQ(status.status, 1) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(text.find("frame bytes:"), std::string::npos) << text;  // no statistics: nothing was read
  }
}

// "filew://" with no flag field: the absolute path after the scheme is where the recording goes.
TEST(RelayProgramTest, RecordsToAnAbsolutePathGivenWithoutFlag) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  testing::TempDir dir;
  // The test does not create the "abs" directory itself.
  const auto rec = dir.path() / "abs" / "rec.rtcm3";
  const auto out = dir.path() / "out.txt";
  const auto status =
      testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" + capture.string() +
                          " -detaillvl 0 -obsflag 0 -out filew://" + rec.string() + " > " + out.string() + " 2>&1");
  EXPECT_EQ(status.status, 0) << testing::ReadText(out);
  EXPECT_EQ(testing::ReadFileBytes(rec), testing::ReadFileBytes(capture)) << testing::ReadText(out);
  // relative_path() drops the leading slash, so /tmp/x/rec becomes tmp/x/rec, looked up from the
  // working directory. That is where the recording would land if the slash were taken for a mere
  // separator.
  EXPECT_FALSE(std::filesystem::exists(rec.relative_path())) << "recorded below the working directory";
}

TEST(RelayProgramTest, ServesRecordsAndUploadsALiveStreamAtOnce) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  const auto data = testing::ReadFileBytes(capture);
  testing::TempDir dir;
  FeedSocket feed;
  NtripCaster caster("MP", "s3cret", "", "");
  const auto from_caster = dir.path() / "from_caster.rtcm3";
  testing::ChildProcess ntrip_client(
      {"str2str", "-in", "ntrip://" + caster.address() + "/MP", "-out", "file://" + from_caster.string()},
      (dir.path() / "ntrip_client.log").string());
  // The downloading client's request has to be at the caster before any data flows, or its file
  // would lack the start of the stream.
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return !c.requests().empty(); }));

  const std::uint16_t port = testing::FreeTcpPort();
  const auto rec = dir.path() / "rec.rtcm3";
  const auto out = dir.path() / "out.txt";
  testing::ChildProcess program(
      {RTCMSCOPE_BIN, "-rtcmsrc", "tcp://127.0.0.1:" + std::to_string(feed.port()), "-detaillvl", "0", "-obsflag", "0",
       "-loglevel", "debug", "-out", "filew://1/" + rec.string(), "-out",
       "tcpsvr://127.0.0.1:" + std::to_string(port) + "/0/0/1", "-out",
       "ntripsvr://s3cret@" + caster.address() + "/MP"},
      out.string());
  ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return c.sources_accepted() == 1; })) << testing::ReadText(out);
  const auto from_server = dir.path() / "from_server.rtcm3";
  testing::ChildProcess tcp_client(
      {"str2str", "-in", "tcpcli://127.0.0.1:" + std::to_string(port), "-out", "file://" + from_server.string()},
      (dir.path() / "tcp_client.log").string());
  // The log line reports a client entering, with 1 now online. Feeding before it appears could
  // send bytes that the TCP client never gets.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return testing::CountOccurrences(testing::ReadText(out), "进入, 当前在线:1") >= 1; }, 10s))
      << testing::ReadText(out);

  ASSERT_TRUE(feed.SendAndClose(data));
  // The clients write as bytes come in, and the recording follows within its flush interval, while
  // the run goes on.
  for (const auto& file : {from_server, from_caster, rec}) {
    // At least the full size ends the wait, so surplus bytes do not cause a timeout here; the
    // exact comparison after the programs have stopped catches them.
    EXPECT_TRUE(testing::WaitUntil([&] { return FileSize(file) >= data.size(); }, 20s)) << file;
  }
  EXPECT_EQ(program.Stop(), 0);
  tcp_client.Stop();
  ntrip_client.Stop();
  for (const auto& file : {rec, from_server, from_caster}) EXPECT_EQ(testing::ReadFileBytes(file), data) << file;
  const std::string text = testing::ReadText(out);
  // One such line for each of the three outputs.
  EXPECT_EQ(testing::CountOccurrences(text, "bytes passed " + std::to_string(data.size()) + ", blocks dropped 0"), 3u)
      << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

TEST(RelayProgramTest, AStuckClientOfAServerOutputIsDroppedWithoutSlowingTheAnalysis) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");  // 66 frames
  const auto one = testing::ReadFileBytes(capture);
  std::vector<std::uint8_t> data;
  constexpr int kRepeats = 3000;  // about 24 MB: more than may wait for one client
  for (int i = 0; i < kRepeats; ++i) data.insert(data.end(), one.begin(), one.end());
  testing::TempDir dir;
  FeedSocket feed;
  const std::uint16_t port = testing::FreeTcpPort();
  const auto out = dir.path() / "out.txt";
  // Direct sending: a client that never reads holds up neither the server's writes nor its output.
  testing::ChildProcess program(
      {RTCMSCOPE_BIN, "-rtcmsrc", "tcp://127.0.0.1:" + std::to_string(feed.port()), "-detaillvl", "0", "-obsflag", "0",
       "-loglevel", "debug", "-out", "tcpsvr://127.0.0.1:" + std::to_string(port)},
      out.string());
  ASSERT_TRUE(testing::WaitForListener(port)) << testing::ReadText(out);
  const int stuck = testing::ConnectTcp(port);
  ASSERT_GE(stuck, 0);
  // A small receive buffer lets the kernel take little on the client's behalf, so the unread
  // stream piles up on the server's side.
  const int small = 4096;
  (void)::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  ASSERT_EQ(::getsockname(stuck, reinterpret_cast<sockaddr*>(&local), &local_len), 0);
  // The client's own local port is what the server sees as its peer. The trailing space ends the
  // number, so port 4000 does not match a line about 40001.
  const std::string stuck_client = "client 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + " ";
  // The search text stops before the online count, so entry lines match whatever number they
  // carry.
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return testing::CountOccurrences(testing::ReadText(out), "进入, 当前在线:") >= 2; }, 10s));

  ASSERT_TRUE(feed.SendAndClose(data));
  // The source's end is read after every byte before it has been analyzed; the stuck client has
  // been dropped, with one line that names it.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return testing::CountOccurrences(testing::ReadText(out), "处理接受时出现了异常:EOF") >= 1; }, 60s));
  EXPECT_TRUE(
      testing::WaitUntil([&] { return testing::CountOccurrences(testing::ReadText(out), stuck_client) >= 1; }, 20s));
  EXPECT_EQ(program.Stop(), 0);
  ::close(stuck);
  const std::string text = testing::ReadText(out);
  // 66 frames times 3000 repeats gives 198000, so a single frame lost or damaged behind the stuck
  // client fails the test. On failure just the last 3000 bytes of the log are shown.
  EXPECT_NE(text.find("frames:" + std::to_string(66 * kRepeats) + ", crc failures:0"), std::string::npos)
      << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  EXPECT_EQ(testing::CountOccurrences(text, stuck_client), 1u);
  // The search starts at the client's name, so a disconnect logged earlier does not count.
  EXPECT_NE(text.find("disconnected", text.find(stuck_client)), std::string::npos);
}

TEST(RelayProgramTest, AnOutputThatCannotBeMadeEndsTheRunBeforeAnythingStarts) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  // An unknown scheme, a port of 0 and a missing address. The second also carries a password,
  // which the error text must not repeat.
  for (const std::string bad : {"nosuch://x", "ntripsvr://s3cret@127.0.0.1:0/MP", "tcp://"}) {
    SCOPED_TRACE(bad);
    const auto result = testing::RunCommand(std::string(RTCMSCOPE_BIN) + " -rtcmsrc file://" + capture.string() +
                                            " -out '" + bad + "' 2>&1");
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_NE(result.out.find("out err: "), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("s3cret"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("frames:"), std::string::npos) << result.out;  // the source never started
  }
}

}  // namespace
}  // namespace rtcmscope::app
