#include "gnss/rinex_nav.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>

#include <fmt/printf.h>

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "gnss/rinex_format.h"
#include "support/bit_fields.h"

namespace rtcmscope::gnss {

namespace {

constexpr int kValueWidth = 19;
constexpr int kFirstValueWidth = 23;  // four blanks of indentation and one value

// The epoch line: satellite code, reference time, three clock values. Empty for the codes that
// mark an out-of-range satellite number ("GNN", ...).
std::string EpochLine(int sat, int sys, const support::Time& t, double v1, double v2, double v3) {
  const std::string code = GetPrnStrCode(sat, sys);
  if (code.size() != 3 || code.compare(1, 2, "NN") == 0) return {};
  const support::CivilTime c = t.UTC().Civil();
  std::string line =
      fmt::sprintf("%s %04d %02d %02d %02d %02d %02d", code, c.year, c.month, c.day, c.hour, c.minute, c.second);
  for (double v : {v1, v2, v3}) line += RinexNavValue(v, kValueWidth);
  line += '\n';
  return line;
}

// A continuation line of up to four values.
void AddLine(std::string& out, std::initializer_list<double> values) {
  int width = kFirstValueWidth;
  for (double v : values) {
    out += RinexNavValue(v, width);
    width = kValueWidth;
  }
  out += '\n';
}

// Lines 1 to 4 after the epoch line, alike for GPS, Galileo and BeiDou but for the issue of data
// and the orbit size field.
void AddOrbitLines(std::string& out, const RtcmEph& e, double issue, double orbit_size) {
  AddLine(out, {issue, e.Crs, e.Del_n0, e.M0});
  AddLine(out, {e.Cuc, e.E, e.Cus, orbit_size});
  AddLine(out, {e.Toe, e.Cic, e.OMG0, e.Cis});
  AddLine(out, {e.I0, e.Crc, e.OmgSmall, e.OMG_Dot});
}

// The transmission time of the QZSS and NavIC records: the GPS seconds of week at which the
// message was received (the reference it was dated with), or Toe when there is none.
double TransmissionTow(const RtcmEph& e) { return e.RefUtcTime.IsZero() ? e.Toe : ToGPSTime(e.RefUtcTime).tow_s; }

}  // namespace

std::string RinexNavValue(double x, int width) {
  if (!std::isfinite(x)) return AddPrefixForWidth(fmt::sprintf("%.12E", x), width, " ");
  // printf's "%.12E" digits, exactly rounded, without parsing a format.
  char text[48];
  const auto end = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific, 12).ptr;
  auto* e = std::find(text, end, 'e');
  if (e != end) *e = 'E';
  return AddPrefixForWidth(std::string_view(text, static_cast<std::size_t>(end - text)), width, " ");
}

std::uint32_t PackedSisaiWord(const RtcmEph& eph) {
  std::array<std::uint8_t, 4> buf{};
  support::SetBitU64(buf, 0, 4, eph.SISMA);
  support::SetBitI64(buf, 4, 5, eph.SISAIoe);
  support::SetBitU64(buf, 9, 11, eph.Top);
  support::SetBitI64(buf, 20, 5, eph.SISAIocb);
  support::SetBitU64(buf, 25, 3, eph.SISAIoc1);
  support::SetBitU64(buf, 28, 3, eph.SISAIoc2);
  return support::GetBitU(buf, 0, 30);
}

std::string RtcmEph::GetRinexStr() const {
  switch (Sys) {
    case kSysGps: return GetRinexGPSFmtStr();
    case kSysGlo: return GetRinexGLOFmtStr();
    case kSysBds: {
      if (MsgId == 30) return GetRinexBDFmtStr(2);
      if (MsgId != 29) return GetRinexBDFmtStr(0);
      std::string out = GetRinexBDFmtStr(1);
      if (msgver == 1) {
        // The older form of 29 carries further signals' corrections: one extra record each.
        if (Isc_3 != 0 || std::isnan(Isc_3)) out += GetRinexBDFmtStr(3);
        if (Isc_1 != 0 || std::isnan(Isc_1)) out += GetRinexBDFmtStr(2);
      }
      return out;
    }
    case kSysGal: return GetRinexGALFmtStr();
    case kSysQzs: return GetRinexQZSFmtStr();
    case kSysIrn: return GetRinexIRNFmtStr();
    default: return {};
  }
}

std::string RtcmEph::GetRinexGPSFmtStr() const {
  std::string out = EpochLine(Satid, kSysGps, Time, F0, F1, F2);
  if (out.empty()) return out;
  AddOrbitLines(out, *this, Iode, A);
  AddLine(out, {Idot, 1.0, static_cast<double>(Week), static_cast<double>(PFlag)});
  AddLine(out, {Sva, static_cast<double>(Svh), TGD1, static_cast<double>(Iodc)});
  AddLine(out, {Toe, Fit != 0 ? static_cast<double>(Fit) : 4.0});
  return out;
}

std::string RtcmEph::GetRinexGLOFmtStr() const {
  // Records are dated in UTC; the frame time is given as seconds of the UTC week.
  const support::Time utc = Time.Add(std::chrono::seconds(-GpsUtcOffsetAtGps(Time)));
  const double tof_s = ToGPSTime(TimeTof.Add(std::chrono::seconds(-GpsUtcOffsetAtGps(TimeTof)))).tow_s;
  std::string out = EpochLine(Satid, kSysGlo, utc, -Taun, Gamn, tof_s);
  if (out.empty()) return out;
  AddLine(out, {Pos[0] / 1000, Vel[0] / 1000, Acc[0] / 1000, static_cast<double>(Svh)});
  AddLine(out, {Pos[1] / 1000, Vel[1] / 1000, Acc[1] / 1000, static_cast<double>(Frqsn)});
  AddLine(out, {Pos[2] / 1000, Vel[2] / 1000, Acc[2] / 1000, static_cast<double>(En)});
  return out;
}

std::string RtcmEph::GetRinexGALFmtStr() const {
  std::string out = EpochLine(Satid, kSysGal, Time, F0, F1, F2);
  if (out.empty()) return out;
  AddOrbitLines(out, *this, IODnav, A);
  // Data sources in RINEX bit numbering: F/NAV E5a (bits 1, 8), I/NAV E1-B and E5b (0, 2, 9).
  const double source = MsgId == 1045 ? 258.0 : 517.0;
  AddLine(out, {Idot, source, static_cast<double>(Week), 0.0});
  AddLine(out, {static_cast<double>(SISMA), static_cast<double>(Svh), TGD1, TGD2});
  AddLine(out, {Toe, 0.0});
  return out;
}

std::string RtcmEph::GetRinexBDFmtStr(int kind) const {
  std::string out = EpochLine(Satid, kSysBds, Time, F0, F1, F2);
  if (out.empty()) return out;
  const bool d12 = kind == 0;
  AddOrbitLines(out, *this, d12 ? Aode : Iode, d12 ? A : DelA);
  static constexpr double kKindValue[4] = {0.0, 1.0, 4.0, 2.0};
  const double kind_value = kind >= 0 && kind < 4 ? kKindValue[kind] : 0.0;
  AddLine(out, {Idot, kind_value, static_cast<double>(Week), d12 ? 0.0 : Adot});

  double g1 = TGD1;
  double g2 = TGD2;
  if (MsgId == 30) {
    g1 = TGD2;
    g2 = Isc_0;
  } else if (MsgId == 29 && msgver == 0) {
    g2 = Isc_0;
  } else if (MsgId == 29) {
    if (kind == 1) {
      g1 = 0.0;
      g2 = Isc_0;
    } else if (kind == 3) {
      g2 = Isc_3;
    } else {
      g2 = Isc_1;
    }
  }
  const double accuracy = d12 ? Sva : static_cast<double>(PackedSisaiWord(*this));
  AddLine(out, {accuracy, static_cast<double>(Svh), g1, g2});
  if (d12) {
    AddLine(out, {Toe, Aodc, 0.0, 0.0});
  } else {
    AddLine(out, {Toe, static_cast<double>(Iodc), Del_n0_dot, kind == 3 ? Isc_2 : 0.0});
  }
  return out;
}

}  // namespace rtcmscope::gnss

namespace rtcmscope::gnss {

std::string RtcmEph::GetRinexQZSFmtStr() const {
  std::string out = EpochLine(Satid, kSysQzs, Time, F0, F1, F2);
  if (out.empty()) return out;
  AddOrbitLines(out, *this, Iode, A);
  // QZSS tracks no L2 P code: the L2 P data flag is always 1.
  AddLine(out, {Idot, static_cast<double>(CodeType), static_cast<double>(Week), 1.0});
  AddLine(out, {Sva, static_cast<double>(Svh), TGD1, static_cast<double>(Iodc)});
  AddLine(out, {TransmissionTow(*this), static_cast<double>(Fit)});
  return out;
}

std::string RtcmEph::GetRinexIRNFmtStr() const {
  std::string out = EpochLine(Satid, kSysIrn, Time, F0, F1, F2);
  if (out.empty()) return out;
  AddOrbitLines(out, *this, Iode, A);
  AddLine(out, {Idot, 0.0, static_cast<double>(Week), 0.0});
  AddLine(out, {Sva, static_cast<double>(Svh), TGD1, 0.0});
  AddLine(out, {TransmissionTow(*this), 0.0});
  return out;
}

}  // namespace rtcmscope::gnss
