#pragma once

#include <array>
#include <cstdint>
#include <memory>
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

/// One decoded observation message (MSM4, MSM5, MSM7 or 1004): the header, rough values per
/// satellite and fine values per cell, already in metres, m/s and dB-Hz. ProcObs combines them
/// into one Obs per satellite.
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

  /// Body decoders. They read from startBitN, catch every fault themselves (the error is logged
  /// and the fields read before it stay set) and return -1 on failure; on success MSM4/MSM5 and
  /// 1004 return 0, MSM7 the bit position after its last field.
  int DecodeMsm4(std::span<const std::uint8_t> msg);
  int DecodeMsm5(std::span<const std::uint8_t> msg);
  int DecodeMsm7(std::span<const std::uint8_t> msg);
  /// Message 1004, read through the MSM header reader: only the first 54 header bits mean what
  /// they say, and satellite blocks are read only when the misread masks pass the 64-cell check.
  /// Each block read is validated and printed as one "DecodeRTK1004 ..." line on standard output.
  int DecodeRTK1004(std::span<const std::uint8_t> msg);

  /// Builds ObsV once (later calls return "" at once). Returns the diagnostics, "" when all is well.
  std::string ProcObs();
  /// Appends one line per satellite: code, then C/L/S/D fields per signal. Needs ObsV.
  void ToString(support::BytesBuilder& sb) const;
  /// ToString's text; builds ObsV first when it is empty (its diagnostics are dropped).
  std::string String();
  /// Every per-signal value, one line per satellite. Needs ObsV (run ProcObs first).
  std::string DetailString() const;

  std::shared_mutex procLocker;
  std::uint8_t Sys = 0;   ///< satellite system
  std::uint8_t Freq = 0;  ///< not set by this system
  support::Time MsmTime;  ///< not set by this system
  RtcmMsmHeader Header;
  int startBitN = 0;  ///< bit position of the message start
  int MsmType = 0;    ///< 4, 5 or 7; 0 for 1004

  // Per satellite (index i of Header.Sats).
  std::array<double, kMsmMaxSats> RoughR{};    ///< DF397 8 bits ms + DF398 10 bits 2^-10 ms, in m; 0 = none
  std::array<std::uint8_t, kMsmMaxSats> Ex{};  ///< DF419, 4 bits (MSM5, MSM7)
  std::array<double, kMsmMaxSats> PhaRate{};   ///< DF399, 14 bits signed, 1 m/s; 0 = none

  // Per cell (index j: the set bits of Header.CellMask in order).
  std::vector<double> PseRV;  ///< DF400 15 bits 2^-24 ms / DF405 20 bits 2^-29 ms, in m; 0 = invalid
  std::vector<double> PhaV;   ///< DF401 22 bits 2^-29 ms / DF406 24 bits 2^-31 ms, in m; 0 = invalid
  std::array<std::uint16_t, kMsmMaxCells> LokT{};  ///< DF402 4 bits / DF407 10 bits, as read
  std::array<std::uint8_t, kMsmMaxCells> Half{};   ///< DF420, 1 bit
  std::vector<double> Cnr;                         ///< DF403 6 bits 1 dB-Hz / DF408 10 bits 0.0625 dB-Hz
  std::array<double, kMsmMaxCells> PhaRR{};        ///< DF404, 15 bits signed, 0.0001 m/s; 0 = none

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
  int DecodeRtk1004Body(std::span<const std::uint8_t> msg);
};

/// A record with a new header.
std::shared_ptr<RtcmMsm> NewRtcmMsm();

/// DecodeRtcmMsm's result: the record, or none for a message this decoder does not take.
struct MsmDecodeResult {
  std::shared_ptr<RtcmMsm> Msm;
  int Code = -1;  ///< the body decoder's result; -1 without a record
};

/// Decodes 1004, 1074/75/77, 1084/85/87, 1094/95/97, 1124/1127 at bit `start` of `msg`; any
/// other number gives no record. A record whose body failed is returned all the same, filled as
/// far as decoding got. Runs under the "DecodeRtcmMsm" fault guard; never throws.
MsmDecodeResult DecodeRtcmMsm(std::span<const std::uint8_t> msg, int start);

}  // namespace rtcmscope::gnss
