/*
 * Passes a decoder fault, with its label and bytes, to the shared panic reporter.
 */
#include "support/decoder_guard.h"

namespace rtcmscope::support {

void DumpDecodeFault(const DecodeDump& dump, std::exception_ptr fault) noexcept {
  detail::ReportPanic(detail::GuardKind::kDebugBuf, std::move(fault), dump.label, dump.bytes);
}

}  // namespace rtcmscope::support
