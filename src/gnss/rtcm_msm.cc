#include "gnss/rtcm_msm.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "gnss/gnss_consts.h"
#include "gnss/scales.h"
#include "log/logger.h"
#include "log/warn_limiter.h"
#include "support/bit_fields.h"
#include "support/decoder_guard.h"

namespace rtcmscope::gnss {

namespace {

using support::GetBitI32;
using support::GetBitU;
using support::GetBitU16;
using support::GetBitU8;

constexpr char kFaultPrefix[] = "解码rtcm,msm出现了异常:";

}  // namespace

/// Which fields one MSM kind carries, with their widths, units and invalid markers; the order of
/// the fields is the same for all kinds. A width of 0 means the kind lacks the field.
struct RtcmMsm::MsmLayout {
  int type;        // 1 to 7
  bool rough_ms;   // MSM4 to MSM7: the whole milliseconds of the rough range (DF397)
  bool rates;      // MSM5/MSM7: DF419, DF399 and DF404 are present
  int pr_bits;     // DF400 / DF405
  double pr_unit;  // ms
  std::int32_t pr_invalid;
  int cp_bits;     // DF401 / DF406
  double cp_unit;  // ms
  std::int32_t cp_invalid;
  int lock_bits;    // DF402 / DF407; DF420 comes with it
  int cnr_bits;     // DF403 / DF408
  double cnr_unit;  // dB-Hz
};

void RtcmMsm::SetSystem(std::uint8_t sys) {
  Sys = sys;
  Header.Sys = sys;
}

std::shared_ptr<RtcmMsm> NewRtcmMsm() { return std::make_shared<RtcmMsm>(); }

std::uint8_t RtcmMsm::SatSystem(int i) const {
  if (IsLegacy() && Sys == kSysGps && Header.Sats[i] >= kLegacySbasFirstId) return kSysSbs;
  return Sys;
}

int RtcmMsm::SatNumber(int i) const {
  const int n = Header.Sats[i];
  if (IsLegacy()) return SatSystem(i) == kSysSbs ? n - kLegacySbasFirstId + kSbasFirstPrn : n;
  return MsmSatNumber(Sys, n);
}

std::optional<int> RtcmMsm::GloChannelOf(int i) const {
  if (GloChannelKnown[i] != 0) return GloChannel[i];
  return GloSlotChannel(Header.Sats[i]);
}

int RtcmMsm::DecodeMsm1(std::span<const std::uint8_t> msg) {
  static constexpr MsmLayout kMsm1{1, false, false, 15, kP2m24, -16384, 0, 0, 0, 0, 0, 0};
  return DecodeMsmBody(msg, kMsm1);
}

int RtcmMsm::DecodeMsm2(std::span<const std::uint8_t> msg) {
  static constexpr MsmLayout kMsm2{2, false, false, 0, 0, 0, 22, kP2m29, -2097152, 4, 0, 0};
  return DecodeMsmBody(msg, kMsm2);
}

int RtcmMsm::DecodeMsm3(std::span<const std::uint8_t> msg) {
  static constexpr MsmLayout kMsm3{3, false, false, 15, kP2m24, -16384, 22, kP2m29, -2097152, 4, 0, 0};
  return DecodeMsmBody(msg, kMsm3);
}

int RtcmMsm::DecodeMsm4(std::span<const std::uint8_t> msg) {
  static constexpr MsmLayout kMsm4{4, true, false, 15, kP2m24, -16384, 22, kP2m29, -2097152, 4, 6, 1.0};
  return DecodeMsmBody(msg, kMsm4);
}

int RtcmMsm::DecodeMsm5(std::span<const std::uint8_t> msg) {
  static constexpr MsmLayout kMsm5{5, true, true, 15, kP2m24, -16384, 22, kP2m29, -2097152, 4, 6, 1.0};
  return DecodeMsmBody(msg, kMsm5);
}

int RtcmMsm::DecodeMsm6(std::span<const std::uint8_t> msg) {
  static constexpr MsmLayout kMsm6{6, true, false, 20, kP2m29, -524288, 24, kP2m31, -8388608, 10, 10, 0.0625};
  return DecodeMsmBody(msg, kMsm6);
}

int RtcmMsm::DecodeMsm7(std::span<const std::uint8_t> msg) {
  static constexpr MsmLayout kMsm7{7, true, true, 20, kP2m29, -524288, 24, kP2m31, -8388608, 10, 10, 0.0625};
  return DecodeMsmBody(msg, kMsm7);
}

int RtcmMsm::DecodeMsmBody(std::span<const std::uint8_t> msg, const MsmLayout& f) {
  int result = -1;
  support::GuardDecode(
      [&] {
        // DF002: MSM1 to MSM7 are 1070 + 10 * block + type; another message is refused.
        const int number = static_cast<int>(GetBitU(msg, static_cast<std::size_t>(startBitN), 12));
        if (number < 1071 || number > 1137 || number % 10 != f.type) return;
        result = ReadMsmBody(msg, f);
      },
      [&](const std::string& fault) {
        log::LimitedErr(kFaultPrefix, kFaultPrefix, fault);
        if (f.type == 7) DecodeErr = support::Error{std::string(kFaultPrefix) + fault};
      });
  return result;
}

// Satellite fields come one field at a time for all satellites, then the cell fields the same
// way. A fault (a message cut short) ends decoding where it happened: what was read stays.
int RtcmMsm::ReadMsmBody(std::span<const std::uint8_t> msg, const MsmLayout& f) {
  const MsmHeaderDecode h = Header.DecodeEx(msg, startBitN);
  if (!h.err.ok()) DecodeErr = h.err;
  if (h.next_bit <= startBitN) return DropCells("more than 64 cells");

  auto p = static_cast<std::size_t>(h.next_bit);
  // Masks that announce more satellite and cell fields than the message holds are not believed:
  // such a header yields no cells at all, instead of a table of empty ones.
  const std::size_t sat_bits = (f.rough_ms ? 8 : 0) + 10 + (f.rates ? 18 : 0);  // DF397, DF398, DF419 + DF399
  const std::size_t cell_bits = static_cast<std::size_t>(f.pr_bits + f.cp_bits + f.cnr_bits) +
                                (f.lock_bits > 0 ? static_cast<std::size_t>(f.lock_bits) + 1 : 0) +
                                (f.rates ? 15 : 0);  // DF400/405, DF401/406, DF403/408, DF402/407 + DF420, DF404
  const std::size_t needed =
      p + static_cast<std::size_t>(Header.SatN) * sat_bits + static_cast<std::size_t>(Header.CellN) * cell_bits;
  if (needed > msg.size() * 8) return DropCells("masks that do not fit the message");
  const int sat_n = std::min<int>(Header.SatN, kMsmMaxSats);
  if (f.rough_ms) {
    for (int i = 0; i < sat_n; ++i, p += 8) {  // DF397, 8 bits, ms; 255 = invalid
      const std::uint32_t v = GetBitU(msg, p, 8);
      if (v != 255) RoughR[i] = v * kCLightMs;
    }
  }
  if (f.rates) {
    for (int i = 0; i < sat_n; ++i, p += 4) {
      Ex[i] = GetBitU8(msg, p, 4);  // DF419, 4 bits; GLONASS: the frequency channel + 7
      if (const std::optional<int> k = GloChannelOfDf419(Ex[i]); Sys == kSysGlo && k) {
        GloChannel[i] = static_cast<std::int8_t>(*k);
        GloChannelKnown[i] = 1;
      }
    }
  }
  for (int i = 0; i < sat_n; ++i, p += 10) {  // DF398, 10 bits, 2^-10 ms
    const std::uint32_t v = GetBitU(msg, p, 10);
    // MSM1 to MSM3 carry no whole milliseconds: their rough range is the part below one
    // light-millisecond, and so are the ranges built on it.
    if (!f.rough_ms) {
      RoughR[i] = v * kP2m10 * kCLightMs;
    } else if (RoughR[i] != 0) {
      RoughR[i] += v * kP2m10 * kCLightMs;
    }
  }
  if (f.rates) {
    for (int i = 0; i < sat_n; ++i, p += 14) {  // DF399, 14 bits signed, 1 m/s; -8192 = invalid
      const std::int32_t v = GetBitI32(msg, p, 14);
      if (v != -8192) {
        PhaRate[i] = v;
      } else {
        RateInvalid[i] = 1;
      }
    }
  }

  const int cell_n = std::min<int>(Header.CellN, kMsmMaxCells);
  PseRV.assign(cell_n, 0.0);
  PhaV.assign(cell_n, 0.0);
  Cnr.assign(cell_n, 0.0);
  const auto pr_bits = static_cast<std::size_t>(f.pr_bits);
  for (int j = 0; pr_bits > 0 && j < cell_n; ++j, p += pr_bits) {  // DF400 15 bits 2^-24 ms / DF405 20 bits 2^-29 ms
    const std::int32_t v = GetBitI32(msg, p, pr_bits);
    if (v != f.pr_invalid) {
      PseRV[j] = v * f.pr_unit * kCLightMs;
    } else {
      CellInvalid[j] |= kCellInvalidPr;
    }
  }
  const auto cp_bits = static_cast<std::size_t>(f.cp_bits);
  for (int j = 0; cp_bits > 0 && j < cell_n; ++j, p += cp_bits) {  // DF401 22 bits 2^-29 ms / DF406 24 bits 2^-31 ms
    const std::int32_t v = GetBitI32(msg, p, cp_bits);
    if (v != f.cp_invalid) {
      PhaV[j] = v * f.cp_unit * kCLightMs;
    } else {
      CellInvalid[j] |= kCellInvalidCp;
    }
  }
  const auto lock_bits = static_cast<std::size_t>(f.lock_bits);
  if (lock_bits > 0) {
    for (int j = 0; j < cell_n; ++j, p += lock_bits) LokT[j] = GetBitU16(msg, p, lock_bits);  // DF402 / DF407
    for (int j = 0; j < cell_n; ++j, p += 1) Half[j] = GetBitU8(msg, p, 1);                   // DF420, 1 bit
  }
  const auto cnr_bits = static_cast<std::size_t>(f.cnr_bits);
  for (int j = 0; cnr_bits > 0 && j < cell_n;
       ++j, p += cnr_bits) {  // DF403 6 bits 1 dB-Hz / DF408 10 bits 0.0625 dB-Hz
    Cnr[j] = GetBitU(msg, p, cnr_bits) * f.cnr_unit;
  }
  if (f.rates) {
    for (int j = 0; j < cell_n; ++j, p += 15) {  // DF404, 15 bits signed, 0.0001 m/s; -16384 = invalid
      const std::int32_t v = GetBitI32(msg, p, 15);
      if (v != -16384) {
        PhaRR[j] = v * 0.0001;
      } else {
        CellInvalid[j] |= kCellInvalidRate;
      }
    }
  }
  return f.type == 7 ? static_cast<int>(p) : 0;
}

int RtcmMsm::DropCells(std::string_view why) {
  log::LimitedWarnTypef("GNSS", "MSM header of message %d announces %d satellites and %d signals (%s): no cells read",
                        static_cast<int>(Header.MsgId), static_cast<int>(Header.SatN), static_cast<int>(Header.SigN),
                        std::string(why));
  // As with a body cut short, only MSM7 records the failure as its decode error.
  if (MsmType == 7 && DecodeErr.ok()) {
    DecodeErr = support::Error{fmt::format("message {}: MSM header with {}", Header.MsgId, why)};
  }
  Header.SatN = 0;
  Header.SigN = 0;
  Header.CellN = 0;
  return -1;
}

namespace {

struct MsmKind {
  int msg_id;
  std::uint8_t sys;
  int msm_type;
  int (RtcmMsm::*decode)(std::span<const std::uint8_t>);
};

constexpr MsmKind kLegacyKinds[] = {
    {1001, kSysGps, 0, &RtcmMsm::DecodeLegacyGps}, {1002, kSysGps, 0, &RtcmMsm::DecodeLegacyGps},
    {1003, kSysGps, 0, &RtcmMsm::DecodeLegacyGps}, {1004, kSysGps, 0, &RtcmMsm::DecodeRTK1004},
    {1009, kSysGlo, 0, &RtcmMsm::DecodeLegacyGlo}, {1010, kSysGlo, 0, &RtcmMsm::DecodeLegacyGlo},
    {1011, kSysGlo, 0, &RtcmMsm::DecodeLegacyGlo}, {1012, kSysGlo, 0, &RtcmMsm::DecodeLegacyGlo},
};

// MSM message numbers: 1070 + 10 * block + MSM type, type 1 to 7; the block gives the system.
constexpr std::uint8_t kMsmBlockSys[] = {kSysGps, kSysGlo, kSysGal, kSysSbs, kSysQzs, kSysBds, kSysIrn};
constexpr int (RtcmMsm::*kMsmDecoders[])(std::span<const std::uint8_t>) = {
    &RtcmMsm::DecodeMsm1, &RtcmMsm::DecodeMsm2, &RtcmMsm::DecodeMsm3, &RtcmMsm::DecodeMsm4,
    &RtcmMsm::DecodeMsm5, &RtcmMsm::DecodeMsm6, &RtcmMsm::DecodeMsm7};

std::optional<MsmKind> FindKind(int msg_id) {
  if (msg_id >= 1071 && msg_id <= 1137) {
    const int type = msg_id % 10;
    if (type < 1 || type > 7) return std::nullopt;
    const auto block = static_cast<std::size_t>((msg_id - 1070) / 10);
    return MsmKind{msg_id, kMsmBlockSys[block], type, kMsmDecoders[type - 1]};
  }
  for (const MsmKind& k : kLegacyKinds) {
    if (k.msg_id == msg_id) return k;
  }
  return std::nullopt;
}

}  // namespace

MsmDecodeResult DecodeRtcmMsm(std::span<const std::uint8_t> msg, int start, const MsmDecodeOptions& options) {
  MsmDecodeResult out;
  // The body decoders catch their own faults; this guard fires only when the message number
  // itself cannot be read.
  support::GuardDecode({"DecodeRtcmMsm", msg}, [&] {
    const auto msg_id = static_cast<int>(GetBitU(msg, static_cast<std::size_t>(start), 12));  // DF002
    const std::optional<MsmKind> kind = FindKind(msg_id);
    if (!kind) return;
    auto msm = NewRtcmMsm();
    msm->SetSystem(kind->sys);
    msm->SetDecodeStartBitN(start);
    msm->MsmType = kind->msm_type;
    msm->SetRtk1004Lines(options.rtk1004_lines);
    out.Msm = msm;
    out.Code = ((*msm).*(kind->decode))(msg);
  });
  return out;
}

}  // namespace rtcmscope::gnss
