#include "stream/gnss_rtcm_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "gnss/ionosphere.h"
#include "gnss/msm_writer.h"
#include "gnss/rtcm_eph.h"
#include "gnss/rtcm_msm.h"
#include "gnss/station.h"
#include "gnss/station_messages.h"
#include "log/log_writers.h"
#include "log/warn_limiter.h"
#include "support/bit_fields.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::stream {
namespace {

using rtcmscope::testing::FromHex;
using rtcmscope::testing::MakeFrame;

/// Everything a channel reports, in order.
struct Recorder {
  // One OnRtcmRec call. A code of 0 comes with a record; -1 announces an ephemeris that could not
  // be decoded and comes with a null `rec`.
  struct Rec {
    // The message body without header and parity, copied because the callback receives only a
    // span.
    std::vector<std::uint8_t> msg;
    int code;
    std::shared_ptr<GnssRtcmData> rec;
  };
  // Shares indexes with good_frames only as long as each good frame gives exactly one record.
  std::vector<Rec> recs;
  std::vector<int> outcomes;  // OnDecodeRtcmBuf codes
  std::vector<std::vector<std::uint8_t>> good_frames;

  // The hooks capture `this`, so the recorder must stay in place and alive for as long as the
  // channel is fed.
  void Attach(GnssRtcmChannel& ch) {
    ch.OnRtcmRec = [this](std::span<const std::uint8_t> msg, int code, std::shared_ptr<GnssRtcmData> rec) {
      recs.push_back({{msg.begin(), msg.end()}, code, std::move(rec)});
    };
    ch.OnDecodeRtcmBuf = [this](rtcm::Rtcm3RawBuf& raw, int code) {
      outcomes.push_back(code);
      // Copied here because the assembler reuses its buffer for the next frame.
      if (code == 1) good_frames.emplace_back(raw.GetRawBuf().begin(), raw.GetRawBuf().end());
    };
  }
};

// The system of an observation message this system decodes, or none: the legacy GPS and GLONASS
// messages, and MSM1 to MSM7 of GPS, GLONASS, Galileo, SBAS, QZSS, BeiDou and NavIC.
std::optional<std::uint8_t> ObservationSystem(int msg_id) {
  if (msg_id >= 1001 && msg_id <= 1004) return 1;
  if (msg_id >= 1009 && msg_id <= 1012) return 2;
  // Keeps the table index below within 0 to 6 and drops numbers between the blocks: 1078 and 1080
  // end in 8 and 0 and give none.
  if (msg_id < 1071 || msg_id > 1137 || msg_id % 10 < 1 || msg_id % 10 > 7) return std::nullopt;
  constexpr std::uint8_t kBlockSys[] = {1, 2, 4, 6, 5, 3, 7};
  // 1077 gives 7 / 10 = 0 and so system 1; 1127 gives 57 / 10 = 5 and so system 3.
  return kBlockSys[(msg_id - 1070) / 10];
}

// The system of an ephemeris message this system decodes, or none.
std::optional<std::uint8_t> EphemerisSystem(int msg_id) {
  // Uses the same system numbers as the observation table. The low numbers 28 to 30 share system 3
  // with 1042.
  switch (msg_id) {
    case 1019: return 1;
    case 1020: return 2;
    case 28:
    case 29:
    case 30:
    case 1042: return 3;
    case 1045:
    case 1046: return 4;
    case 1044: return 5;
    case 1041: return 7;
    default: return std::nullopt;
  }
}

// Cuts the data without regard to frame borders. A block of 1 to 2048 bytes may hold part of a
// header or several whole frames, as the longest frame has 1029 bytes.
void FeedInRandomBlocks(GnssRtcmChannel& ch, const std::vector<std::uint8_t>& data, std::mt19937& rng) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t n = std::min<std::size_t>(data.size() - pos, 1 + rng() % 2048);
    ch.Feed({data.data() + pos, n});
    pos += n;
  }
}

TEST(GnssRtcmChannelTest, EveryCaptureYieldsExactlyItsListedFrames) {
  const auto captures = testing::ListedCaptures();
  ASSERT_FALSE(captures.empty());
  std::mt19937 rng(4242);
  for (const auto& cap : captures) {
    SCOPED_TRACE(cap.path);
    const auto data = testing::ReadFileBytes(cap.file);
    ASSERT_EQ(data.size(), cap.bytes);
    const auto expected = testing::ReferenceScan(data);

    testing::LogCapture logs;
    auto ch = NewGnssRtcmChannel();
    Recorder r;
    r.Attach(*ch);
    FeedInRandomBlocks(*ch, data, rng);

    ASSERT_EQ(r.good_frames.size(), cap.frames);
    ASSERT_EQ(expected.size(), cap.frames);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(r.good_frames[i], expected[i].bytes) << "frame " << i << " at offset " << expected[i].offset;
      ASSERT_EQ(r.recs[i].rec->RawBuf.ToVector(), expected[i].bytes);
      ASSERT_EQ(r.recs[i].code, 0);
    }
    std::map<int, int> histogram;
    for (const auto& rec : r.recs) ++histogram[rec.rec->MsgId];
    EXPECT_EQ(histogram, (std::map<int, int>(cap.histogram.begin(), cap.histogram.end())));
    // Observation frames are classified first; every later record carries their time. The first
    // 1013 or Galileo/BeiDou ephemeris dates the stream from then on.
    support::Time reference;
    bool dated = false;
    for (const auto& rec : r.recs) {
      const int id = rec.rec->MsgId;
      if (!dated && (id == 1013 || id == 1042 || id == 1045 || id == 1046 || (id >= 28 && id <= 30))) {
        dated = true;
        reference = rec.rec->RtcmTime;
      }
      ASSERT_EQ(rec.rec->StreamDated, dated) << id;
      const auto sys = ObservationSystem(rec.rec->MsgId);
      if (sys) {
        ASSERT_EQ(rec.rec->TypeId, kTypeObservation) << rec.rec->MsgId;
        ASSERT_EQ(rec.rec->Sys, *sys) << rec.rec->MsgId;
        const auto* msm = std::get_if<std::shared_ptr<gnss::RtcmMsm>>(&rec.rec->Data);
        ASSERT_TRUE(msm != nullptr && *msm);
        ASSERT_EQ((*msm)->Header.MsgId, rec.rec->MsgId);
        ASSERT_FALSE(rec.rec->RtcmTime.IsZero());
        reference = rec.rec->RtcmTime;
      } else if (const auto eph_sys = EphemerisSystem(rec.rec->MsgId)) {
        ASSERT_EQ(rec.rec->TypeId, kTypeEphemeris) << rec.rec->MsgId;
        ASSERT_EQ(rec.rec->Sys, *eph_sys) << rec.rec->MsgId;
        const auto* eph = std::get_if<std::shared_ptr<gnss::RtcmEph>>(&rec.rec->Data);
        ASSERT_TRUE(eph != nullptr && *eph);
        ASSERT_EQ((*eph)->MsgId, rec.rec->MsgId);
        ASSERT_EQ((*eph)->RefUtcTime, reference);
        ASSERT_EQ(rec.rec->RtcmTime, reference) << rec.rec->MsgId;
      } else {
        ASSERT_NE(rec.rec->TypeId, kTypeObservation) << rec.rec->MsgId;
        if (rec.rec->MsgId == 1005) {
          ASSERT_EQ(rec.rec->TypeId, kTypeStation);
          const auto* st = std::get_if<std::shared_ptr<gnss::GnssStation>>(&rec.rec->Data);
          ASSERT_TRUE(st != nullptr && *st);
          ASSERT_EQ(rec.rec->Sys, 0);
        } else if (rec.rec->MsgId == 1033) {
          ASSERT_EQ(rec.rec->TypeId, kTypeDescriptor);
          const auto* desc = std::get_if<std::shared_ptr<gnss::Gnss1033Rec>>(&rec.rec->Data);
          ASSERT_TRUE(desc != nullptr && *desc);
          ASSERT_EQ(rec.rec->Sys, 0);
        } else if (rec.rec->MsgId == 1006) {
          ASSERT_EQ(rec.rec->TypeId, kTypeStation);
          ASSERT_TRUE(std::get<std::shared_ptr<gnss::GnssStation>>(rec.rec->Data));
        } else if (rec.rec->MsgId == 1007 || rec.rec->MsgId == 1008) {
          ASSERT_EQ(rec.rec->TypeId, kTypeDescriptor);
          ASSERT_EQ(std::get<std::shared_ptr<gnss::Gnss1007Rec>>(rec.rec->Data)->MsgId, rec.rec->MsgId);
        } else if (rec.rec->MsgId == 1013) {
          ASSERT_EQ(rec.rec->TypeId, kTypeSystem);
          ASSERT_TRUE(std::get<std::shared_ptr<gnss::Gnss1013Rec>>(rec.rec->Data));
        } else if (rec.rec->MsgId == 1029) {
          ASSERT_EQ(rec.rec->TypeId, kTypeText);
          ASSERT_TRUE(std::get<std::shared_ptr<gnss::Gnss1029Rec>>(rec.rec->Data));
        } else if (rec.rec->MsgId == 1230) {
          ASSERT_EQ(rec.rec->TypeId, kTypeGloBias);
          ASSERT_TRUE(std::get<std::shared_ptr<gnss::Gnss1230Rec>>(rec.rec->Data));
        }
        ASSERT_NE(rec.rec->TypeId, kTypeEphemeris) << rec.rec->MsgId;
        ASSERT_EQ(rec.rec->RtcmTime, reference) << rec.rec->MsgId;
      }
    }
    EXPECT_EQ(ch->LastRtcmTime(), reference);
    if (cap.junk == 0) {
      // A clean capture warns of nothing but, once at most, GLONASS observations that carry no
      // frequency channels before the stream has given any.
      int glonass_table = 0;
      for (const auto& e : logs.entries()) {
        EXPECT_NE(e.msg.find("carries no frequency channels"), std::string::npos) << e.msg;
        ++glonass_table;
      }
      EXPECT_LE(glonass_table, 1);
      EXPECT_EQ(std::count(r.outcomes.begin(), r.outcomes.end(), 1), static_cast<long>(r.outcomes.size()));
    }
  }
}

TEST(GnssRtcmChannelTest, FramesAcrossCallsAndSeveralPerCall) {
  const auto a = MakeFrame(FromHex("47 30 01"));  // 1139: not decoded, falls to the catch-all
  const auto b = MakeFrame(FromHex("3E 80 00"));  // 1000
  std::vector<std::uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());

  auto ch = NewGnssRtcmChannel();
  Recorder r;
  r.Attach(*ch);
  // Both frames arrive in one call, so the channel must carry on after the first result and not
  // drop the remainder of the block.
  ch->Feed(both);
  ASSERT_EQ(r.recs.size(), 2u);
  EXPECT_EQ(r.recs[0].rec->MsgId, 1139);
  EXPECT_EQ(r.recs[0].rec->TypeId, kTypeOther);
  EXPECT_EQ(r.recs[0].rec->Sys, 0);
  EXPECT_EQ(r.recs[0].msg, FromHex("47 30 01"));
  EXPECT_EQ(r.recs[1].rec->MsgId, 1000);
  // No observation has come yet, so the channel has no time to give and leaves it zero.
  EXPECT_TRUE(r.recs[1].rec->RtcmTime.IsZero());
  EXPECT_TRUE(r.recs[1].rec->RefUtc.IsZero());

  // One byte at a time.
  for (auto byte : both) ch->Feed({&byte, 1});
  // The assembler keeps its state between calls: 18 calls of one byte give the same two records
  // again.
  ASSERT_EQ(r.recs.size(), 4u);
  EXPECT_EQ(r.recs[2].rec->RawBuf.ToVector(), a);
  EXPECT_EQ(r.recs[3].rec->RawBuf.ToVector(), b);
  // Records kept by the receiver keep their bytes after later frames.
  EXPECT_EQ(r.recs[0].rec->RawBuf.ToVector(), a);
  EXPECT_EQ(r.outcomes, (std::vector<int>{1, 1, 1, 1}));
}

TEST(GnssRtcmChannelTest, ShortMessagesAndTheCatchAll) {
  struct Case {
    const char* msg;
    bool record;
    int msg_id;
  };
  // Two bytes already hold the 12-bit number, yet a record needs at least three. 3E 80 00 starts
  // with 0x3E8, which is 1000.
  const Case cases[] = {
      {"3E 80", false, 0},       // two bytes: no record
      {"3E 80 00", true, 1000},  // three bytes: the catch-all keeps the number
      {"", false, 0},
      {"3E", false, 0},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto ch = NewGnssRtcmChannel();
    Recorder r;
    r.Attach(*ch);
    ch->Feed(MakeFrame(FromHex(c.msg)));
    // The frame is good whatever its message holds, so framing reports 1 even when no record
    // follows.
    EXPECT_EQ(r.outcomes, std::vector<int>{1});
    ASSERT_EQ(r.recs.size(), c.record ? 1u : 0u);
    if (c.record) {
      EXPECT_EQ(r.recs[0].rec->MsgId, c.msg_id);
    }
  }
  // A message too short for a record is passed over without a warning.
  EXPECT_TRUE(logs.entries().empty());
}

TEST(GnssRtcmChannelTest, StationAndDescriptorFramesCarryTheirRecords) {
  // The first 12 bits are 0x3ED = 1005 and the next 12 are 0x02A = 42, the station number checked
  // below.
  const auto st_msg = FromHex("3E D0 2A 03 87 C4 5E B1 15 04 0F 15 CF 09 4B F2 FC F4 CA");
  // 0x409 = 1033 and station 7, then texts with a length byte in front: 03 ANT, setup number 05,
  // two empty texts, 02 FW and a last empty text. This gives "7,ANT,5,,,FW,".
  const auto desc_msg = FromHex("40 90 07 03 41 4E 54 05 00 00 02 46 57 00");
  auto ch = NewGnssRtcmChannel();
  Recorder r;
  r.Attach(*ch);
  ch->Feed(MakeFrame(st_msg));
  ch->Feed(MakeFrame(desc_msg));
  ASSERT_EQ(r.recs.size(), 2u);
  const auto& st_rec = *r.recs[0].rec;
  EXPECT_EQ(st_rec.MsgId, 1005);
  // Written as a plain number to pin the value of kTypeStation for receivers that store or compare
  // it; the 9 below does the same for kTypeDescriptor.
  EXPECT_EQ(st_rec.TypeId, 5);
  EXPECT_EQ(st_rec.Sys, 0);
  const auto& st = *std::get<std::shared_ptr<gnss::GnssStation>>(st_rec.Data);
  EXPECT_EQ(st.Id, 42);
  // The last 38 bits are 0x0BF2FCF4CA = 51321304266, in steps of 0.1 mm.
  EXPECT_DOUBLE_EQ(st.Pos[2], 5132130.4266);
  const auto& desc_rec = *r.recs[1].rec;
  EXPECT_EQ(desc_rec.MsgId, 1033);
  EXPECT_EQ(desc_rec.TypeId, 9);
  EXPECT_EQ(desc_rec.Sys, 0);
  EXPECT_EQ(std::get<std::shared_ptr<gnss::Gnss1033Rec>>(desc_rec.Data)->String(), "7,ANT,5,,,FW,");

  // A cut 1005 message is still delivered as a station record, filled as far as it could be read.
  testing::LogCapture logs;
  // Six bytes are 48 bits. The first coordinate would take bits 34 to 71, so reading stops there
  // and the fields before it stay filled.
  ch->Feed(MakeFrame(std::vector<std::uint8_t>(st_msg.begin(), st_msg.begin() + 6)));
  ASSERT_EQ(r.recs.size(), 3u);
  EXPECT_EQ(r.recs[2].rec->TypeId, kTypeStation);
  const auto& part = *std::get<std::shared_ptr<gnss::GnssStation>>(r.recs[2].rec->Data);
  EXPECT_EQ(part.Id, 42);
  // Bits 30 to 33 are 1110, which is 14: the last two bits of 03 and the first two of 87.
  EXPECT_EQ(part.NaviIndicator, 14);
  // The coordinate that could not be read keeps its zero.
  EXPECT_EQ(part.Pos[0], 0.0);
  ASSERT_FALSE(logs.messages().empty());
  EXPECT_EQ(logs.messages()[0].rfind("解码rtcm,msm出现了异常:", 0), 0u);
}

// Cut station messages and ephemerides are delivered as partly filled records of their kind,
// after a guard line; a cut ephemeris is announced first (code -1).
TEST(GnssRtcmChannelTest, CutStationMessagesAndEphemeridesArriveAsPartialRecords) {
  struct Case {
    const char* msg;  // a whole message of a capture
    int type_id;
  };
  // The first three hex digits give the message number: 3EE is 1006, 3EF 1007, 3F5 1013, 405 1029,
  // 4CE 1230 and 414 1044.
  const Case cases[] = {
      {"3E E0 00 03 0A EF 9F C0 40 01 AF 88 C0 2B 09 DF 0B 92 24 00 00", kTypeStation},
      {"3E F0 2A 07 55 4E 4B 4E 4F 57 4E 00", kTypeDescriptor},
      {"3F 50 0D E2 53 23 BD 98 48 FB 20 01 47 DB 00 46 3F 48 00 51 FA C0 1B 90 16 0D FC 81 30 0A A0", kTypeSystem},
      {"40 50 0D E3 10 7C D5 A6 27 53 6B 79 6C 61 72 6B", kTypeText},
      {"4C E0 0D 09 FD 21 FC D6", kTypeGloBias},
      {"41 43 2B F2 00 FF F8 FF 24 5F 14 7A 28 6F E3 BF 69 02 0C 4D 4C 9A 45 38 27 C2 F7 2B B6 D2 30 AF CB F9 07 1D "
       "0F 02 A4 00 94 73 CA 29 8C BE 63 03 DB 1B FF FF 83 0F EF 28 C0 10 3F FC 58",
       kTypeEphemeris},
  };
  for (const auto& c : cases) {
    const auto whole = FromHex(c.msg);
    // Starts at three bytes, the least that gives a record, and stops with at least two bytes
    // missing.
    for (std::size_t n = 3; n + 1 < whole.size(); n += 2) {
      SCOPED_TRACE(std::string(c.msg).substr(0, 5) + " cut to " + std::to_string(n));
      testing::LogCapture logs;
      // The limiter is shared by the channels and outlives each of them. Without the reset, a line
      // held back because of an earlier cut could leave the log empty and fail the last check of
      // this loop.
      log::StreamWarnLimiter().Reset();
      auto ch = NewGnssRtcmChannel();
      Recorder r;
      r.Attach(*ch);
      ch->Feed(MakeFrame(std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n))));
      // Only the ephemeris has the extra announcement in front, which is why the checks below look
      // at the last record.
      ASSERT_EQ(r.recs.size(), c.type_id == kTypeEphemeris ? 2u : 1u);
      if (c.type_id == kTypeEphemeris) {
        EXPECT_EQ(r.recs[0].code, -1);
      }
      EXPECT_EQ(r.recs.back().rec->TypeId, c.type_id);
      // Rebuilds the 12-bit number from the message: 3E E0 gives 0x3E0 | 0xE = 0x3EE = 1006.
      EXPECT_EQ(r.recs.back().rec->MsgId, (whole[0] << 4) | (whole[1] >> 4));
      // monostate would mean that the kind was recognised but no record was attached.
      EXPECT_FALSE(std::holds_alternative<std::monostate>(r.recs.back().rec->Data));
      EXPECT_FALSE(logs.messages().empty());
    }
  }
}

TEST(GnssRtcmChannelTest, ReportsCrcFailuresAndBrokenStarts) {
  auto bad = MakeFrame(FromHex("3E 90 00 01"));
  // Flips one bit of the middle parity byte, leaving the header and message as they were.
  bad[bad.size() - 2] ^= 0x10;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::vector<int> outcomes;
    std::vector<std::string> warnings;
  };
  // The channel reports D3 41 because a preamble came first. Bytes refused on their own, such as
  // 41, give neither an outcome nor a warning, although the assembler returns -1 for them;
  // otherwise plain junk would flood the log.
  const Case cases[] = {
      {"bad CRC", bad, {-2}, {"[]CRC校验失败"}},
      {"D3 41", FromHex("D3 41"), {-1}, {"[]RTCM解码异常"}},
      {"lone 41", FromHex("41"), {}, {}},
      {"junk without preamble", FromHex("00 01 02 FF 7E"), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    auto ch = NewGnssRtcmChannel();
    Recorder r;
    r.Attach(*ch);
    ch->Feed(c.bytes);
    EXPECT_EQ(r.outcomes, c.outcomes);
    EXPECT_TRUE(r.recs.empty());
    // Compares the whole list, so an extra warning fails as well. The empty brackets hold the
    // channel's Id, which is not set here.
    EXPECT_EQ(logs.messages(), c.warnings);
    for (const auto& e : logs.entries()) EXPECT_EQ(e.level, log::kLevelWarn);
  }
}

TEST(GnssRtcmChannelTest, IdAppearsInWarnings) {
  testing::LogCapture logs;
  auto ch = NewGnssRtcmChannel();
  ch->Id = "src1";
  ch->Feed(FromHex("D3 41"));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"[src1]RTCM解码异常"});
}

TEST(GnssRtcmChannelTest, StrayPreambleDoesNotCostTheNextFrame) {
  const auto f = MakeFrame(FromHex("3E D0 00 13"));
  std::vector<std::uint8_t> s = {0xD3};
  s.insert(s.end(), f.begin(), f.end());
  testing::LogCapture logs;
  auto ch = NewGnssRtcmChannel();
  Recorder r;
  r.Attach(*ch);
  ch->Feed(s);
  ASSERT_EQ(r.good_frames.size(), 1u);
  EXPECT_EQ(r.good_frames[0], f);
  // D3 D3 is refused because the second byte has reserved bits set. That byte is then read again
  // as the preamble of the real frame.
  EXPECT_EQ(r.outcomes, (std::vector<int>{-1, 1}));  // the broken start is still reported
}

// Random damage never crashes the channel, and the good frames after the damage are found.
TEST(GnssRtcmChannelTest, SurvivesDamagedStreamsAndFindsTheFramesThatFollow) {
  RS_CAPTURE_OR_SKIP(path, "swiftnav-gnss-converters/trimble.rtcm");
  const auto capture = testing::ReadFileBytes(path);
  const auto frames = testing::ReferenceScan(capture);
  ASSERT_FALSE(frames.empty());
  const unsigned seed = 20261215;
  // Puts the fixed seed into failure messages, so a failing round can be repeated.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  testing::LogCapture logs;  // keep the expected warnings off the console

  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::uint8_t> stream;
    std::vector<std::vector<std::uint8_t>> intact;
    // Moves on by one to four frames, so each round damages a different selection of the capture.
    for (std::size_t i = 0; i < frames.size(); i += 1 + rng() % 4) {
      auto f = frames[i].bytes;
      switch (rng() % 6) {
        case 0:  // truncated frame
          // The new length is below the full size, so the frame is cut for certain and is not
          // added to `intact`.
          f.resize(rng() % f.size());
          break;
        case 1:  // flipped bits
          // The bound is drawn again at each test, which gives one to three flips. Two flips of
          // the same bit would restore the frame; it then comes out as an extra one, which the
          // comparison below allows.
          for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k)
            f[rng() % f.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 2: {  // random junk, preambles included
          std::vector<std::uint8_t> junk(rng() % 64);
          // About a third of the junk bytes are preambles, so many false candidates open just
          // before a good frame.
          for (auto& b : junk) b = rng() % 3 == 0 ? 0xD3 : static_cast<std::uint8_t>(rng());
          stream.insert(stream.end(), junk.begin(), junk.end());
          // The frame itself is appended after the switch, behind the junk, so it counts as
          // intact.
          intact.push_back(f);
          break;
        }
        case 3: {  // spliced: the head of one frame, then another frame
          const auto& other = frames[rng() % frames.size()].bytes;
          // The head is shorter than its frame, so its candidate is still open when the next frame
          // begins and takes in some of that frame's bytes.
          stream.insert(stream.end(), other.begin(), other.begin() + static_cast<std::ptrdiff_t>(rng() % other.size()));
          intact.push_back(f);
          break;
        }
        default: intact.push_back(f);
      }
      stream.insert(stream.end(), f.begin(), f.end());
    }
    // The stream goes on: an open candidate that claims more bytes than the damage left must end
    // (and be searched again) before the frames it swallowed can come out.
    stream.resize(stream.size() + rtcm::kRtcmFrameBufSize, 0x00);
    auto ch = NewGnssRtcmChannel();
    Recorder r;
    r.Attach(*ch);
    FeedInRandomBlocks(*ch, stream, rng);
    // Every frame that went in intact comes out, in order (damage may add chance frames between).
    std::size_t k = 0;
    // Looks for `intact` as an ordered subsequence. With A and B intact and x, A, y, B found, k
    // goes 0, 1, 1, 2 and the extras x and y do no harm.
    for (const auto& f : r.good_frames) {
      if (k < intact.size() && f == intact[k]) ++k;
    }
    EXPECT_EQ(k, intact.size());
    // Drops the warnings of this round so they do not pile up over 40 rounds.
    logs.clear();
  }

  // Pure noise.
  auto ch = NewGnssRtcmChannel();
  std::vector<std::uint8_t> noise(1 << 16);
  // One byte in five is a preamble and the others are 0 to 3, values without reserved bits. Many
  // candidates thus pass the header check, with lengths up to 0x3D3 = 979, and have to be searched
  // again after failing.
  for (auto& b : noise) b = rng() % 5 == 0 ? 0xD3 : static_cast<std::uint8_t>(rng() % 4);
  ch->Feed(noise);
  // Reaching this line is the result: no crash and no endless loop. What was found in the noise is
  // not checked.
  SUCCEED();
}

// 1077, 1087 and 1077 one second later: each is dated against the one before, and a frame of
// another kind after them carries the last of those times.
TEST(GnssRtcmChannelTest, ObservationFramesSetTheTimeReference) {
  RS_CAPTURE_OR_SKIP(path, "gnss-rtcm-decoder/framing/reference-3msg.rtcm3");
  auto stream = testing::ReadFileBytes(path);
  const auto other = MakeFrame(FromHex("3E 80 00"));  // 1000
  // A message with no time of its own goes last, to show which time it is given.
  stream.insert(stream.end(), other.begin(), other.end());
  auto ch = NewGnssRtcmChannel();
  Recorder r;
  r.Attach(*ch);
  ch->Feed(stream);
  ASSERT_EQ(r.recs.size(), 4u);
  const int ids[] = {1077, 1087, 1077};
  const std::uint8_t systems[] = {1, 2, 1};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& rec = *r.recs[i].rec;
    EXPECT_EQ(rec.MsgId, ids[i]);
    EXPECT_EQ(rec.TypeId, kTypeObservation);
    EXPECT_EQ(rec.Sys, systems[i]);
    EXPECT_EQ(rec.RawBuf.ToVector(), r.good_frames[i]);
    const auto& msm = std::get<std::shared_ptr<gnss::RtcmMsm>>(rec.Data);
    if (i > 0) {
      // An observation states its time only within a repeating period, so it needs a nearby time
      // to become a full date. The record before it must have served as that time.
      EXPECT_EQ(rec.RtcmTime, msm->Header.DecodeTime(r.recs[i - 1].rec->RtcmTime));
    }
  }
  EXPECT_EQ(r.recs[2].rec->RtcmTime.Sub(r.recs[0].rec->RtcmTime), std::chrono::seconds(1));
  EXPECT_EQ(r.recs[3].rec->TypeId, kTypeOther);
  // Takes the time of the last observation, not of the first one or of the clock.
  EXPECT_EQ(r.recs[3].rec->RtcmTime, r.recs[2].rec->RtcmTime);
  EXPECT_EQ(ch->LastRtcmTime(), r.recs[2].rec->RtcmTime);
}

TEST(GnssRtcmChannelTest, DeliveriesFromSeveralThreadsAreSerialised) {
  RS_CAPTURE_OR_SKIP(path, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  const auto capture = testing::ReadFileBytes(path);
  const auto frames = testing::ReferenceScan(capture);
  auto ch = NewGnssRtcmChannel();
  // Atomic because the hook runs on whichever thread is feeding.
  std::atomic<int> good{0};
  ch->OnDecodeRtcmBuf = [&](rtcm::Rtcm3RawBuf&, int code) {
    if (code == 1) ++good;
  };
  // Each thread delivers whole frames; interleaving inside the assembler would corrupt them.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // One call per whole frame. The channel has to keep each call in one piece; the order in
      // which the threads take turns does not matter.
      for (const auto& f : frames) ch->Feed(f.bytes);
    });
  }
  // Destroying a jthread joins it. The counter may be read only after this, as threads still
  // running would leave it short.
  threads.clear();
  EXPECT_EQ(good.load(), static_cast<int>(4 * frames.size()));
}

TEST(GnssRtcmChannelTest, EachOriginIsFramedOnItsOwnHoweverTheirBlocksInterleave) {
  RS_CAPTURE_OR_SKIP(path, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  const auto capture = testing::ReadFileBytes(path);
  const auto frames = testing::ReferenceScan(capture);
  auto ch = NewGnssRtcmChannel();
  Recorder r;
  r.Attach(*ch);
  // Three senders' streams cut at random places and interleaved block by block, the way a server
  // receives them from its clients; one sender also ends mid-frame and another origin reuses the
  // slot later.
  std::mt19937 rng(7);
  // Read position of each sender; all three send the same capture.
  std::vector<std::size_t> pos(3, 0);
  std::uniform_int_distribution<std::size_t> cut(1, 97);
  // Runs until a full pass finds each sender at its end.
  for (bool left = true; left;) {
    left = false;
    for (std::uint32_t o = 0; o < 3; ++o) {
      if (pos[o] >= capture.size()) continue;
      // Blocks of 1 to 97 bytes often end inside a header or message, so bytes of different
      // senders would mix if they shared an assembler.
      const std::size_t n = std::min(cut(rng), capture.size() - pos[o]);
      ch->FeedFrom(o + 1, std::span(capture).subspan(pos[o], n));
      pos[o] += n;
      left = true;
    }
  }
  // The streams have run out but were not closed, so their assemblers are still held.
  EXPECT_EQ(ch->OriginCount(), 3u);
  ASSERT_EQ(r.good_frames.size(), 3 * frames.size());
  // No rejected candidate at all: a single mixed-up block would show here as a failure.
  EXPECT_EQ(std::count(r.outcomes.begin(), r.outcomes.end(), 1), static_cast<long>(r.outcomes.size()));

  // An origin that closes mid-frame leaves nothing behind for the next stream with that origin.
  struct NoComm final : endpoint::I_Comm {
    // OnOriginClosed wants a communication object, so this stub meets the interface and does
    // nothing.
    void AddListener(std::shared_ptr<endpoint::I_CommListener>) override {}
    void RemoveListener(const std::shared_ptr<endpoint::I_CommListener>&) override {}
    int Send(std::span<const std::uint8_t>, int) override { return 0; }
    void Start() override {}
    void Stop() noexcept override {}
  } server;
  // Five bytes are fewer than the smallest frame, so the candidate is still open when the origin
  // closes.
  ch->FeedFrom(9, std::span(frames[0].bytes).first(5));
  ch->OnOriginClosed(server, 9);
  // Were those five bytes kept, the start of this frame would be taken as the continuation of the
  // old one.
  ch->FeedFrom(9, frames[1].bytes);
  EXPECT_EQ(r.good_frames.back(), frames[1].bytes);
  EXPECT_EQ(std::count(r.outcomes.begin(), r.outcomes.end(), 1), static_cast<long>(r.outcomes.size()));
  // Origin 9 is closed a second time because the feed after its first closing opened it again.
  for (std::uint32_t o : {1u, 2u, 3u, 9u}) ch->OnOriginClosed(server, o);
  EXPECT_EQ(ch->OriginCount(), 0u);
  // Blocks without an origin have an assembler of their own.
  ch->Feed(frames[2].bytes);
  // Still works with no origin left, so closing origins does not touch this assembler.
  EXPECT_EQ(r.good_frames.back(), frames[2].bytes);
}

}  // namespace
}  // namespace rtcmscope::stream

namespace rtcmscope::stream {
namespace {

TEST(GnssRtcmChannelTest, FailedEphemerisIsAnnouncedThenDeliveredPartly) {
  // A 1019 body cut after 37 bytes: the decoder fails at Toe.
  std::vector<std::uint8_t> body(37, 0);
  body[0] = 0x3F;  // 1019 = 0x3FB
  body[1] = 0xB1;  // satellite 5 = 0b000101: 0001 in the low nibble...
  body[2] = 0x40;  // ...and 01 in the top bits of the next byte
  testing::LogCapture logs;
  auto ch = NewGnssRtcmChannel();
  Recorder r;
  r.Attach(*ch);
  // 37 bytes are 296 bits. In message 1019 Toe takes bits 288 to 303, so it does not fit, while
  // the fields before it, the satellite number among them, are already read.
  ch->Feed(MakeFrame(body));
  ASSERT_EQ(r.recs.size(), 2u);
  EXPECT_EQ(r.recs[0].code, -1);
  // The announcement has no record, so a receiver must look at the code or the pointer before
  // using it.
  EXPECT_EQ(r.recs[0].rec, nullptr);
  // The message comes along even so, letting a receiver keep or log what failed.
  EXPECT_EQ(r.recs[0].msg, body);
  EXPECT_EQ(r.recs[1].code, 0);
  ASSERT_NE(r.recs[1].rec, nullptr);
  EXPECT_EQ(r.recs[1].rec->TypeId, kTypeEphemeris);
  EXPECT_EQ(r.recs[1].rec->MsgId, 1019);
  EXPECT_EQ(r.recs[1].rec->Sys, 1);
  const auto& eph = std::get<std::shared_ptr<gnss::RtcmEph>>(r.recs[1].rec->Data);
  EXPECT_EQ(eph->Satid, 5);
  // Framing succeeded once; the failed decoding is reported through the record hook alone.
  EXPECT_EQ(r.outcomes, std::vector<int>{1});
}

// A message of `bytes` bytes whose 12-bit number is `msg_id`, then the 8-bit values of `bytes_after`.
std::vector<std::uint8_t> NumberedMessage(int msg_id, std::size_t bytes, std::vector<std::uint8_t> bytes_after = {}) {
  std::vector<std::uint8_t> m(bytes, 0);
  support::SetBitU64(m, 0, 12, static_cast<std::uint64_t>(msg_id));
  // Values start at bit 12, so each one straddles two bytes: the first fills the low half of byte
  // 1 and the high half of byte 2. The message needs room for 12 + 8 bits per value.
  for (std::size_t i = 0; i < bytes_after.size(); ++i) support::SetBitU64(m, 12 + 8 * i, 8, bytes_after[i]);
  return m;
}

// Whether 1004 writes its lines is an option of each channel: two channels of one process, fed
// the same frames in turn, write the lines of one of them only, and both deliver the same record.
TEST(GnssRtcmChannelTest, The1004LinesAreAnOptionOfEachChannel) {
  // 1004, one block: satellite 5 (DF009 at bit 64), every other field zero.
  auto body = NumberedMessage(1004, 24);
  support::SetBitU64(body, 55, 5, 1);  // DF006: one satellite
  support::SetBitU64(body, 64, 6, 5);  // DF009
  const auto frame = MakeFrame(body);
  auto loud = NewGnssRtcmChannel();
  auto quiet = NewGnssRtcmChannel({.rtk1004_lines = false});
  Recorder loud_recs, quiet_recs;
  loud_recs.Attach(*loud);
  quiet_recs.Attach(*quiet);
  std::string out;
  {
    testing::CaptureFd console(log::ConsoleFd());
    for (int i = 0; i < 2; ++i) {
      quiet->Feed(frame);
      loud->Feed(frame);
    }
    out = console.text();
  }
  EXPECT_EQ(out, "DecodeRTK1004 5 0 0 0 0 0 0 | 0 0 0 0 0\nDecodeRTK1004 5 0 0 0 0 0 0 | 0 0 0 0 0\n");
  for (const Recorder* r : {&loud_recs, &quiet_recs}) {
    ASSERT_EQ(r->recs.size(), 2u);
    const auto& msm = std::get<std::shared_ptr<gnss::RtcmMsm>>(r->recs[0].rec->Data);
    EXPECT_EQ(msm->Header.MsgId, 1004);
    EXPECT_EQ(msm->Header.SatN, 1);
    EXPECT_EQ(msm->Header.Sats[0], 5);
  }
}

// GLONASS epochs move from UTC to GPS time by the leap seconds of their date (15 s in 2009), or by
// 1013's DF054 once one has come: the 1012 of an instant then carries the 1004's time or not.
TEST(GnssRtcmChannelTest, GlonassEpochsTakeTheLeapSecondsOfTheirDateOr1013s) {
  RS_CAPTURE_OR_SKIP(testglo, "rtklib/testglo.rtcm3");
  const auto capture = testing::ReadFileBytes(testglo);
  // 1013 (DF002 .. DF054, no entries): 2009-12-18 (MJD 55183) 23:00:00 UTC, DF054 as given.
  const auto with_leap = [](int leap) {
    std::vector<std::uint8_t> body(9 + 8, 0);
    std::size_t pos = 0;
    for (const auto& [width, value] : {std::pair<std::size_t, std::uint64_t>{12, 1013},
                                       {12, 0},
                                       {16, 55183},
                                       {17, 23 * 3600},
                                       {5, 0},
                                       {8, static_cast<std::uint64_t>(leap)}}) {
      support::SetBitU64(body, pos, width, value);
      pos += width;
    }
    body.resize(9);
    return MakeFrame(body);
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> before;  // frames fed before the capture
    int glonass_late_s;                // a 1012's time less that of the 1004 before it
  } cases[] = {
      {"by date", {}, 0},
      {"DF054 15", with_leap(15), 0},
      {"DF054 18", with_leap(18), 3},
      {"DF054 0 (not sent)", with_leap(0), 0},
  };
  testing::LogCapture logs;  // the capture's 1004 carries SBAS satellites, which are warned about
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = NewGnssRtcmChannel({.rtk1004_lines = false});
    ch->SetReferenceTime(support::Time::FromCivilUtc(2009, 12, 18, 23, 0, 0));
    Recorder r;
    r.Attach(*ch);
    ch->Feed(c.before);
    ch->Feed(capture);
    support::Time gps;
    int pairs = 0;
    for (const auto& rec : r.recs) {
      if (rec.rec->MsgId == 1004) gps = rec.rec->RtcmTime;
      if (rec.rec->MsgId != 1012 || gps.IsZero()) continue;
      ASSERT_EQ(rec.rec->RtcmTime.Sub(gps), std::chrono::seconds(c.glonass_late_s));
      ++pairs;
    }
    EXPECT_EQ(pairs, 186);
  }
}

// A stream that dates itself after its first epochs (1013, a Galileo week) keeps their time of week
// and moves them by whole weeks into its date, whatever the week the clock had chosen; the
// ephemeris' own time (hours from the epoch) does not become the stream time.
TEST(GnssRtcmChannelTest, ALateDateMovesTheStreamByWholeWeeks) {
  for (const char* capture : {"swiftnav-gnss-converters/RTCM3.bin", "gnss-rtcm-decoder/RTK134_202102051543.rtcm3"}) {
    SCOPED_TRACE(capture);
    std::optional<testing::CaptureInfo> info;
    for (const auto& cap : testing::ListedCaptures()) {
      if (cap.path == capture) info = cap;
    }
    if (!info) {
      std::cout << testing::NeedsCapture(capture) << "\n";
      continue;
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    ASSERT_EQ(std::sscanf(info->time_span.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec), 6);
    const support::Time first = support::Time::FromCivilUtc(y, mo, d, h, mi, sec);
    auto ch = NewGnssRtcmChannel({.rtk1004_lines = false});
    Recorder r;
    r.Attach(*ch);
    ch->Feed(testing::ReadFileBytes(info->file));
    std::size_t dated = 0;
    support::Time clock_dated;
    for (const auto& rec : r.recs) {
      if (!rec.rec->StreamDated) {
        clock_dated = rec.rec->RtcmTime;
        continue;
      }
      ++dated;
      // Within the first half hour of the capture (both are shorter).
      ASSERT_GE(rec.rec->RtcmTime, first.Add(std::chrono::seconds(-1))) << rec.rec->MsgId;
      ASSERT_LT(rec.rec->RtcmTime, first.Add(std::chrono::minutes(30))) << rec.rec->MsgId;
      if (dated == 1) {
        ASSERT_FALSE(clock_dated.IsZero());
        const auto moved = rec.rec->RtcmTime.Sub(clock_dated);
        EXPECT_EQ(moved % std::chrono::seconds(gnss::kWeekS), std::chrono::nanoseconds(0));
      }
    }
    EXPECT_GT(dated, 0u);
  }
}

TEST(GnssRtcmChannelTest, IonosphereAndBeidouMessagesAreClassified) {
  struct Case {
    int msg_id;
    std::size_t bytes;
    int type_id;
    std::uint8_t sys;
    std::size_t data_index;  // alternative of GnssRecordData
  };
  // Message 29 is listed with 77 and 83 bytes because both lengths are accepted; the next test
  // shows that 76 is refused.
  const Case cases[] = {
      {31, 10, kTypeIonosphere, 3, 5}, {32, 11, kTypeIonosphere, 3, 6}, {33, 10, kTypeIonosphere, 1, 7},
      {34, 8, kTypeIonosphere, 4, 8},  {28, 64, kTypeEphemeris, 3, 4},  {29, 77, kTypeEphemeris, 3, 4},
      {29, 83, kTypeEphemeris, 3, 4},  {30, 77, kTypeEphemeris, 3, 4},
  };
  testing::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.msg_id) + " of " + std::to_string(c.bytes) + " bytes");
    auto ch = NewGnssRtcmChannel();
    Recorder r;
    r.Attach(*ch);
    ch->Feed(MakeFrame(NumberedMessage(c.msg_id, c.bytes, {0xFF})));
    ASSERT_EQ(r.recs.size(), 1u);
    const auto& rec = *r.recs[0].rec;
    EXPECT_EQ(r.recs[0].code, 0);
    EXPECT_EQ(rec.MsgId, c.msg_id);
    EXPECT_EQ(rec.TypeId, c.type_id);
    EXPECT_EQ(rec.Sys, c.sys);
    // Pins the order of the alternatives: 4 for ephemerides and 5 to 8 for the four ionosphere
    // records. Code that relies on index() would break if they moved.
    EXPECT_EQ(rec.Data.index(), c.data_index);
    // 3 header and 3 parity bytes are added, so a message of 10 bytes is kept as 16.
    EXPECT_EQ(rec.RawBuf.size(), c.bytes + 6);
  }
  EXPECT_TRUE(logs.entries().empty());

  // The first coefficient byte 0xFF reaches the record with its sign and scale.
  auto ch = NewGnssRtcmChannel();
  Recorder r;
  r.Attach(*ch);
  ch->Feed(MakeFrame(NumberedMessage(31, 10, {0xFF, 0, 0, 0, 0x80})));
  const auto& bds = *std::get<std::shared_ptr<gnss::Gnss31Bds>>(r.recs.at(0).rec->Data);
  // 0xFF is -1 as a signed byte, scaled by 2^-30.
  EXPECT_EQ(bds.BDS_Alpha0, -std::ldexp(1.0, -30));
  // The fifth value follows four alpha coefficients: 0x80 is -128, and -128 * 2^11 = -262144.
  EXPECT_EQ(bds.BDS_Beta0, -262144.0);
}

TEST(GnssRtcmChannelTest, CutIonosphereAndRefusedBeidouMessagesAreStillDelivered) {
  auto ch = NewGnssRtcmChannel();
  Recorder r;
  r.Attach(*ch);
  // 33 cut after 40 bits of coefficients: the guard takes the fault, the record is partly filled.
  ch->Feed(MakeFrame(NumberedMessage(33, 7, {0x01, 0, 0, 0, 0x01})));
  // 29 with 608 bits is refused by its decoder: announced, then delivered with its number.
  ch->Feed(MakeFrame(NumberedMessage(29, 76, {0x40})));
  // One partial record for 33, then an announcement and a record for 29.
  ASSERT_EQ(r.recs.size(), 3u);
  const auto& iono = *r.recs[0].rec;
  EXPECT_EQ(iono.TypeId, kTypeIonosphere);
  EXPECT_EQ(iono.Sys, 1);
  const auto& igmas = *std::get<std::shared_ptr<gnss::IgmasIonos>>(iono.Data);
  EXPECT_EQ(igmas.MsgId, 33);
  // 7 bytes are 56 bits: 12 for the number and 40 for five coefficients, with 4 left over, too few
  // for a sixth. The first and the fifth, both 1, were read before that: 2^-30 here and 2^11 =
  // 2048 for Beta0.
  EXPECT_EQ(igmas.Alpha0, std::ldexp(1.0, -30));
  EXPECT_EQ(igmas.Beta0, 2048.0);
  EXPECT_EQ(r.recs[1].code, -1);
  EXPECT_EQ(r.recs[1].rec, nullptr);
  EXPECT_EQ(r.recs[2].rec->TypeId, kTypeEphemeris);
  // The number is filled in although the decoder refused the message, so a receiver can still tell
  // what arrived.
  EXPECT_EQ(r.recs[2].rec->MsgId, 29);
  // Two good frames against three entries in `recs`, because decoding trouble does not change the
  // framing outcome.
  EXPECT_EQ(r.outcomes, (std::vector<int>{1, 1}));
}

// A GLONASS MSM4 of one satellite on G1 (rough range 70 ms, no fine values).
std::vector<std::uint8_t> Glonass1084(int slot) {
  gnss::test::MsmSpec s;
  s.msg_id = 1084;
  s.type = 4;
  s.sats = {slot};
  s.sigs = {2};
  s.rough_ms = {70};
  return MakeFrame(gnss::test::EncodeMsm(s));
}

// A 1020 of `slot` with DF040 `df040`; the rest of the ephemeris 0.
std::vector<std::uint8_t> Glonass1020(int slot, int df040) {
  std::vector<std::uint8_t> body(45, 0);
  support::SetBitU64(body, 0, 12, 1020);
  support::SetBitU64(body, 12, 6, static_cast<std::uint64_t>(slot));   // DF038
  support::SetBitU64(body, 18, 5, static_cast<std::uint64_t>(df040));  // DF040
  return MakeFrame(body);
}

// A 1009 of one satellite of `slot` with DF040 `df040`.
std::vector<std::uint8_t> Glonass1009(int slot, int df040) {
  gnss::test::BitWriter w;
  w.U(12, 1009).U(12, 0).U(27, 3600000).U(1, 0).U(5, 1).U(1, 0).U(3, 0);                     // DF002 ... DF037
  w.U(6, static_cast<std::uint64_t>(slot)).U(1, 0).U(5, static_cast<std::uint64_t>(df040));  // DF038-DF040
  w.U(25, 1000).I(20, 0).U(7, 0);                                                            // DF041-DF043
  return MakeFrame(w.bytes());
}

// The G1 phase of the single satellite of an observation record, as its frequency channel gives it.
int ChannelOfPhase(const GnssRtcmData& rec) {
  auto msm = std::get<std::shared_ptr<gnss::RtcmMsm>>(rec.Data);
  (void)msm->ProcObs();
  const double l = msm->ObsV.at(0)->L.At(0);
  for (int k = -7; k <= 13; ++k) {
    if (l == 70 * 299792.458 / gnss::GloWaveLen(2, k)) return k;
  }
  return 99;
}

// GLONASS observations without a channel of their own take the latest one the same stream gave
// (1020, 1009-1012), each stream its own (each channel, each origin of one); before any, the slot
// table's, told once per stream.
TEST(GnssRtcmChannelTest, GlonassChannelsComeFromTheStreamItself) {
  testing::LogCapture logs;
  auto a = NewGnssRtcmChannel();
  auto b = NewGnssRtcmChannel();
  Recorder ra, rb;
  ra.Attach(*a);
  rb.Attach(*b);
  a->Feed(Glonass1084(9));     // nothing yet: the table's -2
  a->Feed(Glonass1084(10));    // still the table's (-7), not told again
  a->Feed(Glonass1020(9, 4));  // slot 9: channel -3
  a->Feed(Glonass1084(9));
  a->Feed(Glonass1009(9, 10));  // slot 9: channel +3, the latest
  a->Feed(Glonass1084(9));
  a->Feed(Glonass1020(9, 21));  // DF040 above 20 names no channel: +3 stays
  a->Feed(Glonass1084(9));
  b->Feed(Glonass1084(9));            // another stream knows nothing of the first one's
  b->FeedFrom(7, Glonass1020(9, 4));  // nor do the streams of a server's clients of each other's
  b->FeedFrom(8, Glonass1084(9));
  b->FeedFrom(7, Glonass1084(9));
  ASSERT_EQ(ra.recs.size(), 8u);
  ASSERT_EQ(rb.recs.size(), 4u);
  EXPECT_EQ(ChannelOfPhase(*ra.recs[0].rec), -2);
  EXPECT_EQ(ChannelOfPhase(*ra.recs[1].rec), -7);
  EXPECT_EQ(ChannelOfPhase(*ra.recs[3].rec), -3);
  EXPECT_EQ(ChannelOfPhase(*ra.recs[5].rec), 3);
  EXPECT_EQ(ChannelOfPhase(*ra.recs[7].rec), 3);
  EXPECT_EQ(ChannelOfPhase(*rb.recs[0].rec), -2);
  EXPECT_EQ(ChannelOfPhase(*rb.recs[2].rec), -2);
  EXPECT_EQ(ChannelOfPhase(*rb.recs[3].rec), -3);
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 3u);  // a, b, and b's client 8
  for (const auto& e : entries) {
    EXPECT_EQ(e.level, log::kLevelWarn);
    EXPECT_NE(e.msg.find("GLONASS message 1084 carries no frequency channels"), std::string::npos) << e.msg;
  }
}

}  // namespace
}  // namespace rtcmscope::stream
