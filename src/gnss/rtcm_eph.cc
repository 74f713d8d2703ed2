#include "gnss/rtcm_eph.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "gnss/scales.h"
#include "log/logger.h"
#include "log/warn_limiter.h"
#include "support/bit_fields.h"
#include "support/decoder_guard.h"
#include "support/hex_text.h"

namespace rtcmscope::gnss {

namespace {

constexpr char kEphFault[] = "解码rtcm,eph出现了异常:%v\r\n%s";
constexpr char k1042Fault[] = "Decode1042:解码rtcm 出现了异常:%v\r\n%s";
constexpr char k28Fault[] = "Decode28:解码rtcm 出现了异常:%v\r\n%s";
constexpr char k29Fault[] = "Decode29:解码rtcm,eph出现了异常:%v\r\n%s";
constexpr char k30Fault[] = "Decode30:解码rtcm,eph出现了异常:%v\r\n%s";
constexpr char k29OldFault[] = "Decode29Old:解码rtcm,eph出现了异常:%v\r\n%s";

// Length of the BeiDou B-CNAV messages 29 and 30, and of the older form of 29.
constexpr int kBdsCnavBits = 615;
constexpr int kBdsCnavOldBits = 664;
// Fields read of NavIC 1041 (its two spare bits not included) and of QZSS 1044.
constexpr int k1041Bits = 480;
constexpr int k1044Bits = 485;

// Reads consecutive fields from a start position; every read is range-checked by the bit readers.
class FieldReader {
 public:
  FieldReader(std::span<const std::uint8_t> data, int start)
      : data_(data), pos_(static_cast<std::size_t>(start < 0 ? 0 : start)) {}
  std::uint32_t U(std::size_t n) { return Take(support::GetBitU(data_, pos_, n), n); }
  std::int32_t S(std::size_t n) { return Take(support::GetBitI32(data_, pos_, n), n); }
  double Sm(std::size_t n) { return Take(support::GetBitG(data_, pos_, n), n); }
  std::uint64_t U64(std::size_t n) { return Take(support::GetBitU64(data_, pos_, n), n); }
  std::int64_t S64(std::size_t n) { return Take(support::GetBitI64(data_, pos_, n), n); }
  void Skip(std::size_t n) { pos_ += n; }
  /// Width-checked reads into a field (support::GetBitInto): a field too narrow does not compile.
  template <std::size_t width, class T>
  void Into(T& field) {
    support::GetBitInto<width>(data_, pos_, field);
    pos_ += width;
  }
  template <std::size_t width, class T>
  void SignedInto(T& field) {
    support::GetBitSignedInto<width>(data_, pos_, field);
    pos_ += width;
  }

 private:
  template <class T>
  T Take(T v, std::size_t n) {
    pos_ += n;
    return v;
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_;
};

// Runs a body decoder; a fault is logged in the decoder's `format` with the body's head and length and turns
// into -1.
template <class F>
int Guarded(const char* format, std::span<const std::uint8_t> data, F&& body) {
  const bool clean = support::GuardDecode(std::forward<F>(body), [&](const std::string& fault) {
    log::LimitedErrTypef("GNSS-WARN", format, fault, log::WarnFrameHex(data));
  });
  return clean ? 1 : -1;
}

// Runs the body decoder of the messages `numbers`, reading from `start`: the message number comes
// first and is checked. Another number is refused (-1, nothing logged, nothing set); the number
// goes into `msg_id` and `body` reads the fields after it. A fault is handled as by Guarded.
template <class F>
int GuardedMessage(const char* format, std::span<const std::uint8_t> data, int start,
                   std::initializer_list<int> numbers, std::uint16_t& msg_id, F&& body) {
  bool refused = false;
  const int rc = Guarded(format, data, [&] {
    FieldReader r(data, start);
    std::uint16_t number = 0;
    r.Into<12>(number);  // DF002, 12 bits
    refused = std::find(numbers.begin(), numbers.end(), number) == numbers.end();
    if (refused) return;
    msg_id = number;
    body(r);
  });
  return refused ? -1 : rc;
}

std::int64_t RemainingBits(std::span<const std::uint8_t> data, int start) {
  return static_cast<std::int64_t>(data.size()) * 8 - start;
}

double HoursSince(const support::Time& t, const support::Time& epoch) {
  const std::int64_t ns = t.Sub(epoch).count();
  constexpr std::int64_t kNsPerHour = 3'600'000'000'000;
  // NOLINTNEXTLINE(bugprone-integer-division): whole hours first, the rest added exactly
  return static_cast<double>(ns / kNsPerHour) + static_cast<double>(ns % kNsPerHour) / static_cast<double>(kNsPerHour);
}

// The GLONASS day choice: a time of day (UTC seconds) is moved by a day when that puts it
// within 12 hours of the reference's time of day.
double NearestDay(double t, double tod) {
  if (tod - 43200 > t) return t + 86400;
  if (t > tod + 43200) return t - 86400;
  return t;
}

}  // namespace

double GpsUraMetres(unsigned index) {
  // 2^(1 + N/2) to the nearest 0.1 m up to 6 (2.8, 5.7 and 11.3 for the odd indices), 2^(N - 2) above.
  if (index <= 6) return std::round(10 * std::pow(2.0, 1.0 + index / 2.0)) / 10;
  return std::pow(2.0, index - 2.0);
}

double BdsUraMetres(unsigned index) {
  static constexpr double kUra[16] = {2.4,  3.4,   4.85,  6.85,  9.65,   13.65,  24.0,   48.0,
                                      96.0, 192.0, 384.0, 768.0, 1536.0, 3072.0, 6144.0, 8192.0};
  return index < 16 ? kUra[index] : 0.0;
}

std::shared_ptr<RtcmEph> NewRtcmEph(std::uint8_t sys) {
  auto eph = std::make_shared<RtcmEph>();
  eph->Sys = sys;
  return eph;
}

int RtcmEph::Decode1019(std::span<const std::uint8_t> data) {
  return GuardedMessage(kEphFault, data, startBitN, {1019}, MsgId, [&](FieldReader& r) {
    r.Into<6>(Satid);                      // DF009, 6 bits
    r.Into<10>(Week);                      // DF076, 10 bits
    Sva = GpsUraMetres(r.U(4));            // DF077, 4 bits URA index
    r.Into<2>(CodeType);                   // DF078, 2 bits
    Idot = r.S(14) * kSc2m43 * kEphPi;     // DF079, 14 bits, 2^-43 sc/s
    r.Into<8>(Iode);                       // DF071, 8 bits
    Toc = r.U(16) * 16.0;                  // DF081, 16 bits, 16 s
    F2 = r.S(8) * kSc2m55;                 // DF082, 8 bits, 2^-55 s/s²
    F1 = r.S(16) * kSc2m43;                // DF083, 16 bits, 2^-43 s/s
    F0 = r.S(22) * kP2m31;                 // DF084, 22 bits, 2^-31 s
    r.Into<10>(Iodc);                      // DF085, 10 bits
    Crs = r.S(16) * kP2m5;                 // DF086, 16 bits, 2^-5 m
    Del_n0 = r.S(16) * kSc2m43 * kEphPi;   // DF087, 16 bits, 2^-43 sc/s
    M0 = r.S(32) * kP2m31 * kEphPi;        // DF088, 32 bits, 2^-31 sc
    Cuc = r.S(16) * kP2m29;                // DF089, 16 bits, 2^-29 rad
    E = r.U(32) * kSc2m33;                 // DF090, 32 bits, 2^-33
    Cus = r.S(16) * kP2m29;                // DF091, 16 bits, 2^-29 rad
    A = r.U(32) * kP2m19;                  // DF092, 32 bits, 2^-19 m^1/2
    Toe = r.U(16) * 16.0;                  // DF093, 16 bits, 16 s
    Cic = r.S(16) * kP2m29;                // DF094, 16 bits, 2^-29 rad
    OMG0 = r.S(32) * kP2m31 * kEphPi;      // DF095, 32 bits, 2^-31 sc
    Cis = r.S(16) * kP2m29;                // DF096, 16 bits, 2^-29 rad
    I0 = r.S(32) * kP2m31 * kEphPi;        // DF097, 32 bits, 2^-31 sc
    Crc = r.S(16) * kP2m5;                 // DF098, 16 bits, 2^-5 m
    OmgSmall = r.S(32) * kP2m31 * kEphPi;  // DF099, 32 bits, 2^-31 sc
    OMG_Dot = r.S(24) * kSc2m43 * kEphPi;  // DF100, 24 bits, 2^-43 sc/s
    TGD1 = r.S(8) * kP2m31;                // DF101, 8 bits, 2^-31 s
    r.Into<6>(Svh);                        // DF102, 6 bits
    r.Into<1>(PFlag);                      // DF103, 1 bit
    r.Into<1>(Fit);                        // DF137, 1 bit
    startBitN += 488;
  });
}

int RtcmEph::Decode1020(std::span<const std::uint8_t> data) {
  return GuardedMessage(kEphFault, data, startBitN, {1020}, MsgId, [&](FieldReader& r) {
    r.Into<6>(Satid);                                                // DF038, 6 bits: slot
    Frqsn = static_cast<std::int8_t>(static_cast<int>(r.U(5)) - 7);  // DF040, 5 bits, offset 7
    r.Skip(4);                                                       // DF104 almanac health, DF105, DF106 P1
    const std::uint32_t hours = r.U(5);                              // DF107, 12 bits: hours,
    const std::uint32_t minutes = r.U(6);                            //   minutes,
    const std::uint32_t half = r.U(1);                               //   30-second flag
    TK = hours * 3600 + minutes * 60 + half * 30;
    r.Into<1>(Svh);                   // DF108, 1 bit: MSB of Bn
    r.Skip(1);                        // DF109 P2
    const std::uint32_t tb = r.U(7);  // DF110, 7 bits, 15 min
    Iode = static_cast<std::uint16_t>(tb);
    // Quarter hours of the Moscow day as seconds of the UTC day; may be negative.
    Toe = tb * 900.0 - 10800.0;
    for (int i = 0; i < 3; ++i) {
      Vel[i] = r.Sm(24) * kP2m20 * 1000;  // DF111/114/117, 24 bits sm, 2^-20 km/s
      Pos[i] = r.Sm(27) * kP2m11 * 1000;  // DF112/115/118, 27 bits sm, 2^-11 km
      Acc[i] = r.Sm(5) * kP2m30 * 1000;   // DF113/116/119, 5 bits sm, 2^-30 km/s²
    }
    r.Skip(1);                  // DF120 P3
    Gamn = r.Sm(11) * kSc2m40;  // DF121, 11 bits sm, 2^-40
    r.Skip(3);                  // DF122 P, DF123 ln
    Taun = r.Sm(22) * kP2m30;   // DF124, 22 bits sm, 2^-30 s
    r.Skip(5);                  // DF125 Δτn
    r.Into<5>(En);              // DF126, 5 bits, days
    // P4, FT, NT, M and the fifth-string data are not used.
    startBitN += 263;
  });
}

int RtcmEph::Decode1042(std::span<const std::uint8_t> data) {
  if (RemainingBits(data, startBitN) < 511) return -1;
  return GuardedMessage(k1042Fault, data, startBitN, {1042}, MsgId, [&](FieldReader& r) {
    r.Into<6>(Satid);                      // DF488, 6 bits
    r.Into<13>(Week);                      // DF489, 13 bits
    Sva = BdsUraMetres(r.U(4));            // DF490, 4 bits URA index
    Idot = r.S(14) * kSc2m43 * kEphPi;     // DF491, 14 bits, 2^-43 sc/s
    Aode = r.U(5);                         // DF492, 5 bits
    Toc = r.U(17) * 8.0;                   // DF493, 17 bits, 8 s
    F2 = r.S(11) * kP2m66;                 // DF494, 11 bits, 2^-66 s/s²
    F1 = r.S(22) * kP2m50;                 // DF495, 22 bits, 2^-50 s/s
    F0 = r.S(24) * kSc2m33;                // DF496, 24 bits, 2^-33 s
    Aodc = r.U(5);                         // DF497, 5 bits
    Crs = r.S(18) * kP2m6;                 // DF498, 18 bits, 2^-6 m
    Del_n0 = r.S(16) * kSc2m43 * kEphPi;   // DF499, 16 bits, 2^-43 sc/s
    M0 = r.S(32) * kP2m31 * kEphPi;        // DF500, 32 bits, 2^-31 sc
    Cuc = r.S(18) * kP2m31;                // DF501, 18 bits, 2^-31 rad
    E = r.U(32) * kSc2m33;                 // DF502, 32 bits, 2^-33
    Cus = r.S(18) * kP2m31;                // DF503, 18 bits, 2^-31 rad
    A = r.U(32) * kP2m19;                  // DF504, 32 bits, 2^-19 m^1/2
    Toe = r.U(17) * 8.0;                   // DF505, 17 bits, 8 s
    Cic = r.S(18) * kP2m31;                // DF506, 18 bits, 2^-31 rad
    OMG0 = r.S(32) * kP2m31 * kEphPi;      // DF507, 32 bits, 2^-31 sc
    Cis = r.S(18) * kP2m31;                // DF508, 18 bits, 2^-31 rad
    I0 = r.S(32) * kP2m31 * kEphPi;        // DF509, 32 bits, 2^-31 sc
    Crc = r.S(18) * kP2m6;                 // DF510, 18 bits, 2^-6 m
    OmgSmall = r.S(32) * kP2m31 * kEphPi;  // DF511, 32 bits, 2^-31 sc
    OMG_Dot = r.S(24) * kSc2m43 * kEphPi;  // DF512, 24 bits, 2^-43 sc/s
    TGD1 = r.S(10) * 1e-10;                // DF513, 10 bits, 0.1 ns
    TGD2 = r.S(10) * 1e-10;                // DF514, 10 bits, 0.1 ns
    r.Into<1>(Svh);                        // DF515, 1 bit
    startBitN += 511;
  });
}

int RtcmEph::DecodeGAL1045_1046(std::span<const std::uint8_t> data) {
  // The number decides the length gate; reading it is the only field read before the gate.
  std::uint16_t number = 0;
  int rc =
      Guarded(kEphFault, data, [&] { support::GetBitInto<12>(data, static_cast<std::size_t>(startBitN), number); });
  if (rc < 0) return rc;
  if (number != 1045 && number != 1046) return -1;  // another message
  MsgId = number;
  const bool fnav = MsgId == 1045;
  if (RemainingBits(data, startBitN) < (fnav ? 496 : 504)) return -1;
  return Guarded(kEphFault, data, [&] {
    FieldReader r(data, startBitN);
    r.Skip(12);                            // DF002, read above
    r.Into<6>(Satid);                      // DF252, 6 bits
    r.Into<12>(Week);                      // DF289, 12 bits
    r.Into<10>(IODnav);                    // DF290, 10 bits
    r.Into<8>(SISMA);                      // DF291, 8 bits SISA index
    Idot = r.S(14) * kSc2m43 * kEphPi;     // DF292, 14 bits, 2^-43 sc/s
    Toc = r.U(14) * 60.0;                  // DF293, 14 bits, 60 s
    F2 = r.S(6) * kSc2m59;                 // DF294, 6 bits, 2^-59 s/s²
    F1 = r.S(21) * kSc2m46;                // DF295, 21 bits, 2^-46 s/s
    F0 = r.S(31) * kP2m34;                 // DF296, 31 bits, 2^-34 s
    Crs = r.S(16) * kP2m5;                 // DF297, 16 bits, 2^-5 m
    Del_n0 = r.S(16) * kSc2m43 * kEphPi;   // DF298, 16 bits, 2^-43 sc/s
    M0 = r.S(32) * kP2m31 * kEphPi;        // DF299, 32 bits, 2^-31 sc
    Cuc = r.S(16) * kP2m29;                // DF300, 16 bits, 2^-29 rad
    E = r.U(32) * kSc2m33;                 // DF301, 32 bits, 2^-33
    Cus = r.S(16) * kP2m29;                // DF302, 16 bits, 2^-29 rad
    A = r.U(32) * kP2m19;                  // DF303, 32 bits, 2^-19 m^1/2
    Toe = r.U(14) * 60.0;                  // DF304, 14 bits, 60 s
    Cic = r.S(16) * kP2m29;                // DF305, 16 bits, 2^-29 rad
    OMG0 = r.S(32) * kP2m31 * kEphPi;      // DF306, 32 bits, 2^-31 sc
    Cis = r.S(16) * kP2m29;                // DF307, 16 bits, 2^-29 rad
    I0 = r.S(32) * kP2m31 * kEphPi;        // DF308, 32 bits, 2^-31 sc
    Crc = r.S(16) * kP2m5;                 // DF309, 16 bits, 2^-5 m
    OmgSmall = r.S(32) * kP2m31 * kEphPi;  // DF310, 32 bits, 2^-31 sc
    OMG_Dot = r.S(24) * kSc2m43 * kEphPi;  // DF311, 24 bits, 2^-43 sc/s
    TGD1 = r.S(10) * kSc2m32;              // DF312, 10 bits, 2^-32 s: BGD E1/E5a
    if (fnav) {
      const std::uint32_t health = r.U(2);    // DF314, 2 bits: E5a signal health
      const std::uint32_t validity = r.U(1);  // DF315, 1 bit: E5a data validity
      Svh = static_cast<std::uint8_t>(health * 2 + validity);
      startBitN += 490;
    } else {
      TGD2 = r.S(10) * kSc2m32;  // DF313, 10 bits, 2^-32 s: BGD E5b/E1
      r.Into<2>(Svh);            // DF316, 2 bits: E5b signal health
      r.Into<1>(Dvs_0);          // DF317, 1 bit: E5b data validity
      r.Into<2>(Svh_1);          // DF287, 2 bits: E1-B signal health
      r.Into<1>(Dvs_1);          // DF288, 1 bit: E1-B data validity
      startBitN += 503;
    }
  });
}

int RtcmEph::Decode28(std::span<const std::uint8_t> data) {
  // No length gate: a short body ends in the guard with the fields read so far.
  return GuardedMessage(k28Fault, data, startBitN, {28}, MsgId, [&](FieldReader& r) {
    r.Into<6>(Satid);                      // PRN, 6 bits
    r.Into<13>(Week);                      // BDS week, 13 bits
    r.Into<1>(Svh);                        // health, 1 bit
    Sva = BdsUraMetres(r.U(4));            // URA index, 4 bits
    Idot = r.S(14) * kSc2m43 * kEphPi;     // 14 bits, 2^-43 sc/s
    Aode = r.U(5) * 2048.0;                // AODE, 5 bits, kept multiplied by 2048
    Toe = r.U(17) * 8.0;                   // 17 bits, 8 s
    F2 = r.S(11) * kP2m66;                 // 11 bits, 2^-66 s/s²
    Aodc = r.U(5);                         // AODC, 5 bits
    F1 = r.S(22) * kP2m50;                 // 22 bits, 2^-50 s/s
    Crs = r.S(18) * kP2m6;                 // 18 bits, 2^-6 m
    F0 = r.S(24) * kSc2m33;                // 24 bits, 2^-33 s
    Del_n0 = r.S(16) * kSc2m43 * kEphPi;   // 16 bits, 2^-43 sc/s
    M0 = r.S(32) * kP2m31 * kEphPi;        // 32 bits, 2^-31 sc
    OMG_Dot = r.S(24) * kSc2m43 * kEphPi;  // 24 bits, 2^-43 sc/s
    E = r.U(32) * kSc2m33;                 // 32 bits, 2^-33
    A = r.U(32) * kP2m19;                  // 32 bits, 2^-19 m^1/2
    OMG0 = r.S(32) * kP2m31 * kEphPi;      // 32 bits, 2^-31 sc
    I0 = r.S(32) * kP2m31 * kEphPi;        // 32 bits, 2^-31 sc
    OmgSmall = r.S(32) * kP2m31 * kEphPi;  // 32 bits, 2^-31 sc
    Cuc = r.S(18) * kP2m31;                // 18 bits, 2^-31 rad
    Cus = r.S(18) * kP2m31;                // 18 bits, 2^-31 rad
    Toc = r.U(17) * 8.0;                   // 17 bits, 8 s
    Cic = r.S(18) * kP2m31;                // 18 bits, 2^-31 rad
    Cis = r.S(18) * kP2m31;                // 18 bits, 2^-31 rad
    Crc = r.S(18) * kP2m6;                 // 18 bits, 2^-6 m
    TGD1 = r.S(10) * 1e-10;                // 10 bits, 0.1 ns
    TGD2 = r.S(10) * 1e-10;                // 10 bits, 0.1 ns
    startBitN += 512;
  });
}

namespace {

// Scales of the NavIC and QZSS fields, exact powers of two.
constexpr double kP2m4 = scale_detail::Pow2(-4);
constexpr double kP2m28 = scale_detail::Pow2(-28);
constexpr double kP2m33 = scale_detail::Pow2(-33);
constexpr double kP2m41 = scale_detail::Pow2(-41);
constexpr double kP2m43 = scale_detail::Pow2(-43);
constexpr double kP2m55 = scale_detail::Pow2(-55);

}  // namespace

double NominalUraMetres(unsigned index) { return GpsUraMetres(index); }

int RtcmEph::Decode1041(std::span<const std::uint8_t> data) {
  return GuardedMessage(kEphFault, data, startBitN, {1041}, MsgId, [&](FieldReader& r) {
    r.Into<6>(Satid);                    // DF516, 6 bits
    r.Into<10>(Week);                    // DF517, 10 bits
    F0 = r.S(22) * kP2m31;               // DF518, 22 bits, 2^-31 s
    F1 = r.S(16) * kP2m43;               // DF519, 16 bits, 2^-43 s/s
    F2 = r.S(8) * kP2m55;                // DF520, 8 bits, 2^-55 s/s²
    Sva = NominalUraMetres(r.U(4));      // DF521, 4 bits URA index
    Toc = r.U(16) * 16.0;                // DF522, 16 bits, 16 s
    TGD1 = r.S(8) * kP2m31;              // DF523, 8 bits, 2^-31 s
    Del_n0 = r.S(22) * kP2m41 * kEphPi;  // DF524, 22 bits, 2^-41 sc/s
    r.Into<8>(Iode);                     // DF525, 8 bits: IODEC
    r.Skip(10);                          // DF526, 10 bits reserved
    const std::uint32_t l5 = r.U(1);     // DF527, 1 bit: L5 health
    const std::uint32_t s = r.U(1);      // DF528, 1 bit: S health
    Svh = static_cast<std::uint8_t>(l5 * 2 + s);
    Cuc = r.S(15) * kP2m28;                // DF529, 15 bits, 2^-28 rad
    Cus = r.S(15) * kP2m28;                // DF530, 15 bits, 2^-28 rad
    Cic = r.S(15) * kP2m28;                // DF531, 15 bits, 2^-28 rad
    Cis = r.S(15) * kP2m28;                // DF532, 15 bits, 2^-28 rad
    Crc = r.S(15) * kP2m4;                 // DF533, 15 bits, 2^-4 m
    Crs = r.S(15) * kP2m4;                 // DF534, 15 bits, 2^-4 m
    Idot = r.S(14) * kP2m43 * kEphPi;      // DF535, 14 bits, 2^-43 sc/s
    M0 = r.S(32) * kP2m31 * kEphPi;        // DF536, 32 bits, 2^-31 sc
    Toe = r.U(16) * 16.0;                  // DF537, 16 bits, 16 s
    E = r.U(32) * kP2m33;                  // DF538, 32 bits, 2^-33
    A = r.U(32) * kP2m19;                  // DF539, 32 bits, 2^-19 m^1/2
    OMG0 = r.S(32) * kP2m31 * kEphPi;      // DF540, 32 bits, 2^-31 sc
    OmgSmall = r.S(32) * kP2m31 * kEphPi;  // DF541, 32 bits, 2^-31 sc
    OMG_Dot = r.S(22) * kP2m41 * kEphPi;   // DF542, 22 bits, 2^-41 sc/s
    I0 = r.S(32) * kP2m31 * kEphPi;        // DF543, 32 bits, 2^-31 sc
    // DF544, 2 spare bits, are not read: a body may end before them.
    startBitN += k1041Bits;
  });
}

int RtcmEph::Decode1044(std::span<const std::uint8_t> data) {
  return GuardedMessage(kEphFault, data, startBitN, {1044}, MsgId, [&](FieldReader& r) {
    r.Into<4>(Satid);                      // DF429, 4 bits: PRN - 192
    Toc = r.U(16) * 16.0;                  // DF430, 16 bits, 16 s
    F2 = r.S(8) * kP2m55;                  // DF431, 8 bits, 2^-55 s/s²
    F1 = r.S(16) * kP2m43;                 // DF432, 16 bits, 2^-43 s/s
    F0 = r.S(22) * kP2m31;                 // DF433, 22 bits, 2^-31 s
    r.Into<8>(Iode);                       // DF434, 8 bits
    Crs = r.S(16) * kP2m5;                 // DF435, 16 bits, 2^-5 m
    Del_n0 = r.S(16) * kP2m43 * kEphPi;    // DF436, 16 bits, 2^-43 sc/s
    M0 = r.S(32) * kP2m31 * kEphPi;        // DF437, 32 bits, 2^-31 sc
    Cuc = r.S(16) * kP2m29;                // DF438, 16 bits, 2^-29 rad
    E = r.U(32) * kP2m33;                  // DF439, 32 bits, 2^-33
    Cus = r.S(16) * kP2m29;                // DF440, 16 bits, 2^-29 rad
    A = r.U(32) * kP2m19;                  // DF441, 32 bits, 2^-19 m^1/2
    Toe = r.U(16) * 16.0;                  // DF442, 16 bits, 16 s
    Cic = r.S(16) * kP2m29;                // DF443, 16 bits, 2^-29 rad
    OMG0 = r.S(32) * kP2m31 * kEphPi;      // DF444, 32 bits, 2^-31 sc
    Cis = r.S(16) * kP2m29;                // DF445, 16 bits, 2^-29 rad
    I0 = r.S(32) * kP2m31 * kEphPi;        // DF446, 32 bits, 2^-31 sc
    Crc = r.S(16) * kP2m5;                 // DF447, 16 bits, 2^-5 m
    OmgSmall = r.S(32) * kP2m31 * kEphPi;  // DF448, 32 bits, 2^-31 sc
    OMG_Dot = r.S(24) * kP2m43 * kEphPi;   // DF449, 24 bits, 2^-43 sc/s
    Idot = r.S(14) * kP2m43 * kEphPi;      // DF450, 14 bits, 2^-43 sc/s
    r.Into<2>(CodeType);                   // DF451, 2 bits: codes on L2
    r.Into<10>(Week);                      // DF452, 10 bits
    Sva = NominalUraMetres(r.U(4));        // DF453, 4 bits URA index
    r.Into<6>(Svh);                        // DF454, 6 bits
    TGD1 = r.S(8) * kP2m31;                // DF455, 8 bits, 2^-31 s
    r.Into<10>(Iodc);                      // DF456, 10 bits
    r.Into<1>(Fit);                        // DF457, 1 bit: fit interval
    startBitN += k1044Bits;
  });
}

namespace {

// The orbit and clock fields that the B-CNAV messages share, from the reference-time field of
// the clock (Toc) on in the 615-bit form; the older form of 29 reads the same run of fields
// with Iode moved in front of Toc.
void ReadBdsCnavOrbit(FieldReader& r, RtcmEph& e) {
  e.F2 = r.S(11) * kP2m66;                                         // 11 bits, 2^-66 s/s²
  e.F1 = r.S(22) * kP2m50;                                         // 22 bits, 2^-50 s/s
  e.F0 = r.S(25) * kP2m34;                                         // 25 bits, 2^-34 s
  r.Into<10>(e.Iodc);                                              // IODC, 10 bits
  e.Crs = r.S(24) * kP2m8;                                         // 24 bits, 2^-8 m
  e.Del_n0 = r.S(17) * kP2m44 * kEphPi;                            // 17 bits, 2^-44 sc/s
  e.Del_n0_dot = r.S(23) * kP2m57 * kEphPi;                        // 23 bits, 2^-57 sc/s²
  e.M0 = static_cast<double>(r.S64(33)) * kSc2m32 * kEphPi;        // 33 bits, 2^-32 sc
  e.Cuc = r.S(21) * kP2m30;                                        // 21 bits, 2^-30 rad
  e.E = static_cast<double>(r.U64(33)) * kP2m34;                   // 33 bits, 2^-34
  e.Cus = r.S(21) * kP2m30;                                        // 21 bits, 2^-30 rad
  e.DelA = r.S(26) * kP2m9;                                        // 26 bits, 2^-9 m
  e.Adot = r.S(25) * kP2m21;                                       // 25 bits, 2^-21 m/s
  e.Toe = r.U(11) * 300.0;                                         // 11 bits, 300 s
  e.Cic = r.S(16) * kP2m30;                                        // 16 bits, 2^-30 rad
  e.OMG0 = static_cast<double>(r.S64(33)) * kSc2m32 * kEphPi;      // 33 bits, 2^-32 sc
  e.Cis = r.S(16) * kP2m30;                                        // 16 bits, 2^-30 rad
  e.I0 = static_cast<double>(r.S64(33)) * kSc2m32 * kEphPi;        // 33 bits, 2^-32 sc
  e.Crc = r.S(24) * kP2m8;                                         // 24 bits, 2^-8 m
  e.OmgSmall = static_cast<double>(r.S64(33)) * kSc2m32 * kEphPi;  // 33 bits, 2^-32 sc
  e.OMG_Dot = r.S(19) * kP2m44 * kEphPi;                           // 19 bits, 2^-44 sc/s
}

}  // namespace

int RtcmEph::DecodeBdsCnav(std::span<const std::uint8_t> data, int number, const char* fault_format) {
  if (RemainingBits(data, startBitN) < kBdsCnavBits) return -1;
  return GuardedMessage(fault_format, data, startBitN, {number}, MsgId, [&](FieldReader& r) {
    r.Into<6>(Satid);                  // PRN, 6 bits
    r.Into<13>(Week);                  // BDS week, 13 bits
    r.Into<2>(SatType);                // orbit type, 2 bits
    r.Into<8>(Iode);                   // IODE, 8 bits
    r.Into<11>(Top);                   // t_op, 11 bits, as received
    r.SignedInto<5>(SISAIoe);          // 5 bits signed
    r.SignedInto<5>(SISAIocb);         // 5 bits signed
    r.Into<3>(SISAIoc1);               // 3 bits
    r.Into<3>(SISAIoc2);               // 3 bits
    Idot = r.S(15) * kP2m44 * kEphPi;  // 15 bits, 2^-44 sc/s
    Toc = r.U(11) * 300.0;             // 11 bits, 300 s
    ReadBdsCnavOrbit(r, *this);
    TGD1 = r.S(12) * kP2m34;   // 12 bits, 2^-34 s
    TGD2 = r.S(12) * kP2m34;   // 12 bits, 2^-34 s
    Isc_0 = r.S(12) * kP2m34;  // 12 bits, 2^-34 s
    r.Into<2>(Svh);            // health, 2 bits
    r.Into<1>(DIF);            // integrity flags, 1 bit each
    r.Into<1>(SIF);
    r.Into<1>(AIF);
    r.Into<4>(SISMA);  // SISMAI, 4 bits
    startBitN += kBdsCnavBits;
  });
}

int RtcmEph::Decode29(std::span<const std::uint8_t> data) { return DecodeBdsCnav(data, 29, k29Fault); }

int RtcmEph::Decode30(std::span<const std::uint8_t> data) { return DecodeBdsCnav(data, 30, k30Fault); }

int RtcmEph::Decode29Old(std::span<const std::uint8_t> data) {
  if (RemainingBits(data, startBitN) < kBdsCnavOldBits) return -1;
  return GuardedMessage(k29OldFault, data, startBitN, {29}, MsgId, [&](FieldReader& r) {
    r.Into<6>(Satid);                  // PRN, 6 bits
    r.Into<13>(Week);                  // BDS week, 13 bits
    r.SignedInto<5>(SISAIoe);          // 5 bits signed
    r.SignedInto<5>(SISAIocb);         // 5 bits signed
    r.Into<3>(SISAIoc1);               // 3 bits
    r.Into<3>(SISAIoc2);               // 3 bits
    Idot = r.S(15) * kP2m44 * kEphPi;  // 15 bits, 2^-44 sc/s
    r.Into<8>(Iode);                   // IODE, 8 bits
    Toc = r.U(11) * 300.0;             // 11 bits, 300 s
    ReadBdsCnavOrbit(r, *this);
    // Group delays and inter-signal corrections, 12 bits each, 2^-34 s.
    for (double* v : {&TGD1, &TGD2, &Isc_0, &Isc_1, &Isc_2, &Isc_3, &Isc_4}) *v = r.S(12) * kP2m34;
    r.Into<5>(Svh);       // health, 5 bits
    r.Into<4>(SISMA);     // SISMAI, 4 bits
    Top = r.U(11) * 300;  // t_op, 11 bits, 300 s in this form
    // The last 3 bits are spare.
    startBitN += kBdsCnavOldBits;
    msgver = 1;
  });
}

void RtcmEph::DecodeEphTime() {
  switch (Sys) {
    case kSysGps:
    case kSysQzs:
    case kSysIrn: {
      // QZSS counts GPS weeks; the NavIC week starts at GPS week 1024, so both are the GPS week
      // modulo 1024 and are completed alike.
      // Whole 1024-week cycles elapsed at the reference, added to the 10-bit week.
      const support::Time ref = RefUtcTime.IsZero() ? support::Time::Now().UTC() : RefUtcTime;
      const double cycles = HoursSince(ref, GpsEpoch()) / 24 / 7 / 1024;
      const auto n = static_cast<std::int64_t>(std::trunc(cycles));
      Week = static_cast<std::uint32_t>(n * 1024 + Week);
      Time = Gpst2Time(Week, Toc);
      break;
    }
    case kSysBds:
    case kSysGal: {
      const WeekTime wt = AdjustWeekTime(Toc, Week, Sys, RefUtcTime);
      Week = wt.week;
      Time = wt.time;
      break;
    }
    case kSysGlo: {
      // Frame time and ephemeris time carry only a time of day: each is put on the UTC day
      // that keeps it within 12 hours of the reference, then moved to GPS time by the leap
      // seconds of the reference's date.
      const support::Time when = RefUtcTime.IsZero() ? support::Time::Now().UTC() : RefUtcTime;
      const GpsWeekTow32 ref = ToGPSTime(when);
      const auto leap = static_cast<double>(GpsUtcOffsetAtGps(when));
      double whole_days = 0;
      const double tod = std::modf(ref.tow_s / 86400, &whole_days) * 86400;
      const auto week = static_cast<std::uint32_t>(ref.week);
      const double t = NearestDay(static_cast<double>(TK) - 10800, tod);
      TimeTof = GPSToUtcTime(week, ref.tow_s - tod + t + leap);
      Toe = NearestDay(Toe, tod);
      Time = GPSToUtcTime(week, ref.tow_s - tod + Toe + leap);
      break;
    }
    default: log::ProcessLogger()->ErrTypef("GNSS-WARN", "解码时间异常:未知的系统%d", static_cast<int>(Sys)); break;
  }
}

EphDecodeResult DecodeRtcmEph(std::span<const std::uint8_t> data, int start) {
  EphDecodeResult out{nullptr, 0};
  const bool clean = support::GuardDecode({"DecodeRtcmEph", data}, [&] {
    const auto msg_id = static_cast<int>(support::GetBitU(data, static_cast<std::size_t>(start), 12));  // DF002
    std::shared_ptr<RtcmEph> eph;
    int rc = 0;
    switch (msg_id) {
      case 1019:
        eph = NewRtcmEph(kSysGps);
        eph->SetDecodeStartBitN(start);
        rc = eph->Decode1019(data);
        break;
      case 1020:
        eph = NewRtcmEph(kSysGlo);
        eph->SetDecodeStartBitN(start);
        rc = eph->Decode1020(data);
        break;
      case 1041:
        eph = NewRtcmEph(kSysIrn);
        eph->SetDecodeStartBitN(start);
        eph->MsgId = 1041;
        rc = eph->Decode1041(data);
        break;
      case 1044:
        eph = NewRtcmEph(kSysQzs);
        eph->SetDecodeStartBitN(start);
        eph->MsgId = 1044;
        rc = eph->Decode1044(data);
        break;
      case 1042:
        eph = NewRtcmEph(kSysBds);
        eph->SetDecodeStartBitN(start);
        eph->MsgId = 1042;
        rc = eph->Decode1042(data);
        break;
      case 28:
      case 29:
      case 30:
        eph = NewRtcmEph(kSysBds);
        eph->SetDecodeStartBitN(start);
        // Known before the decoder runs, so that a refused body still carries its number.
        eph->MsgId = static_cast<std::uint16_t>(msg_id);
        if (msg_id == 28) {
          rc = eph->Decode28(data);
        } else if (msg_id == 30) {
          rc = eph->Decode30(data);
        } else if (RemainingBits(data, start) == kBdsCnavOldBits) {
          rc = eph->Decode29Old(data);
        } else {
          rc = eph->Decode29(data);
        }
        break;
      case 1045:
      case 1046:
        eph = NewRtcmEph(kSysGal);
        eph->SetDecodeStartBitN(start);
        rc = eph->DecodeGAL1045_1046(data);
        break;
      default: out = {nullptr, start}; return;
    }
    out = {eph, rc == -1 ? -1 : eph->startBitN};
  });
  if (!clean) return {nullptr, 0};
  return out;
}

}  // namespace rtcmscope::gnss
