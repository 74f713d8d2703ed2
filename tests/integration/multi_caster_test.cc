// The many-mount caster fixture and its synthetic stations: what a client of each protocol version
// gets, what each fault does, and that every frame decodes in the analyzer's own channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gnss/gnss_consts.h"
#include "gnss/rtcm_msm.h"
#include "gnss/station.h"
#include "rtcm/frame_outcome.h"
#include "stream/gnss_rtcm_channel.h"
#include "testing/multi_caster.h"
#include "testing/ntrip_caster.h"
#include "testing/synthetic_station.h"
#include "testing/wait_until.h"

namespace rtcmscope::testing {
namespace {

using namespace std::chrono_literals;
using Counts = MultiMountCaster::MountCounts;

// Adding 1000 or 2000 ms to it gives an epoch off the 10 s grid, which carries no station
// messages. Only the bare value yields 1005 and 1033.
constexpr std::int64_t kSomeGpsMs = 1'450'000'000'000;  // a multiple of 10 s in 2025
// A complete header line with its own CRLF, so Get can put it in the request head as it stands.
constexpr std::string_view kV2 = "Ntrip-Version: Ntrip/2.0\r\n";

/// What the analyzer's channel made of a byte stream.
struct Decoded {
  int complete = 0;
  int failures = 0;  // CRC failures and broken frame starts
  std::vector<int> msg_ids;
  // Runs parallel to msg_ids: both grow together in the record callback, so index i names the same
  // message in each.
  std::vector<std::shared_ptr<stream::GnssRtcmData>> recs;
  // A message that never came has no key here, which is why tests ask count() for absence and at()
  // for presence.
  std::map<int, std::uint64_t> by_msg;
};

// Each call starts a fresh channel, so the result depends on the given bytes alone and the same
// growing stream can be decoded again and again. The callbacks write into the local result through
// a reference, and the result is read as soon as Feed returns.
Decoded Decode(const std::vector<std::uint8_t>& bytes) {
  Decoded d;
  auto ch = stream::NewGnssRtcmChannel();
  ch->OnDecodeRtcmBuf = [&d](rtcm::Rtcm3RawBuf&, int code) {
    if (code == rtcm::kFrameComplete) ++d.complete;
    // Other codes are passed over, so a failure count of 0 speaks of CRC failures and broken
    // starts only.
    if (code == rtcm::kFrameCrcFailure || code == rtcm::kFrameBrokenStart) ++d.failures;
  };
  ch->OnRtcmRec = [&d](std::span<const std::uint8_t>, int, std::shared_ptr<stream::GnssRtcmData> rec) {
    d.msg_ids.push_back(rec->MsgId);
    ++d.by_msg[rec->MsgId];
    // The move comes last because the lines above still read the message number through rec.
    d.recs.push_back(std::move(rec));
  };
  ch->Feed(bytes);
  return d;
}

/// A client socket of the test's own, read on the test thread with deadlines.
class Client {
 public:
  // A failed connect is only remembered in connected_. Send then returns false, and the reads work
  // on whatever the socket yields, so a test notices through its own expectations.
  explicit Client(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // The result of Send is dropped here; a request that did not go out shows up as missing data in
  // the reads that follow.
  Client(std::uint16_t port, const std::string& request) : Client(port) { Send(request); }
  ~Client() { close(fd_); }
  // The destructor closes fd_, so a copy would close the same descriptor a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Send(std::string_view text) { return connected_ && WriteText(fd_, text); }

  /// Reads until `done` holds for what came so far, the peer closes or `limit` passes.
  bool ReadUntil(const std::function<bool(const Client&)>& done, std::chrono::milliseconds limit = 10s) {
    // One deadline covers the whole call. Data that keeps trickling in does not extend it, since
    // each poll gets only the time still left.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[16384];
    // The condition is asked before any read, so bytes kept from earlier calls can satisfy it at
    // once without touching the socket.
    while (!done(*this) && !eof_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The remainder is cut to whole milliseconds: 0.6 ms left becomes 0 and ends the loop, so
      // poll never gets a zero or negative timeout, the latter of which would wait without limit.
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll just goes round again; the deadline check above decides
      // whether to stop.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // Zero is the peer's orderly close and a negative value an error; both count as the end of
      // the connection.
      if (n <= 0) {
        eof_ = true;
      } else {
        data_.append(buf, static_cast<std::size_t>(n));
      }
    }
    // Asked once more because the loop can also end by time or by the peer's close. The result
    // therefore tells whether the condition holds, not how the loop ended.
    return done(*this);
  }
  /// Reads to the end of the connection.
  bool ReadToEnd(std::chrono::milliseconds limit = 10s) {
    // False means the peer still had the connection open when the limit passed, so a true result
    // also proves that the caster closed it.
    return ReadUntil([](const Client& c) { return c.eof(); }, limit);
  }

  const std::string& data() const { return data_; }
  bool eof() const { return eof_; }
  /// What follows the response head ("ICY 200 OK\r\n" or the HTTP head up to its empty line).
  std::string_view Body() const {
    // The view points into data_ and is good only until the next read appends to it. An HTTP head
    // whose empty line has not arrived yet gives an empty body.
    std::string_view d = data_;
    // 12 is the length of that status line with its CRLF. The v1 stream starts right after it,
    // with no empty line between.
    if (d.starts_with("ICY 200 OK\r\n")) return d.substr(12);
    const std::size_t end = d.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string_view() : d.substr(end + 4);
  }
  /// The chunks of a chunked body that are complete; `ok` false on a malformed one.
  std::vector<std::vector<std::uint8_t>> Chunks(bool* ok = nullptr) const {
    std::vector<std::vector<std::uint8_t>> out;
    std::string_view b = Body();
    if (ok != nullptr) *ok = true;
    // Each round takes one chunk off the front of the view. For "5\r\nhello\r\n", eol is 1 and
    // size is 5, the data starts at offset 3, and 1 + 2 + 5 + 2 = 10 bytes are removed.
    for (;;) {
      const std::size_t eol = b.find("\r\n");
      if (eol == std::string_view::npos) break;
      std::size_t size = 0;
      try {
        // stoul throws when the size line does not start with a hexadecimal number or is out of
        // range. Nothing after such a line can be located, so parsing ends there.
        size = std::stoul(std::string(b.substr(0, eol)), nullptr, 16);
      } catch (...) {
        if (ok != nullptr) *ok = false;
        break;
      }
      // The tail of the stream may be a chunk still on its way; it is left out without being
      // called malformed, and a later call finds it whole.
      if (b.size() < eol + 2 + size + 2) break;
      // A wrong terminator only clears `ok`; the chunk is still kept and parsing goes on.
      if (b.substr(eol + 2 + size, 2) != "\r\n" && ok != nullptr) *ok = false;
      const std::string_view chunk = b.substr(eol + 2, size);
      out.emplace_back(chunk.begin(), chunk.end());
      b.remove_prefix(eol + 2 + size + 2);
    }
    return out;
  }
  /// The RTCM bytes received: the raw body (v1) or the complete chunks joined (v2).
  std::vector<std::uint8_t> Stream(bool chunked) const {
    // Both calls of Body view the same unchanged data_, so the two iterators form one range.
    if (!chunked) return {Body().begin(), Body().end()};
    std::vector<std::uint8_t> out;
    // An unfinished last chunk is missing from the result, so in v2 the stream grows by whole
    // chunks while in v1 it can end in the middle of a frame.
    for (const auto& c : Chunks()) out.insert(out.end(), c.begin(), c.end());
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  // Everything received since the connect, response head included. It is only ever appended to, so
  // Body, Chunks and Stream parse it from the start on each call.
  std::string data_;
};

// The request line says HTTP/1.1 for both protocol versions; only the Ntrip-Version header tells
// them apart. An empty path asks for "/". `extra` must be whole header lines ending in CRLF,
// because the last "\r\n" here closes the head.
std::string Get(const std::string& path, bool v2, const std::string& extra = "") {
  return "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: NTRIP test\r\n" +
         (v2 ? std::string(kV2) : std::string()) + extra + "\r\n";
}

// Whole frames of `bytes` as decoded; a stream cut mid-frame counts only the frames before.
std::size_t FramesIn(const std::vector<std::uint8_t>& bytes) {
  return static_cast<std::size_t>(Decode(bytes).complete);
}

MultiMountCaster::Options Fast(std::vector<std::string> mounts) {
  MultiMountCaster::Options o;
  o.mounts = std::move(mounts);
  // A short period lets tests wait for several epochs in a fraction of a second; the other options
  // keep their defaults.
  o.period = 50ms;
  return o;
}

// ---------------------------------------------------------------------------------------------
// The synthetic station

TEST(SyntheticStationTest, EpochsDecodeCleanlyWithThePlannedSatellitesAndSlowlyChangingValues) {
  // The first argument is the station id that the decoded messages must carry below, the second
  // the seed.
  SyntheticStation station(7, 42);
  std::vector<std::uint8_t> bytes;
  constexpr int kEpochs = 3;
  for (int e = 0; e < kEpochs; ++e) {
    const auto epoch = station.Epoch(kSomeGpsMs + 1000 * e);
    bytes.insert(bytes.end(), epoch.begin(), epoch.end());
  }
  const Decoded d = Decode(bytes);
  EXPECT_EQ(d.failures, 0);
  // The station messages come with the epoch on a multiple of 10 s only.
  const std::vector<int> expected = {1005, 1033, 1077, 1087, 1097, 1127, 1077,
                                     1087, 1097, 1127, 1077, 1087, 1097, 1127};
  // Fatal on a mismatch because the rest indexes the records by this layout: two station messages,
  // then groups of four MSMs, 2 + 3 * 4 = 14 in all.
  ASSERT_EQ(d.msg_ids, expected);
  ASSERT_EQ(d.complete, static_cast<int>(expected.size()));

  const auto* pos = stream::RecordOf<gnss::GnssStation>(d.recs[0]->Data);
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos->Id, 7);
  // The norm of the coordinates must lie between 6.35 and 6.39 million metres, that is, near the
  // Earth's surface.
  EXPECT_NEAR(std::hypot(pos->Pos[0], pos->Pos[1], pos->Pos[2]), 6.37e6, 0.02e6);

  // The message number is part of the key because different constellations use the same satellite
  // numbers.
  std::map<std::pair<int, int>, double> range_m;  // (msg, satellite) -> rough range of the epoch before
  std::map<int, int> lock;                        // msg -> lock time indicator of the epoch before
  // Starts behind the two station messages. Record 7, for example, gives (7 - 2) % 4 = 1 and (7 -
  // 2) / 4 = 1: the second MSM, 1087, of the second epoch. The same index picks the planned
  // satellite count from kMsms, so that table has to follow the order of sending.
  for (std::size_t r = 2; r < d.recs.size(); ++r) {
    const std::size_t in_epoch = (r - 2) % 4;
    auto* msm = stream::RecordOf<gnss::RtcmMsm>(d.recs[r]->Data);
    ASSERT_NE(msm, nullptr);
    SCOPED_TRACE("message " + std::to_string(msm->Header.MsgId) + " of epoch " + std::to_string((r - 2) / 4));
    EXPECT_EQ(msm->DecodeErr.ok(), true);
    EXPECT_EQ(msm->Header.StaId, 7);
    EXPECT_EQ(msm->Header.SatN, SyntheticStation::kMsms[in_epoch].satellites);
    EXPECT_EQ(msm->Header.SigN, SyntheticStation::kSignalsPerSatellite);
    EXPECT_EQ(msm->Header.CellN, msm->Header.SatN * msm->Header.SigN);
    EXPECT_EQ(msm->Header.Sync, in_epoch < 3 ? 1 : 0);  // more messages of the epoch follow
    const int msg = msm->Header.MsgId;
    for (int i = 0; i < msm->Header.SatN; ++i) {
      EXPECT_GT(msm->RoughR[i], 19'000e3);
      EXPECT_LT(msm->RoughR[i], 27'000e3);
      EXPECT_LT(std::abs(msm->PhaRate[i]), 1000.0);
      const auto key = std::make_pair(msg, int{msm->Header.Sats[i]});
      // The first epoch has nothing to compare with and only fills the map.
      if (range_m.count(key) != 0) {
        // One second moves a satellite by its range rate: at most a kilometre, never nothing.
        EXPECT_LT(std::abs(msm->RoughR[i] - range_m[key]), 1000.0);
      }
      range_m[key] = msm->RoughR[i];
      if (msg == 1087) {  // the channel comes from the message and is the slot's
        EXPECT_EQ(msm->GloChannelKnown[i], 1) << "satellite " << int{msm->Header.Sats[i]};
        // Comparing as optionals makes a slot without a known channel fail here instead of being
        // dereferenced.
        EXPECT_EQ(std::optional<int>(msm->GloChannel[i]), gnss::GloSlotChannel(msm->Header.Sats[i]));
      }
    }
    for (int j = 0; j < msm->Header.CellN; ++j) {
      EXPECT_GE(msm->Cnr[j], 40.0);
      EXPECT_LE(msm->Cnr[j], 50.0);
      EXPECT_NE(msm->PseRV[j], 0.0);
      EXPECT_NE(msm->PhaV[j], 0.0);
    }
    if (lock.count(msg) != 0) {
      // Strictly greater: an indicator that stands still or starts over between epochs fails. The
      // first cell stands for the message.
      EXPECT_GT(msm->LokT[0], lock[msg]);
    }
    lock[msg] = msm->LokT[0];
  }
}

TEST(SyntheticStationTest, StationsDifferBySeedAndRepeatBySeed) {
  // The station id is the same in all three, so a difference can come from the seed alone. `a` and
  // `b` are separate objects, which shows that the bytes follow from id, seed and time.
  SyntheticStation a(1, 1), b(1, 1), c(1, 2);
  const auto ea = a.Epoch(kSomeGpsMs + 1000);
  EXPECT_EQ(ea, b.Epoch(kSomeGpsMs + 1000));
  EXPECT_NE(ea, c.Epoch(kSomeGpsMs + 1000));
}

// ---------------------------------------------------------------------------------------------
// The caster

std::string TableLines(const std::vector<std::string>& mounts) {
  // One line per mount point in the given order, with the name in two fields. The test compares
  // whole responses and takes Content-Length from this text, so every byte counts.
  std::string body;
  for (const auto& m : mounts) {
    body += "STR;" + m + ";" + m +
            ";RTCM 3.3;1005(10),1033(10),1077(1),1087(1),1097(1),1127(1);2;GPS+GLO+GAL+BDS;SIM;XXX;30.50;114.40;0;0;"
            "sim;none;B;N;9600;\r\n";
  }
  return body + "ENDSOURCETABLE\r\n";
}

TEST(MultiMountCasterTest, SourceTableInBothVersionsListsTheMountsAndFollowsSetMounts) {
  MultiMountCaster caster(Fast({"ALPHA", "BETA"}));
  ASSERT_NE(caster.port(), 0);
  struct Case {
    std::string path;
    bool v2;
  };
  const std::vector<std::string> before = {"ALPHA", "BETA"};
  const std::vector<std::string> after = {"BETA", "GAMMA"};
  int asked = 0;
  for (const auto& mounts : {before, after}) {
    // Runs in the second round only, on the live caster, so the same four requests are checked
    // before and after the change.
    if (mounts == after) caster.SetMounts(after);
    const std::string body = TableLines(mounts);
    // An unknown mount point must get the same answer as the empty path, in each version.
    for (const Case& c : {Case{"", false}, Case{"", true}, Case{"NOSUCH", false}, Case{"NOSUCH", true}}) {
      SCOPED_TRACE("path /" + c.path + (c.v2 ? " v2" : " v1"));
      Client client(caster.port(), Get(c.path, c.v2));
      ASSERT_TRUE(client.ReadToEnd());
      ++asked;
      const std::string head =
          c.v2 ? "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: "
                 "gnss/sourcetable\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"
               : "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
      EXPECT_EQ(client.data(), head + body);
    }
  }
  // Two rounds of four requests make 8. The ones for NOSUCH count as table requests and, as the
  // next line checks, not as requests of a mount point.
  EXPECT_EQ(caster.SourceTableRequests(), static_cast<std::uint64_t>(asked));
  EXPECT_EQ(caster.Counts("NOSUCH").requests, 0u);
}

// With one loop thread and with two (connections on strands, the tick beside them).
class MultiMountCasterStreamTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(MultiMountCasterStreamTest, ChunkedToV2AndRawToV1WithFramesPassingCrcAndCountsMatching) {
  auto options = Fast({"M0", "M1"});
  options.threads = GetParam();
  MultiMountCaster caster(options);
  // Both clients sit on M1, so its counts later have to equal the sum of what the two received.
  Client v2(caster.port(), Get("M1", true));
  Client v1(caster.port(), Get("M1", false));
  constexpr std::size_t kFrames = 12;  // three epochs at least
  ASSERT_TRUE(v2.ReadUntil([](const Client& c) { return FramesIn(c.Stream(true)) >= kFrames; }));
  ASSERT_TRUE(v1.ReadUntil([](const Client& c) { return FramesIn(c.Stream(false)) >= kFrames; }));
  EXPECT_TRUE(v2.data().starts_with(
      "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\nTransfer-Encoding: "
      "chunked\r\nConnection: close\r\n\r\n"));
  // 0xD3 is the preamble byte of an RTCM 3 frame: the first frame follows the status line
  // directly.
  EXPECT_TRUE(v1.data().starts_with("ICY 200 OK\r\n\xD3"));

  // Each chunk is one whole epoch: whole frames, the last MSM without the multiple-message bit.
  bool chunks_ok = false;
  const auto chunks = v2.Chunks(&chunks_ok);
  EXPECT_TRUE(chunks_ok);
  for (const auto& chunk : chunks) {
    const Decoded d = Decode(chunk);
    EXPECT_EQ(d.failures, 0);
    // Four MSMs are the least an epoch holds; one with station messages has six.
    ASSERT_GE(d.recs.size(), 4u);
    // Every complete frame must also have produced a record, so no frame passes CRC and then goes
    // undecoded.
    EXPECT_EQ(FramesIn(chunk), d.recs.size());
    EXPECT_EQ(d.msg_ids.back(), 1127);
    const auto* last = stream::RecordOf<gnss::RtcmMsm>(d.recs.back()->Data);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->Header.Sync, 0);
    EXPECT_EQ(last->Header.StaId, 2);  // the second mount point
  }

  // Stall the mount point so its counts stop (two epochs of the other mount point later, the
  // epoch being sent when the fault came is out too); then both clients must have had exactly
  // what was counted as written.
  Client witness(caster.port(), Get("M0", false));
  caster.SetFault("M1", MountFault{.stall = true});
  ASSERT_TRUE(witness.ReadUntil([](const Client& w) { return FramesIn(w.Stream(false)) >= 8; }));
  Decoded got2, got1;
  Counts c;
  // Bytes may still be in flight after the stall, so reading and comparing repeat until both
  // totals agree. With 20 complete frames at one client and 24 at the other, the mount point must
  // report 44.
  const bool settled = WaitUntil(
      [&] {
        // A condition that never holds turns ReadUntil into a drain: it takes what arrives within
        // 5 ms, and its false result means nothing here.
        v2.ReadUntil([](const Client&) { return false; }, 5ms);
        v1.ReadUntil([](const Client&) { return false; }, 5ms);
        got2 = Decode(v2.Stream(true));
        got1 = Decode(v1.Stream(false));
        c = caster.Counts("M1");
        return static_cast<std::uint64_t>(got2.complete + got1.complete) == c.frames &&
               c.bytes == v2.Stream(true).size() + v1.Stream(false).size();
      },
      10s);
  ASSERT_TRUE(settled);
  EXPECT_EQ(got2.failures + got1.failures, 0);
  std::map<int, std::uint64_t> by_msg = got2.by_msg;
  // The caster counts per mount point over all clients, so the two tallies are added before the
  // comparison.
  for (const auto& [msg, n] : got1.by_msg) by_msg[msg] += n;
  EXPECT_EQ(c.frames_by_msg, by_msg);
  EXPECT_EQ(c.requests, 2u);
  EXPECT_EQ(c.connections, 2u);
  // A stall leaves the clients connected, so both are still counted.
  EXPECT_EQ(c.clients, 2);
}

INSTANTIATE_TEST_SUITE_P(Threads, MultiMountCasterStreamTest, ::testing::Values(1u, 2u));

TEST(MultiMountCasterTest, StallKeepsTheConnectionButSendsNothingWhileOthersFlow) {
  MultiMountCaster caster(Fast({"STILL", "CLOCK"}));
  // Set before the client connects, so not even a first epoch can slip out.
  caster.SetFault("STILL", MountFault{.stall = true});
  Client still(caster.port(), Get("STILL", false));
  Client clock(caster.port(), Get("CLOCK", false));
  // Five epochs of the other mount point are the clock that shows time went by.
  ASSERT_TRUE(clock.ReadUntil([](const Client& c) { return FramesIn(c.Stream(false)) >= 20; }));
  // More than 12 bytes would mean that something followed the status line. The wait is expected to
  // run out; it only picks up what may have arrived, for the exact comparison below.
  still.ReadUntil([](const Client& c) { return c.data().size() > 12; }, 10ms);
  EXPECT_EQ(still.data(), "ICY 200 OK\r\n");
  EXPECT_FALSE(still.eof());
  EXPECT_EQ(caster.Counts("STILL").clients, 1);
  EXPECT_EQ(caster.Counts("STILL").frames, 0u);

  caster.SetFault("STILL", MountFault{});  // cleared: the stream resumes on the same connection
  EXPECT_TRUE(still.ReadUntil([](const Client& c) { return FramesIn(c.Stream(false)) >= 4; }));
}

TEST(MultiMountCasterTest, DropMsgLeavesOutThatMessageOnly) {
  MultiMountCaster caster(Fast({"D"}));
  caster.SetFault("D", MountFault{.drop_msg = 1087});
  Client client(caster.port(), Get("D", true));
  // With 1087 gone an epoch has three MSMs, and a v2 stream grows by whole epochs. Nine frames
  // thus take three epochs, even if one also carries the two station messages: 5 + 3 = 8 is still
  // short.
  ASSERT_TRUE(client.ReadUntil([](const Client& c) { return FramesIn(c.Stream(true)) >= 9; }));
  const Decoded d = Decode(client.Stream(true));
  EXPECT_EQ(d.failures, 0);
  EXPECT_EQ(d.by_msg.count(1087), 0u);
  EXPECT_GE(d.by_msg.at(1077), 3u);
  EXPECT_GE(d.by_msg.at(1127), 3u);
  // The caster's count is waited for, so the check does not depend on whether it is updated before
  // or after the client has the bytes.
  ASSERT_TRUE(WaitUntil([&] { return caster.Counts("D").frames >= 9; }));
  EXPECT_EQ(caster.Counts("D").frames_by_msg.count(1087), 0u);
}

TEST(MultiMountCasterTest, RefuseAnswersInEachVersionAndCloses) {
  MultiMountCaster caster(Fast({"R"}));
  caster.SetFault("R", MountFault{.refuse = true});
  Client v2(caster.port(), Get("R", true));
  Client v1(caster.port(), Get("R", false));
  // Reading to the end is part of the check: a refusal must close the connection as well as
  // answer.
  ASSERT_TRUE(v2.ReadToEnd());
  ASSERT_TRUE(v1.ReadToEnd());
  EXPECT_TRUE(v2.data().starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_EQ(v1.data(), "ERROR - Bad Password\r\n");
  Counts c = caster.Counts("R");
  EXPECT_EQ(c.requests, 2u);
  EXPECT_EQ(c.refusals, 2u);
  // A refused request raises requests and refusals but never becomes a connection.
  EXPECT_EQ(c.connections, 0u);

  caster.SetFault("R", MountFault{});
  Client again(caster.port(), Get("R", false));
  EXPECT_TRUE(again.ReadUntil([](const Client& cl) { return FramesIn(cl.Stream(false)) >= 4; }));
  c = caster.Counts("R");
  // The counts run on across the change of fault: two refused requests and this one.
  EXPECT_EQ(c.requests, 3u);
  EXPECT_EQ(c.connections, 1u);
}

TEST(MultiMountCasterTest, CloseClientsAndDroppedMountsEndTheirClientsOnly) {
  MultiMountCaster caster(Fast({"A", "B", "C"}));
  Client a1(caster.port(), Get("A", true));
  Client a2(caster.port(), Get("A", false));
  Client b(caster.port(), Get("B", false));
  Client c(caster.port(), Get("C", false));
  // All four must be registered before the close. A client whose request was still on its way
  // could otherwise be missed by CloseClients and keep streaming.
  ASSERT_TRUE(WaitUntil([&] {
    return caster.Counts("A").clients == 2 && caster.Counts("B").clients == 1 && caster.Counts("C").clients == 1;
  }));

  caster.CloseClients("A");
  EXPECT_TRUE(a1.ReadToEnd());
  EXPECT_TRUE(a2.ReadToEnd());
  EXPECT_TRUE(WaitUntil([&] { return caster.Counts("A").clients == 0; }));
  Client a3(caster.port(), Get("A", false));  // served again afterwards
  EXPECT_TRUE(a3.ReadUntil([](const Client& cl) { return FramesIn(cl.Stream(false)) >= 4; }));
  // connections is a running total, a1, a2 and a3, while clients falls again when one leaves.
  EXPECT_EQ(caster.Counts("A").connections, 3u);

  caster.SetMounts({"A", "C"});
  EXPECT_TRUE(b.ReadToEnd());
  EXPECT_TRUE(WaitUntil([&] { return caster.Counts("B").clients == 0; }));
  // The others keep streaming.
  for (Client* kept : {&a3, &c}) {
    // Counted from what this client has read so far, so frames from before the change of mounts
    // cannot meet the goal on their own for a stream already read up to date.
    const std::size_t had = FramesIn(kept->Stream(false));
    EXPECT_TRUE(kept->ReadUntil([had](const Client& cl) { return FramesIn(cl.Stream(false)) >= had + 4; }));
    EXPECT_FALSE(kept->eof());
  }
  EXPECT_EQ(caster.Counts("C").clients, 1);
}

TEST(MultiMountCasterTest, AClientThatDoesNotReadIsDroppedOnceItsBacklogPasses256KiB) {
  auto options = Fast({"FLOOD"});
  options.period = 1ms;  // about 0.7 MB/s
  MultiMountCaster caster(options);
  // A small receive window keeps the kernel from taking the backlog off the caster's hands.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Set before the connect because TCP settles its window scaling in the handshake. The Client
  // class connects in its constructor and so cannot be used here.
  const int small = 4096;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(caster.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = Get("FLOOD", false);
  ASSERT_TRUE(WriteText(fd, request));
  // clients is also 0 before the request has been handled; without this wait the next one could
  // succeed at once without any drop.
  ASSERT_TRUE(WaitUntil([&] { return caster.Counts("FLOOD").connections == 1; }));
  // At 0.7 MB/s, 256 KiB take about 0.4 s; the rest of the 20 s leaves room for the socket buffers
  // to fill first and for slow machines.
  EXPECT_TRUE(WaitUntil([&] { return caster.Counts("FLOOD").clients == 0; }, 20s));
  // Not much more than what the sockets hold was written before the drop.
  EXPECT_LT(caster.Counts("FLOOD").bytes, 1u << 20);
  close(fd);
}

TEST(MultiMountCasterTest, CredentialsAreCheckedWhenAUserIsSet) {
  auto options = Fast({"P"});
  options.user = "alice";
  options.pass = "s3cret";
  MultiMountCaster caster(options);
  struct Case {
    std::string name;
    bool v2;
    std::string authorization;  // header line or ""
    std::string answer;         // how the response starts
  };
  // Each version is tried with missing, wrong and right credentials between them. The last case
  // writes the header name in lower case with two blanks after the colon, so names must match in
  // any case and extra blanks be skipped.
  const std::vector<Case> cases = {
      {"none v2", true, "", "HTTP/1.1 401 Unauthorized\r\n"},
      {"wrong v2", true, "Authorization: Basic " + Base64("alice:wrong") + "\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
      {"other user v1", false, "Authorization: Basic " + Base64("bob:s3cret") + "\r\n", "ERROR - Bad Password\r\n"},
      {"none v1", false, "", "ERROR - Bad Password\r\n"},
      {"right v2", true, "Authorization: Basic " + Base64("alice:s3cret") + "\r\n", "HTTP/1.1 200 OK\r\n"},
      {"right v1", false, "authorization:  Basic " + Base64("alice:s3cret") + "\r\n", "ICY 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(caster.port(), Get("P", c.v2, c.authorization));
    // Reads only as much as the expected start needs. An accepted client gets an endless stream,
    // so waiting for the end would run into the limit.
    EXPECT_TRUE(client.ReadUntil([&](const Client& cl) { return cl.data().size() >= c.answer.size(); }));
    EXPECT_TRUE(client.data().starts_with(c.answer)) << client.data().substr(0, 40);
  }
  const Counts counts = caster.Counts("P");
  EXPECT_EQ(counts.requests, 6u);
  EXPECT_EQ(counts.refusals, 4u);
  EXPECT_EQ(counts.connections, 2u);
}

TEST(MultiMountCasterTest, MalformedOrOversizedRequestsGet400) {
  MultiMountCaster caster(Fast({"X"}));
  // In turn: another method, a path without its slash, an HTTP version that is not taken, no
  // version at all, and a head of more than 9000 bytes.
  const std::vector<std::string> requests = {
      "POST /X HTTP/1.1\r\n\r\n",
      "GET X HTTP/1.1\r\n\r\n",
      "GET /X HTTP/2\r\n\r\n",
      "GET /X\r\n\r\n",
      "GET /X HTTP/1.1\r\n" + std::string(9000, 'a') + "\r\n\r\n",
  };
  for (const auto& r : requests) {
    // Cut to 20 characters so that the oversized request does not flood the failure message.
    SCOPED_TRACE(r.substr(0, 20));
    Client client(caster.port(), r);
    ASSERT_TRUE(client.ReadUntil([](const Client& c) { return c.data().find("\r\n\r\n") != std::string::npos; }));
    EXPECT_TRUE(client.data().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  }
  // A request answered with 400 is counted neither for the mount point it names nor as a request
  // for the source table.
  EXPECT_EQ(caster.Counts("X").requests, 0u);
  EXPECT_EQ(caster.SourceTableRequests(), 0u);
}

}  // namespace
}  // namespace rtcmscope::testing
