#pragma once

#include <string>
#include <string_view>

#include "support/text_append.h"

namespace rtcmscope::gnss {

/// The 14-character observation value field: "%.3f" right-aligned in 13 characters and one
/// blank (F14.3 plus a blank); 14 blanks for 0. A value whose text does not fit in 13 characters
/// (10^9 and more, or 10^8 and more when negative) is written whole, so the field grows rather
/// than lose digits.
std::string RinexFormatFloat(double x);
/// RinexFormatFloat's field written by `w`.
inline void RinexField(support::TextWriter& w, double x) {
  if (x == 0) {
    w.Lit("              ");
  } else {
    w.Fixed3Field(x);
  }
}

/// `text` filled on the left to `width` bytes with repetitions of `filler` (cut to fit; an empty
/// filler counts as one blank). A text already as long as the width is returned unchanged.
std::string AddPrefixForWidth(std::string_view text, int width, std::string_view filler);

}  // namespace rtcmscope::gnss
