#include "stream/stream_dating.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "gnss/msm_header.h"
#include "gnss/rtcm_msm.h"
#include "rtcm/frame_outcome.h"
#include "rtcm/resync_feeder.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "stream/message_table.h"
#include "support/bit_fields.h"

namespace rtcmscope::stream {

namespace {

// Bits of a whole 1019 (DF002 to DF137). Its decoder has no length gate of its own and would log
// the fault of a cut one; the scan decodes only what the channel will report on.
constexpr std::size_t kGpsEphemerisBits = 488;

// Galileo and BeiDou ephemerides whose decoders refuse a cut body without a word (1042, 1045,
// 1046 and the B-CNAV messages 29 and 30 check their length first).
bool IsQuietWholeWeekEphemeris(int id) { return id == 1042 || id == 1045 || id == 1046 || id == 29 || id == 30; }

// The header of an observation message, as far as its epoch: the legacy headers or the MSM one.
std::optional<gnss::RtcmMsmHeader> EpochHeader(std::span<const std::uint8_t> msg, const MessageRow& row) {
  gnss::RtcmMsmHeader h;
  h.Sys = row.sys;
  try {
    if (row.number >= 1001 && row.number <= 1004) {
      (void)gnss::ReadLegacyHeader(msg, 0, false, h);
    } else if (row.number >= 1009 && row.number <= 1012) {
      (void)gnss::ReadLegacyHeader(msg, 0, true, h);
    } else {
      (void)h.DecodeEx(msg, 0);  // a refused cell mask leaves the epoch read
    }
  } catch (const support::BitRangeError&) {
    return std::nullopt;
  }
  return h;
}

// What the head of a capture has shown so far.
class HeadScan {
 public:
  explicit HeadScan(const support::Time& now_gps) : now_gps_(now_gps) {}

  // Nothing the rest of the head could show would change the result.
  bool done() const { return whole_.has_value() && first_.has_value(); }

  void Frame(std::span<const std::uint8_t> msg) {
    if (msg.size() * 8 < static_cast<std::size_t>(kMessageNumberBits)) return;
    const auto id = static_cast<int>(support::GetBitU(msg, 0, 12));  // DF002
    const MessageRow* row = FindMessage(id);
    if (row == nullptr || msg.size() * 8 < static_cast<std::size_t>(row->fixed_bits)) return;
    if (row->family == MessageFamily::kObservation) {
      // SBAS epochs are not always on the GPS time of the other systems' epochs.
      if (row->sys == gnss::kSysSbs || (first_ && first_week_)) return;
      const auto header = EpochHeader(msg, *row);
      if (!header) return;
      if (!first_) first_ = header;
      if (!first_week_ && header->Sys != gnss::kSysGlo) first_week_ = header;
      return;
    }
    if (whole_) return;
    if (id == 1013) {
      gnss::Gnss1013Rec rec;
      try {
        if (gnss::ReadRtcm1013Head(rec, msg, 0) < 0) return;
      } catch (const support::BitRangeError&) {
        return;
      }
      if (const auto t = DateOfSystemParameters(rec)) whole_ = ReplayDate{*t, id};
      return;
    }
    const bool gps = id == 1019 && !gps_ && msg.size() * 8 >= kGpsEphemerisBits;
    if (!gps && !IsQuietWholeWeekEphemeris(id)) return;
    const gnss::EphDecodeResult decoded = gnss::DecodeRtcmEph(msg, 0);
    if (!decoded.Eph || decoded.Pos == -1) return;
    if (const auto t = DateOfWholeWeekEphemeris(*decoded.Eph)) {
      whole_ = ReplayDate{*t, id};
    } else if (const auto g = DateOfGpsEphemeris(*decoded.Eph, now_gps_)) {
      gps_ = ReplayDate{*g, id};
    }
  }

  // A whole date before the GPS week guessed from the clock; the first epoch dated against it.
  // Without either, the first epoch with a time of week is dated by the clock, as a live one
  // is: a stream that starts with GLONASS then takes its day from that GPS time, not the clock's.
  std::optional<ReplayDate> Result() const {
    std::optional<ReplayDate> date = whole_ ? whole_ : gps_;
    if (!date && first_week_) date = ReplayDate{first_week_->DecodeTime(now_gps_), 0};
    if (date && first_) date->reference = first_->DecodeTime(date->reference);
    return date;
  }

 private:
  const support::Time now_gps_;
  std::optional<gnss::RtcmMsmHeader> first_;       // the first observation epoch's header
  std::optional<gnss::RtcmMsmHeader> first_week_;  // the first with a time of week (not GLONASS)
  std::optional<ReplayDate> whole_;                // 1013 or a Galileo/BeiDou ephemeris
  std::optional<ReplayDate> gps_;                  // the first whole 1019
};

}  // namespace

std::optional<support::Time> DateOfSystemParameters(const gnss::Gnss1013Rec& rec) {
  if (rec.Mjd == 0) return std::nullopt;
  const support::Time utc =
      support::Time::FromUnix((std::int64_t{rec.Mjd} - gnss::kMjdOfUnixEpoch) * 86400 + rec.SecondsOfDay);
  const int leap = rec.LeapSeconds > 0 ? rec.LeapSeconds : gnss::GpsUtcOffsetAtUtc(utc);
  return utc.Add(std::chrono::seconds(leap));
}

std::optional<support::Time> DateOfWholeWeekEphemeris(const gnss::RtcmEph& eph) {
  switch (eph.Sys) {
    case gnss::kSysGal:  // Galileo week 0 is GPS week 1024
      return gnss::Gpst2Time(std::int64_t{eph.Week & 0xFFFu} + 1024, eph.Toc);
    case gnss::kSysBds: return gnss::AdjustWeekTime(eph.Toc, eph.Week & 0x1FFFu, gnss::kSysBds, {}).time;
    default: return std::nullopt;
  }
}

std::optional<support::Time> DateOfGpsEphemeris(const gnss::RtcmEph& eph, const support::Time& now_gps) {
  if (eph.Sys != gnss::kSysGps) return std::nullopt;
  return gnss::Gpst2Time(gnss::LatestGpsWeek(eph.Week & 0x3FFu, now_gps), eph.Toc);
}

std::optional<ReplayDate> DateReplay(std::span<const std::uint8_t> head, const support::Time& now) {
  HeadScan scan(gnss::UTC2GPSTime(now.UTC()));
  const std::unique_ptr<rtcm::Rtcm3RawBuf> raw = rtcm::NewRtcm32RawBuf();
  raw->OutputWarning = false;
  rtcm::ResyncFeeder feeder;
  // In blocks, so that the scan ends soon after what it looks for.
  constexpr std::size_t kBlock = 4096;
  for (std::size_t at = 0; at < head.size() && !scan.done(); at += kBlock) {
    feeder.Feed(*raw, head.subspan(at, std::min(kBlock, head.size() - at)), [&](int code) {
      if (code == rtcm::kFrameComplete && !scan.done()) scan.Frame(raw->GetRtcmMsgBuf());
    });
  }
  return scan.Result();
}

std::optional<ReplayDate> DateReplayFile(const std::string& path, const support::Time& now, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::vector<std::uint8_t> head(sized ? std::min(max_bytes, static_cast<std::size_t>(st.st_size)) : max_bytes);
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or an error: the source reports that one when it reads
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return DateReplay(head, now);
}

}  // namespace rtcmscope::stream
