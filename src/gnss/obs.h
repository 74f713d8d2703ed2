#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rtcmscope::gnss {

/// The observations of one satellite in one MSM message. Entry k of every list belongs to signal
/// Header.Sigs[k] of the message; a signal the satellite does not carry keeps 0 everywhere.
struct Obs {
  std::string Prn;                   ///< satellite code, "G05"
  std::uint8_t PrnID = 0;            ///< satellite number
  std::vector<double> PseV;          ///< pseudorange, m
  std::vector<double> PhaV;          ///< fine phase range of the cell, m, as decoded
  std::vector<double> L;             ///< carrier phase, cycles
  std::vector<double> Doppler;       ///< phase-range rate over wavelength, Hz (sign as on the wire)
  std::vector<double> Snr;           ///< carrier-to-noise ratio, dB-Hz
  std::vector<std::uint16_t> LTI;    ///< lock time indicator
  std::vector<std::uint8_t> HalfC;   ///< half-cycle ambiguity indicator
};

/// An Obs for `prn_id` of `sys` with all lists of `sig_n` zeros.
std::shared_ptr<Obs> NewObs(std::uint8_t sys, std::uint8_t prn_id, std::size_t sig_n);

}  // namespace rtcmscope::gnss
