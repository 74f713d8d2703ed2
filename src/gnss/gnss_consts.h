#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace rtcmscope::gnss {

/// Satellite system numbers used by every decoder and report.
inline constexpr int kSysGps = 1;
inline constexpr int kSysGlo = 2;
inline constexpr int kSysBds = 3;
inline constexpr int kSysGal = 4;
inline constexpr int kSysQzs = 5;
inline constexpr int kSysSbs = 6;
inline constexpr int kSysIrn = 7;  ///< NavIC (IRNSS)

/// Speed of light in vacuum, m/s.
inline constexpr double kSpeedOfLight = 299792458.0;

/// Carrier frequencies in Hz.
inline constexpr double kFreqL1 = 1575420000.0;     ///< GPS L1, Galileo E1, BeiDou B1C
inline constexpr double kFreqL2 = 1227600000.0;     ///< GPS L2
inline constexpr double kFreqL5 = 1176450000.0;     ///< GPS L5, Galileo E5a, BeiDou B2a
inline constexpr double kFreqE6 = 1278750000.0;     ///< Galileo E6
inline constexpr double kFreqE5b = 1207140000.0;    ///< Galileo E5b, BeiDou B2I and B2b
inline constexpr double kFreqE5ab = 1191795000.0;   ///< Galileo E5a+b
inline constexpr double kFreqB1I = 1561098000.0;    ///< BeiDou B1I
inline constexpr double kFreqB3 = 1268520000.0;     ///< BeiDou B3
inline constexpr double kFreqGloG1 = 1602000000.0;  ///< GLONASS G1, channel 0
inline constexpr double kFreqGloG1Step = 562500.0;  ///< GLONASS G1 spacing per channel
inline constexpr double kFreqGloG2 = 1246000000.0;  ///< GLONASS G2, channel 0
inline constexpr double kFreqGloG2Step = 437500.0;  ///< GLONASS G2 spacing per channel
inline constexpr double kFreqS = 2492028000.0;      ///< NavIC S band

/// Number of MSM signal ids (1..32).
inline constexpr int kMsmSignalCount = 32;

/// Observation codes of the MSM signal ids 1..32 (index id - 1); empty where a signal has none.
extern const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeGps;
extern const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeGlo;
extern const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeGal;
extern const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeBds;
extern const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeQzs;
extern const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeSbs;
extern const std::array<std::string_view, kMsmSignalCount> kMsmSigCodeIrn;

/// Carrier frequencies in Hz of the MSM signal ids 1..32 (index id - 1); 0 where there is none.
extern const std::array<double, kMsmSignalCount> kMsmSigFreqGps;
extern const std::array<double, kMsmSignalCount> kMsmSigFreqGal;
extern const std::array<double, kMsmSignalCount> kMsmSigFreqBds;
extern const std::array<double, kMsmSignalCount> kMsmSigFreqQzs;
extern const std::array<double, kMsmSignalCount> kMsmSigFreqSbs;
extern const std::array<double, kMsmSignalCount> kMsmSigFreqIrn;

/// First SBAS satellite number (PRN 120): bit 1 of an SBAS MSM satellite mask.
inline constexpr int kSbasFirstPrn = 120;
/// The SBAS satellites of the legacy GPS messages (DF009): 40 to 58 are PRN 120 to 138.
inline constexpr int kLegacySbasFirstId = 40;
inline constexpr int kLegacySbasLastId = 58;

/// GLONASS frequency channel numbers of slots 1..26 (index slot - 1): the fallback for a
/// satellite whose channel the stream has not given.
extern const std::array<int, 26> kGloSlotChannel;

/// The frequency channel of a GLONASS slot from kGloSlotChannel; none outside 1..26.
std::optional<int> GloSlotChannel(int slot);

/// The channel of DF040 (5 bits: 0..20 are channels -7..+13); none for the values above 20.
std::optional<int> GloChannelOfDf040(std::uint32_t value);
/// The channel of an MSM5/MSM7 GLONASS satellite's extended information (DF419, 4 bits: 0..13 are
/// channels -7..+6); none for 14 and 15, which carry no channel.
std::optional<int> GloChannelOfDf419(std::uint32_t value);

/// Wavelength in metres of GLONASS MSM signal `sig` on frequency channel `channel`: G1 (ids 2,
/// 3) 1602 MHz + 562.5 kHz per channel, G2 (ids 8, 9) 1246 MHz + 437.5 kHz per channel; 0 for
/// the other ids.
double GloWaveLen(int sig, int channel);

/// "GPS", "GLONASS", "BeiDou", "GALILEO", "QZSS", "SBAS", "NavIC" for 1..7; empty for any other number.
std::string_view GetNavSysName(int sys);

/// None when `sat` is a valid satellite number of `sys`, else the error text ("错误的GPS卫星号:5"
/// style; "未知的系统[5]" for systems without numbers, QZSS included).
support::Status CheckSatIdInvalid(int sat, int sys);

/// Three-character satellite code: system letter and two-digit number ("G05"); SBAS PRNs 120..158
/// give "S" and PRN - 100 ("S20"). "GNN", "RNN", "CNN", "ENN", "JNN", "SNN", "INN" for numbers
/// outside the system's range, "NNN" for other systems.
std::string GetPrnStrCode(int sat, int sys);

/// Two-character observation code of MSM signal `sig` (1..32) of `sys`: empty where the table has
/// no entry (and for ids outside 1..32), "NN" for systems other than 1..7.
std::string_view SigiRinexCode(int sys, int sig);

/// Carrier wavelength in metres of MSM signal `sig` of satellite `sat` of `sys`; 0 where none is
/// known. GLONASS G1 and G2 (ids 2, 3, 8, 9) use the channel of slot `sat` in kGloSlotChannel
/// (GloWaveLen takes the channel a stream gives).
double SigWaveLen(int sys, int sig, int sat);

/// The satellite number of bit `mask_index` (1..64) of an MSM satellite mask of `sys`: the index
/// itself, but for SBAS the PRN (119 + index).
int MsmSatNumber(int sys, int mask_index);

}  // namespace rtcmscope::gnss
