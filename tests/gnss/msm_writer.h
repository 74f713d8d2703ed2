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
  int type = 7;  // 1 to 7: chooses the fields and their widths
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

/// Which fields an MSM kind (1 to 7) carries and how wide they are; 0 = absent.
struct MsmKindBits {
  int rough_ms, ext, rough_mod, rough_rate;  // per satellite
  int pr, cp, lock, half, cnr, rr;           // per cell
};

inline MsmKindBits KindBits(int type) {
  const bool full = type >= 4;  // whole milliseconds, CNR
  const bool rates = type == 5 || type == 7;
  const bool hi = type == 6 || type == 7;  // the extended resolution
  const bool pr = type != 2;
  const bool cp = type != 1;
  return {full ? 8 : 0,
          rates ? 4 : 0,
          10,
          rates ? 14 : 0,
          pr ? (hi ? 20 : 15) : 0,
          cp ? (hi ? 24 : 22) : 0,
          cp ? (hi ? 10 : 4) : 0,
          cp ? 1 : 0,
          full ? (hi ? 10 : 6) : 0,
          rates ? 15 : 0};
}

/// A whole MSM1 to MSM7 message.
inline std::vector<std::uint8_t> EncodeMsm(const MsmSpec& s) {
  BitWriter w;
  WriteMsmHeader(w, s);
  const MsmKindBits b = KindBits(s.type);
  const std::size_t ns = s.sats.size();
  auto sat_u = [&](int width, const std::vector<std::uint32_t>& v) {
    for (std::size_t i = 0; width > 0 && i < ns; ++i) w.U(static_cast<std::size_t>(width), Nth(v, i));
  };
  sat_u(b.rough_ms, s.rough_ms);
  sat_u(b.ext, s.ext);
  sat_u(b.rough_mod, s.rough_mod);
  for (std::size_t i = 0; b.rough_rate > 0 && i < ns; ++i) w.I(14, Nth(s.rough_rate, i));
  const auto nc = static_cast<std::size_t>(CellCount(s));
  auto cell_i = [&](int width, const std::vector<std::int32_t>& v) {
    for (std::size_t j = 0; width > 0 && j < nc; ++j) w.I(static_cast<std::size_t>(width), Nth(v, j));
  };
  auto cell_u = [&](int width, const std::vector<std::uint32_t>& v) {
    for (std::size_t j = 0; width > 0 && j < nc; ++j) w.U(static_cast<std::size_t>(width), Nth(v, j));
  };
  cell_i(b.pr, s.pr);
  cell_i(b.cp, s.cp);
  cell_u(b.lock, s.lock);
  cell_u(b.half, s.half);
  cell_u(b.cnr, s.cnr);
  cell_i(b.rr, s.rr);
  return w.bytes();
}

/// Bits of the body after the header of an MSM message with these counts.
inline std::size_t MsmBodyBits(int type, int sat_n, int cell_n) {
  const MsmKindBits b = KindBits(type);
  const auto per_sat = static_cast<std::size_t>(b.rough_ms + b.ext + b.rough_mod + b.rough_rate);
  const auto per_cell = static_cast<std::size_t>(b.pr + b.cp + b.lock + b.half + b.cnr + b.rr);
  return per_sat * static_cast<std::size_t>(sat_n) + per_cell * static_cast<std::size_t>(cell_n);
}

}  // namespace rtcmscope::gnss::test
