#include "gnss/obs.h"

#include <mutex>
#include <optional>
#include <string>

#include "gnss/gnss_consts.h"
#include "gnss/rinex_format.h"
#include "gnss/rtcm_msm.h"
#include "support/bytes_builder.h"
#include "support/text_append.h"

namespace rtcmscope::gnss {

namespace {

template <class T>
T At(const std::vector<T>& v, std::size_t k) {
  return k < v.size() ? v[k] : T{};
}

}  // namespace

void InitObs(Obs& o, std::uint8_t sys, std::uint8_t prn_id, std::size_t sig_n) {
  o.Prn = GetPrnStrCode(prn_id, sys);
  o.PrnID = prn_id;
  o.PseV.AssignZeros(sig_n);
  o.PhaV.AssignZeros(sig_n);
  o.L.AssignZeros(sig_n);
  o.Doppler.AssignZeros(sig_n);
  o.Snr.AssignZeros(sig_n);
  o.LTI.AssignZeros(sig_n);
  o.HalfC.AssignZeros(sig_n);
}

std::shared_ptr<Obs> NewObs(std::uint8_t sys, std::uint8_t prn_id, std::size_t sig_n) {
  auto o = std::make_shared<Obs>();
  InitObs(*o, sys, prn_id, sig_n);
  return o;
}

// j walks the set cell-mask bits in mask order, which is the order of the cell fields on the wire.
std::string RtcmMsm::ProcObs() {
  std::unique_lock lock(procLocker);
  if (!ObsV.empty()) return {};

  const int sat_n = std::min<int>(Header.SatN, kMsmMaxSats);
  const int sig_n = std::min<int>(Header.SigN, kMsmMaxSigs);
  support::BytesBuilder diag;
  // One block holds the observations of every satellite; each entry of ObsV shares it.
  const std::shared_ptr<Obs[]> block(new Obs[static_cast<std::size_t>(sat_n)]);
  ObsV.resize(static_cast<std::size_t>(sat_n));
  if (IsLegacy()) {
    ProcLegacyObs(block);
    return {};
  }
  // MSM1 carries no phase, MSM2 no pseudorange: those values stay 0 rather than the rough range.
  const bool has_pr = MsmType != 2;
  const bool has_cp = MsmType != 1;
  std::size_t j = 0;
  for (int i = 0; i < sat_n; ++i) {
    const auto sat = static_cast<std::uint8_t>(SatNumber(i));
    Obs* o = &block[i];
    InitObs(*o, Sys, sat, static_cast<std::size_t>(sig_n));
    ObsV[i] = std::shared_ptr<Obs>(block, o);
    // GLONASS wavelengths follow the satellite's frequency channel: the stream's where known.
    const std::optional<int> glo_channel = Sys == kSysGlo ? GloChannelOf(i) : std::nullopt;
    for (int k = 0; k < sig_n; ++k) {
      const int cell = sig_n * i + k;
      if (cell >= kMsmMaxCells) {
        diag.Appendf("CellMask下标[%d]超过64, 卫星数(satN:%d), 信号数(SigN:%d)\r\n", cell, Header.SatN, Header.SigN);
        continue;
      }
      if (Header.CellMask[cell] == 0) continue;
      const std::uint8_t sig = Header.Sigs[k];
      const double wl = Sys != kSysGlo ? SigWaveLen(Sys, sig, sat) : glo_channel ? GloWaveLen(sig, *glo_channel) : 0.0;
      if (!(wl > 0)) {
        diag.Appendf("[%d]%s, sign:%d 对应的 波长为0, 请进行核实, TOW:%d\r\n", Header.MsgId, o->Prn, sig, Header.TOW);
        ++j;
        continue;
      }
      // Cells beyond the decoded lists (a body that was not decoded) count as 0.
      const bool in_cells = j < kMsmMaxCells;
      const double pse = At(PseRV, j);
      const double pha = At(PhaV, j);
      const double rate = in_cells ? PhaRR[j] : 0.0;
      const std::uint8_t invalid = in_cells ? CellInvalid[j] : 0;
      const double r = RoughR[i];
      // A value the message marks invalid stays 0: no rough range alone in place of a range or a
      // phase, no rough rate alone in place of a Doppler.
      if (r != 0) {
        if (has_pr && (invalid & kCellInvalidPr) == 0) o->PseV[k] = pse + r;
        if (has_cp && (invalid & kCellInvalidCp) == 0) o->L[k] = (pha + r) / wl;
      }
      if (RateInvalid[i] == 0 && (invalid & kCellInvalidRate) == 0) o->Doppler[k] = (PhaRate[i] + rate) / wl;
      o->PhaV[k] = pha;
      o->LTI[k] = in_cells ? LokT[j] : 0;
      o->HalfC[k] = in_cells ? Half[j] : 0;
      o->Snr[k] = At(Cnr, j);
      ++j;
    }
  }
  return diag.String();
}

namespace {

// The signal's observation code, or its id in decimal (in `number`) where the table has none.
std::string_view SignalCode(std::uint8_t sys, std::uint8_t sig, char (&number)[3]) {
  const std::string_view code = SigiRinexCode(sys, sig);
  if (!code.empty()) return code;
  const int n = sig >= 100 ? 3 : sig >= 10 ? 2 : 1;
  for (int d = n - 1, v = sig; d >= 0; --d, v /= 10) number[d] = static_cast<char>('0' + v % 10);
  return {number, static_cast<std::size_t>(n)};
}

}  // namespace

void RtcmMsm::AppendText(std::string& out) const {
  // Each signal's four field names, made once per message: "C1C ", " L1C ", " S1C ", " D1C ".
  struct FieldName {
    char text[8];
    std::size_t len;
  };
  const std::size_t sig_n = std::min<std::size_t>(Header.SigN, kMsmMaxSigs);
  FieldName names[kMsmMaxSigs][4];
  for (std::size_t k = 0; k < sig_n; ++k) {
    char number[3];
    // Two letters from the table, or at most three digits: a name fills at most 6 of its 8 bytes.
    const std::string_view code = SignalCode(Sys, Header.Sigs[k], number);
    const char kinds[] = {'C', 'L', 'S', 'D'};
    for (std::size_t f = 0; f < 4; ++f) {
      FieldName& name = names[k][f];
      std::size_t len = 0;
      if (f > 0) name.text[len++] = ' ';
      name.text[len++] = kinds[f];
      for (const char c : code.substr(0, 5)) name.text[len++] = c;
      name.text[len++] = ' ';
      std::fill(name.text + len, name.text + 8, ' ');
      name.len = len;
    }
  }
  support::TextWriter w(out);
  const std::size_t sat_n = std::min<std::size_t>(Header.SatN, ObsV.size());
  for (std::size_t i = 0; i < sat_n; ++i) {
    const Obs* o = ObsV[i].get();
    const int si = static_cast<int>(i);
    w.Text(GetPrnStrCode(SatNumber(si), SatSystem(si)));
    w.Char(' ');
    for (std::size_t k = 0; o != nullptr && k < sig_n; ++k) {
      // "C1C <value> L1C <value> S1C <value> D1C <value>". The D field is a RINEX Doppler,
      // positive for an approaching satellite: the opposite sign of the phase-range rate.
      const double values[] = {o->PseV.At(k), o->L.At(k), o->Snr.At(k), -o->Doppler.At(k)};
      for (std::size_t f = 0; f < 4; ++f) {
        w.Short(names[k][f].text, names[k][f].len);
        RinexField(w, values[f]);
      }
    }
    w.Char('\n');
  }
}

std::string RtcmMsm::String() {
  if (ObsV.empty()) (void)ProcObs();
  std::string out;
  AppendText(out);
  return out;
}

void RtcmMsm::AppendDetail(std::string& out) const {
  support::TextWriter w(out);
  const std::size_t sat_n = std::min<std::size_t>(Header.SatN, ObsV.size());
  for (std::size_t i = 0; i < sat_n; ++i) {
    const Obs* o = ObsV[i].get();
    const int si = static_cast<int>(i);
    w.Text(GetPrnStrCode(SatNumber(si), SatSystem(si)));
    w.Lit(" RhR ");
    RinexField(w, RoughR[i]);
    for (std::size_t k = 0; o != nullptr && k < Header.SigN && k < kMsmMaxSigs; ++k) {
      // "<code>: psrng:<v>, phrng:<v>, lkt:<n>, halfamb:<n>, L:<v>, cnr:<v> doppler:<v>"
      char number[3];
      w.Text(SignalCode(Sys, Header.Sigs[k], number));
      w.Lit(": psrng:");
      RinexField(w, o->PseV.At(k));
      w.Lit(", phrng:");
      RinexField(w, o->PhaV.At(k));
      w.Lit(", lkt:");
      w.Int(o->LTI.At(k));
      w.Lit(", halfamb:");
      w.Int(o->HalfC.At(k));
      w.Lit(", L:");
      RinexField(w, o->L.At(k));
      w.Lit(", cnr:");
      RinexField(w, o->Snr.At(k));
      w.Lit(" doppler:");
      RinexField(w, o->Doppler.At(k));
    }
    w.Char('\n');
  }
}

std::string RtcmMsm::DetailString() const {
  std::string out;
  AppendDetail(out);
  return out;
}

}  // namespace rtcmscope::gnss
