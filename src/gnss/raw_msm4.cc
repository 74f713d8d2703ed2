#include "gnss/raw_msm4.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "gnss/msm_header.h"
#include "rtcm/frame_layout.h"
#include "support/bit_fields.h"
#include "support/decoder_guard.h"

namespace rtcmscope::gnss {
namespace {

using support::GetBitI32;
using support::GetBitU16;
using support::GetBitU64;
using support::GetBitU8;

constexpr std::size_t kHeaderBits = kMsmHeaderFixedBits;  // up to and including the signal mask
constexpr std::int64_t kDayMs = 86400000;
constexpr std::int64_t kWeekMs = 604800000;
// Moscow time - UTC (10800 s) less GPS - UTC (18 s).
constexpr std::int64_t kGloToGpsMs = 10782000;

// Cells of a header at full width: the product of two 8-bit counts can reach 64 * 32.
std::size_t CellBits(const RtcmRawMsmHeader& h) { return std::size_t{h.SatN} * std::size_t{h.SigN}; }

constexpr char kDecodeFaultPrefix[] = "解码MSM4数据出现异常:";

}  // namespace

RawMsmHeaderDecode RtcmRawMsmHeader::Decode(std::span<const std::uint8_t> body) {
  const std::size_t have = body.size() * 8;
  if (have < kHeaderBits) return {0, support::Error{"BUF小于169 bits"}};
  namespace f = msm_field;
  MsgId = static_cast<std::uint16_t>(f::kMsgNumber.Read(body, 0));
  StaId = static_cast<std::uint16_t>(f::kStationId.Read(body, 0));
  Epoch = static_cast<std::uint32_t>(f::kEpoch.Read(body, 0));  // GLONASS: both parts, as received
  LastMsg = f::kMultipleMessage.Read(body, 0) == 0;
  IODS = static_cast<std::uint8_t>(f::kIods.Read(body, 0));
  // the reserved bits are not kept
  ClkStr = static_cast<std::uint8_t>(f::kClockSteering.Read(body, 0));
  ClkExt = static_cast<std::uint8_t>(f::kExternalClock.Read(body, 0));
  Smooth = static_cast<std::uint8_t>(f::kSmoothing.Read(body, 0));
  SmoothInterval = static_cast<std::uint8_t>(f::kSmoothingInterval.Read(body, 0));
  SatMask = f::kSatMask.Read(body, 0);
  SigMask = static_cast<std::uint32_t>(f::kSigMask.Read(body, 0));
  SatN = support::GetBitOnU64(SatMask);
  SigN = support::GetBitOnU32(SigMask);
  CellN = 0;
  CellMask = 0;
  // The record holds 64 cells; an 8-bit product would wrap and misread everything after it.
  const std::size_t x = CellBits(*this);
  if (x > kRawMsmMaxCells) {
    return {0,
            support::Error{fmt::sprintf("[%d] number of cells greater than 64, nsat=%d, nsig=%d", MsgId, SatN, SigN)}};
  }
  if (have < kHeaderBits + x) return {0, support::Error{fmt::sprintf("BUF小于169 + %d bits", x)}};
  CellMask = GetBitU64(body, kHeaderBits, x);  // DF396
  CellN = support::GetBitOnU64(CellMask);
  return {static_cast<int>(kHeaderBits + x), {}};
}

int RtcmRawMsmHeader::Encode(support::BytesBuilder& builder, std::size_t offset) const {
  const std::size_t x = CellBits(*this);
  builder.CheckSize(offset, (kHeaderBits + x + 7) / 8);
  namespace f = msm_field;
  f::kMsgNumber.Write(builder, offset, MsgId);
  f::kStationId.Write(builder, offset, StaId);
  f::kEpoch.Write(builder, offset, Epoch);
  f::kMultipleMessage.Write(builder, offset, LastMsg ? 0 : 1);
  f::kIods.Write(builder, offset, IODS);
  f::kReserved.Write(builder, offset, 0);
  f::kClockSteering.Write(builder, offset, ClkStr);
  f::kExternalClock.Write(builder, offset, ClkExt);
  f::kSmoothing.Write(builder, offset, Smooth);
  f::kSmoothingInterval.Write(builder, offset, SmoothInterval);
  f::kSatMask.Write(builder, offset, SatMask);
  f::kSigMask.Write(builder, offset, SigMask);
  // DF396: a mask wider than 64 bits (a record made by hand) keeps its value right-aligned.
  if (x > 64) {
    builder.SetBitU64(offset, kHeaderBits, x - 64, 0);
    builder.SetBitU64(offset, kHeaderBits + x - 64, 64, CellMask);
  } else {
    builder.SetBitU64(offset, kHeaderBits, x, CellMask);
  }
  return static_cast<int>(kHeaderBits + x);
}

support::Time RtcmRawMsmHeader::GetGPSTime(support::Time reference) const {
  std::int64_t tow_ms = Epoch;
  switch (MsgID2NaviSys(MsgId)) {
    case kSysGlo: tow_ms = ExtractGloTime(Epoch); break;
    case kSysBds: tow_ms += kGpsBdsOffsetMs; break;
    default: break;
  }
  return TOW2Time(reference, static_cast<std::uint64_t>(tow_ms));
}

int MsgID2NaviSys(int msg_id) {
  if (msg_id >= 1071 && msg_id <= 1077) return kSysGps;
  if (msg_id >= 1081 && msg_id <= 1087) return kSysGlo;
  if (msg_id >= 1091 && msg_id <= 1097) return kSysGal;
  if (msg_id >= 1101 && msg_id <= 1107) return kSysSbs;
  if (msg_id >= 1111 && msg_id <= 1117) return kSysQzs;
  if (msg_id >= 1121 && msg_id <= 1127) return kSysBds;
  return 0;
}

std::int64_t ExtractGloTime(std::uint32_t epoch) {
  const std::int64_t dow = (epoch >> 27) & 0x7;   // DF416, 3 bits
  const std::int64_t tod_ms = epoch & 0x7FFFFFF;  // DF034, 27 bits
  std::int64_t tow_ms = dow * kDayMs + tod_ms - kGloToGpsMs;
  if (tow_ms < 0) tow_ms += kWeekMs;
  return tow_ms;
}

support::Status RtcmRawMsm4::DecodeMsm(std::span<const std::uint8_t> frame) {
  support::Status result = support::Error{std::string(kDecodeFaultPrefix) + "unknown fault"};
  // Range faults are the expected outcome of a short frame and become the error; anything else
  // is a fault of this code and also leaves the guard's dump.
  support::GuardDecode(
      {"DecodeMsm", frame},
      [&] {
        if (frame.size() < rtcm::kFrameHeadBytes) {
          throw support::BitRangeError(0, rtcm::kFrameHeadBytes * 8, frame.size());
        }
        // The CRC stays at the end of the body and counts towards its length.
        const auto body = frame.subspan(rtcm::kFrameHeadBytes);
        const RawMsmHeaderDecode h = Decode(body);
        if (!h.err.ok()) {
          result = h.err;
          return;
        }
        auto p = static_cast<std::size_t>(h.bits);
        for (int i = 0; i < SatN; ++i, p += 8) RoughInt[i] = GetBitU8(body, p, 8);     // DF397
        for (int i = 0; i < SatN; ++i, p += 10) RoughMod[i] = GetBitU16(body, p, 10);  // DF398
        for (int j = 0; j < CellN; ++j, p += 15)
          FinePse[j] = static_cast<std::int16_t>(GetBitI32(body, p, 15));              // DF400
        for (int j = 0; j < CellN; ++j, p += 22) FinePha[j] = GetBitI32(body, p, 22);  // DF401
        for (int j = 0; j < CellN; ++j, p += 4) LockT[j] = GetBitU8(body, p, 4);       // DF402
        for (int j = 0; j < CellN; ++j, p += 1) Half[j] = GetBitU8(body, p, 1);        // DF420
        for (int j = 0; j < CellN; ++j, p += 6) Cnr[j] = GetBitU8(body, p, 6);         // DF403
        result = support::Status::Ok();
      },
      [&](const std::string& fault) { result = support::Error{std::string(kDecodeFaultPrefix) + fault}; });
  return result;
}

int RtcmRawMsm4::EncodeMsm(support::BytesBuilder& builder, std::size_t offset) const {
  // The per-entry loops stop at the record's capacity whatever the counts say.
  const int sat_n = std::min<int>(SatN, kRawMsmMaxSats);
  const int cell_n = std::min<int>(CellN, kRawMsmMaxCells);
  const std::size_t x = CellBits(*this);
  const std::size_t body_bits = kHeaderBits + x + 18 * std::size_t{SatN} + 48 * std::size_t{CellN};
  const std::size_t body_bytes = (body_bits + 7) / 8;
  // The body is built apart, in zeros: bytes already in the builder must not show through the
  // reserved and padding bits.
  support::BytesBuilder body;
  body.CheckSize(0, body_bytes + 8);  // 8 spare bytes: every field is written as one 8-byte word
  auto p = static_cast<std::size_t>(Encode(body, 0));
  for (int i = 0; i < sat_n; ++i, p += 8) body.SetBitU64(0, p, 8, RoughInt[i]);    // DF397
  for (int i = 0; i < sat_n; ++i, p += 10) body.SetBitU64(0, p, 10, RoughMod[i]);  // DF398
  for (int j = 0; j < cell_n; ++j, p += 15) body.SetBitI64(0, p, 15, FinePse[j]);  // DF400
  for (int j = 0; j < cell_n; ++j, p += 22) body.SetBitI64(0, p, 22, FinePha[j]);  // DF401
  for (int j = 0; j < cell_n; ++j, p += 4) body.SetBitU64(0, p, 4, LockT[j]);      // DF402
  for (int j = 0; j < cell_n; ++j, p += 1) body.SetBitU64(0, p, 1, Half[j]);       // DF420
  for (int j = 0; j < cell_n; ++j, p += 6) body.SetBitU64(0, p, 6, Cnr[j]);        // DF403

  const std::vector<std::uint8_t> frame = rtcm::MakeFrame(body.Buff(0, body_bytes));
  builder.CheckSize(offset, frame.size());
  builder.Replace(offset, frame);
  builder.Delete2End(offset + frame.size());
  return static_cast<int>(body_bits);
}

}  // namespace rtcmscope::gnss
