#include "gnss/gnss_consts.h"

#include <fmt/format.h>

namespace rtcmscope::gnss {

const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeGps = {
    "",   "1C", "1P", "1W", "", "",   "",   "2C", "2P", "2W", "", "", "", "",   "2S", "2L",
    "2X", "",   "",   "",   "", "5I", "5Q", "5X", "",   "",   "", "", "", "1S", "1L", "1X"};

const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeGlo = {
    "", "1C", "1P", "", "", "", "", "2C", "2P", "", "", "", "", "", "", "",
    "", "",   "",   "", "", "", "", "",   "",   "", "", "", "", "", "", ""};

const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeGal = {
    "", "1C", "1A", "1B", "1X", "1Z", "",   "6C", "6A", "6B", "6X", "6Z", "", "7I", "7Q", "7X",
    "", "8I", "8Q", "8X", "",   "5I", "5Q", "5X", "",   "",   "",   "",   "", "",   "",   ""};

// BeiDou: B1I 2I/2Q/2X, B3I 6I/6Q/6X, B2I 7I/7Q/7X, B2a 5D/5P/5X, B2b 7D, B1C 1D/1P/1X; the
// other ids are reserved.
const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeBds = {
    "", "2I", "2Q", "2X", "", "",   "",   "6I", "6Q", "6X", "", "", "", "7I", "7Q", "7X",
    "", "",   "",   "",   "", "5D", "5P", "5X", "7D", "",   "", "", "", "1D", "1P", "1X"};

// GPS L1C (ids 30 to 32) is on L1.
const std::array<double, kMsmSignalCount> kMsmSigFreqGps = {
    0,       kFreqL1, kFreqL1, kFreqL1, 0,       0,       0, kFreqL2, kFreqL2, kFreqL2, 0,
    0,       0,       0,       kFreqL2, kFreqL2, kFreqL2, 0, 0,       0,       0,       kFreqL5,
    kFreqL5, kFreqL5, 0,       0,       0,       0,       0, kFreqL1, kFreqL1, kFreqL1};

const std::array<double, kMsmSignalCount> kMsmSigFreqGal = {
    0,       kFreqL1, kFreqL1,  kFreqL1,  kFreqL1,  kFreqL1, 0,         kFreqE6,   kFreqE6,   kFreqE6, kFreqE6,
    kFreqE6, 0,       kFreqE5b, kFreqE5b, kFreqE5b, 0,       kFreqE5ab, kFreqE5ab, kFreqE5ab, 0,       kFreqL5,
    kFreqL5, kFreqL5, 0,        0,        0,        0,       0,         0,         0,         0};

const std::array<double, kMsmSignalCount> kMsmSigFreqBds = {
    0,       kFreqB1I, kFreqB1I, kFreqB1I, 0,        0, 0, kFreqB3, kFreqB3, kFreqB3, 0,
    0,       0,        kFreqE5b, kFreqE5b, kFreqE5b, 0, 0, 0,       0,       0,       kFreqL5,
    kFreqL5, kFreqL5,  kFreqE5b, 0,        0,        0, 0, kFreqL1, kFreqL1, kFreqL1};

const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeQzs = {
    "",   "1C", "", "", "", "",   "",   "",   "6S", "6L", "6X", "", "", "",   "2S", "2L",
    "2X", "",   "", "", "", "5I", "5Q", "5X", "",   "",   "",   "", "", "1S", "1L", "1X"};

const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeSbs = {"",   "1C", "", "", "", "", "", "", "", "", "",
                                                                      "",   "",   "", "", "", "", "", "", "", "", "5I",
                                                                      "5Q", "5X", "", "", "", "", "", "", "", ""};

const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeIrn = {"", "", "", "", "", "", "", "9A", "", "", "",
                                                                      "", "", "", "", "", "", "", "",   "", "", "5A",
                                                                      "", "", "", "", "", "", "", "",   "", ""};

// Positions must stay in step with kMsmSigCodeQzs. Unlike GPS, ids 30 to 32 have both a code and
// the L1 carrier here.
const std::array<double, kMsmSignalCount> kMsmSigFreqQzs = {
    0,       kFreqL1, 0, 0, 0, 0,       0,       0,       kFreqE6, kFreqE6, kFreqE6, 0, 0, 0,       kFreqL2, kFreqL2,
    kFreqL2, 0,       0, 0, 0, kFreqL5, kFreqL5, kFreqL5, 0,       0,       0,       0, 0, kFreqL1, kFreqL1, kFreqL1};

const std::array<double, kMsmSignalCount> kMsmSigFreqSbs = {0,       kFreqL1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                            0,       0,       0, 0, 0, 0, 0, 0, 0, 0, kFreqL5,
                                                            kFreqL5, kFreqL5, 0, 0, 0, 0, 0, 0, 0, 0};

const std::array<double, kMsmSignalCount> kMsmSigFreqIrn = {0, 0, 0, 0, 0, 0,       0, kFreqS, 0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, kFreqL5, 0, 0,      0, 0, 0, 0, 0, 0, 0, 0};

// The channels broadcast in 2012 to 2024. Antipodal slots share a channel (1 and 5, 9 and 13, ...).
// Only a fallback: the channel a stream gives comes first (GloChannelStore).
const std::array<int, 26> kGloSlotChannel = {1,  -4, 5,  6, 1,  -4, 5, 6, -2, -7, 0, -1, -2,
                                             -7, 0,  -1, 4, -3, 3,  2, 4, -3, 3,  2, -5, -5};

namespace {

// A system's signal tables; none for systems without MSM signal tables.
const std::array<std::string_view, kMsmSignalCount>* CodeTable(int sys) {
  switch (sys) {
    case kSysGps: return &kMsmSigCodeGps;
    case kSysGlo: return &kMsmSigCodeGlo;
    case kSysBds: return &kMsmSigCodeBds;
    case kSysGal: return &kMsmSigCodeGal;
    case kSysQzs: return &kMsmSigCodeQzs;
    case kSysSbs: return &kMsmSigCodeSbs;
    case kSysIrn: return &kMsmSigCodeIrn;
    default: return nullptr;
  }
}

// GLONASS has no entry because one frequency per signal id cannot describe it; SigWaveLen handles
// it before calling here.
const std::array<double, kMsmSignalCount>* FreqTable(int sys) {
  switch (sys) {
    case kSysGps: return &kMsmSigFreqGps;
    case kSysBds: return &kMsmSigFreqBds;
    case kSysGal: return &kMsmSigFreqGal;
    case kSysQzs: return &kMsmSigFreqQzs;
    case kSysSbs: return &kMsmSigFreqSbs;
    case kSysIrn: return &kMsmSigFreqIrn;
    default: return nullptr;
  }
}

// Must hold before a table is read: id 0 would become index -1, which wraps to a huge std::size_t.
bool ValidSignalId(int sig) { return sig >= 1 && sig <= kMsmSignalCount; }

}  // namespace

std::optional<int> GloSlotChannel(int slot) {
  // The bound follows the table size. Slot 27 is accepted by CheckSatIdInvalid and GetPrnStrCode
  // but has no channel, so its wavelength is 0.
  if (slot < 1 || slot > static_cast<int>(kGloSlotChannel.size())) return std::nullopt;
  return kGloSlotChannel[static_cast<std::size_t>(slot - 1)];
}

std::string_view GetNavSysName(int sys) {
  switch (sys) {
    case kSysGps: return "GPS";
    case kSysGlo: return "GLONASS";
    case kSysBds: return "BeiDou";
    case kSysGal: return "GALILEO";
    case kSysQzs: return "QZSS";
    case kSysSbs: return "SBAS";
    case kSysIrn: return "NavIC";
    default: return "";
  }
}

support::Status CheckSatIdInvalid(int sat, int sys) {
  struct Range {
    int lo;
    int hi;
    std::string_view error_prefix;
  };
  Range range{};
  switch (sys) {
    case kSysGps: range = {1, 40, "错误的GPS卫星号:"}; break;
    case kSysGlo: range = {1, 27, "错误的GLONASS卫星号:"}; break;
    case kSysBds: range = {1, 67, "错误的BD卫星号:"}; break;
    case kSysGal: range = {1, 40, "错误的GAL卫星号:"}; break;
    // SBAS satellites are checked by PRN, not by mask index. This range is separate from the one
    // in GetPrnStrCode, which goes up to 158, so changing one does not change the other.
    case kSysSbs: range = {120, 142, "错误的SBS卫星号:"}; break;
    // QZSS and NavIC end here too, although they have names and signal tables: system 7 gives
    // "未知的系统[7]".
    default: return support::Error{fmt::format("未知的系统[{}]", sys)};
  }
  if (sat >= range.lo && sat <= range.hi) return support::Status::Ok();
  return support::Error{fmt::format("{}{}", range.error_prefix, sat)};
}

std::string GetPrnStrCode(int sat, int sys) {
  char letter = 'N';
  int max = 0;
  switch (sys) {
    case kSysGps:
      letter = 'G';
      max = 40;
      break;
    case kSysGlo:
      letter = 'R';
      max = 27;
      break;
    case kSysBds:
      letter = 'C';
      max = 67;
      break;
    case kSysGal:
      letter = 'E';
      max = 40;
      break;
    case kSysQzs:
      letter = 'J';
      max = 40;
      break;
    case kSysIrn:
      letter = 'I';
      max = 14;
      break;
    case kSysSbs:
      // SBAS satellites are numbered by PRN (120 and up); the code carries PRN - 100.
      if (sat < kSbasFirstPrn || sat > 158) return "SNN";
      letter = 'S';
      // Brings the number down to two digits, 120 to 20 and 158 to 58. It must follow the range
      // test, which works on the full PRN.
      sat -= 100;
      break;
    default: return "NNN";
  }
  // SBAS is left out because its range was tested above and its max is still 0, which would reject
  // each number. BeiDou 68 gives "CNN".
  if (letter != 'S' && (sat < 1 || sat > max)) return std::string{letter} + "NN";
  // Two digits at least ("G05"); SBAS codes reach "S58".
  const char code[] = {letter, static_cast<char>('0' + sat / 10), static_cast<char>('0' + sat % 10)};
  // The array has no terminating zero, so the length must be passed. One character per digit is
  // enough because the limits above keep sat below 100.
  return std::string(code, 3);
}

std::string_view SigiRinexCode(int sys, int sig) {
  const auto* table = CodeTable(sys);
  // The system is tested before the id, so system 9 with id 40 gives "NN", while GPS with id 40
  // gives an empty text.
  if (table == nullptr) return "NN";
  if (!ValidSignalId(sig)) return "";
  return (*table)[static_cast<std::size_t>(sig - 1)];
}

std::optional<int> GloChannelOfDf040(std::uint32_t value) {
  if (value > 20) return std::nullopt;
  return static_cast<int>(value) - 7;
}

std::optional<int> GloChannelOfDf419(std::uint32_t value) {
  if (value > 13) return std::nullopt;
  return static_cast<int>(value) - 7;
}

double GloWaveLen(int sig, int channel) {
  if (sig == 2 || sig == 3) return kSpeedOfLight / (kFreqGloG1 + kFreqGloG1Step * channel);
  if (sig == 8 || sig == 9) return kSpeedOfLight / (kFreqGloG2 + kFreqGloG2Step * channel);
  return 0;
}

double SigWaveLen(int sys, int sig, int sat) {
  if (!ValidSignalId(sig)) return 0;
  if (sys == kSysGlo) {
    const std::optional<int> k = GloSlotChannel(sat);
    return k ? GloWaveLen(sig, *k) : 0;
  }
  const auto* table = FreqTable(sys);
  if (table == nullptr) return 0;
  const double freq = (*table)[static_cast<std::size_t>(sig - 1)];
  return freq > 0 ? kSpeedOfLight / freq : 0;
}

// SBAS index 1 gives 120 and index 39 gives 158, the last PRN GetPrnStrCode can print. The index
// is not range-checked here.
int MsmSatNumber(int sys, int mask_index) { return sys == kSysSbs ? kSbasFirstPrn - 1 + mask_index : mask_index; }

}  // namespace rtcmscope::gnss
