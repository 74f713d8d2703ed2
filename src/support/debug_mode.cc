/*
 * Defines the diagnostic switch, constant-initialised and so readable during static
 * initialisation.
 */
#include "support/debug_mode.h"

namespace rtcmscope::support {

std::atomic<int> DebugMode{0};

}  // namespace rtcmscope::support
