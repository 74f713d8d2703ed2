#pragma once

#include <cstdint>
#include <string>

#include "gnss/rtcm_eph.h"

namespace rtcmscope::gnss {

/// One navigation value: "%.12E" filled on the left with blanks to `width` (19, or 23 for the
/// first value of a continuation line). A longer text (a three-digit exponent) is written whole.
std::string RinexNavValue(double x, int width);

/// The BeiDou B-CNAV accuracy word of a navigation record: SISMA (4 bits), SISAIoe (5, signed),
/// Top (11), SISAIocb (5, signed), SISAIoc1 (3), SISAIoc2 (3) packed from the most significant
/// bit of 32; the value is the first 30 of those bits, so the lowest bit of SISAIoc2 is dropped.
std::uint32_t PackedSisaiWord(const RtcmEph& eph);

}  // namespace rtcmscope::gnss
