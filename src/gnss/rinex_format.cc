/*
 * Builds fixed-width RINEX text, formatting observation values or left-padding ready-made text.
 */
#include "gnss/rinex_format.h"

#include "support/text_append.h"

namespace rtcmscope::gnss {

std::string RinexFormatFloat(double x) {
  std::string out;
  {
    support::TextWriter w(out);
    RinexField(w, x);
  }
  return out;
}

std::string AddPrefixForWidth(std::string_view text, int width, std::string_view filler) {
  // Signed, so an overlong text gives a negative count instead of wrapping.
  const long long n = static_cast<long long>(width) - static_cast<long long>(text.size());
  if (n < 1) return std::string(text);
  if (filler.empty()) filler = " ";
  const auto count = static_cast<std::size_t>(n);
  std::string out;
  out.reserve(count + text.size());
  while (out.size() < count) out.append(filler);
  // Whole fillers can overshoot: count 5 with "ab" builds "ababab", cut to "ababa".
  out.resize(count);
  out.append(text);
  return out;
}

}  // namespace rtcmscope::gnss
