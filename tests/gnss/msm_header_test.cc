/*
 * Checks how an MSM header is decoded from bits and how its epoch becomes a full time. HeaderAt
 * turns an MsmSpec into bytes, DecodeEx reads them from a given start bit, and DecodeTime then
 * places the epoch next to a reference time. The caller sets Sys before either call, because the
 * system decides how the epoch bits are read and which fields hold the result. Failures take two
 * forms: too many cells come back as an error status, while a message that ends early throws
 * BitRangeError.
 */
#include "gnss/msm_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "msm_writer.h"
#include "support/bit_fields.h"

namespace rtcmscope::gnss {
namespace {

using test::BitWriter;
using test::MsmSpec;
using test::WriteMsmHeader;

// Used for GPS times as well: the civil fields are then read on the GPS scale, with no leap
// seconds applied.
Time Utc(int y, int mo, int d, int h, int mi, int s) { return Time::FromCivilUtc(y, mo, d, h, mi, s); }

// The header of `spec` after `lead` bits of padding.
std::vector<std::uint8_t> HeaderAt(const MsmSpec& spec, std::size_t lead) {
  BitWriter w;
  if (lead > 0) w.U(lead, (std::uint64_t{1} << lead) - 1);  // ones, so a misplaced read shows
  WriteMsmHeader(w, spec);
  // Ones behind the header as well, so that reading too many cell bits shows up as extra cells.
  w.U(8, 0xFF);
  return w.bytes();
}

TEST(RtcmMsmHeaderTest, ReadsEveryFieldAndTheMasksAtAnyStartBit) {
  MsmSpec s;
  s.msg_id = 1077;
  s.sta = 0xABC;
  s.epoch = 0x2345678A;
  s.sync = 1;
  s.iods = 5;
  s.reserved = 0x55;
  s.clk_str = 2;
  s.clk_ext = 1;
  s.smooth = 1;
  s.smooth_int = 6;
  s.sats = {3, 17};
  s.sigs = {2, 15};
  // Two satellites by two signals need four cell bits. One is zero, so that CellN, which counts
  // the set bits, differs from the length of the mask.
  s.cells = {1, 0, 1, 1};
  // Covers a byte-aligned start, a start within the first byte and one beyond it.
  for (int a : {0, 3, 13}) {
    SCOPED_TRACE(a);
    const auto msg = HeaderAt(s, static_cast<std::size_t>(a));
    RtcmMsmHeader h = NewRtcmMsmHeader();
    h.Sys = kSysGps;
    const MsmHeaderDecode r = h.DecodeEx(msg, a);
    ASSERT_TRUE(r.err.ok()) << r.err.error();
    // The fields before the masks take 73 bits, the satellite mask 64 and the signal mask 32,
    // which makes 169; the four cell bits bring it to 173.
    EXPECT_EQ(r.next_bit, a + 173);
    EXPECT_EQ(h.MsgId, 1077);
    EXPECT_EQ(h.StaId, 0xABC);
    EXPECT_EQ(h.TOW, 0x2345678Au);
    // Day of week and time of day belong to GLONASS and stay zero for GPS.
    EXPECT_EQ(h.DOW, 0);
    EXPECT_EQ(h.TOD, 0);
    EXPECT_EQ(h.Sync, 1);
    EXPECT_EQ(h.IODS, 5);
    EXPECT_EQ(h.TimeS, 0x55);
    EXPECT_EQ(h.ClkStr, 2);
    EXPECT_EQ(h.ClkExt, 1);
    EXPECT_EQ(h.Smooth, 1);
    EXPECT_EQ(h.SmoothInterval, 6);
    ASSERT_EQ(h.SatN, 2);
    EXPECT_EQ(h.Sats[0], 3);
    EXPECT_EQ(h.Sats[1], 17);
    ASSERT_EQ(h.SigN, 2);
    EXPECT_EQ(h.Sigs[0], 2);
    EXPECT_EQ(h.Sigs[1], 15);
    EXPECT_EQ(h.CellN, 3);
    EXPECT_EQ((std::vector<int>{h.CellMask[0], h.CellMask[1], h.CellMask[2], h.CellMask[3], h.CellMask[4]}),
              (std::vector<int>{1, 0, 1, 1, 0}));
  }
}

// The first and last bit of each mask must map to 1 and 64 for satellites, and to 1 and 32 for
// signals, since the numbering starts at one. The spec lists no cells, and the header then carries
// all four cell bits set.
TEST(RtcmMsmHeaderTest, MasksAtTheirEdges) {
  MsmSpec s;
  s.sats = {1, 64};
  s.sigs = {1, 32};
  RtcmMsmHeader h;
  h.Sys = kSysGal;
  const auto r = h.DecodeEx(HeaderAt(s, 0), 0);
  ASSERT_TRUE(r.err.ok());
  EXPECT_EQ(r.next_bit, 169 + 4);
  EXPECT_EQ(h.SatN, 2);
  EXPECT_EQ(h.Sats[0], 1);
  EXPECT_EQ(h.Sats[1], 64);
  EXPECT_EQ(h.Sigs[0], 1);
  EXPECT_EQ(h.Sigs[1], 32);
  EXPECT_EQ(h.CellN, 4);
}

// The limit applies to the product of satellites and signals, not to either count: 8 by 8 and 2 by
// 32 give exactly 64 and pass, while 3 by 22 gives 66 and is refused.
TEST(RtcmMsmHeaderTest, MoreThan64CellsAreRefused) {
  const struct {
    int sats, sigs;
    bool ok;
  } cases[] = {{9, 8, false}, {8, 8, true}, {64, 1, true}, {64, 2, false}, {3, 22, false}, {2, 32, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sats) + "x" + std::to_string(c.sigs));
    MsmSpec s;
    s.msg_id = 1087;
    for (int i = 1; i <= c.sats; ++i) s.sats.push_back(i);
    for (int k = 1; k <= c.sigs; ++k) s.sigs.push_back(k);
    RtcmMsmHeader h;
    h.Sys = kSysGlo;
    const auto r = h.DecodeEx(HeaderAt(s, 0), 0);
    EXPECT_EQ(h.SatN, c.sats);
    EXPECT_EQ(h.SigN, c.sigs);
    if (c.ok) {
      EXPECT_TRUE(r.err.ok());
      EXPECT_EQ(r.next_bit, 169 + c.sats * c.sigs);
      EXPECT_EQ(h.CellN, c.sats * c.sigs);
    } else {
      // The position is unusable after a refusal, so callers have to look at err before they
      // continue from next_bit.
      EXPECT_EQ(r.next_bit, -1);
      EXPECT_EQ(r.err.error(), "[1087] number of GNSS Cell Mask(DF396) greater than 64, nsat=" +
                                   std::to_string(c.sats) + ", nsig=" + std::to_string(c.sigs));
      EXPECT_EQ(h.CellN, 0);
      EXPECT_EQ(h.Sats[c.sats - 1], c.sats);  // the masks stay
    }
  }
}

TEST(RtcmMsmHeaderTest, ShortMessageFaultsAfterKeepingWhatWasRead) {
  MsmSpec s;
  s.msg_id = 1074;
  s.sta = 77;
  s.epoch = 123456;
  s.sats = {3, 17};
  s.sigs = {2};
  const auto full = HeaderAt(s, 0);
  // 80 bits: the mask bit of satellite 3 (bit 75) is in, that of satellite 17 (bit 89) is not.
  const std::vector<std::uint8_t> cut(full.begin(), full.begin() + 10);
  RtcmMsmHeader h;
  h.Sys = kSysGps;
  EXPECT_THROW((void)h.DecodeEx(cut, 0), support::BitRangeError);
  EXPECT_EQ(h.MsgId, 1074);
  EXPECT_EQ(h.StaId, 77);
  EXPECT_EQ(h.TOW, 123456u);
  // SatN grows as the mask bits are read, so after a fault it counts just the satellites found up
  // to that point.
  EXPECT_EQ(h.SatN, 1);
  EXPECT_EQ(h.Sats[0], 3);
  EXPECT_EQ(h.SigN, 0);

  // A cut inside the cell mask.
  const std::vector<std::uint8_t> cut2(full.begin(), full.begin() + 21);  // 168 bits
  RtcmMsmHeader h2;
  h2.Sys = kSysGps;
  EXPECT_THROW((void)h2.DecodeEx(cut2, 0), support::BitRangeError);
  EXPECT_EQ(h2.SatN, 2);
  // Signal 2 is at bit 138, well before the cut, so it has already been counted.
  EXPECT_EQ(h2.SigN, 1);
  EXPECT_EQ(h2.CellN, 0);

  RtcmMsmHeader h3;
  EXPECT_THROW((void)h3.DecodeEx({}, 0), support::BitRangeError);
  // A negative start bit raises the same fault as a message that is too short.
  EXPECT_THROW((void)h3.DecodeEx(full, -1), support::BitRangeError);
}

// BeiDou epochs are moved to GPS time; GLONASS carries day of week and time of day instead.
TEST(RtcmMsmHeaderTest, EpochLayoutBySystem) {
  MsmSpec s;
  s.epoch = 604799000;
  RtcmMsmHeader bds;
  bds.Sys = kSysBds;
  ASSERT_TRUE(bds.DecodeEx(HeaderAt(s, 0), 0).err.ok());
  // 604799000 + 14000 ms. The sum passes the week length of 604800000 ms and is deliberately not
  // wrapped; DecodeTime resolves it.
  EXPECT_EQ(bds.TOW, 604813000u);
  // A negative BeiDou time of week in 30 bits (sent by some receivers for the first 14 s of a GPS
  // week) is the end of the previous BeiDou week.
  const struct {
    // A raw value of 604800000 or more is read as negative by subtracting 2^30. With -4000 the 14
    // s shift gives 10000; with -20000 it gives -6000, and one week is added to reach 604794000.
    // The rows with 604799999 and 604800000 stand on either side of that limit.
    std::uint32_t raw;
    std::uint64_t tow;
  } bds_cases[] = {{0, 14000},
                   {604799999, 604813999},
                   {(1u << 30) - 4000, 10000},
                   {(1u << 30) - 14000, 0},
                   {(1u << 30) - 20000, 604794000},
                   {604800000, 604800000u - 468941824u + 14000u}};
  for (const auto& c : bds_cases) {
    SCOPED_TRACE(c.raw);
    s.epoch = c.raw;
    RtcmMsmHeader h;
    h.Sys = kSysBds;
    ASSERT_TRUE(h.DecodeEx(HeaderAt(s, 0), 0).err.ok());
    EXPECT_EQ(h.TOW, c.tow);
  }

  // The GLONASS epoch has the day of week in its top 3 bits and the milliseconds of the day in the
  // lower 27. Here that is day 7 and one hour.
  s.epoch = (7u << 27) | 3600000u;
  RtcmMsmHeader glo;
  glo.Sys = kSysGlo;
  ASSERT_TRUE(glo.DecodeEx(HeaderAt(s, 0), 0).err.ok());
  EXPECT_EQ(glo.DOW, 7);
  EXPECT_EQ(glo.TOD, 3600000);
  EXPECT_EQ(glo.TOW, 0u);

  // The same 30 bits are taken whole as the time of week for these systems, without a check
  // against the length of a week.
  for (std::uint8_t sys : {kSysGps, kSysGal, kSysQzs, kSysSbs}) {
    RtcmMsmHeader h;
    h.Sys = sys;
    ASSERT_TRUE(h.DecodeEx(HeaderAt(s, 0), 0).err.ok());
    EXPECT_EQ(h.TOW, (7u << 27) | 3600000u);
    EXPECT_EQ(h.TOD, 0);
  }
}

// The fields are set by hand, so only the choice of week or day is tested. For GLONASS the time of
// day is moved back 3 hours and forward 18 seconds to reach GPS time: 00:00:05 becomes 21:00:23 on
// the previous date. The two rows with DOW 3 and 7 expect the same time, because the day comes
// from the reference alone.
TEST(RtcmMsmHeaderTest, DecodeTimePicksTheWeekAndDayNearestTheReference) {
  // GPS week 2305 begins on Sunday 2024-03-10.
  const Time week2305 = Utc(2024, 3, 10, 0, 0, 0);
  const struct {
    const char* name;
    std::uint8_t sys;
    std::uint64_t tow;
    std::int64_t tod;
    std::uint8_t dow;
    Time ref;
    Time want;
  } cases[] = {
      {"gps next week", kSysGps, 5000, 0, 0, Utc(2024, 3, 9, 23, 59, 50), Utc(2024, 3, 10, 0, 0, 5)},
      {"gps previous week", kSysGps, 604795000, 0, 0, Utc(2024, 3, 10, 0, 0, 10), Utc(2024, 3, 9, 23, 59, 55)},
      {"gps same week", kSysGal, 3600500, 0, 0, week2305.AddSeconds(7200), week2305.AddSeconds(3600.5)},
      // BDT 604799 s of week 2304 is GPS 13 s into week 2305.
      {"bds across the week", kSysBds, 604813000, 0, 0, week2305.AddSeconds(10), week2305.AddSeconds(13)},
      {"bds before the week", kSysBds, 604813000, 0, 0, week2305.AddSeconds(-30), week2305.AddSeconds(13)},
      // GLONASS 23:59:55 of the 6th when the reference is already 00:00:12 of the 7th there.
      {"glo previous day", kSysGlo, 0, 86395000, 0, Utc(2024, 3, 6, 21, 0, 30), Utc(2024, 3, 6, 21, 0, 13)},
      {"glo next day", kSysGlo, 0, 5000, 3, Utc(2024, 3, 6, 20, 59, 50), Utc(2024, 3, 6, 21, 0, 23)},
      {"glo ignores dow", kSysGlo, 0, 5000, 7, Utc(2024, 3, 6, 20, 59, 50), Utc(2024, 3, 6, 21, 0, 23)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RtcmMsmHeader h;
    h.Sys = c.sys;
    h.TOW = c.tow;
    h.TOD = c.tod;
    h.DOW = c.dow;
    EXPECT_EQ(h.DecodeTime(c.ref), c.want);
  }
}

TEST(RtcmMsmHeaderTest, UnsetReferenceMeansTheClockInGpsTime) {
  const Time gps_now = UTC2GPSTime(Time::Now().UTC());
  RtcmMsmHeader h;
  h.Sys = kSysGps;
  // Cut to whole milliseconds, the unit of TOW.
  h.TOW = static_cast<std::uint64_t>(Time2GpsT(gps_now).tow_s * 1000);
  const Time t = h.DecodeTime(Time());
  // DecodeTime reads the clock again later, so a week boundary may pass in between; taking the
  // nearest week still gives the same time.
  EXPECT_LT(std::abs(std::chrono::duration<double>(t.Sub(gps_now)).count()), 2.0);
}

// Each line ends in CRLF, including the last. The label satid carries the station number StaId,
// and the texts must match to the character.
TEST(RtcmMsmHeaderTest, StringHasFourLines) {
  RtcmMsmHeader h;
  h.MsgId = 1127;
  h.Sys = kSysBds;
  h.StaId = 4095;
  h.TOW = 604813000;
  h.DOW = 0;
  h.TOD = 0;
  h.Sync = 1;
  h.IODS = 7;
  h.TimeS = 127;
  h.ClkStr = 3;
  h.ClkExt = 2;
  h.Smooth = 1;
  h.SmoothInterval = 5;
  h.SatN = 12;
  h.SigN = 3;
  h.CellN = 30;
  EXPECT_EQ(h.String(),
            "msgid:1127, satid:4095, sys:BeiDou\r\n"
            "tow:604813000, dow:0, tod:0\r\n"
            "Sync:1, IODS:7, TimeS:127, ClkStr:3, ClkEx:2\r\n"
            "Smooth:1, SmoothInterval:5, satN:12, SigN:3, CellN:30\r\n");
  RtcmMsmHeader glo;
  glo.MsgId = 1087;
  glo.Sys = kSysGlo;
  glo.DOW = 7;
  glo.TOD = 86399999;
  EXPECT_EQ(glo.String(),
            "msgid:1087, satid:0, sys:GLONASS\r\n"
            "tow:0, dow:7, tod:86399999\r\n"
            "Sync:0, IODS:0, TimeS:0, ClkStr:0, ClkEx:0\r\n"
            "Smooth:0, SmoothInterval:0, satN:0, SigN:0, CellN:0\r\n");
  RtcmMsmHeader none;
  // A header without a system prints an empty name. The first 24 characters are exactly the first
  // line with its CRLF.
  EXPECT_EQ(none.String().substr(0, 24), "msgid:0, satid:0, sys:\r\n");
}

}  // namespace
}  // namespace rtcmscope::gnss
