#include "gnss/rtcm_msm.h"

#include <algorithm>
#include <cstdio>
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

/// Widths, units and invalid markers of one MSM kind; the field order is the same for all.
struct RtcmMsm::MsmLayout {
  int type;        // 4, 5 or 7
  bool rates;      // MSM5/MSM7: DF419, DF399 and DF404 are present
  int pr_bits;     // DF400 / DF405
  double pr_unit;  // ms
  std::int32_t pr_invalid;
  int cp_bits;     // DF401 / DF406
  double cp_unit;  // ms
  std::int32_t cp_invalid;
  int lock_bits;    // DF402 / DF407
  int cnr_bits;     // DF403 / DF408
  double cnr_unit;  // dB-Hz
};

void RtcmMsm::SetSystem(std::uint8_t sys) {
  Sys = sys;
  Header.Sys = sys;
}

std::shared_ptr<RtcmMsm> NewRtcmMsm() { return std::make_shared<RtcmMsm>(); }

int RtcmMsm::DecodeMsm4(std::span<const std::uint8_t> msg) {
  static constexpr MsmLayout kMsm4{4, false, 15, kP2m24, -16384, 22, kP2m29, -2097152, 4, 6, 1.0};
  return DecodeMsmBody(msg, kMsm4);
}

int RtcmMsm::DecodeMsm5(std::span<const std::uint8_t> msg) {
  static constexpr MsmLayout kMsm5{5, true, 15, kP2m24, -16384, 22, kP2m29, -2097152, 4, 6, 1.0};
  return DecodeMsmBody(msg, kMsm5);
}

int RtcmMsm::DecodeMsm7(std::span<const std::uint8_t> msg) {
  static constexpr MsmLayout kMsm7{7, true, 20, kP2m29, -524288, 24, kP2m31, -8388608, 10, 10, 0.0625};
  return DecodeMsmBody(msg, kMsm7);
}

int RtcmMsm::DecodeMsmBody(std::span<const std::uint8_t> msg, const MsmLayout& f) {
  int result = -1;
  support::GuardDecode([&] { result = ReadMsmBody(msg, f); },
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
  const std::size_t sat_bits = f.rates ? 36 : 18;  // DF397 8, DF419 4, DF398 10, DF399 14
  const std::size_t cell_bits = static_cast<std::size_t>(f.pr_bits + f.cp_bits + f.lock_bits + 1 + f.cnr_bits) +
                                (f.rates ? 15 : 0);  // DF400/405, DF401/406, DF402/407, DF420, DF403/408, DF404
  const std::size_t needed =
      p + static_cast<std::size_t>(Header.SatN) * sat_bits + static_cast<std::size_t>(Header.CellN) * cell_bits;
  if (needed > msg.size() * 8) return DropCells("masks that do not fit the message");
  const int sat_n = std::min<int>(Header.SatN, kMsmMaxSats);
  for (int i = 0; i < sat_n; ++i, p += 8) {  // DF397, 8 bits, ms; 255 = invalid
    const std::uint32_t v = GetBitU(msg, p, 8);
    if (v != 255) RoughR[i] = v * kCLightMs;
  }
  if (f.rates) {
    for (int i = 0; i < sat_n; ++i, p += 4) Ex[i] = GetBitU8(msg, p, 4);  // DF419, 4 bits
  }
  for (int i = 0; i < sat_n; ++i, p += 10) {  // DF398, 10 bits, 2^-10 ms
    const std::uint32_t v = GetBitU(msg, p, 10);
    if (RoughR[i] != 0) RoughR[i] += v * kP2m10 * kCLightMs;
  }
  if (f.rates) {
    for (int i = 0; i < sat_n; ++i, p += 14) {  // DF399, 14 bits signed, 1 m/s; -8192 = invalid
      const std::int32_t v = GetBitI32(msg, p, 14);
      if (v != -8192) PhaRate[i] = v;
    }
  }

  const int cell_n = std::min<int>(Header.CellN, kMsmMaxCells);
  PseRV.assign(cell_n, 0.0);
  PhaV.assign(cell_n, 0.0);
  Cnr.assign(cell_n, 0.0);
  const auto pr_bits = static_cast<std::size_t>(f.pr_bits);
  for (int j = 0; j < cell_n; ++j, p += pr_bits) {  // DF400 15 bits 2^-24 ms / DF405 20 bits 2^-29 ms
    const std::int32_t v = GetBitI32(msg, p, pr_bits);
    if (v != f.pr_invalid) PseRV[j] = v * f.pr_unit * kCLightMs;
  }
  const auto cp_bits = static_cast<std::size_t>(f.cp_bits);
  for (int j = 0; j < cell_n; ++j, p += cp_bits) {  // DF401 22 bits 2^-29 ms / DF406 24 bits 2^-31 ms
    const std::int32_t v = GetBitI32(msg, p, cp_bits);
    if (v != f.cp_invalid) PhaV[j] = v * f.cp_unit * kCLightMs;
  }
  const auto lock_bits = static_cast<std::size_t>(f.lock_bits);
  for (int j = 0; j < cell_n; ++j, p += lock_bits) LokT[j] = GetBitU16(msg, p, lock_bits);  // DF402 / DF407
  for (int j = 0; j < cell_n; ++j, p += 1) Half[j] = GetBitU8(msg, p, 1);                   // DF420, 1 bit
  const auto cnr_bits = static_cast<std::size_t>(f.cnr_bits);
  for (int j = 0; j < cell_n; ++j, p += cnr_bits) {  // DF403 6 bits 1 dB-Hz / DF408 10 bits 0.0625 dB-Hz
    Cnr[j] = GetBitU(msg, p, cnr_bits) * f.cnr_unit;
  }
  if (f.rates) {
    for (int j = 0; j < cell_n; ++j, p += 15) {  // DF404, 15 bits signed, 0.0001 m/s; -16384 = invalid
      const std::int32_t v = GetBitI32(msg, p, 15);
      if (v != -16384) PhaRR[j] = v * 0.0001;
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

int RtcmMsm::DecodeRTK1004(std::span<const std::uint8_t> msg) {
  int result = -1;
  support::GuardDecode([&] { result = DecodeRtk1004Body(msg); },
                       [](const std::string& fault) { log::LimitedErr(kFaultPrefix, kFaultPrefix, fault); });
  return result;
}

// 1004 has a 64-bit header of its own; the MSM header reader agrees with it only up to Sync
// (bit 54). The masks it reads are body bits, so real messages usually fail the 64-cell check and
// no block is read. Blocks that are read are checked and printed, not kept.
int RtcmMsm::DecodeRtk1004Body(std::span<const std::uint8_t> msg) {
  const MsmHeaderDecode h = Header.DecodeEx(msg, startBitN);
  if (!h.err.ok()) DecodeErr = h.err;
  if (h.next_bit <= startBitN) return -1;

  constexpr std::size_t kBlockBits = 125;
  const std::size_t bits = msg.size() * 8;
  auto p = static_cast<std::size_t>(startBitN) + 64;
  int blocks = 0;
  int valid = 0;
  while (blocks < Header.SatN && valid < 64 && p <= bits && bits - p >= kBlockBits) {
    const std::uint32_t sat = GetBitU(msg, p, 6);               // DF009, 6 bits
    const std::uint32_t l1_code = GetBitU(msg, p + 6, 1);       // DF010, 1 bit
    const std::uint32_t l1_pr = GetBitU(msg, p + 7, 24);        // DF011, 24 bits, 0.02 m
    const std::int32_t l1_phr = GetBitI32(msg, p + 31, 20);     // DF012, 20 bits signed, 0.0005 m
    const std::uint32_t l1_lock = GetBitU(msg, p + 51, 7);      // DF013, 7 bits
    const std::uint32_t l1_amb = GetBitU(msg, p + 58, 8);       // DF014, 8 bits, light-ms
    const std::uint32_t l1_cnr = GetBitU(msg, p + 66, 8);       // DF015, 8 bits, 0.25 dB-Hz
    const std::uint32_t l2_code = GetBitU(msg, p + 74, 2);      // DF016, 2 bits
    const std::uint32_t l2_pr_diff = GetBitU(msg, p + 76, 14);  // DF017, 14 bits (signed on the wire)
    const std::int32_t l2_phr = GetBitI32(msg, p + 90, 20);     // DF018, 20 bits signed, 0.0005 m
    const std::uint32_t l2_lock = GetBitU(msg, p + 110, 7);     // DF019, 7 bits
    const std::uint32_t l2_cnr = GetBitU(msg, p + 117, 8);      // DF020, 8 bits, 0.25 dB-Hz
    ++blocks;
    p += kBlockBits;
    if (!CheckSatIdInvalid(static_cast<int>(sat), kSysGps).ok()) {
      log::LimitedWarnTypef("GNSS", "错误的卫星号, sys:%d, prn:%d", kSysGps, sat);
      continue;
    }
    const std::string line = fmt::format("DecodeRTK1004 {} {} {} {} {} {} {} | {} {} {} {} {}\n", sat, l1_code, l1_pr,
                                         l1_phr, l1_lock, l1_amb, l1_cnr, l2_code, l2_pr_diff, l2_phr, l2_lock, l2_cnr);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    ++valid;
  }
  return 0;
}

namespace {

struct MsmKind {
  int msg_id;
  std::uint8_t sys;
  int msm_type;
  int (RtcmMsm::*decode)(std::span<const std::uint8_t>);
};

constexpr MsmKind kMsmKinds[] = {
    {1004, kSysGps, 0, &RtcmMsm::DecodeRTK1004}, {1074, kSysGps, 4, &RtcmMsm::DecodeMsm4},
    {1075, kSysGps, 5, &RtcmMsm::DecodeMsm5},    {1077, kSysGps, 7, &RtcmMsm::DecodeMsm7},
    {1084, kSysGlo, 4, &RtcmMsm::DecodeMsm4},    {1085, kSysGlo, 5, &RtcmMsm::DecodeMsm5},
    {1087, kSysGlo, 7, &RtcmMsm::DecodeMsm7},    {1094, kSysGal, 4, &RtcmMsm::DecodeMsm4},
    {1095, kSysGal, 5, &RtcmMsm::DecodeMsm5},    {1097, kSysGal, 7, &RtcmMsm::DecodeMsm7},
    {1124, kSysBds, 4, &RtcmMsm::DecodeMsm4},    {1127, kSysBds, 7, &RtcmMsm::DecodeMsm7},
};

}  // namespace

MsmDecodeResult DecodeRtcmMsm(std::span<const std::uint8_t> msg, int start) {
  MsmDecodeResult out;
  // The body decoders catch their own faults; this guard fires only when the message number
  // itself cannot be read.
  support::GuardDecode({"DecodeRtcmMsm", msg}, [&] {
    const auto msg_id = static_cast<int>(GetBitU(msg, static_cast<std::size_t>(start), 12));  // DF002
    const auto kind =
        std::find_if(std::begin(kMsmKinds), std::end(kMsmKinds), [&](const MsmKind& k) { return k.msg_id == msg_id; });
    if (kind == std::end(kMsmKinds)) return;
    auto msm = NewRtcmMsm();
    msm->SetSystem(kind->sys);
    msm->SetDecodeStartBitN(start);
    msm->MsmType = kind->msm_type;
    out.Msm = msm;
    out.Code = ((*msm).*(kind->decode))(msg);
  });
  return out;
}

}  // namespace rtcmscope::gnss
