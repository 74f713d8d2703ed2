#include "gnss/msm_header.h"

#include <fmt/printf.h>

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "support/bit_fields.h"
#include "support/bytes_builder.h"
#include "support/text_append.h"

namespace rtcmscope::gnss {

namespace {

using support::GetBitU;
using support::GetBitU64;

static_assert(msm_field::kSatMask.width == kMsmMaxSats && msm_field::kSigMask.width == kMsmMaxSigs);

// Calls on_set(j) for every set bit j (1-based, wire order) of the `width`-bit mask at `pos`.
// A mask that lies inside the message is read as one field; one that runs past the end is read
// bit by bit, so the bits before the end are applied before the range fault.
template <class OnSet>
void ReadMask(std::span<const std::uint8_t> msg, std::size_t pos, std::size_t width, OnSet on_set) {
  if (width == 0) return;
  if (pos + width <= msg.size() * 8) {
    const std::uint64_t mask = GetBitU64(msg, pos, width);
    for (std::size_t j = 1; j <= width; ++j) {
      on_set(j, ((mask >> (width - j)) & 1u) != 0);
    }
    return;
  }
  for (std::size_t j = 1; j <= width; ++j) on_set(j, GetBitU(msg, pos + j - 1, 1) != 0);
}

constexpr std::uint64_t kWeekMs = 604800000;

// DF427 is a BeiDou time of week; GPS time is 14 s ahead, so the result may pass the end of the
// week, which TOW2Time folds back. Some receivers send the BeiDou time of the first 14 s of a GPS
// week as a negative 30-bit number instead of the end of the previous BeiDou week; a value that no
// time of week can have is read that way, so the stream's dates do not jump by 2^30 ms there.
std::uint64_t BdsTowToGps(std::uint64_t bdt_ms) {
  constexpr auto kShift = static_cast<std::uint64_t>(kGpsBdsOffsetMs);
  if (bdt_ms < kWeekMs) return bdt_ms + kShift;
  const std::int64_t gps_ms = static_cast<std::int64_t>(bdt_ms) - (std::int64_t{1} << 30) + kGpsBdsOffsetMs;
  return static_cast<std::uint64_t>(gps_ms >= 0 ? gps_ms : gps_ms + static_cast<std::int64_t>(kWeekMs));
}

}  // namespace

MsmHeaderDecode RtcmMsmHeader::DecodeEx(std::span<const std::uint8_t> msg, int start) {
  // A negative start becomes a position far outside the message: the first read faults.
  const auto a = static_cast<std::size_t>(start);
  namespace f = msm_field;
  MsgId = static_cast<std::uint16_t>(f::kMsgNumber.Read(msg, a));
  StaId = static_cast<std::uint16_t>(f::kStationId.Read(msg, a));
  switch (Sys) {
    case kSysBds:  // BeiDou epoch time, moved to GPS time
      TOW = BdsTowToGps(f::kEpoch.Read(msg, a));
      break;
    case kSysGlo:  // day of week and time of day (GLONASS time)
      DOW = static_cast<std::uint8_t>(f::kGloDayOfWeek.Read(msg, a));
      TOD = static_cast<std::int64_t>(f::kGloTimeOfDay.Read(msg, a));
      break;
    default: TOW = f::kEpoch.Read(msg, a); break;
  }
  Sync = static_cast<std::uint8_t>(f::kMultipleMessage.Read(msg, a));
  IODS = static_cast<std::uint8_t>(f::kIods.Read(msg, a));
  TimeS = static_cast<std::uint8_t>(f::kReserved.Read(msg, a));
  ClkStr = static_cast<std::uint8_t>(f::kClockSteering.Read(msg, a));
  ClkExt = static_cast<std::uint8_t>(f::kExternalClock.Read(msg, a));
  Smooth = static_cast<std::uint8_t>(f::kSmoothing.Read(msg, a));
  SmoothInterval = static_cast<std::uint8_t>(f::kSmoothingInterval.Read(msg, a));

  SatN = 0;
  SigN = 0;
  CellN = 0;
  ReadMask(msg, a + f::kSatMask.pos, f::kSatMask.width, [&](std::size_t j, bool set) {
    if (set) Sats[SatN++] = static_cast<std::uint8_t>(j);
  });
  ReadMask(msg, a + f::kSigMask.pos, f::kSigMask.width, [&](std::size_t j, bool set) {
    if (set) Sigs[SigN++] = static_cast<std::uint8_t>(j);
  });

  const int cells = SatN * SigN;
  if (cells > kMsmMaxCells) {
    return {-1, support::Error{fmt::sprintf("[%d] number of GNSS Cell Mask(DF396) greater than 64, nsat=%d, nsig=%d",
                                            MsgId, SatN, SigN)}};
  }
  ReadMask(msg, a + kMsmHeaderFixedBits, static_cast<std::size_t>(cells), [&](std::size_t j, bool set) {  // DF396
    CellMask[j - 1] = set ? 1 : 0;
    if (set) ++CellN;
  });
  return {start + kMsmHeaderFixedBits + cells, support::Status::Ok()};
}

support::Time RtcmMsmHeader::DecodeTime(support::Time ref, int leap_s) const {
  if (ref.IsZero()) ref = UTC2GPSTime(support::Time::Now().UTC());
  if (Sys == kSysGlo) return GloTOD2Time(ref, TOD, leap_s);
  return TOW2Time(ref, TOW);
}

void RtcmMsmHeader::AppendText(std::string& out) const {
  support::TextWriter w(out);
  w.Lit("msgid:");
  w.Int(MsgId);
  w.Lit(", satid:");
  w.Int(StaId);
  w.Lit(", sys:");
  w.Text(GetNavSysName(Sys));
  w.Lit("\r\ntow:");
  w.Int(static_cast<std::int64_t>(TOW));
  w.Lit(", dow:");
  w.Int(DOW);
  w.Lit(", tod:");
  w.Int(TOD);
  w.Lit("\r\nSync:");
  w.Int(Sync);
  w.Lit(", IODS:");
  w.Int(IODS);
  w.Lit(", TimeS:");
  w.Int(TimeS);
  w.Lit(", ClkStr:");
  w.Int(ClkStr);
  w.Lit(", ClkEx:");
  w.Int(ClkExt);
  w.Lit("\r\nSmooth:");
  w.Int(Smooth);
  w.Lit(", SmoothInterval:");
  w.Int(SmoothInterval);
  w.Lit(", satN:");
  w.Int(SatN);
  w.Lit(", SigN:");
  w.Int(SigN);
  w.Lit(", CellN:");
  w.Int(CellN);
  w.Lit("\r\n");
}

std::string RtcmMsmHeader::String() const {
  std::string out;
  AppendText(out);
  return out;
}

}  // namespace rtcmscope::gnss
