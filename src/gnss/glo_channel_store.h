#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace rtcmscope::gnss {

struct RtcmEph;
class RtcmMsm;

/// The GLONASS frequency channels one stream has given, by slot: the latest of a 1020
/// ephemeris (DF040), a 1009-1012 satellite block (DF040) and an MSM5/MSM7 satellite (DF419).
/// GLONASS observations that carry no channel of their own (MSM1 to MSM4 and MSM6, DF419 14 or
/// 15, a DF040 above 20) take the one given before; only a slot the stream has never given a
/// channel for falls back on the slot table (kGloSlotChannel).
///
/// Each stream has its own: channels are a property of what a station sends, not of the process.
/// Not thread-safe; its owner (the stream's channel) uses it under its own lock.
class GloChannelStore {
 public:
  /// Keeps the channel of a decoded GLONASS ephemeris (1020); other records change nothing.
  void Learn(const RtcmEph& eph);
  /// Keeps the channels that the satellites of a decoded GLONASS observation message carry.
  void Learn(const RtcmMsm& m);
  /// Gives each satellite of the GLONASS observation record `m` that carries no channel the one
  /// kept for its slot. Returns the number of satellites still without one (left to the slot
  /// table); 0 for records of other systems.
  int Apply(RtcmMsm& m) const;
  /// The channel kept for `slot`; none when the stream has not given one.
  std::optional<int> Channel(int slot) const;

 private:
  static constexpr std::size_t kSlots = 64;  // DF038: 6 bits
  void Keep(int slot, int channel);

  std::array<std::int8_t, kSlots> channel_{};
  std::array<bool, kSlots> known_{};
};

}  // namespace rtcmscope::gnss
