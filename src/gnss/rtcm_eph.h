#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "support/time_value.h"

namespace rtcmscope::gnss {

/// π as the ephemeris decoders use it to turn semicircles into radians (this decimal, exactly).
inline constexpr double kEphPi = 3.1415926535898;

/// One broadcast ephemeris of GPS (1019), GLONASS (1020), BeiDou (1042, 28, 29, 30), Galileo
/// (1045, 1046), QZSS (1044) or NavIC (1041), in one common record. Angles are in radians, times
/// in seconds.
/// Created by NewRtcmEph, filled by one decoder, dated by DecodeEphTime; it belongs to the caller.
struct RtcmEph {
  /// Sets the bit position at which the decoders start (the position of the message number).
  void SetDecodeStartBitN(int start) { startBitN = start; }

  /// Body decoders: read from startBitN, the bit of the message number, and return 1 on success
  /// and -1 on failure. Each checks the number first: another message is refused (-1, nothing
  /// logged or set). A fault while reading is logged ("GNSS-WARN") with the whole body and the
  /// fields read before it stay set.
  int Decode1019(std::span<const std::uint8_t> data);
  int Decode1020(std::span<const std::uint8_t> data);
  /// Refuses (-1, nothing logged) a body of fewer than 511 bits from startBitN.
  int Decode1042(std::span<const std::uint8_t> data);
  /// Refuses (-1, nothing logged) a body of fewer than 496 bits (1045) or 504 bits (1046).
  int DecodeGAL1045_1046(std::span<const std::uint8_t> data);

  /// NavIC 1041 and QZSS 1044; no length gate: a short body ends in the guard.
  int Decode1041(std::span<const std::uint8_t> data);
  int Decode1044(std::span<const std::uint8_t> data);

  /// BeiDou message 28 (D1/D2 parameters in an order of their own); no length gate.
  int Decode28(std::span<const std::uint8_t> data);
  /// BeiDou B-CNAV messages 29 and 30 (615 bits); refuse (-1, nothing logged) a shorter body.
  int Decode29(std::span<const std::uint8_t> data);
  int Decode30(std::span<const std::uint8_t> data);
  /// The older 664-bit form of 29 with five inter-signal corrections; sets msgver to 1.
  int Decode29Old(std::span<const std::uint8_t> data);

  /// Completes the week and dates the record against RefUtcTime (the unset time means now):
  /// sets Week and Time, and for GLONASS TimeTof and the day-adjusted Toe.
  void DecodeEphTime();

  /// The RINEX 3 navigation record (lines end in "\n"); empty for an unknown system or an
  /// out-of-range satellite number. Written by rinex_nav.cc.
  std::string GetRinexStr() const;
  std::string GetRinexGPSFmtStr() const;
  std::string GetRinexGLOFmtStr() const;
  std::string GetRinexGALFmtStr() const;
  /// QZSS (1044) and NavIC (1041): the line of the transmission time carries the GPS seconds of
  /// week of RefUtcTime, the time of reception (Toe when it is unset).
  std::string GetRinexQZSFmtStr() const;
  std::string GetRinexIRNFmtStr() const;
  /// kind 0: D1/D2 (1042, 28); 1: message 29; 2: message 30; 2 and 3 also for the extra
  /// records of the older form of 29.
  std::string GetRinexBDFmtStr(int kind) const;

  std::uint8_t Sys = 0;       ///< satellite system (kSysGps ... kSysIrn)
  int startBitN = 0;          ///< decoding start; after success the position after the decoded fields
  support::Time RefUtcTime;   ///< reference for DecodeEphTime (latest observation epoch); unset = now
  support::Time Time;         ///< clock reference time (GLONASS: ephemeris reference time)
  support::Time TimeTof;      ///< GLONASS message frame time; unset for other systems
  std::uint16_t MsgId = 0;    ///< DF002, 12 bits
  std::uint8_t Satid = 0;     ///< DF009/DF038/DF488/DF252/DF516, 6 bits: PRN (GLONASS slot)
  std::int8_t SISAIoe = 0;    ///< BDS B-CNAV SISAI_oe, 5 bits signed
  std::int8_t SISAIocb = 0;   ///< BDS B-CNAV SISAI_ocb, 5 bits signed
  std::uint8_t SISAIoc1 = 0;  ///< BDS B-CNAV SISAI_oc1, 3 bits
  std::uint8_t SISAIoc2 = 0;  ///< BDS B-CNAV SISAI_oc2, 3 bits
  std::uint32_t Week = 0;  ///< week as received (DF076 10 bits, DF489 13 bits, DF289 12 bits); full after DecodeEphTime
  std::uint8_t SatType = 0;   ///< BDS orbit type
  std::uint16_t IODnav = 0;   ///< DF290, 10 bits: Galileo IODnav
  std::uint16_t Iode = 0;     ///< DF071 8 bits GPS IODE; GLONASS tb (DF110, 7 bits)
  double Sva = 0;             ///< accuracy in m, from DF077 / DF490 (URA index, 4 bits)
  std::uint8_t CodeType = 0;  ///< DF078, 2 bits: GPS codes on L2
  double Aode = 0;            ///< DF492, 5 bits: BDS AODE
  double Aodc = 0;            ///< DF497, 5 bits: BDS AODC
  double Idot = 0;            ///< DF079/DF491/DF292, 14 bits, 2^-43 sc/s: rad/s
  double Toc = 0;             ///< DF081 16 bits 16 s / DF493 17 bits 8 s / DF293 14 bits 60 s
  double F2 = 0;              ///< DF082/DF494/DF294: clock drift rate, s/s²
  double F1 = 0;              ///< DF083/DF495/DF295: clock drift, s/s
  double F0 = 0;              ///< DF084/DF496/DF296: clock bias, s
  std::uint16_t Iodc = 0;     ///< DF085, 10 bits
  double Crs = 0;             ///< DF086/DF498/DF297: m
  double Del_n0 = 0;          ///< DF087/DF499/DF298, 16 bits, 2^-43 sc/s: rad/s
  double Del_n0_dot = 0;      ///< BDS B-CNAV rate of mean motion difference, rad/s²
  double M0 = 0;              ///< DF088/DF500/DF299, 32 bits, 2^-31 sc: rad
  double Cuc = 0;             ///< DF089/DF501/DF300: rad
  double E = 0;               ///< DF090/DF502/DF301, 32 bits, 2^-33: eccentricity
  double Cus = 0;             ///< DF091/DF503/DF302: rad
  double DelA = 0;            ///< BDS B-CNAV semi-major axis difference, m
  double A = 0;               ///< DF092/DF504/DF303, 32 bits, 2^-19: sqrt(a), m^1/2
  double Adot = 0;            ///< BDS B-CNAV rate of semi-major axis, m/s
  double Toe = 0;          ///< DF093 16 bits 16 s / DF505 17 bits 8 s / DF304 14 bits 60 s; GLONASS: s of the UTC day
  double Cic = 0;          ///< DF094/DF506/DF305: rad
  double OMG0 = 0;         ///< DF095/DF507/DF306, 32 bits, 2^-31 sc: rad
  double Cis = 0;          ///< DF096/DF508/DF307: rad
  double I0 = 0;           ///< DF097/DF509/DF308, 32 bits, 2^-31 sc: rad
  double Crc = 0;          ///< DF098/DF510/DF309: m
  double OmgSmall = 0;     ///< DF099/DF511/DF310, 32 bits, 2^-31 sc: rad
  double OMG_Dot = 0;      ///< DF100/DF512/DF311, 24 bits, 2^-43 sc/s: rad/s
  double TGD1 = 0;         ///< DF101 GPS TGD / DF513 BDS TGD1 / DF312 Galileo BGD E1/E5a, s
  double TGD2 = 0;         ///< DF514 BDS TGD2 / DF313 Galileo BGD E5b/E1, s
  double Isc_0 = 0;        ///< BDS B-CNAV inter-signal correction, s (29, 30)
  double Isc_1 = 0;        ///< BDS B-CNAV inter-signal correction, s (older form of 29)
  double Isc_2 = 0;        ///< as Isc_1
  double Isc_3 = 0;        ///< as Isc_1
  double Isc_4 = 0;        ///< as Isc_1
  std::uint8_t Svh = 0;    ///< DF102 GPS health (6 bits); DF108 GLONASS Bn MSB; DF515 BDS; Galileo DF316 E5b health, or
                           ///< 1045: DF314 health × 2 + DF315 validity
  std::uint8_t Svh_1 = 0;  ///< DF287, 2 bits: Galileo E1-B signal health
  std::uint8_t Dvs_0 = 0;  ///< DF317, 1 bit: Galileo E5b data validity
  std::uint8_t Dvs_1 = 0;  ///< DF288, 1 bit: Galileo E1-B data validity
  std::uint8_t DIF = 0;    ///< BDS integrity flag
  std::uint8_t SIF = 0;    ///< BDS integrity flag
  std::uint8_t AIF = 0;    ///< BDS integrity flag
  std::uint8_t SISMA = 0;  ///< BDS SISMAI; DF291 8 bits Galileo SISA index
  std::uint32_t Top = 0;   ///< BDS t_op
  std::uint8_t PFlag = 0;  ///< DF103, 1 bit: GPS L2 P data flag
  std::uint8_t Fit = 0;    ///< DF137, 1 bit: GPS fit interval flag
  std::int8_t Frqsn = 0;   ///< DF040, 5 bits - 7: GLONASS frequency channel
  std::uint32_t TK = 0;    ///< DF107, 12 bits: GLONASS tk, s of the Moscow day
  std::array<double, 3> Vel{};  ///< DF111/DF114/DF117 24 bits sm, 2^-20 km/s: m/s
  std::array<double, 3> Pos{};  ///< DF112/DF115/DF118 27 bits sm, 2^-11 km: m
  std::array<double, 3> Acc{};  ///< DF113/DF116/DF119 5 bits sm, 2^-30 km/s²: m/s²
  double Gamn = 0;              ///< DF121, 11 bits sm, 2^-40: GLONASS γn
  double Taun = 0;              ///< DF124, 22 bits sm, 2^-30 s: GLONASS τn
  std::uint8_t En = 0;          ///< DF126, 5 bits: GLONASS age of data, days
  std::uint8_t msgver = 0;      ///< 1 for the older form of message 29

  // QZSS 1044 and NavIC 1041 fill the common fields: Satid from DF429 (4 bits, PRN - 192) for
  // QZSS; Iode from DF434, and the NavIC IODEC (DF525, 8 bits); Fit from DF457; Svh from DF454
  // (6 bits), for NavIC DF527 (L5 health) × 2 + DF528 (S health).

 private:
  int DecodeBdsCnav(std::span<const std::uint8_t> data, int number, const char* fault_format);
};

/// A zeroed record of system `sys`.
std::shared_ptr<RtcmEph> NewRtcmEph(std::uint8_t sys);

/// DecodeRtcmEph's result.
struct EphDecodeResult {
  std::shared_ptr<RtcmEph> Eph;  ///< none when the message is no ephemeris (or the number is unreadable)
  int Pos = 0;                   ///< bit position after the decoded fields; -1 when the decoder failed
};

/// Decodes the ephemeris message whose number is at bit `start` of the body `data`.
/// (none, start) for other numbers; (record, -1) when its decoder failed; (record, position)
/// on success; (none, 0) when the number itself cannot be read. Runs under the
/// "DecodeRtcmEph" fault guard; never throws.
EphDecodeResult DecodeRtcmEph(std::span<const std::uint8_t> data, int start);

/// The nominal accuracy in metres of a GPS URA index as IS-GPS-200 gives
/// it: 2^(1+N/2) to the nearest 0.1 m up to 6 (2.0, 2.8, 4.0, 5.7, 8.0, 11.3, 16.0), else 2^(N-2).
double GpsUraMetres(unsigned index);
/// The nominal accuracy in metres of a URA index as QZSS and NavIC define it: as GPS.
double NominalUraMetres(unsigned index);
/// The accuracy in metres of a BeiDou URA index (0..15).
double BdsUraMetres(unsigned index);

}  // namespace rtcmscope::gnss
