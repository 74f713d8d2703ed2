#include "gnss/message_fixed_bits.h"

namespace rtcmscope::gnss {

int MessageFixedBits(int msg_id) {
  switch (msg_id) {
    case 31: return 12 + 64;  // BDS Klobuchar: eight 8-bit coefficients
    case 32: return 12 + 74;  // BDS 9-parameter model: 10 bits, then eight 8-bit coefficients
    case 33: return 12 + 64;  // GPS Klobuchar: eight 8-bit coefficients
    case 34: return 12 + 41;  // Galileo NeQuick: 11 + 11 + 14 bits, five flags
    case 1005: return 152;    // station coordinates, all fixed
    case 1006: return 168;    // 1005 and the antenna height
    case 1007: return 40;     // station, descriptor counter, setup, the descriptor empty
    case 1008: return 48;     // 1007 and the serial number counter
    case 1013: return 70;     // station, time, leap seconds and the list count, the list empty
    case 1029: return 72;     // station, time and both counters, the text empty
    case 1230: return 32;     // station, indicator and signal mask, no bias
    case 1033: return 72;     // station, setup and five string counters, every string empty
    default: return kMessageNumberBits;
  }
}

}  // namespace rtcmscope::gnss
