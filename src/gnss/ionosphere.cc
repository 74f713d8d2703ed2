#include "gnss/ionosphere.h"

#include <array>
#include <cstddef>

#include "gnss/scales.h"
#include "support/bit_fields.h"

namespace rtcmscope::gnss {

namespace {

// Klobuchar coefficients: eight signed bytes, α0..α3 then β0..β3, with the broadcast scales.
constexpr std::array<double, 8> kKlobucharScale = {kP2m30, kP2m27, kP2m24, kP2m24, kP2p11, kP2p14, kP2p16, kP2p16};

int ReadKlobuchar(std::span<const std::uint8_t> data, std::size_t p, const std::array<double*, 8>& out) {
  for (std::size_t i = 0; i < out.size(); ++i, p += 8) *out[i] = support::GetBitI32(data, p, 8) * kKlobucharScale[i];
  return static_cast<int>(p) + 4;  // four spare bits follow the coefficients
}

// Whether the body at `start` is message `number` (DF002); throws past the end of the body.
bool NumberIs(std::span<const std::uint8_t> data, int start, std::uint32_t number) {
  return start >= 0 && support::GetBitU(data, static_cast<std::size_t>(start), 12) == number;
}

}  // namespace

int DecodeRtcm31(Gnss31Bds& rec, std::span<const std::uint8_t> data, int start) {
  if (!NumberIs(data, start, 31)) return -1;
  return ReadKlobuchar(data, static_cast<std::size_t>(start) + 12,
                       {&rec.BDS_Alpha0, &rec.BDS_Alpha1, &rec.BDS_Alpha2, &rec.BDS_Alpha3, &rec.BDS_Beta0,
                        &rec.BDS_Beta1, &rec.BDS_Beta2, &rec.BDS_Beta3});
}

int DecodeIgmas33(IgmasIonos& rec, std::span<const std::uint8_t> data, int start) {
  if (!NumberIs(data, start, 33)) return -1;
  rec.MsgId = 33;
  return ReadKlobuchar(
      data, static_cast<std::size_t>(start) + 12,
      {&rec.Alpha0, &rec.Alpha1, &rec.Alpha2, &rec.Alpha3, &rec.Beta0, &rec.Beta1, &rec.Beta2, &rec.Beta3});
}

int DecodeRtcm32(Gnss32Bds& rec, std::span<const std::uint8_t> data, int start) {
  if (!NumberIs(data, start, 32)) return -1;
  auto p = static_cast<std::size_t>(start) + 12;
  rec.BDS_Alpha1 = support::GetBitU(data, p, 10) * 0.125;
  p += 10;
  // α2..α9, 8 bits each: α3, α4 unsigned, α5 unsigned and never positive, the others signed.
  double* const rest[8] = {&rec.BDS_Alpha2, &rec.BDS_Alpha3, &rec.BDS_Alpha4, &rec.BDS_Alpha5,
                           &rec.BDS_Alpha6, &rec.BDS_Alpha7, &rec.BDS_Alpha8, &rec.BDS_Alpha9};
  for (int i = 0; i < 8; ++i, p += 8) {
    switch (i) {
      case 1:
      case 2: *rest[i] = support::GetBitU(data, p, 8) * 0.125; break;
      case 3: *rest[i] = support::GetBitU(data, p, 8) * -0.125; break;
      default: *rest[i] = support::GetBitI32(data, p, 8) * 0.125; break;
    }
  }
  return static_cast<int>(p) + 2;  // two spare bits follow
}

int DecodeIgmas34(IgmasGalileoIonos& rec, std::span<const std::uint8_t> data, int start) {
  if (!NumberIs(data, start, 34)) return -1;
  rec.MsgId = 34;
  const auto p = static_cast<std::size_t>(start) + 12;
  rec.Ai0 = support::GetBitU(data, p, 11) * 0.25;
  rec.Ai1 = support::GetBitI32(data, p + 11, 11) * kP2m8;
  rec.Ai2 = support::GetBitI32(data, p + 22, 14) * kP2m15;
  double* const flags[5] = {&rec.SF1, &rec.SF2, &rec.SF3, &rec.SF4, &rec.SF5};
  for (std::size_t i = 0; i < 5; ++i) *flags[i] = support::GetBitU(data, p + 36 + i, 1);
  return static_cast<int>(p) + 44;  // three spare bits follow
}

}  // namespace rtcmscope::gnss
