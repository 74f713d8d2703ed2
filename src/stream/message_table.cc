#include "stream/message_table.h"

#include <algorithm>
#include <array>
#include <memory>

#include "gnss/gnss_consts.h"
#include "gnss/ionosphere.h"
#include "gnss/rtcm_eph.h"
#include "gnss/rtcm_msm.h"
#include "gnss/station.h"
#include "gnss/station_messages.h"

namespace rtcmscope::stream {

namespace {

// The decoders as the rows call them.

int DecodeObservation(std::span<const std::uint8_t> msg, std::size_t start, const ChannelOptions& options,
                      GnssRtcmData& rec) {
  gnss::MsmDecodeResult r = gnss::DecodeRtcmMsm(msg, static_cast<int>(start), {options.rtk1004_lines});
  if (r.Msm) rec.Data = std::move(r.Msm);
  return r.Code;
}

int DecodeEphemeris(std::span<const std::uint8_t> msg, std::size_t start, const ChannelOptions& /*options*/,
                    GnssRtcmData& rec) {
  gnss::EphDecodeResult r = gnss::DecodeRtcmEph(msg, static_cast<int>(start));
  if (r.Eph) rec.Data = std::move(r.Eph);
  return r.Pos;
}

// A record decoder `Decode` of record type T: the record is in place before the fields are read.
template <class T, int (*Decode)(T&, std::span<const std::uint8_t>, int)>
int DecodeRecord(std::span<const std::uint8_t> msg, std::size_t start, const ChannelOptions& /*options*/,
                 GnssRtcmData& rec) {
  auto data = std::make_shared<T>();
  rec.Data = data;
  return Decode(*data, msg, static_cast<int>(start));
}

constexpr auto kIono31 = &DecodeRecord<gnss::Gnss31Bds, &gnss::DecodeRtcm31>;
constexpr auto kIono32 = &DecodeRecord<gnss::Gnss32Bds, &gnss::DecodeRtcm32>;
constexpr auto kIono33 = &DecodeRecord<gnss::IgmasIonos, &gnss::DecodeIgmas33>;
constexpr auto kIono34 = &DecodeRecord<gnss::IgmasGalileoIonos, &gnss::DecodeIgmas34>;
constexpr auto k1005 = &DecodeRecord<gnss::GnssStation, &gnss::DecodeRtcm1005>;
constexpr auto k1006 = &DecodeRecord<gnss::GnssStation, &gnss::DecodeRtcm1006>;
constexpr auto k1007 = &DecodeRecord<gnss::Gnss1007Rec, &gnss::DecodeRtcm1007>;
constexpr auto k1013 = &DecodeRecord<gnss::Gnss1013Rec, &gnss::DecodeRtcm1013>;
constexpr auto k1029 = &DecodeRecord<gnss::Gnss1029Rec, &gnss::DecodeRtcm1029>;
constexpr auto k1033 = &DecodeRecord<gnss::Gnss1033Rec, &gnss::DecodeRtcm1033>;
constexpr auto k1230 = &DecodeRecord<gnss::Gnss1230Rec, &gnss::DecodeRtcm1230>;

constexpr MessageFamily kObs = MessageFamily::kObservation;
constexpr MessageFamily kEph = MessageFamily::kEphemeris;
constexpr MessageFamily kRec = MessageFamily::kRecord;
constexpr std::uint8_t kNoSys = 0;
constexpr int kAnyLength = kMessageNumberBits;  // the decoder handles any length itself

constexpr MessageRow Obs(int number, int sys) {
  return {number, kObs, kTypeObservation, static_cast<std::uint8_t>(sys), kAnyLength, &DecodeObservation, true};
}
constexpr MessageRow Eph(int number, int sys) {
  return {number, kEph, kTypeEphemeris, static_cast<std::uint8_t>(sys), kAnyLength, &DecodeEphemeris, false};
}

// Every message number but the MSM ones, ascending. Fixed parts: the bits up to the first field
// whose count or length the message gives itself (every counted field empty).
constexpr MessageRow kRows[] = {
    Eph(28, gnss::kSysBds),
    Eph(29, gnss::kSysBds),
    Eph(30, gnss::kSysBds),
    {31, kRec, kTypeIonosphere, gnss::kSysBds, 12 + 64, kIono31, false},  // eight 8-bit coefficients
    {32, kRec, kTypeIonosphere, gnss::kSysBds, 12 + 74, kIono32, false},  // 10 bits, eight 8-bit coefficients
    {33, kRec, kTypeIonosphere, gnss::kSysGps, 12 + 64, kIono33, false},  // eight 8-bit coefficients
    {34, kRec, kTypeIonosphere, gnss::kSysGal, 12 + 41, kIono34, false},  // 11 + 11 + 14 bits, five flags
    Obs(1001, gnss::kSysGps),
    Obs(1002, gnss::kSysGps),
    Obs(1003, gnss::kSysGps),
    Obs(1004, gnss::kSysGps),
    {1005, kRec, kTypeStation, kNoSys, 152, k1005, true},    // station coordinates, all fixed
    {1006, kRec, kTypeStation, kNoSys, 168, k1006, true},    // 1005 and the antenna height
    {1007, kRec, kTypeDescriptor, kNoSys, 40, k1007, true},  // station, counter, setup; descriptor empty
    {1008, kRec, kTypeDescriptor, kNoSys, 48, k1007, true},  // 1007 and the serial number counter
    Obs(1009, gnss::kSysGlo),
    Obs(1010, gnss::kSysGlo),
    Obs(1011, gnss::kSysGlo),
    Obs(1012, gnss::kSysGlo),
    {1013, kRec, kTypeSystem, kNoSys, 70, k1013, false},  // station, time, leap seconds, count; list empty
    Eph(1019, gnss::kSysGps),
    Eph(1020, gnss::kSysGlo),
    {1029, kRec, kTypeText, kNoSys, 72, k1029, false},       // station, time and both counters; text empty
    {1033, kRec, kTypeDescriptor, kNoSys, 72, k1033, true},  // station, setup, five counters; strings empty
    Eph(1041, gnss::kSysIrn),
    Eph(1042, gnss::kSysBds),
    Eph(1044, gnss::kSysQzs),
    Eph(1045, gnss::kSysGal),
    Eph(1046, gnss::kSysGal),
    {1230, kRec, kTypeGloBias, kNoSys, 32, k1230, false},  // station, indicator, signal mask; no bias
};

// MSM1 to MSM7: 1070 + 10 * block + type; the block gives the system.
constexpr int kMsmBlockSys[] = {gnss::kSysGps, gnss::kSysGlo, gnss::kSysGal, gnss::kSysSbs,
                                gnss::kSysQzs, gnss::kSysBds, gnss::kSysIrn};
constexpr std::size_t kMsmRows = std::size(kMsmBlockSys) * 7;

constexpr auto kTable = [] {
  std::array<MessageRow, std::size(kRows) + kMsmRows> t{};
  std::size_t n = 0;
  for (const MessageRow& row : kRows) t[n++] = row;
  for (std::size_t block = 0; block < std::size(kMsmBlockSys); ++block) {
    for (int type = 1; type <= 7; ++type) t[n++] = Obs(1070 + 10 * static_cast<int>(block) + type, kMsmBlockSys[block]);
  }
  std::sort(t.begin(), t.end(), [](const MessageRow& a, const MessageRow& b) { return a.number < b.number; });
  return t;
}();

static_assert(std::adjacent_find(kTable.begin(), kTable.end(),
                                 [](const MessageRow& a, const MessageRow& b) { return a.number >= b.number; }) ==
                  kTable.end(),
              "one row per message number");
static_assert(kTable.size() < 0xFF, "row indices fit the lookup's bytes");

// Row index per 12-bit message number; 0xFF for none.
constexpr auto kIndex = [] {
  std::array<std::uint8_t, 4096> index{};
  index.fill(0xFF);
  for (std::size_t i = 0; i < kTable.size(); ++i)
    index[static_cast<std::size_t>(kTable[i].number)] = static_cast<std::uint8_t>(i);
  return index;
}();

}  // namespace

std::span<const MessageRow> MessageTable() { return kTable; }

const MessageRow* FindMessage(int number) {
  if (number < 0 || number >= static_cast<int>(kIndex.size())) return nullptr;
  const std::uint8_t i = kIndex[static_cast<std::size_t>(number)];
  return i == 0xFF ? nullptr : &kTable[i];
}

int MessageFixedBits(int number) {
  const MessageRow* row = FindMessage(number);
  return row != nullptr ? row->fixed_bits : kMessageNumberBits;
}

}  // namespace rtcmscope::stream
