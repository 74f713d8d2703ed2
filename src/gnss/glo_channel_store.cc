#include "gnss/glo_channel_store.h"

#include <algorithm>

#include "gnss/gnss_consts.h"
#include "gnss/rtcm_eph.h"
#include "gnss/rtcm_msm.h"

namespace rtcmscope::gnss {

void GloChannelStore::Keep(int slot, int channel) {
  if (slot < 0 || slot >= static_cast<int>(kSlots)) return;
  channel_[static_cast<std::size_t>(slot)] = static_cast<std::int8_t>(channel);
  known_[static_cast<std::size_t>(slot)] = true;
}

void GloChannelStore::Learn(const RtcmEph& eph) {
  if (eph.Sys != kSysGlo || eph.MsgId != 1020) return;
  // Frqsn is DF040 - 7; DF040 above 20 names no channel.
  const int df040 = eph.Frqsn + 7;
  if (const std::optional<int> k = df040 >= 0 ? GloChannelOfDf040(static_cast<std::uint32_t>(df040)) : std::nullopt) {
    Keep(eph.Satid, *k);
  }
}

void GloChannelStore::Learn(const RtcmMsm& m) {
  if (m.Sys != kSysGlo) return;
  const int sat_n = std::min<int>(m.Header.SatN, kMsmMaxSats);
  for (int i = 0; i < sat_n; ++i) {
    if (m.GloChannelKnown[i] != 0) Keep(m.Header.Sats[i], m.GloChannel[i]);
  }
}

int GloChannelStore::Apply(RtcmMsm& m) const {
  if (m.Sys != kSysGlo) return 0;
  int left = 0;
  const int sat_n = std::min<int>(m.Header.SatN, kMsmMaxSats);
  for (int i = 0; i < sat_n; ++i) {
    if (m.GloChannelKnown[i] != 0) continue;
    if (const std::optional<int> k = Channel(m.Header.Sats[i])) {
      m.GloChannel[i] = static_cast<std::int8_t>(*k);
      m.GloChannelKnown[i] = 1;
    } else {
      ++left;
    }
  }
  return left;
}

std::optional<int> GloChannelStore::Channel(int slot) const {
  if (slot < 0 || slot >= static_cast<int>(kSlots) || !known_[static_cast<std::size_t>(slot)]) return std::nullopt;
  return channel_[static_cast<std::size_t>(slot)];
}

}  // namespace rtcmscope::gnss
