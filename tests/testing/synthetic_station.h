#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace rtcmscope::testing {

/// A made-up reference station that sends what a real one does every second: MSM7 of GPS (1077),
/// GLONASS (1087), Galileo (1097) and BeiDou (1127), two signals per satellite, and every ten
/// seconds its position (1005) and descriptor (1033).
///
/// The satellites (8 GPS, 6 GLONASS, 6 Galileo, 5 BeiDou) are drawn from `seed`; their ranges swing
/// between about 20,000 and 26,000 km over half a day, so that pseudorange, phase, Doppler and
/// C/N0 (40 to 50 dB-Hz) change slowly from one epoch to the next, and lock times grow from the
/// first epoch asked for. Not thread-safe: one caller at a time.
class SyntheticStation {
 public:
  /// One observation message of an epoch: its number and how many satellites it carries.
  struct MsmPlan {
    int msg_id;
    int satellites;
  };
  /// The observation messages of every epoch, in the order they are sent.
  static constexpr std::array<MsmPlan, 4> kMsms = {{{1077, 8}, {1087, 6}, {1097, 6}, {1127, 5}}};
  static constexpr int kSignalsPerSatellite = 2;
  /// 1005 and 1033 go out at the epochs whose GPS time is a multiple of this.
  static constexpr std::int64_t kStationMessagePeriodMs = 10000;

  /// `station_id` is DF003 of every message (taken modulo 4096).
  explicit SyntheticStation(int station_id, std::uint64_t seed);

  /// The whole frames of the epoch at `gps_ms` (milliseconds since 1980-01-06 00:00:00 in GPS
  /// time), one after another: 1005 and 1033 first when due, then the four MSM7 messages, the
  /// multiple-message bit set on all but the last.
  std::vector<std::uint8_t> Epoch(std::int64_t gps_ms);

  int station_id() const { return station_id_; }

 private:
  struct Satellite {
    int prn = 0;           // mask bit, 1-based
    int glo_channel = 0;   // GLONASS frequency channel, -7 .. 6
    double mean_m = 0;     // centre of the range swing
    double swing_m = 0;    // amplitude of the range swing
    double phase_rad = 0;  // where in its swing the satellite starts
    double cnr_dbhz = 0;   // C/N0 of the first signal at the top of its swing
    double ambiguity_m = 0;
  };
  struct System {
    int msg_id = 0;
    std::array<int, kSignalsPerSatellite> signal_ids{};
    std::vector<Satellite> sats;  // ascending prn, as the satellite mask orders them
  };

  // Appends one MSM7 frame of `sys` to `out`.
  void AppendMsm7(const System& sys, std::uint32_t epoch_field, double t_s, std::int64_t lock_ms, bool more,
                  std::vector<std::uint8_t>& out) const;

  int station_id_;
  std::array<System, 4> systems_;
  std::vector<std::uint8_t> station_frames_;  // 1005 and 1033: the same at every tenth second
  bool started_ = false;
  std::int64_t first_ms_ = 0;  // the first epoch asked for: lock times count from there
};

}  // namespace rtcmscope::testing
