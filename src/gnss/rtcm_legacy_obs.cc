// Legacy observation messages: GPS 1001-1004 and GLONASS 1009-1012, decoded into the record the
// MSM decoders fill, so that the observation text, the summary and the channel's time reference
// treat them like MSM messages.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "gnss/gnss_consts.h"
#include "gnss/rtcm_msm.h"
#include "gnss/scales.h"
#include "log/log_writers.h"
#include "log/logger.h"
#include "log/warn_limiter.h"
#include "support/bit_fields.h"
#include "support/decoder_guard.h"
#include "support/fd_write.h"

namespace rtcmscope::gnss {

namespace {

using support::GetBitI32;
using support::GetBitU;

constexpr char kFaultPrefix[] = "解码rtcm,msm出现了异常:";

constexpr double kLegacyPrUnit = 0.02;              // DF011, DF041, DF017, DF047: m
constexpr double kLegacyCpUnit = 0.0005;            // DF012, DF018, DF042, DF048: m
constexpr double kLegacyCnrUnit = 0.25;             // DF015, DF020, DF045, DF050: dB-Hz
constexpr double kGloAmbiguityM = 599584.916;       // DF044: 2 light-milliseconds
constexpr std::int32_t kCpInvalid = -524288;        // DF012, DF018, DF042, DF048: 0x80000
constexpr std::int32_t kPrDiffInvalid = -8192;      // DF017, DF047: 0x2000
constexpr std::uint32_t kGloPrInvalid = 0x1FFFFFF;  // DF041 all ones: no pseudorange

// MSM signal ids of the legacy code indicators.
constexpr std::uint8_t kSigGps1C = 2, kSigGps1P = 3, kSigGps2W = 10, kSigGps2P = 9, kSigGps2X = 17;
constexpr std::uint8_t kSigGlo1C = 2, kSigGlo1P = 3, kSigGlo2C = 8, kSigGlo2P = 9;

// DF016: 0 C/A-based (L2C), 1 P(Y) direct, 2 P(Y) cross-correlated, 3 correlated P(Y).
std::uint8_t GpsL2Signal(std::uint32_t code) {
  switch (code) {
    case 0: return kSigGps2X;
    case 1: return kSigGps2P;
    default: return kSigGps2W;
  }
}

// "DecodeRTK1004 a b c d e f g | h i j k l\n": the raw fields of one block in decimal. Written by
// hand: 1004 streams print one such line per satellite, and formatting them is most of the cost
// of decoding 1004.
void AppendRtk1004Line(std::string& out, const std::array<std::int64_t, 12>& v) {
  out += "DecodeRTK1004";
  char digits[24];
  for (std::size_t i = 0; i < v.size(); ++i) {
    out += i == 7 ? " | " : " ";
    const auto r = std::to_chars(digits, digits + sizeof digits, v[i]);
    out.append(digits, r.ptr);
  }
  out += '\n';
}

/// What the two signals of one satellite block hold; the caller files them into the record.
struct LegacySat {
  std::uint8_t sat = 0;
  std::optional<int> channel;  // GLONASS only: DF040
  double l1_pr_m = 0;          // full L1 pseudorange (ambiguity included where the message has it)
  bool l1_pr_ok = false;
  std::uint8_t sig[2] = {0, 0};
  double pr_off_m[2] = {0, 0};  // L2 pseudorange - L1 pseudorange (L1: 0)
  bool pr_ok[2] = {false, false};
  double cp_off_m[2] = {0, 0};  // phase range - L1 pseudorange
  bool cp_ok[2] = {false, false};
  std::uint16_t lock[2] = {0, 0};
  double cnr[2] = {0, 0};
};

}  // namespace

int RtcmMsm::DecodeLegacyGps(std::span<const std::uint8_t> msg) { return DecodeLegacyGuarded(msg, false, false); }

int RtcmMsm::DecodeRTK1004(std::span<const std::uint8_t> msg) { return DecodeLegacyGuarded(msg, false, true); }

int RtcmMsm::DecodeLegacyGlo(std::span<const std::uint8_t> msg) { return DecodeLegacyGuarded(msg, true, false); }

int RtcmMsm::DecodeLegacyGuarded(std::span<const std::uint8_t> msg, bool glonass, bool print_1004) {
  int result = -1;
  support::GuardDecode(
      [&] {
        // DF002: GLONASS 1009 to 1012, GPS 1001 to 1004 (1004 alone with its lines); another
        // message is refused.
        const int number = static_cast<int>(GetBitU(msg, static_cast<std::size_t>(startBitN), 12));
        const bool ours = glonass ? number >= 1009 && number <= 1012
                                  : number == 1004 || (!print_1004 && number >= 1001 && number <= 1003);
        if (!ours) return;
        result = glonass ? ReadLegacyGlo(msg) : ReadLegacyGps(msg, print_1004);
      },
      [](const std::string& fault) { log::LimitedErr(kFaultPrefix, kFaultPrefix, fault); });
  return result;
}

namespace {

// Files one satellite into the record as satellite index `i`: RoughR the L1 pseudorange, cells 2i
// and 2i+1 the offsets of L1 and L2 from it.
void FileLegacySat(RtcmMsm& m, int i, const LegacySat& s) {
  m.Header.Sats[i] = s.sat;
  if (s.channel) {
    m.GloChannel[i] = static_cast<std::int8_t>(*s.channel);
    m.GloChannelKnown[i] = 1;
  }
  m.RoughR[i] = s.l1_pr_ok ? s.l1_pr_m : 0.0;
  for (int c = 0; c < 2; ++c) {
    const auto j = static_cast<std::size_t>(2 * i + c);
    m.LegacySig[j] = s.sig[c];
    if (s.sig[c] == 0) continue;
    if (!(s.l1_pr_ok && s.pr_ok[c])) m.CellInvalid[j] |= kCellInvalidPr;
    if (!(s.l1_pr_ok && s.cp_ok[c])) m.CellInvalid[j] |= kCellInvalidCp;
    m.PseRV[j] = s.pr_off_m[c];
    m.PhaV[j] = s.cp_off_m[c];
    m.LokT[j] = s.lock[c];
    m.Cnr[j] = s.cnr[c];
    ++m.Header.CellN;
  }
}

// The signal list of the header: every signal a satellite of the message carries, ascending.
void CollectSignals(RtcmMsm& m) {
  std::uint32_t seen = 0;
  for (int j = 0; j < 2 * m.Header.SatN; ++j) {
    if (m.LegacySig[j] != 0) seen |= 1u << (m.LegacySig[j] - 1);
  }
  m.Header.SigN = 0;
  for (int sig = 1; sig <= kMsmMaxSigs; ++sig) {
    if ((seen >> (sig - 1)) & 1u) m.Header.Sigs[m.Header.SigN++] = static_cast<std::uint8_t>(sig);
  }
}

void SizeCells(RtcmMsm& m, int sat_n) {
  const auto cells = static_cast<std::size_t>(2 * sat_n);
  m.PseRV.assign(cells, 0.0);
  m.PhaV.assign(cells, 0.0);
  m.Cnr.assign(cells, 0.0);
}

}  // namespace

int ReadLegacyHeader(std::span<const std::uint8_t> msg, std::size_t a, bool glonass, RtcmMsmHeader& header) {
  if (glonass) {
    // DF002 12, DF003 12, DF034 27 (ms of the GLONASS day), DF005 1, DF035 5, DF036 1, DF037 3 = 61 bits.
    support::GetBitInto<12>(msg, a, header.MsgId);                // DF002, 12 bits
    support::GetBitInto<12>(msg, a + 12, header.StaId);           // DF003, 12 bits
    support::GetBitInto<27>(msg, a + 24, header.TOD);             // DF034, 27 bits, ms
    support::GetBitInto<1>(msg, a + 51, header.Sync);             // DF005, 1 bit
    const int count = static_cast<int>(GetBitU(msg, a + 52, 5));  // DF035, 5 bits
    support::GetBitInto<1>(msg, a + 57, header.Smooth);           // DF036, 1 bit
    support::GetBitInto<3>(msg, a + 58, header.SmoothInterval);   // DF037, 3 bits
    return count;
  }
  // DF002 12, DF003 12, DF004 30 (ms), DF005 1, DF006 5, DF007 1, DF008 3 = 64 bits.
  support::GetBitInto<12>(msg, a, header.MsgId);                // DF002, 12 bits
  support::GetBitInto<12>(msg, a + 12, header.StaId);           // DF003, 12 bits
  support::GetBitInto<30>(msg, a + 24, header.TOW);             // DF004, 30 bits, ms
  support::GetBitInto<1>(msg, a + 54, header.Sync);             // DF005, 1 bit
  const int count = static_cast<int>(GetBitU(msg, a + 55, 5));  // DF006, 5 bits
  support::GetBitInto<1>(msg, a + 60, header.Smooth);           // DF007, 1 bit
  support::GetBitInto<3>(msg, a + 61, header.SmoothInterval);   // DF008, 3 bits
  return count;
}

// The 64-bit header, then blocks of DF006 satellites; 1001 58 bits, 1002 74, 1003 101, 1004 125.
int RtcmMsm::ReadLegacyGps(std::span<const std::uint8_t> msg, bool print_1004) {
  const auto a = static_cast<std::size_t>(startBitN);
  const int count = ReadLegacyHeader(msg, a, false, Header);

  const int id = Header.MsgId;
  const bool has_l2 = id == 1003 || id == 1004;
  const bool has_amb = id == 1002 || id == 1004;  // DF014 and DF015 present
  const std::size_t block_bits = id == 1001 ? 58 : id == 1002 ? 74 : id == 1003 ? 101 : 125;
  const std::size_t bits = msg.size() * 8;
  SizeCells(*this, count);

  // The lines of 1004 go out in one write per message: a flush per line costs more than decoding.
  std::string lines;
  auto p = a + 64;
  for (int b = 0; b < count && p <= bits && bits - p >= block_bits; ++b, p += block_bits) {
    std::size_t q = p;
    LegacySat s;
    const std::uint32_t sat = GetBitU(msg, q, 6);            // DF009, 6 bits
    const std::uint32_t l1_code = GetBitU(msg, q + 6, 1);    // DF010, 1 bit
    const std::uint32_t l1_pr = GetBitU(msg, q + 7, 24);     // DF011, 24 bits, 0.02 m
    const std::int32_t l1_phr = GetBitI32(msg, q + 31, 20);  // DF012, 20 bits signed, 0.0005 m
    const std::uint32_t l1_lock = GetBitU(msg, q + 51, 7);   // DF013, 7 bits
    q += 58;
    std::uint32_t l1_amb = 0, l1_cnr = 0;
    if (has_amb) {
      l1_amb = GetBitU(msg, q, 8);      // DF014, 8 bits, light-ms
      l1_cnr = GetBitU(msg, q + 8, 8);  // DF015, 8 bits, 0.25 dB-Hz
      q += 16;
    }
    std::uint32_t l2_code = 0, l2_lock = 0, l2_cnr = 0;
    std::int32_t l2_pr_diff = 0, l2_phr = 0;
    if (has_l2) {
      l2_code = GetBitU(msg, q, 2);            // DF016, 2 bits
      l2_pr_diff = GetBitI32(msg, q + 2, 14);  // DF017, 14 bits signed, 0.02 m
      l2_phr = GetBitI32(msg, q + 16, 20);     // DF018, 20 bits signed, 0.0005 m
      l2_lock = GetBitU(msg, q + 36, 7);       // DF019, 7 bits
      q += 43;
      if (id == 1004) l2_cnr = GetBitU(msg, q, 8);  // DF020, 8 bits, 0.25 dB-Hz
    }
    // DF009: 1 to 32 are GPS PRNs, 40 to 58 SBAS PRNs 120 to 138; the other numbers are reserved.
    const bool gps = sat >= 1 && sat <= 32;
    const bool sbas = sat >= kLegacySbasFirstId && sat <= kLegacySbasLastId;
    if (!gps && !sbas) {
      log::LimitedWarnTypef("GNSS", "错误的卫星号, sys:%d, prn:%d", kSysGps, sat);
      continue;
    }
    if (print_1004) {
      AppendRtk1004Line(
          lines, {sat, l1_code, l1_pr, l1_phr, l1_lock, l1_amb, l1_cnr, l2_code, l2_pr_diff, l2_phr, l2_lock, l2_cnr});
    }
    s.sat = static_cast<std::uint8_t>(sat);
    s.l1_pr_m = l1_amb * kCLightMs + l1_pr * kLegacyPrUnit;
    s.l1_pr_ok = true;
    s.sig[0] = l1_code == 0 ? kSigGps1C : kSigGps1P;
    s.pr_ok[0] = true;
    s.cp_ok[0] = l1_phr != kCpInvalid;
    s.cp_off_m[0] = s.cp_ok[0] ? l1_phr * kLegacyCpUnit : 0.0;
    s.lock[0] = static_cast<std::uint16_t>(l1_lock);
    s.cnr[0] = l1_cnr * kLegacyCnrUnit;
    // SBAS satellites send no L2: whatever the L2 fields hold is not a measurement.
    if (has_l2 && gps) {
      s.sig[1] = GpsL2Signal(l2_code);
      s.pr_ok[1] = l2_pr_diff != kPrDiffInvalid;
      s.pr_off_m[1] = s.pr_ok[1] ? l2_pr_diff * kLegacyPrUnit : 0.0;
      s.cp_ok[1] = l2_phr != kCpInvalid;
      s.cp_off_m[1] = s.cp_ok[1] ? l2_phr * kLegacyCpUnit : 0.0;
      s.lock[1] = static_cast<std::uint16_t>(l2_lock);
      s.cnr[1] = l2_cnr * kLegacyCnrUnit;
    }
    FileLegacySat(*this, Header.SatN, s);
    ++Header.SatN;
  }
  // On the console, where the log's console lines go: standard output, or standard error when
  // standard output carries machine-read lines.
  if (!lines.empty() && rtk1004_lines_) {
    (void)support::WriteAllFd(log::ConsoleFd(), lines);
  }
  CollectSignals(*this);
  return 0;
}

// The 61-bit header, then blocks of DF035 satellites; 1009 64 bits, 1010 79, 1011 107, 1012 130.
int RtcmMsm::ReadLegacyGlo(std::span<const std::uint8_t> msg) {
  const auto a = static_cast<std::size_t>(startBitN);
  const int count = ReadLegacyHeader(msg, a, true, Header);

  const int id = Header.MsgId;
  const bool has_l2 = id == 1011 || id == 1012;
  const bool has_amb = id == 1010 || id == 1012;  // DF044 and DF045 present
  const std::size_t block_bits = id == 1009 ? 64 : id == 1010 ? 79 : id == 1011 ? 107 : 130;
  const std::size_t bits = msg.size() * 8;
  SizeCells(*this, count);

  auto p = a + 61;
  for (int b = 0; b < count && p <= bits && bits - p >= block_bits; ++b, p += block_bits) {
    std::size_t q = p;
    LegacySat s;
    const std::uint32_t sat = GetBitU(msg, q, 6);            // DF038, 6 bits
    const std::uint32_t l1_code = GetBitU(msg, q + 6, 1);    // DF039, 1 bit
    const std::uint32_t fcn = GetBitU(msg, q + 7, 5);        // DF040, 5 bits, channel + 7
    const std::uint32_t l1_pr = GetBitU(msg, q + 12, 25);    // DF041, 25 bits, 0.02 m
    const std::int32_t l1_phr = GetBitI32(msg, q + 37, 20);  // DF042, 20 bits signed, 0.0005 m
    const std::uint32_t l1_lock = GetBitU(msg, q + 57, 7);   // DF043, 7 bits
    q += 64;
    std::uint32_t l1_amb = 0, l1_cnr = 0;
    if (has_amb) {
      l1_amb = GetBitU(msg, q, 7);      // DF044, 7 bits, 599584.916 m
      l1_cnr = GetBitU(msg, q + 7, 8);  // DF045, 8 bits, 0.25 dB-Hz
      q += 15;
    }
    std::uint32_t l2_code = 0, l2_lock = 0, l2_cnr = 0;
    std::int32_t l2_pr_diff = 0, l2_phr = 0;
    if (has_l2) {
      l2_code = GetBitU(msg, q, 2);            // DF046, 2 bits
      l2_pr_diff = GetBitI32(msg, q + 2, 14);  // DF047, 14 bits signed, 0.02 m
      l2_phr = GetBitI32(msg, q + 16, 20);     // DF048, 20 bits signed, 0.0005 m
      l2_lock = GetBitU(msg, q + 36, 7);       // DF049, 7 bits
      q += 43;
      if (id == 1012) l2_cnr = GetBitU(msg, q, 8);  // DF050, 8 bits, 0.25 dB-Hz
    }
    if (!CheckSatIdInvalid(static_cast<int>(sat), kSysGlo).ok()) {
      log::LimitedWarnTypef("GNSS", "错误的卫星号, sys:%d, prn:%d", kSysGlo, sat);
      continue;
    }
    s.sat = static_cast<std::uint8_t>(sat);
    s.channel = GloChannelOfDf040(fcn);
    s.l1_pr_m = l1_amb * kGloAmbiguityM + l1_pr * kLegacyPrUnit;
    s.l1_pr_ok = l1_pr != kGloPrInvalid;
    s.sig[0] = l1_code == 0 ? kSigGlo1C : kSigGlo1P;
    s.pr_ok[0] = true;
    s.cp_ok[0] = l1_phr != kCpInvalid;
    s.cp_off_m[0] = s.cp_ok[0] ? l1_phr * kLegacyCpUnit : 0.0;
    s.lock[0] = static_cast<std::uint16_t>(l1_lock);
    s.cnr[0] = l1_cnr * kLegacyCnrUnit;
    if (has_l2) {
      s.sig[1] = l2_code == 0 ? kSigGlo2C : kSigGlo2P;
      s.pr_ok[1] = l2_pr_diff != kPrDiffInvalid;
      s.pr_off_m[1] = s.pr_ok[1] ? l2_pr_diff * kLegacyPrUnit : 0.0;
      s.cp_ok[1] = l2_phr != kCpInvalid;
      s.cp_off_m[1] = s.cp_ok[1] ? l2_phr * kLegacyCpUnit : 0.0;
      s.lock[1] = static_cast<std::uint16_t>(l2_lock);
      s.cnr[1] = l2_cnr * kLegacyCnrUnit;
    }
    FileLegacySat(*this, Header.SatN, s);
    ++Header.SatN;
  }
  CollectSignals(*this);
  return 0;
}

namespace {

// A legacy cell's wavelength: GLONASS from the channel the message carries (or, without one, the
// stream's or the slot table's), GPS and SBAS from their tables.
double LegacyWaveLen(const RtcmMsm& m, int i, std::uint8_t sig) {
  if (m.Sys != kSysGlo) return SigWaveLen(m.SatSystem(i), sig, m.SatNumber(i));
  const std::optional<int> k = m.GloChannelOf(i);
  return k ? GloWaveLen(sig, *k) : 0;
}

}  // namespace

void RtcmMsm::ProcLegacyObs(const std::shared_ptr<Obs[]>& block) {
  const int sat_n = std::min<int>(Header.SatN, kMsmMaxCells / 2);
  const int sig_n = std::min<int>(Header.SigN, kMsmMaxSigs);
  for (int i = 0; i < sat_n; ++i) {
    Obs* o = &block[i];
    InitObs(*o, SatSystem(i), static_cast<std::uint8_t>(SatNumber(i)), static_cast<std::size_t>(sig_n));
    ObsV[static_cast<std::size_t>(i)] = std::shared_ptr<Obs>(block, o);
    for (int c = 0; c < 2; ++c) {
      const auto j = static_cast<std::size_t>(2 * i + c);
      const std::uint8_t sig = LegacySig[j];
      if (sig == 0 || j >= PseRV.size()) continue;
      const auto k = static_cast<std::size_t>(std::find(Header.Sigs.begin(), Header.Sigs.begin() + sig_n, sig) -
                                              Header.Sigs.begin());
      if (k >= static_cast<std::size_t>(sig_n)) continue;
      const double wl = LegacyWaveLen(*this, i, sig);
      const std::uint8_t invalid = CellInvalid[j];
      if ((invalid & kCellInvalidPr) == 0) o->PseV[k] = RoughR[i] + PseRV[j];
      if ((invalid & kCellInvalidCp) == 0 && wl > 0) o->L[k] = (RoughR[i] + PhaV[j]) / wl;
      o->PhaV[k] = PhaV[j];
      o->LTI[k] = LokT[j];
      o->Snr[k] = Cnr[j];
    }
  }
}

}  // namespace rtcmscope::gnss
