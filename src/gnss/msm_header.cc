#include "gnss/msm_header.h"

#include <fmt/printf.h>

#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "support/bit_fields.h"
#include "support/bytes_builder.h"

namespace rtcmscope::gnss {

namespace {

using support::GetBitU;
using support::GetBitU16;
using support::GetBitU64;
using support::GetBitU8;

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
  MsgId = GetBitU16(msg, a, 12);       // DF002
  StaId = GetBitU16(msg, a + 12, 12);  // DF003
  switch (Sys) {
    case kSysBds:  // DF427 BeiDou epoch time, moved to GPS time
      TOW = BdsTowToGps(GetBitU64(msg, a + 24, 30));
      break;
    case kSysGlo:  // DF416 day of week, DF034 time of day (GLONASS time)
      DOW = GetBitU8(msg, a + 24, 3);
      TOD = static_cast<std::int64_t>(GetBitU(msg, a + 27, 27));
      break;
    default:  // DF004 and its Galileo/QZSS/SBAS equivalents
      TOW = GetBitU64(msg, a + 24, 30);
      break;
  }
  Sync = GetBitU8(msg, a + 54, 1);            // DF393
  IODS = GetBitU8(msg, a + 55, 3);            // DF409
  TimeS = GetBitU8(msg, a + 58, 7);           // DF001 reserved
  ClkStr = GetBitU8(msg, a + 65, 2);          // DF411
  ClkExt = GetBitU8(msg, a + 67, 2);          // DF412
  Smooth = GetBitU8(msg, a + 69, 1);          // DF417
  SmoothInterval = GetBitU8(msg, a + 70, 3);  // DF418

  SatN = 0;
  SigN = 0;
  CellN = 0;
  ReadMask(msg, a + 73, kMsmMaxSats, [&](std::size_t j, bool set) {  // DF394
    if (set) Sats[SatN++] = static_cast<std::uint8_t>(j);
  });
  ReadMask(msg, a + 137, kMsmMaxSigs, [&](std::size_t j, bool set) {  // DF395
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

support::Time RtcmMsmHeader::DecodeTime(support::Time ref) const {
  if (ref.IsZero()) ref = UTC2GPSTime(support::Time::Now().UTC());
  if (Sys == kSysGlo) return GloTOD2Time(ref, TOD);
  return TOW2Time(ref, TOW);
}

std::string RtcmMsmHeader::String() const {
  support::BytesBuilder sb;
  sb.Appendf("msgid:%d, satid:%d, sys:%s", MsgId, StaId, GetNavSysName(Sys));
  sb.AppendStr("\r\n");
  sb.Appendf("tow:%d, dow:%d, tod:%d\r\n", TOW, DOW, TOD);
  sb.Appendf("Sync:%d, IODS:%d, TimeS:%d, ClkStr:%d, ClkEx:%d\r\n", Sync, IODS, TimeS, ClkStr, ClkExt);
  sb.Appendf("Smooth:%d, SmoothInterval:%d, satN:%d, SigN:%d, CellN:%d\r\n", Smooth, SmoothInterval, SatN, SigN, CellN);
  return sb.String();
}

}  // namespace rtcmscope::gnss
