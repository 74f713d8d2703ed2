#include "gnss/rinex_format.h"

#include <fmt/printf.h>

namespace rtcmscope::gnss {

std::string RinexFormatFloat(double x) {
  if (x == 0) return std::string(14, ' ');
  return fmt::sprintf("%13.3f ", x);
}

std::string AddPrefixForWidth(std::string_view text, int width, std::string_view filler) {
  const long long n = static_cast<long long>(width) - static_cast<long long>(text.size());
  if (n < 1) return std::string(text);
  if (filler.empty()) filler = " ";
  const auto count = static_cast<std::size_t>(n);
  std::string out;
  out.reserve(count + text.size());
  while (out.size() < count) out.append(filler);
  out.resize(count);
  out.append(text);
  return out;
}

}  // namespace rtcmscope::gnss
