#pragma once

namespace rtcmscope::app {

/// The analyzer's entry routine: options, loggers and fatal dump, then one stream pipeline (the
/// source from -rtcmsrc, its channel, statistics, outputs and the report) until a stop signal or
/// the end of a replay, then its summary. Returns the process exit status: 0 after
/// SIGINT/SIGTERM/SIGHUP or the end of a file source, 1 when the source or an output cannot be
/// created, 3 (kGiveUpExitStatus) when -giveup ended a run whose source delivered no valid frame
/// in time.
/// Exits by itself with 0 after -h and 2 after a bad option.
int RunRtcmScope(int argc, char** argv);

}  // namespace rtcmscope::app
