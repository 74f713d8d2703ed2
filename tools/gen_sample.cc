// Writes a small synthetic RTCM 3 stream, dated now: a base station (1005, 1033), observation
// epochs of several systems in MSM4 and MSM7, and one GPS ephemeris. Every frame is built field by
// field with the byte builder's bit writers and closed with CRC-24Q. The values are plausible for
// a station near 30.5 N 114.4 E, not measured: the file is labelled synthetic.
//
// Usage: gen_sample OUTPUT [EPOCHS]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "gnss/station.h"
#include "rtcm/frame_layout.h"
#include "support/bytes_builder.h"

namespace {

using rtcmscope::support::BytesBuilder;

/// Fields written in wire order into a growing message.
class Fields {
 public:
  void U(std::size_t width, std::uint64_t value) {
    Grow(width);
    b_.SetBitU64(0, pos_, width, value);
    pos_ += width;
  }
  void S(std::size_t width, std::int64_t value) {
    Grow(width);
    b_.SetBitI64(0, pos_, width, value);
    pos_ += width;
  }
  void Text(const std::string& s) {  // 8-bit count, then the characters
    U(8, s.size());
    for (unsigned char c : s) U(8, c);
  }
  /// The message as a whole frame: preamble, length, body, CRC-24Q.
  std::vector<std::uint8_t> Frame() const { return rtcmscope::rtcm::MakeFrame(b_.Buff(0, 0)); }

 private:
  void Grow(std::size_t width) { b_.CheckSize(0, (pos_ + width + 7) / 8); }
  BytesBuilder b_;
  std::size_t pos_ = 0;
};

constexpr int kStation = 2101;
constexpr double kLightSpeed = 299792458.0;
constexpr std::int64_t kGpsEpochUnix = 315964800;  // 1980-01-06 00:00:00 UTC
constexpr std::int64_t kGpsMinusUtc = 18;
constexpr std::int64_t kWeekSeconds = 604800;

// The station messages are written by the analyzer's own encoders, so the default run's
// re-encoding check (-savehex 1) compares like with like.
std::vector<std::uint8_t> Station1005() {
  rtcmscope::gnss::GnssStation st;
  st.Id = kStation;
  st.NaviIndicator = 14;  // GPS, GLONASS, Galileo; not a reference station
  st.Pos = {-2267749.5123, 5009154.3456, 3221290.7891};
  BytesBuilder b;
  rtcmscope::gnss::EncodeRtcm1005_ALL(st, b, 0);
  const auto frame = b.Buff(0, 0);
  return {frame.begin(), frame.end()};
}

std::vector<std::uint8_t> Descriptor1033() {
  rtcmscope::gnss::Gnss1033Rec rec;
  rec.StaId = kStation;
  rec.AntennaDescriptor = "SYNTHETIC-ANT";
  rec.AntennaSerialNumber = "0001";
  rec.ReceiverTypeDescriptor = "SYNTHETIC-RCV";
  rec.ReceiverFirmwareVersion = "1.0";
  rec.ReceiverSerialNumber = "12345";
  BytesBuilder b;
  rtcmscope::gnss::EncodeRtcm1033_ALL(rec, b, 0);
  const auto frame = b.Buff(0, 0);
  return {frame.begin(), frame.end()};
}

struct Sat {
  int prn;
  double range_m;   // pseudorange
  double rate_mps;  // phase range rate
  int cnr;          // dB-Hz
};

/// One MSM4 or MSM7 message: `epoch_field` is the 30-bit time field of the system.
std::vector<std::uint8_t> Msm(int msg_id, int msm, std::uint32_t epoch_field, const std::vector<Sat>& sats,
                              const std::vector<int>& signal_ids, bool more) {
  Fields f;
  f.U(12, msg_id);
  f.U(12, kStation);
  f.U(30, epoch_field);
  f.U(1, more ? 1 : 0);  // DF393 multiple message bit
  f.U(3, 0);             // DF409 IODS
  f.U(7, 0);             // DF001 reserved
  f.U(2, 0);             // DF411 clock steering
  f.U(2, 0);             // DF412 external clock
  f.U(1, 0);             // DF417 smoothing
  f.U(3, 0);             // DF418 smoothing interval
  std::uint64_t sat_mask = 0;
  for (const auto& s : sats) sat_mask |= std::uint64_t{1} << (64 - s.prn);
  f.U(64, sat_mask);  // DF394, bit 63 is satellite 1
  std::uint32_t sig_mask = 0;
  for (int id : signal_ids) sig_mask |= std::uint32_t{1} << (32 - id);
  f.U(32, sig_mask);                                                            // DF395, bit 31 is signal 1
  for (std::size_t i = 0; i < sats.size() * signal_ids.size(); ++i) f.U(1, 1);  // DF396: every cell
  // Satellite data: the rough range in whole and 1/1024 milliseconds.
  const double ms_per_m = 1000.0 / kLightSpeed;
  for (const auto& s : sats) f.U(8, static_cast<std::uint64_t>(std::floor(s.range_m * ms_per_m)));  // DF397
  if (msm == 7) {
    for (std::size_t i = 0; i < sats.size(); ++i) f.U(4, 0);  // extended satellite info
  }
  for (const auto& s : sats) {
    const double ms = s.range_m * ms_per_m;
    f.U(10, static_cast<std::uint64_t>(std::floor((ms - std::floor(ms)) * 1024.0)));  // DF398
  }
  if (msm == 7) {
    for (const auto& s : sats) f.S(14, std::lround(s.rate_mps));  // DF399, 1 m/s
  }
  // Signal data: the fine parts are what the rough range leaves, per signal a little different.
  auto rough_ms = [&](const Sat& s) {
    const double ms = s.range_m * ms_per_m;
    return std::floor(ms) + std::floor((ms - std::floor(ms)) * 1024.0) / 1024.0;
  };
  std::vector<std::pair<const Sat*, int>> cells;
  for (const auto& s : sats) {
    for (std::size_t k = 0; k < signal_ids.size(); ++k) cells.emplace_back(&s, static_cast<int>(k));
  }
  for (const auto& [s, k] : cells) {
    const double fine_ms = s->range_m * ms_per_m - rough_ms(*s) + 1e-7 * k;
    if (msm == 7) {
      f.S(20, std::lround(fine_ms * std::ldexp(1.0, 29)));  // DF405, 2^-29 ms
    } else {
      f.S(15, std::lround(fine_ms * std::ldexp(1.0, 24)));  // DF400, 2^-24 ms
    }
  }
  for (const auto& [s, k] : cells) {
    const double fine_ms = s->range_m * ms_per_m - rough_ms(*s) + 3e-7 * (k + 1);
    if (msm == 7) {
      f.S(24, std::lround(fine_ms * std::ldexp(1.0, 31)));  // DF406, 2^-31 ms
    } else {
      f.S(22, std::lround(fine_ms * std::ldexp(1.0, 29)));  // DF401, 2^-29 ms
    }
  }
  for (std::size_t i = 0; i < cells.size(); ++i) f.U(msm == 7 ? 10 : 4, msm == 7 ? 600 : 12);  // lock time
  for (std::size_t i = 0; i < cells.size(); ++i) f.U(1, 0);  // DF420 half-cycle ambiguity
  for (const auto& [s, k] : cells) {
    if (msm == 7) {
      f.U(10, static_cast<std::uint64_t>((s->cnr - 3 * k) * 16));  // DF408, 2^-4 dB-Hz
    } else {
      f.U(6, static_cast<std::uint64_t>(s->cnr - 3 * k));  // DF403, 1 dB-Hz
    }
  }
  if (msm == 7) {
    for (const auto& [s, k] : cells)
      f.S(15, std::lround((s->rate_mps - std::round(s->rate_mps)) * 10000.0) + k);  // DF404
  }
  return f.Frame();
}

std::vector<std::uint8_t> GpsEphemeris1019(int prn, int week, int toe_s) {
  Fields f;
  f.U(12, 1019);
  f.U(6, prn);           // DF009
  f.U(10, week % 1024);  // DF076 week number
  f.U(4, 2);             // DF077 SV accuracy
  f.U(2, 1);             // DF078 code on L2
  f.S(14, -215);         // DF079 IDOT, 2^-43 semicircles/s
  f.U(8, 57);            // DF071 IODE
  f.U(16, toe_s / 16);   // DF081 toc, 16 s
  f.S(8, 0);             // DF082 af2
  f.S(16, -37);          // DF083 af1, 2^-43 s/s
  f.S(22, 123456);       // DF084 af0, 2^-31 s
  f.U(10, 57);           // DF085 IODC
  f.S(16, -1203);        // DF086 Crs, 2^-5 m
  f.S(16, 12345);        // DF087 delta n, 2^-43 semicircles/s
  f.S(32, 1234567890);   // DF088 M0, 2^-31 semicircles
  f.S(16, -987);         // DF089 Cuc, 2^-29 rad
  f.U(32, 42949673);     // DF090 e, 2^-33 (0.005)
  f.S(16, 4321);         // DF091 Cus, 2^-29 rad
  f.U(32, 2702070234u);  // DF092 sqrt(A), 2^-19 m^1/2 (5153.7 m^1/2)
  f.U(16, toe_s / 16);   // DF093 toe, 16 s
  f.S(16, 55);           // DF094 Cic, 2^-29 rad
  f.S(32, -567890123);   // DF095 Omega0, 2^-31 semicircles
  f.S(16, -44);          // DF096 Cis, 2^-29 rad
  f.S(32, 654321098);    // DF097 i0, 2^-31 semicircles
  f.S(16, 6543);         // DF098 Crc, 2^-5 m
  f.S(32, -123456789);   // DF099 omega, 2^-31 semicircles
  f.S(24, -22222);       // DF100 Omega dot, 2^-43 semicircles/s
  f.S(8, -11);           // DF101 tGD, 2^-31 s
  f.U(6, 0);             // DF102 SV health
  f.U(1, 0);             // DF103 L2 P data flag
  f.U(1, 0);             // DF137 fit interval
  return f.Frame();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT [EPOCHS]\n", argv[0]);
    return 2;
  }
  const int epochs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  auto put = [out](const std::vector<std::uint8_t>& frame) { std::fwrite(frame.data(), 1, frame.size(), out); };

  // GPS time of the first epoch: now, rounded down to the second.
  const std::int64_t gps_s = static_cast<std::int64_t>(std::time(nullptr)) - kGpsEpochUnix + kGpsMinusUtc;
  const int week = static_cast<int>(gps_s / kWeekSeconds);
  const std::vector<Sat> gps = {{5, 21000123.4, -512.3, 47},
                                {12, 22345678.9, 301.7, 44},
                                {25, 23456789.0, 88.2, 41},
                                {29, 20456123.7, -77.9, 49}};
  const std::vector<Sat> glo = {{3, 19876543.2, 210.4, 45}, {13, 21234567.8, -402.6, 42}};
  const std::vector<Sat> gal = {{11, 23987654.3, 150.5, 46}, {24, 24876543.1, -250.1, 43}};
  const std::vector<Sat> bds = {{8, 36789012.3, 12.4, 40}, {19, 22123456.7, -333.3, 45}, {22, 23234567.8, 444.4, 44}};

  for (int e = 0; e < epochs; ++e) {
    const std::int64_t t = gps_s + e;
    const std::int64_t tow_ms = (t % kWeekSeconds) * 1000;
    if (e % 10 == 0) {
      put(Station1005());
      put(Descriptor1033());
    }
    if (e == 0) put(GpsEphemeris1019(5, week, static_cast<int>((t % kWeekSeconds) / 7200 * 7200)));
    // GLONASS time: UTC + 3 h, as day of week (0 = Sunday; 1970-01-01 was a Thursday) and
    // milliseconds of the day.
    const std::int64_t moscow = t - kGpsMinusUtc + kGpsEpochUnix + 3 * 3600;
    const std::int64_t dow = (moscow / 86400 + 4) % 7;
    const std::uint32_t glo_field = static_cast<std::uint32_t>((dow << 27) | ((moscow % 86400) * 1000));
    const std::int64_t bds_tow_ms = (((t - 14) % kWeekSeconds + kWeekSeconds) % kWeekSeconds) * 1000;
    const bool msm7 = e % 2 == 1;  // alternate the message types from epoch to epoch
    put(Msm(msm7 ? 1077 : 1074, msm7 ? 7 : 4, static_cast<std::uint32_t>(tow_ms), gps, {2, 16}, true));
    put(Msm(1084, 4, glo_field, glo, {2, 8}, true));
    put(Msm(1097, 7, static_cast<std::uint32_t>(tow_ms), gal, {2, 22}, true));
    put(Msm(msm7 ? 1127 : 1124, msm7 ? 7 : 4, static_cast<std::uint32_t>(bds_tow_ms), bds, {2}, false));
  }
  std::fclose(out);
  return 0;
}
