#include "stream/stream_dating.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gnss/gnss_time.h"
#include "support/bit_fields.h"
#include "support/time_helpers.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::stream {
namespace {

const support::Time kNow = support::Time::FromCivilUtc(2027, 1, 2, 12, 0, 0);  // a Saturday

std::string Text(const support::Time& t) { return support::DateTimeString2(t.UTC()); }

// A body of `bits` bits with the fields (width, value) in order from bit 0, the rest zero.
std::vector<std::uint8_t> Body(std::size_t bits, std::initializer_list<std::pair<std::size_t, std::uint64_t>> fields) {
  std::vector<std::uint8_t> body((bits + 7) / 8 + 8, 0);  // room for whole-word writes
  std::size_t pos = 0;
  for (const auto& [width, value] : fields) {
    support::SetBitU64(body, pos, width, value);
    pos += width;
  }
  body.resize((bits + 7) / 8);
  return body;
}

// A 1013 frame with no message entries: its UTC date and time and DF054.
std::vector<std::uint8_t> Frame1013(int mjd, int sod, int leap) {
  // DF002, DF003, DF051, DF052, DF053, DF054
  return testing::MakeFrame(Body(70, {{12, 1013}, {12, 0}, {16, mjd}, {17, sod}, {5, 0}, {8, leap}}));
}

// A frame of message `number` whose body is `bits` zero bits after the number: CRC-valid, cut short.
std::vector<std::uint8_t> CutFrame(int number, std::size_t bits) {
  return testing::MakeFrame(Body(12 + bits, {{12, static_cast<std::uint64_t>(number)}}));
}

void Append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

// Each capture dates itself from its first dating message; the reference is its first observation
// epoch in that date (GLONASS included), or the date itself when it has no observation.
TEST(StreamDatingTest, CapturesAreDatedByTheirOwnMessages) {
  const struct {
    const char* capture;
    int dated_by;
    const char* reference;  // GPS time
  } cases[] = {
      {"swiftnav-gnss-converters/RTCM3.bin", 1013, "2017-07-05 05:05:17"},
      {"swiftnav-gnss-converters/switch-legacy-msm-legacy-msm.rtcm", 1013, "2018-05-23 13:46:59"},  // a 1012 first
      {"gnss-rtcm-decoder/RTK134_202102051543.rtcm3", 1045, "2021-02-05 15:44:08"},
      {"qzsl6tool/20221213-010900.rtcm", 1045, "2022-12-13 01:09:22"},
      // 1019 only: its 10-bit week is the latest not after the clock (2009, not 2029).
      {"rtklib/testglo.rtcm3", 1019, "2009-12-18 23:07:00"},
      {"rtklib/GMSD7_20121014.rtcm3", 1019, "2012-10-13 23:59:44"},
      {"swiftnav-gnss-converters/wn-rollover2.rtcm", 1042, "2019-04-23 10:00:00"},  // no epochs: the ephemeris' toc
      // No dating message: the first epoch with a time of week, in the clock's week.
      {"swiftnav-gnss-converters/msm.rtcm", 0, "2026-12-30 14:53:07"},
      {"gnss-rtcm-decoder/framing/reference-3msg-1brokenCRC.rtcm3", 0, "2026-12-31 21:02:16"},  // a 1087 first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture);
    const auto path = testing::CapturePath(c.capture);
    if (!path) {
      std::cout << testing::NeedsCapture(c.capture) << "\n";
      continue;
    }
    testing::LogCapture logs;
    const auto date = DateReplayFile(path->string(), kNow);
    ASSERT_TRUE(date.has_value());
    EXPECT_EQ(date->dated_by, c.dated_by);
    EXPECT_EQ(Text(date->reference), c.reference);
    EXPECT_TRUE(logs.entries().empty());
  }
  // Nothing to date from: GLONASS epochs only, SSR only, no file.
  for (const char* capture : {"gnss-rtcm-decoder/MSM7/msg1087.rtcm3", "pyrtcm/pygpsdata-1240-1264.log"}) {
    SCOPED_TRACE(capture);
    if (const auto path = testing::CapturePath(capture)) {
      EXPECT_FALSE(DateReplayFile(path->string(), kNow));
    }
  }
  EXPECT_FALSE(DateReplayFile("/nonexistent/capture.rtcm3", kNow));
}

// Only the head is read: a dating message that ends beyond the bound leaves the replay dated by
// the clock.
TEST(StreamDatingTest, ADateBeyondTheBoundIsNotSeen) {
  RS_CAPTURE_OR_SKIP(rtcm3, "swiftnav-gnss-converters/RTCM3.bin");
  const auto data = testing::ReadFileBytes(rtcm3);
  const auto frames = testing::ReferenceScan(data);
  const auto first_1013 = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.msg_id() == 1013; });
  ASSERT_NE(first_1013, frames.end());
  const std::size_t end = first_1013->offset + first_1013->bytes.size();
  const std::span<const std::uint8_t> all(data);
  const auto whole = DateReplay(all.first(end), kNow);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->dated_by, 1013);
  EXPECT_EQ(Text(whole->reference), "2017-07-05 05:05:17");
  const auto cut = DateReplay(all.first(end - 1), kNow);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->dated_by, 0);
  EXPECT_EQ(Text(cut->reference), "2026-12-30 05:05:17");  // the Wednesday nearest the clock

  // The same for a file: epochs, then junk, then a 1013 that ends before or after the bound.
  RS_CAPTURE_OR_SKIP(msm, "swiftnav-gnss-converters/msm.rtcm");
  const auto epochs = testing::ReadFileBytes(msm);
  const auto frame_1013 = Frame1013(58121, 14 * 3600 + 53 * 60, 18);  // 2018-01-03 14:53:00 UTC
  testing::TempDir dir;
  const struct {
    const char* name;
    std::size_t frame_end;  // where the 1013 ends in the file
    std::size_t bound;
    int dated_by;
    const char* reference;
  } cases[] = {
      {"before the bound", kReplayDatingBytes, kReplayDatingBytes, 1013, "2018-01-03 14:53:07"},
      {"across the bound", kReplayDatingBytes + 1, kReplayDatingBytes, 0, "2026-12-30 14:53:07"},
      {"before a bound given", 100000, 100000, 1013, "2018-01-03 14:53:07"},
      {"across a bound given", 100000, 99999, 0, "2026-12-30 14:53:07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> file = epochs;
    file.resize(c.frame_end - frame_1013.size(), 0);
    Append(file, frame_1013);
    const auto path = dir.path() / "capture.rtcm3";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    const auto date = DateReplayFile(path.string(), kNow, c.bound);
    ASSERT_TRUE(date);
    EXPECT_EQ(date->dated_by, c.dated_by);
    EXPECT_EQ(Text(date->reference), c.reference);
  }
}

// 1013 and whole-week ephemerides come before 1019, whose week is only the clock's guess; a 1013
// without DF054 takes the leap seconds of its date.
TEST(StreamDatingTest, WholeDatesComeBeforeTheGpsWeekGuess) {
  RS_CAPTURE_OR_SKIP(testglo, "rtklib/testglo.rtcm3");
  auto data = testing::ReadFileBytes(testglo);
  // 2009-12-18 is MJD 55183; at 23:06:45 UTC the stream's first epoch is 23:07:00 GPS (15 s).
  Append(data, Frame1013(55183, 23 * 3600 + 6 * 60 + 45, 0));
  const auto date = DateReplay(data, kNow);
  ASSERT_TRUE(date);
  EXPECT_EQ(date->dated_by, 1013);
  EXPECT_EQ(Text(date->reference), "2009-12-18 23:07:00");

  gnss::Gnss1013Rec rec;
  rec.Mjd = 55183;
  rec.SecondsOfDay = 23 * 3600 + 6 * 60 + 45;
  EXPECT_EQ(Text(*DateOfSystemParameters(rec)), "2009-12-18 23:07:00");
  rec.LeapSeconds = 18;  // DF054 as sent, even when the table says otherwise
  EXPECT_EQ(Text(*DateOfSystemParameters(rec)), "2009-12-18 23:07:03");
  rec.Mjd = 0;
  EXPECT_FALSE(DateOfSystemParameters(rec));
}

// The scan decodes only what cannot fault: cut dating messages and damaged frames are passed over
// without a word (the channel reports them when the replay is fed).
TEST(StreamDatingTest, CutMessagesAreSkippedQuietly) {
  std::vector<std::uint8_t> head;
  Append(head, CutFrame(1019, 100));  // no length gate of its own
  Append(head, CutFrame(1045, 100));  // refused by its decoder
  Append(head, CutFrame(1013, 40));   // shorter than its fixed part
  Append(head, CutFrame(1077, 30));   // an MSM header cut in its epoch
  Append(head, Frame1013(0, 0, 18));  // no date
  testing::LogCapture logs;
  EXPECT_FALSE(DateReplay(head, kNow));
  for (const char* capture : {"swiftnav-gnss-converters/msm7.rtcm", "swiftnav-gnss-converters/test_gal_eph.rtcm"}) {
    SCOPED_TRACE(capture);
    if (const auto path = testing::CapturePath(capture)) (void)DateReplayFile(path->string(), kNow);
  }
  EXPECT_TRUE(logs.entries().empty()) << logs.messages().front();
  // After them, a whole 1013 dates the head.
  Append(head, Frame1013(58121, 0, 18));
  const auto date = DateReplay(head, kNow);
  ASSERT_TRUE(date);
  EXPECT_EQ(Text(date->reference), "2018-01-03 00:00:18");
}

}  // namespace
}  // namespace rtcmscope::stream
