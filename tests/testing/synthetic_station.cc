#include "testing/synthetic_station.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <string>

#include "gnss/station.h"
#include "rtcm/frame_layout.h"
#include "support/bit_fields.h"
#include "support/bytes_builder.h"

namespace rtcmscope::testing {
namespace {

constexpr double kLightSpeed = 299792458.0;
constexpr double kMsPerM = 1000.0 / kLightSpeed;
constexpr std::int64_t kWeekMs = 604800000;
constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kGpsMinusUtcMs = 18000;  // leap seconds of the dates this station is used at
constexpr std::int64_t kBdsBehindGpsMs = 14000;
constexpr std::int64_t kMoscowAheadOfUtcMs = 3 * 3600000;
// Half a sidereal day: the period of the range swing of a satellite in medium earth orbit.
constexpr double kOrbitS = 43082.0;

// GLONASS frequency channel by slot (1 to 24); antipodal slots share a channel.
constexpr std::array<int, 24> kGloChannelBySlot = {1,  -4, 5, 6,  1, -4, 5, 6, -2, -7, 0, -1,
                                                   -2, -7, 0, -1, 4, -3, 3, 2, 4,  -3, 3, 2};

std::int64_t FloorMod(std::int64_t a, std::int64_t b) { return ((a % b) + b) % b; }

// DF407, the extended lock-time indicator: 0..63 count milliseconds; above, each block of 32 steps
// doubles the step, up to 704 for 2^26 ms and more.
std::uint64_t LockIndicator(std::int64_t lock_ms) {
  if (lock_ms < 64) return static_cast<std::uint64_t>(std::max<std::int64_t>(lock_ms, 0));
  if (lock_ms >= (std::int64_t{1} << 26)) return 704;
  const int g = std::bit_width(static_cast<std::uint64_t>(lock_ms)) - 1 - 5;  // step 2^g
  return static_cast<std::uint64_t>(32 * g + (lock_ms >> g));
}

// `count` distinct satellite numbers in 1..`highest`, ascending.
std::vector<int> DrawPrns(std::mt19937_64& rng, int count, int highest) {
  std::vector<int> all(static_cast<std::size_t>(highest));
  for (int i = 0; i < highest; ++i) all[static_cast<std::size_t>(i)] = i + 1;
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(static_cast<std::size_t>(count));
  std::sort(all.begin(), all.end());
  return all;
}

// An antenna position near 30.5 N 114.4 E, a few kilometres apart per station, in ECEF (WGS 84).
std::array<double, 3> StationPosition(int station_id) {
  constexpr double kA = 6378137.0;
  constexpr double kE2 = 6.69437999014e-3;
  const double lat = (30.5 + 0.01 * (station_id % 97)) * std::numbers::pi / 180.0;
  const double lon = (114.4 + 0.01 * (station_id / 97 % 97)) * std::numbers::pi / 180.0;
  const double h = 30.0 + station_id % 50;
  const double n = kA / std::sqrt(1.0 - kE2 * std::sin(lat) * std::sin(lat));
  return {(n + h) * std::cos(lat) * std::cos(lon), (n + h) * std::cos(lat) * std::sin(lon),
          (n * (1.0 - kE2) + h) * std::sin(lat)};
}

/// Fields written in wire order into a zeroed buffer with room for the largest message.
class FieldWriter {
 public:
  explicit FieldWriter(std::span<std::uint8_t> body) : body_(body) {}
  void U(std::size_t width, std::uint64_t value) {
    support::SetBitU64(body_, pos_, width, value);
    pos_ += width;
  }
  void S(std::size_t width, std::int64_t value) {
    support::SetBitI64(body_, pos_, width, value);
    pos_ += width;
  }
  std::size_t Bytes() const { return (pos_ + 7) / 8; }

 private:
  std::span<std::uint8_t> body_;
  std::size_t pos_ = 0;
};

}  // namespace

SyntheticStation::SyntheticStation(int station_id, std::uint64_t seed) : station_id_(station_id & 0xFFF) {
  std::mt19937_64 rng(seed ^ (static_cast<std::uint64_t>(station_id) * 0x9E3779B97F4A7C15ull));
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // GPS 1C + 2L, GLONASS 1C + 2C, Galileo 1C + 5Q, BeiDou 2I + 7I: the signal ids of each system.
  constexpr std::array<std::array<int, kSignalsPerSatellite>, 4> kSignals = {{{2, 16}, {2, 8}, {2, 23}, {2, 14}}};
  constexpr std::array<int, 4> kHighestPrn = {32, 24, 36, 46};
  for (std::size_t s = 0; s < systems_.size(); ++s) {
    System& sys = systems_[s];
    sys.msg_id = kMsms[s].msg_id;
    sys.signal_ids = kSignals[s];
    for (int prn : DrawPrns(rng, kMsms[s].satellites, kHighestPrn[s])) {
      Satellite sat;
      sat.prn = prn;
      if (sys.msg_id == 1087) sat.glo_channel = kGloChannelBySlot[static_cast<std::size_t>(prn - 1)];
      sat.mean_m = 23000e3 + 500e3 * unit(rng);
      sat.swing_m = 2500e3 + 300e3 * unit(rng);
      sat.phase_rad = 2.0 * std::numbers::pi * unit(rng);
      sat.cnr_dbhz = 47.0 + 3.0 * unit(rng);
      sat.ambiguity_m = 0.19 * std::floor(200.0 * unit(rng));
      sys.sats.push_back(sat);
    }
  }

  gnss::GnssStation st;
  st.Id = static_cast<std::uint16_t>(station_id_);
  st.NaviIndicator = 14;  // GPS, GLONASS, Galileo; not a reference station
  st.Pos = StationPosition(station_id);
  gnss::Gnss1033Rec rec;
  rec.StaId = static_cast<std::uint16_t>(station_id_);
  rec.AntennaDescriptor = "SYNTHETIC-ANT";
  rec.AntennaSerialNumber = std::to_string(station_id);
  rec.ReceiverTypeDescriptor = "SYNTHETIC-RCV";
  rec.ReceiverFirmwareVersion = "1.0";
  rec.ReceiverSerialNumber = std::to_string(seed % 100000);
  support::BytesBuilder b;
  gnss::EncodeRtcm1005_ALL(st, b, 0);
  station_frames_.assign(b.Buff(0, 0).begin(), b.Buff(0, 0).end());
  b.Reset();
  gnss::EncodeRtcm1033_ALL(rec, b, 0);
  station_frames_.insert(station_frames_.end(), b.Buff(0, 0).begin(), b.Buff(0, 0).end());
}

std::vector<std::uint8_t> SyntheticStation::Epoch(std::int64_t gps_ms) {
  if (!started_) {
    started_ = true;
    first_ms_ = gps_ms;
  }
  std::vector<std::uint8_t> out;
  out.reserve(1600);
  if (FloorMod(gps_ms, kStationMessagePeriodMs) == 0) out = station_frames_;

  const std::int64_t tow_ms = FloorMod(gps_ms, kWeekMs);
  const std::int64_t bds_tow_ms = FloorMod(gps_ms - kBdsBehindGpsMs, kWeekMs);
  // GLONASS time is Moscow time (UTC + 3 h): day of week (0 = Sunday, as 1980-01-06 was) in the top
  // 3 bits, milliseconds of the day below.
  const std::int64_t moscow_ms = gps_ms - kGpsMinusUtcMs + kMoscowAheadOfUtcMs;
  const std::int64_t glo_field = (FloorMod(moscow_ms / kDayMs, 7) << 27) | FloorMod(moscow_ms, kDayMs);
  const std::array<std::int64_t, 4> epoch_fields = {tow_ms, glo_field, tow_ms, bds_tow_ms};
  const double t_s = static_cast<double>(gps_ms) / 1000.0;
  const std::int64_t lock_ms = gps_ms - first_ms_;
  for (std::size_t s = 0; s < systems_.size(); ++s) {
    AppendMsm7(systems_[s], static_cast<std::uint32_t>(epoch_fields[s]), t_s, lock_ms, s + 1 < systems_.size(), out);
  }
  return out;
}

void SyntheticStation::AppendMsm7(const System& sys, std::uint32_t epoch_field, double t_s, std::int64_t lock_ms,
                                  bool more, std::vector<std::uint8_t>& out) const {
  // Room for the largest message: the frame is written in place behind its 3-byte head.
  std::array<std::uint8_t, 1029> frame{};
  FieldWriter f(std::span<std::uint8_t>(frame).subspan(rtcm::kFrameHeadBytes, 1023));
  f.U(12, static_cast<std::uint64_t>(sys.msg_id));   // DF002
  f.U(12, static_cast<std::uint64_t>(station_id_));  // DF003
  f.U(30, epoch_field);                              // DF004 / DF416+DF034 / DF248 / DF427
  f.U(1, more ? 1 : 0);                              // DF393 multiple message bit
  f.U(3, 0);                                         // DF409 IODS
  f.U(7, 0);                                         // DF001 reserved
  f.U(2, 0);                                         // DF411 clock steering
  f.U(2, 0);                                         // DF412 external clock
  f.U(1, 0);                                         // DF417 smoothing
  f.U(3, 0);                                         // DF418 smoothing interval
  std::uint64_t sat_mask = 0;
  for (const auto& s : sys.sats) sat_mask |= std::uint64_t{1} << (64 - s.prn);
  f.U(64, sat_mask);  // DF394, bit 63 is satellite 1
  std::uint32_t sig_mask = 0;
  for (int id : sys.signal_ids) sig_mask |= std::uint32_t{1} << (32 - id);
  f.U(32, sig_mask);                                                                   // DF395, bit 31 is signal 1
  for (std::size_t i = 0; i < sys.sats.size() * kSignalsPerSatellite; ++i) f.U(1, 1);  // DF396: every cell

  // Each satellite's range and range rate now; the rough range is rounded to the nearest 2^-10 ms
  // so that the fine parts stay well inside their fields.
  struct Now {
    double range_ms;
    double rough_ms;
    double rate_mps;
    double cnr_dbhz;
  };
  std::array<Now, 16> now{};
  const double w = 2.0 * std::numbers::pi / kOrbitS;
  for (std::size_t i = 0; i < sys.sats.size(); ++i) {
    const Satellite& s = sys.sats[i];
    const double angle = w * t_s + s.phase_rad;
    const double range_m = s.mean_m + s.swing_m * std::sin(angle);
    now[i].range_ms = range_m * kMsPerM;
    now[i].rough_ms = std::round(now[i].range_ms * 1024.0) / 1024.0;
    now[i].rate_mps = s.swing_m * w * std::cos(angle);
    // Stronger near the closest point of the swing: 40 to 50 dB-Hz over both signals.
    now[i].cnr_dbhz = s.cnr_dbhz - 4.0 * (1.0 + std::sin(angle)) / 2.0;
  }
  for (std::size_t i = 0; i < sys.sats.size(); ++i) {
    f.U(8, static_cast<std::uint64_t>(std::floor(now[i].rough_ms)));  // DF397, 1 ms
  }
  for (const auto& s : sys.sats) {
    // DF419 extended satellite info: GLONASS gives its frequency channel + 7, the others send 0.
    f.U(4, sys.msg_id == 1087 ? static_cast<std::uint64_t>(s.glo_channel + 7) : 0);
  }
  for (std::size_t i = 0; i < sys.sats.size(); ++i) {
    const double ms = now[i].rough_ms;
    f.U(10, static_cast<std::uint64_t>(std::lround((ms - std::floor(ms)) * 1024.0)) & 0x3FF);  // DF398, 2^-10 ms
  }
  for (std::size_t i = 0; i < sys.sats.size(); ++i) f.S(14, std::lround(now[i].rate_mps));  // DF399, 1 m/s
  // Signal data, cell by cell (satellite-major): the second signal a little later (ionosphere).
  for (std::size_t i = 0; i < sys.sats.size(); ++i) {
    for (int k = 0; k < kSignalsPerSatellite; ++k) {
      const double fine_ms = now[i].range_ms - now[i].rough_ms + 1.5e-8 * k;
      f.S(20, std::lround(fine_ms * 0x1p29));  // DF405, 2^-29 ms
    }
  }
  for (std::size_t i = 0; i < sys.sats.size(); ++i) {
    for (int k = 0; k < kSignalsPerSatellite; ++k) {
      const double fine_ms = now[i].range_ms - now[i].rough_ms - 1.5e-8 * k + sys.sats[i].ambiguity_m * kMsPerM;
      f.S(24, std::lround(fine_ms * 0x1p31));  // DF406, 2^-31 ms
    }
  }
  const std::size_t cells = sys.sats.size() * kSignalsPerSatellite;
  for (std::size_t j = 0; j < cells; ++j) f.U(10, LockIndicator(lock_ms));  // DF407
  for (std::size_t j = 0; j < cells; ++j) f.U(1, 0);                        // DF420 half-cycle ambiguity
  for (std::size_t i = 0; i < sys.sats.size(); ++i) {
    for (int k = 0; k < kSignalsPerSatellite; ++k) {
      f.U(10, static_cast<std::uint64_t>(std::lround((now[i].cnr_dbhz - 3.0 * k) * 16.0)));  // DF408, 2^-4 dB-Hz
    }
  }
  for (std::size_t i = 0; i < sys.sats.size(); ++i) {
    const double fine_mps = now[i].rate_mps - static_cast<double>(std::lround(now[i].rate_mps));
    for (int k = 0; k < kSignalsPerSatellite; ++k) f.S(15, std::lround(fine_mps * 10000.0) + k);  // DF404, 0.0001 m/s
  }
  const std::size_t n = rtcm::WriteFrame(frame, std::span(frame).subspan(rtcm::kFrameHeadBytes, f.Bytes()));
  out.insert(out.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace rtcmscope::testing
