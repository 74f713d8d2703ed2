#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rtcmscope::gnss {

/// Values per signal of one satellite: at most the 32 signals of an MSM message, held inline so
/// that assembling a message's observations costs one allocation, not one per list. Only the
/// entries in use are ever written, read or copied: a message of four signals does not clear the
/// room of 32.
template <class T>
class SigList {
 public:
  static constexpr std::size_t kCapacity = 32;

  SigList() = default;
  /// `n` zeros (at most kCapacity).
  explicit SigList(std::size_t n) { AssignZeros(n); }
  SigList(const SigList& other) : size_(other.size_) { std::copy_n(other.v_.begin(), size_, v_.begin()); }
  SigList& operator=(const SigList& other) {
    size_ = other.size_;
    std::copy_n(other.v_.begin(), size_, v_.begin());
    return *this;
  }

  /// Makes the list `n` zeros long (at most kCapacity).
  void AssignZeros(std::size_t n) {
    size_ = std::min(n, kCapacity);
    std::fill_n(v_.begin(), size_, T{});
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// Entry k < size().
  T& operator[](std::size_t k) { return v_[k]; }
  const T& operator[](std::size_t k) const { return v_[k]; }
  /// Entry k, or 0 past the end.
  T At(std::size_t k) const { return k < size_ ? v_[k] : T{}; }
  T* begin() { return v_.data(); }
  T* end() { return v_.data() + size_; }
  const T* begin() const { return v_.data(); }
  const T* end() const { return v_.data() + size_; }
  std::vector<T> ToVector() const { return {begin(), end()}; }

  friend bool operator==(const SigList& a, const SigList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SigList& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<T, kCapacity> v_;  // entries from size_ on are not set
  std::size_t size_ = 0;
};

/// The observations of one satellite in one MSM message. Entry k of every list belongs to signal
/// Header.Sigs[k] of the message; a signal the satellite does not carry keeps 0 everywhere.
struct Obs {
  std::string Prn;              ///< satellite code, "G05"
  std::uint8_t PrnID = 0;       ///< satellite number
  SigList<double> PseV;         ///< pseudorange, m; 0 when not carried or invalid
  SigList<double> PhaV;         ///< fine phase range of the cell, m, as decoded
  SigList<double> L;            ///< carrier phase, cycles; 0 when not carried or invalid
  SigList<double> Doppler;      ///< phase-range rate over wavelength, Hz (sign as on the wire: the
                                ///< opposite of a RINEX Doppler); 0 when not carried or invalid
  SigList<double> Snr;          ///< carrier-to-noise ratio, dB-Hz
  SigList<std::uint16_t> LTI;   ///< lock time indicator
  SigList<std::uint8_t> HalfC;  ///< half-cycle ambiguity indicator
};

/// Sets `o` to satellite `prn_id` of `sys` with all lists of `sig_n` zeros.
void InitObs(Obs& o, std::uint8_t sys, std::uint8_t prn_id, std::size_t sig_n);
/// An Obs for `prn_id` of `sys` with all lists of `sig_n` zeros.
std::shared_ptr<Obs> NewObs(std::uint8_t sys, std::uint8_t prn_id, std::size_t sig_n);

}  // namespace rtcmscope::gnss
