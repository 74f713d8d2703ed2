#include "gnss/rinex_format.h"

#include <fmt/printf.h>

namespace rtcmscope::gnss {

std::string RinexFormatFloat(double x) {
  if (x == 0) return std::string(14, ' ');
  return fmt::sprintf("%13.3f ", x);
}

}  // namespace rtcmscope::gnss
