#pragma once

// Builds synthetic MSM messages field by field, independently of the decoder, for the tests.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/bit_fields.h"

namespace rtcmscope::gnss::test {

/// Appends bit fields, most significant bit first, growing the buffer as needed.
class BitWriter {
 public:
  BitWriter& U(std::size_t width, std::uint64_t value) {
    Grow(width);
    support::SetBitU64(buf_, pos_, width, value);
    pos_ += width;
    return *this;
  }
  BitWriter& I(std::size_t width, std::int64_t value) {
    Grow(width);
    support::SetBitI64(buf_, pos_, width, value);
    pos_ += width;
    return *this;
  }
  std::size_t pos() const { return pos_; }
  const std::vector<std::uint8_t>& bytes() const { return buf_; }

 private:
  void Grow(std::size_t width) { buf_.resize((pos_ + width + 7) / 8, 0); }
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

/// The wire values of one MSM message. Lists left empty are sent as zeros.
struct MsmSpec {
  int msg_id = 1077;
  int type = 7;  // 4, 5 or 7: chooses the field widths
  std::uint16_t sta = 0;
  std::uint32_t epoch = 0;  // the 30 epoch bits as sent
  std::uint8_t sync = 0, iods = 0, reserved = 0, clk_str = 0, clk_ext = 0, smooth = 0, smooth_int = 0;
  std::vector<int> sats;   // satellite numbers 1..64, ascending
  std::vector<int> sigs;   // signal ids 1..32, ascending
  std::vector<int> cells;  // sats*sigs mask bits; empty: every cell present
  // Satellite fields.
  std::vector<std::uint32_t> rough_ms, ext, rough_mod;
  std::vector<std::int32_t> rough_rate;
  // Cell fields, one entry per present cell.
  std::vector<std::int32_t> pr, cp, rr;
  std::vector<std::uint32_t> lock, half, cnr;
};

inline int CellCount(const MsmSpec& s) {
  if (s.cells.empty()) return static_cast<int>(s.sats.size() * s.sigs.size());
  int n = 0;
  for (int c : s.cells) n += c != 0;
  return n;
}

template <class T>
T Nth(const std::vector<T>& v, std::size_t i) {
  return i < v.size() ? v[i] : T{};
}

/// The header (169 bits plus the cell mask) of `s` at the writer's position.
inline void WriteMsmHeader(BitWriter& w, const MsmSpec& s) {
  w.U(12, static_cast<std::uint64_t>(s.msg_id)).U(12, s.sta).U(30, s.epoch).U(1, s.sync).U(3, s.iods);
  w.U(7, s.reserved).U(2, s.clk_str).U(2, s.clk_ext).U(1, s.smooth).U(3, s.smooth_int);
  std::uint64_t sat_mask = 0;
  for (int sat : s.sats) sat_mask |= std::uint64_t{1} << (64 - sat);
  std::uint64_t sig_mask = 0;
  for (int sig : s.sigs) sig_mask |= std::uint64_t{1} << (32 - sig);
  w.U(64, sat_mask).U(32, sig_mask);
  const std::size_t n = s.sats.size() * s.sigs.size();
  for (std::size_t c = 0; c < n; ++c) w.U(1, s.cells.empty() ? 1 : static_cast<std::uint64_t>(s.cells[c] != 0));
}

/// A whole MSM4, MSM5 or MSM7 message.
inline std::vector<std::uint8_t> EncodeMsm(const MsmSpec& s) {
  BitWriter w;
  WriteMsmHeader(w, s);
  const bool rates = s.type != 4;
  const bool m7 = s.type == 7;
  const std::size_t ns = s.sats.size();
  for (std::size_t i = 0; i < ns; ++i) w.U(8, Nth(s.rough_ms, i));
  if (rates)
    for (std::size_t i = 0; i < ns; ++i) w.U(4, Nth(s.ext, i));
  for (std::size_t i = 0; i < ns; ++i) w.U(10, Nth(s.rough_mod, i));
  if (rates)
    for (std::size_t i = 0; i < ns; ++i) w.I(14, Nth(s.rough_rate, i));
  const auto nc = static_cast<std::size_t>(CellCount(s));
  for (std::size_t j = 0; j < nc; ++j) w.I(m7 ? 20 : 15, Nth(s.pr, j));
  for (std::size_t j = 0; j < nc; ++j) w.I(m7 ? 24 : 22, Nth(s.cp, j));
  for (std::size_t j = 0; j < nc; ++j) w.U(m7 ? 10 : 4, Nth(s.lock, j));
  for (std::size_t j = 0; j < nc; ++j) w.U(1, Nth(s.half, j));
  for (std::size_t j = 0; j < nc; ++j) w.U(m7 ? 10 : 6, Nth(s.cnr, j));
  if (rates)
    for (std::size_t j = 0; j < nc; ++j) w.I(15, Nth(s.rr, j));
  return w.bytes();
}

/// Bits of the body after the header of an MSM message with these counts.
inline std::size_t MsmBodyBits(int type, int sat_n, int cell_n) {
  const std::size_t per_sat = type == 4 ? 18 : 36;
  const std::size_t per_cell = type == 4 ? 48 : type == 5 ? 63 : 80;
  return per_sat * static_cast<std::size_t>(sat_n) + per_cell * static_cast<std::size_t>(cell_n);
}

}  // namespace rtcmscope::gnss::test
