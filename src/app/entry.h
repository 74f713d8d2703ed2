#pragma once

namespace rtcmscope::app {

/// The analyzer's entry routine: options, loggers, fatal dump, the source from -rtcmsrc, the
/// channel with its re-framing check and report callback. Returns the process exit status:
/// 0 after SIGINT/SIGTERM or the end of a file source, 1 when the source cannot be created.
/// Exits by itself with 0 after -h and 2 after a bad option.
int RunRtcmScope(int argc, char** argv);

}  // namespace rtcmscope::app
