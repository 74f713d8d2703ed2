#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "gnss/msm_header.h"
#include "gnss/obs.h"
#include "gnss/scales.h"
#include "support/bytes_builder.h"
#include "support/result.h"
#include "support/time_value.h"

namespace rtcmscope::gnss {

/// RtcmMsm::CellInvalid: the fine pseudorange (DF400 -2^14, DF405 -2^19; legacy DF017/DF047
/// 0x2000), the fine phase range (DF401 -2^21, DF406 -2^23; legacy DF012/DF018/DF042/DF048
/// 0x80000) and the fine phase-range rate (DF404 -2^14) of a cell are invalid.
inline constexpr std::uint8_t kCellInvalidPr = 1;
inline constexpr std::uint8_t kCellInvalidCp = 2;
inline constexpr std::uint8_t kCellInvalidRate = 4;

/// One decoded observation message (MSM1 to MSM7, or legacy 1001-1004 / 1009-1012): the header,
/// rough values per satellite and fine values per cell, already in metres, m/s and dB-Hz. ProcObs
/// combines them into one Obs per satellite.
///
/// Legacy messages fill the same header fields (their own epoch, counts and a signal list made of
/// the signals they carry) and give each satellite i the cells 2i (L1) and 2i+1 (L2): RoughR holds
/// the full L1 pseudorange, the cells the offsets from it; LegacySig names each cell's signal. They
/// leave the cell mask empty, since two satellites may carry different L2 signals. Header.Sats
/// holds DF009 / DF038 as sent: GPS messages number SBAS satellites 40 to 58 (PRN 120 to 138),
/// SatSystem and SatNumber say which satellite it is.
///
/// Values the message marks invalid are kept as 0 and flagged (CellInvalid, RateInvalid); the
/// observations built from them are 0, which the texts print as blank fields.
///
/// Decoding touches only the record being built. procLocker guards the assembly of ObsV, so that
/// two threads asking for the observations of one record build them once; the text functions
/// take no lock. The lock makes the record non-copyable: it is handed out as a shared_ptr.
class RtcmMsm {
 public:
  RtcmMsm() = default;
  RtcmMsm(const RtcmMsm&) = delete;
  RtcmMsm& operator=(const RtcmMsm&) = delete;

  /// Sets the system in the record and in its header.
  void SetSystem(std::uint8_t sys);
  void SetDecodeStartBitN(int start_bit) { startBitN = start_bit; }

  /// Body decoders. They read from startBitN, the bit of the message number, and refuse (-1,
  /// nothing logged or set) a number they do not decode: DecodeMsmN takes MSMN of every system,
  /// DecodeLegacyGps 1001 to 1004, DecodeRTK1004 1004, DecodeLegacyGlo 1009 to 1012. They catch
  /// every fault themselves (the error is logged and the fields read before it stay set) and
  /// return -1 on failure; on success MSM7 returns the bit position after its last field, the
  /// others 0.
  int DecodeMsm1(std::span<const std::uint8_t> msg);
  int DecodeMsm2(std::span<const std::uint8_t> msg);
  int DecodeMsm3(std::span<const std::uint8_t> msg);
  int DecodeMsm4(std::span<const std::uint8_t> msg);
  int DecodeMsm6(std::span<const std::uint8_t> msg);
  int DecodeMsm5(std::span<const std::uint8_t> msg);
  int DecodeMsm7(std::span<const std::uint8_t> msg);
  /// GPS 1001, 1002, 1003: the 64-bit legacy header and DF006
  /// satellite blocks of the message's own layout.
  int DecodeLegacyGps(std::span<const std::uint8_t> msg);
  /// Message 1004: as DecodeLegacyGps, and each block of a valid GPS satellite is also printed as
  /// one "DecodeRTK1004 ..." line of raw field values on the console (unless SetRtk1004Lines(false)).
  int DecodeRTK1004(std::span<const std::uint8_t> msg);
  /// Whether DecodeRTK1004 writes its lines (on by default). The lines are made either way.
  void SetRtk1004Lines(bool on) { rtk1004_lines_ = on; }
  /// GLONASS 1009 to 1012: the 61-bit legacy header and DF035 satellite blocks; each satellite's
  /// wavelengths come from the frequency channel the message carries (DF040).
  int DecodeLegacyGlo(std::span<const std::uint8_t> msg);
  /// True for records of 1001-1004 and 1009-1012.
  bool IsLegacy() const { return Header.MsgId >= 1001 && Header.MsgId <= 1012; }
  /// The system of satellite index i: the record's, but SBAS for DF009 40 to 58 of 1001-1004.
  std::uint8_t SatSystem(int i) const;
  /// The number of satellite index i within SatSystem(i): the PRN for SBAS (MSM mask bit n is PRN
  /// 119 + n, DF009 n is PRN 80 + n), the mask bit or DF009 / DF038 otherwise.
  int SatNumber(int i) const;
  /// The GLONASS frequency channel of satellite index i: GloChannel where known, else the slot
  /// table's; none without either.
  std::optional<int> GloChannelOf(int i) const;

  /// Builds ObsV once (later calls return "" at once). Returns the diagnostics, "" when all is well.
  std::string ProcObs();
  /// Appends one line per satellite: code, then C/L/S/D fields per signal. Needs ObsV.
  void AppendText(std::string& out) const;
  /// AppendText's text; builds ObsV first when it is empty (its diagnostics are dropped).
  std::string String();
  /// Appends every per-signal value, one line per satellite. Needs ObsV (run ProcObs first).
  void AppendDetail(std::string& out) const;
  /// AppendDetail's text.
  std::string DetailString() const;

  std::shared_mutex procLocker;
  std::uint8_t Sys = 0;   ///< satellite system
  std::uint8_t Freq = 0;  ///< not set by this system
  support::Time MsmTime;  ///< not set by this system
  RtcmMsmHeader Header;
  int startBitN = 0;  ///< bit position of the message number
  int MsmType = 0;    ///< 1 to 7 for MSM; 0 for 1001-1004 and 1009-1012

  // Per satellite (index i of Header.Sats).
  std::array<double, kMsmMaxSats> RoughR{};             ///< DF397 8 bits ms + DF398 10 bits 2^-10 ms, in m; 0 = none
  std::array<std::uint8_t, kMsmMaxSats> Ex{};           ///< DF419, 4 bits (MSM5, MSM7)
  std::array<double, kMsmMaxSats> PhaRate{};            ///< DF399, 14 bits signed, 1 m/s; 0 = none
  std::array<std::uint8_t, kMsmMaxSats> RateInvalid{};  ///< 1: DF399 is its invalid value (-8192)
  /// GLONASS: the satellite's frequency channel where GloChannelKnown[i] is 1: from DF419 (MSM5,
  /// MSM7), DF040 (1009-1012), or what the stream gave before (GloChannelStore). Without it the
  /// wavelengths come from the slot table.
  std::array<std::int8_t, kMsmMaxSats> GloChannel{};
  std::array<std::uint8_t, kMsmMaxSats> GloChannelKnown{};

  // Per cell (index j: the set bits of Header.CellMask in order).
  std::vector<double> PseRV;  ///< DF400 15 bits 2^-24 ms / DF405 20 bits 2^-29 ms, in m; 0 = invalid
  std::vector<double> PhaV;   ///< DF401 22 bits 2^-29 ms / DF406 24 bits 2^-31 ms, in m; 0 = invalid
  std::array<std::uint16_t, kMsmMaxCells> LokT{};  ///< DF402 4 bits / DF407 10 bits, as read
  std::array<std::uint8_t, kMsmMaxCells> Half{};   ///< DF420, 1 bit
  std::vector<double> Cnr;                         ///< DF403 6 bits 1 dB-Hz / DF408 10 bits 0.0625 dB-Hz; 0 = none
  std::array<double, kMsmMaxCells> PhaRR{};        ///< DF404, 15 bits signed, 0.0001 m/s; 0 = none
  /// Which of the cell's values the message marks invalid (kCellInvalidPr | kCellInvalidCp |
  /// kCellInvalidRate); their fields above stay 0. A record built by hand has all values valid.
  std::array<std::uint8_t, kMsmMaxCells> CellInvalid{};

  // Legacy messages only: cell 2i is satellite i's L1, 2i+1 its L2.
  std::array<std::uint8_t, kMsmMaxCells> LegacySig{};  ///< MSM signal id of the cell; 0 = no such cell

  std::vector<std::shared_ptr<Obs>> ObsV;  ///< per satellite, built by ProcObs
  std::uint32_t Crc = 0;                   ///< not set by this system
  std::vector<std::uint8_t> RawBuf;        ///< left empty by this system
  support::Status DecodeErr;               ///< header refusal, or (MSM7) the fault caught while decoding

 private:
  struct MsmLayout;
  int DecodeMsmBody(std::span<const std::uint8_t> msg, const MsmLayout& layout);  // guarded
  int ReadMsmBody(std::span<const std::uint8_t> msg, const MsmLayout& layout);
  // A header whose masks cannot be believed: no satellites, signals or cells; one limited warning.
  int DropCells(std::string_view why);
  int DecodeLegacyGuarded(std::span<const std::uint8_t> msg, bool glonass, bool print_1004);
  int ReadLegacyGps(std::span<const std::uint8_t> msg, bool print_1004);
  int ReadLegacyGlo(std::span<const std::uint8_t> msg);
  // ProcObs of a legacy record (no cell mask: the cells sit at fixed places).
  void ProcLegacyObs(const std::shared_ptr<Obs[]>& block);

  bool rtk1004_lines_ = true;
};

/// A record with a new header.
std::shared_ptr<RtcmMsm> NewRtcmMsm();

/// Reads the header of a legacy observation message at bit `start` of `msg` into `header` (MsgId,
/// StaId, the epoch, Sync, Smooth, SmoothInterval): GPS 1001-1004 (64 bits, epoch DF004 in TOW) or,
/// with `glonass`, GLONASS 1009-1012 (61 bits, epoch DF034 in TOD). Returns the number of satellite
/// blocks it announces. A message too short for the header throws support::BitRangeError.
int ReadLegacyHeader(std::span<const std::uint8_t> msg, std::size_t start, bool glonass, RtcmMsmHeader& header);

/// What DecodeRtcmMsm is told besides the message.
struct MsmDecodeOptions {
  bool rtk1004_lines = true;  ///< 1004 writes its "DecodeRTK1004 ..." lines (off: no per-message output)
};

/// DecodeRtcmMsm's result: the record, or none for a message this decoder does not take.
struct MsmDecodeResult {
  std::shared_ptr<RtcmMsm> Msm;
  int Code = -1;  ///< the body decoder's result; -1 without a record
};

/// Decodes the observation messages at bit `start` of `msg`: MSM1 to MSM7 of GPS (1071-1077),
/// GLONASS (108x), Galileo (109x), SBAS (110x), QZSS (111x), BeiDou (112x) and NavIC (113x), and
/// the legacy 1001-1004 and 1009-1012; any other number gives no record. A record whose body failed is returned all the
/// same, filled as far as decoding got. Runs under the "DecodeRtcmMsm" fault guard; never throws.
MsmDecodeResult DecodeRtcmMsm(std::span<const std::uint8_t> msg, int start, const MsmDecodeOptions& options = {});

}  // namespace rtcmscope::gnss
