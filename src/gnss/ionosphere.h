#pragma once

#include <cstdint>
#include <span>

namespace rtcmscope::gnss {

/// BeiDou Klobuchar coefficients (message 31): α in s, s/sc, s/sc², s/sc³; β in s, s/sc, ...
struct Gnss31Bds {
  double BDS_Alpha0 = 0, BDS_Alpha1 = 0, BDS_Alpha2 = 0, BDS_Alpha3 = 0;
  double BDS_Beta0 = 0, BDS_Beta1 = 0, BDS_Beta2 = 0, BDS_Beta3 = 0;
};

/// BeiDou-3 global ionosphere model coefficients (message 32), TEC units.
struct Gnss32Bds {
  double BDS_Alpha1 = 0, BDS_Alpha2 = 0, BDS_Alpha3 = 0, BDS_Alpha4 = 0, BDS_Alpha5 = 0;
  double BDS_Alpha6 = 0, BDS_Alpha7 = 0, BDS_Alpha8 = 0, BDS_Alpha9 = 0;
};

/// Klobuchar coefficients of the monitoring service (message 33), units as Gnss31Bds.
struct IgmasIonos {
  int MsgId = 0;
  double Alpha0 = 0, Alpha1 = 0, Alpha2 = 0, Alpha3 = 0;
  double Beta0 = 0, Beta1 = 0, Beta2 = 0, Beta3 = 0;
};

/// Galileo NeQuick parameters (message 34): effective ionisation level and the storm flags.
struct IgmasGalileoIonos {
  int MsgId = 0;
  double Ai0 = 0, Ai1 = 0, Ai2 = 0;
  double SF1 = 0, SF2 = 0, SF3 = 0, SF4 = 0, SF5 = 0;
};

// Each decoder reads from `start`, the bit of the message number, refuses (-1, nothing set) a
// body of another message and returns the position after the message's fields. They have no
// guard of their own: a body too short for the fields raises the bit readers' range fault, which
// the caller's guard handles; fields read before it keep their values.
int DecodeRtcm31(Gnss31Bds& rec, std::span<const std::uint8_t> data, int start);
int DecodeRtcm32(Gnss32Bds& rec, std::span<const std::uint8_t> data, int start);
int DecodeIgmas33(IgmasIonos& rec, std::span<const std::uint8_t> data, int start);
int DecodeIgmas34(IgmasGalileoIonos& rec, std::span<const std::uint8_t> data, int start);

}  // namespace rtcmscope::gnss
