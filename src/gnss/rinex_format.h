#pragma once

#include <string>

namespace rtcmscope::gnss {

/// The 14-character observation value field: "%.3f" right-aligned in 13 characters and one
/// blank (F14.3 plus a blank); 14 blanks for 0. A value whose text does not fit in 13 characters
/// (10^9 and more, or 10^8 and more when negative) is written whole, so the field grows rather
/// than lose digits.
std::string RinexFormatFloat(double x);

}  // namespace rtcmscope::gnss
