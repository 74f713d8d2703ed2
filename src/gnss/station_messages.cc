/*
 * Reads station messages 1006, 1007, 1008, 1013, 1029 and 1230 from raw bits into records, and
 * prints records as one line of text. Each decoder body runs inside GuardStationDecode and starts
 * with NumberIs, so a body of another message is refused before a field changes. After that,
 * fields go straight into the caller's record while a bit position moves forward, which is why a
 * fault halfway leaves a partly filled record. Variable-length texts go through ReadCountedBytes,
 * which moves the shared position itself.
 */
#include "gnss/station_messages.h"

#include <string>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "gnss/gnss_time.h"
#include "log/logger.h"
#include "log/warn_limiter.h"
#include "support/bit_fields.h"
#include "support/decoder_guard.h"
#include "support/text_helpers.h"
#include "support/time_helpers.h"
#include "support/time_value.h"

namespace rtcmscope::gnss {
namespace {

using support::GetBitI32;
using support::GetBitU;
using support::GetBitU8;

constexpr double kHeightUnit = 0.0001;  // DF028
constexpr double kIntervalUnit = 0.1;   // DF057
constexpr double kGloBiasUnit = 0.02;   // DF423..DF426
// Index 0 belongs to the most significant bit of the 4-bit signal mask; Bias_m uses the same
// order.
constexpr std::array<const char*, 4> kGloBiasNames = {"C1C", "C1P", "C2C", "C2P"};

// An 8-bit counter and that many bytes, read from any bit position.
std::string ReadCountedBytes(std::span<const std::uint8_t> body, std::size_t& pos) {
  const std::size_t n = GetBitU8(body, pos, 8);
  pos += 8;
  // An empty text ends right after its counter. Without this return the check below would look at
  // the counter's own byte.
  if (n == 0) return {};
  // One range check for the whole string before any byte is read.
  (void)GetBitU(body, pos + 8 * n - 8, 8);
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i, pos += 8) text[i] = static_cast<char>(GetBitU8(body, pos, 8));
  return text;
}

}  // namespace

std::string MjdDateTimeText(int mjd, std::uint32_t seconds_of_day) {
  // Widened to 64 bits before multiplying: the last 16-bit day, 65535, is 24948 days after the
  // Unix epoch, and 24948 × 86400 = 2155507200 overflows a 32-bit int. Seconds past 86399, which
  // 17 bits allow, run into the next day.
  const std::int64_t unix_s = (static_cast<std::int64_t>(mjd) - kMjdOfUnixEpoch) * 86400 + seconds_of_day;
  return support::DateTimeString2(support::Time::FromUnix(unix_s).UTC());
}

std::string Gnss1007Rec::String() const {
  std::string text =
      fmt::sprintf("msgid:%d, station:%d, antenna:%s, setup:%d", MsgId, StaId, AntennaDescriptor, SetupID);
  // Decoding a 1007 does not touch the serial number, so a reused record may still hold one from
  // an earlier 1008.
  if (MsgId == 1008) text += fmt::sprintf(", serial:%s", AntennaSerialNumber);
  return text;
}

std::string Gnss1013Rec::String() const {
  std::string text = fmt::sprintf("msgid:1013, station:%d, mjd:%d, sod:%d, utc:%s, leap:%d, messages:%d", StaId, Mjd,
                                  SecondsOfDay, MjdDateTimeText(Mjd, SecondsOfDay), LeapSeconds, MessageCount);
  // Prints the entries actually read, which can be fewer than MessageCount after a fault or when
  // only the head was read.
  for (const auto& m : Messages) text += fmt::sprintf(" %d/%d/%.1f", m.MsgId, m.Sync, m.Interval_s);
  return text;
}

std::string Gnss1029Rec::String() const {
  return fmt::sprintf("msgid:1029, station:%d, mjd:%d, sod:%d, utc:%s, chars:%d, text:%s", StaId, Mjd, SecondsOfDay,
                      MjdDateTimeText(Mjd, SecondsOfDay), CharCount, Text);
}

std::string Gnss1230Rec::String() const {
  std::string text = fmt::sprintf("msgid:1230, station:%d, indicator:%d, mask:%d", StaId, BiasIndicator, SignalMask);
  for (std::size_t i = 0; i < kGloBiasNames.size(); ++i) {
    // Bit 3 - i belongs to name i: a mask of 10 (binary 1010) prints C1C and C2C.
    if ((SignalMask >> (3 - i) & 1) != 0) text += fmt::sprintf(", %s:%.2f", kGloBiasNames[i], Bias_m[i]);
  }
  return text;
}

namespace {

// Whether the message number at `p` is `number`: the decoders below refuse any other body.
bool NumberIs(std::span<const std::uint8_t> body, std::size_t p, std::uint32_t number) {
  return GetBitU(body, p, 12) == number;  // DF002
}

}  // namespace

int DecodeRtcm1006(GnssStation& station, std::span<const std::uint8_t> body, int start) {
  // Refused outside the guard, so nothing is logged; the other guarded decoders throw on a
  // negative start and so log it.
  if (start < 0) return -1;
  return GuardStationDecode([&] {
    const auto p = static_cast<std::size_t>(start);
    if (!NumberIs(body, p, 1006)) return -1;
    const std::size_t after = ReadStationFields(station, body, p + 12);
    // The height follows the 12 + 140 bits before it; 16 unsigned bits reach 6.5535 m.
    station.AntennaHeight = support::Round64(GetBitU(body, after, 16) * kHeightUnit, 5);  // DF028
    return static_cast<int>(after) + 16;
  });
}

int DecodeRtcm1007(Gnss1007Rec& rec, std::span<const std::uint8_t> body, int start) {
  return GuardStationDecode([&] {
    if (start < 0) throw support::BitRangeError(0, 24, body.size());
    auto p = static_cast<std::size_t>(start);
    if (!NumberIs(body, p, 1007) && !NumberIs(body, p, 1008)) return -1;
    support::GetBitInto<12>(body, p, rec.MsgId);       // DF002
    support::GetBitInto<12>(body, p + 12, rec.StaId);  // DF003
    p += 24;
    rec.AntennaDescriptor = ReadCountedBytes(body, p);  // DF029, DF030
    support::GetBitInto<8>(body, p, rec.SetupID);       // DF031
    p += 8;
    // The text before has a variable length, so p, not a fixed offset, finds the serial number.
    if (rec.MsgId == 1008) rec.AntennaSerialNumber = ReadCountedBytes(body, p);  // DF032, DF033
    return static_cast<int>(p);
  });
}

int ReadRtcm1013Head(Gnss1013Rec& rec, std::span<const std::uint8_t> body, std::size_t start) {
  if (!NumberIs(body, start, 1013)) return -1;
  support::GetBitInto<12>(body, start + 12, rec.StaId);         // DF003
  support::GetBitInto<16>(body, start + 24, rec.Mjd);           // DF051
  support::GetBitInto<17>(body, start + 40, rec.SecondsOfDay);  // DF052
  support::GetBitInto<5>(body, start + 57, rec.MessageCount);   // DF053
  support::GetBitInto<8>(body, start + 62, rec.LeapSeconds);    // DF054
  // 12 + 12 + 16 + 17 + 5 + 8 = 70 bits.
  return static_cast<int>(start) + 70;
}

int DecodeRtcm1013(Gnss1013Rec& rec, std::span<const std::uint8_t> body, int start) {
  return GuardStationDecode([&] {
    if (start < 0) throw support::BitRangeError(0, 70, body.size());
    const int head = ReadRtcm1013Head(rec, body, static_cast<std::size_t>(start));
    if (head < 0) return -1;
    auto p = static_cast<std::size_t>(head);
    // Cleared only once the head is accepted, so a refused body leaves the old list in place.
    rec.Messages.clear();
    // An entry is 12 + 1 + 16 = 29 bits. It is stored after all three fields are read, so a body
    // cut inside an entry keeps only the complete ones before it.
    for (int i = 0; i < rec.MessageCount; ++i, p += 29) {
      Gnss1013Message m;
      support::GetBitInto<12>(body, p, m.MsgId);                 // DF055
      support::GetBitInto<1>(body, p + 12, m.Sync);              // DF056
      m.Interval_s = GetBitU(body, p + 13, 16) * kIntervalUnit;  // DF057
      rec.Messages.push_back(m);
    }
    return static_cast<int>(p);
  });
}

int DecodeRtcm1029(Gnss1029Rec& rec, std::span<const std::uint8_t> body, int start) {
  return GuardStationDecode([&] {
    if (start < 0) throw support::BitRangeError(0, 72, body.size());
    auto p = static_cast<std::size_t>(start);
    if (!NumberIs(body, p, 1029)) return -1;
    support::GetBitInto<12>(body, p + 12, rec.StaId);         // DF003
    support::GetBitInto<16>(body, p + 24, rec.Mjd);           // DF051
    support::GetBitInto<17>(body, p + 40, rec.SecondsOfDay);  // DF052
    // Stored for display only; the byte counter read next decides how long the text is.
    support::GetBitInto<7>(body, p + 57, rec.CharCount);      // DF138
    p += 64;
    rec.Text = ReadCountedBytes(body, p);  // DF139, DF140
    return static_cast<int>(p);
  });
}

int DecodeRtcm1230(Gnss1230Rec& rec, std::span<const std::uint8_t> body, int start) {
  return GuardStationDecode([&] {
    if (start < 0) throw support::BitRangeError(0, 32, body.size());
    auto p = static_cast<std::size_t>(start);
    if (!NumberIs(body, p, 1230)) return -1;
    support::GetBitInto<12>(body, p + 12, rec.StaId);         // DF003
    support::GetBitInto<1>(body, p + 24, rec.BiasIndicator);  // DF421
    support::GetBitInto<3>(body, p + 25, rec.Reserved);       // DF001
    support::GetBitInto<4>(body, p + 28, rec.SignalMask);     // DF422
    p += 32;
    // Signals missing from the mask must read 0, not the bias of a message decoded earlier into
    // the same record.
    rec.Bias_m = {};
    for (std::size_t i = 0; i < rec.Bias_m.size(); ++i) {
      // An absent signal takes no bits, so p stays put. With mask 9 (binary 1001) C1C is read at
      // offset 32, C2P at 48, and the body ends at 64.
      if ((rec.SignalMask >> (3 - i) & 1) == 0) continue;
      rec.Bias_m[i] = GetBitI32(body, p, 16) * kGloBiasUnit;  // DF423, DF424, DF425, DF426 in mask order
      p += 16;
    }
    return static_cast<int>(p);
  });
}

}  // namespace rtcmscope::gnss
