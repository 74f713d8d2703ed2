#pragma once

#include "gnss/gnss_consts.h"

namespace rtcmscope::gnss {

// The scale factors of the decoders' wire fields, each defined here once.

namespace scale_detail {
/// 2^n, exact for the exponents used here.
constexpr double Pow2(int n) {
  double v = 1.0;
  for (; n > 0; --n) v *= 2;
  for (; n < 0; ++n) v /= 2;
  return v;
}
}  // namespace scale_detail

/// Powers of two: kP2m<n> is 2^-n, kP2p<n> is 2^n.
inline constexpr double kP2p16 = scale_detail::Pow2(16);
inline constexpr double kP2p14 = scale_detail::Pow2(14);
inline constexpr double kP2p11 = scale_detail::Pow2(11);
inline constexpr double kP2m5 = scale_detail::Pow2(-5);
inline constexpr double kP2m6 = scale_detail::Pow2(-6);
inline constexpr double kP2m8 = scale_detail::Pow2(-8);
inline constexpr double kP2m9 = scale_detail::Pow2(-9);
inline constexpr double kP2m10 = scale_detail::Pow2(-10);
inline constexpr double kP2m11 = scale_detail::Pow2(-11);
inline constexpr double kP2m15 = scale_detail::Pow2(-15);
inline constexpr double kP2m19 = scale_detail::Pow2(-19);
inline constexpr double kP2m20 = scale_detail::Pow2(-20);
inline constexpr double kP2m21 = scale_detail::Pow2(-21);
inline constexpr double kP2m24 = scale_detail::Pow2(-24);
inline constexpr double kP2m27 = scale_detail::Pow2(-27);
inline constexpr double kP2m29 = scale_detail::Pow2(-29);
inline constexpr double kP2m30 = scale_detail::Pow2(-30);
inline constexpr double kP2m31 = scale_detail::Pow2(-31);
inline constexpr double kP2m34 = scale_detail::Pow2(-34);
inline constexpr double kP2m44 = scale_detail::Pow2(-44);
inline constexpr double kP2m50 = scale_detail::Pow2(-50);
inline constexpr double kP2m57 = scale_detail::Pow2(-57);
inline constexpr double kP2m66 = scale_detail::Pow2(-66);
static_assert(kP2m24 == 1.0 / (1 << 24) && kP2m31 == 1.0 / 2147483648.0 && kP2m66 * kP2p16 == kP2m50);

/// Scales the broadcast messages give as decimals close to (not exactly) a power of two. The
/// values are kept as written so that decoded fields match the reference output to the last bit.
inline constexpr double kSc2m32 = 2.328306436538696e-10;
inline constexpr double kSc2m33 = 1.164153218269348e-10;
inline constexpr double kSc2m40 = 9.09494701772928e-13;
inline constexpr double kSc2m43 = 1.13686837721616e-13;
inline constexpr double kSc2m46 = 1.4210854715202e-14;
inline constexpr double kSc2m55 = 2.775557561562891e-17;
inline constexpr double kSc2m59 = 1.73472347597681e-18;

/// Metres per millisecond of light travel time: ranges in MSM messages are light-milliseconds.
inline constexpr double kCLightMs = kSpeedOfLight / 1000;
static_assert(kCLightMs == 299792.458);

}  // namespace rtcmscope::gnss
