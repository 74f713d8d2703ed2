#pragma once

#include <csignal>
#include <memory>
#include <string>

#include "app/file_replay.h"
#include "support/result.h"

namespace rtcmscope::app {

/// Blocks SIGINT and SIGTERM in the calling thread, so threads started afterwards inherit the
/// mask and the signals can be waited for on the main thread. Call before any thread starts.
sigset_t BlockStopSignals();

/// Creates the endpoint of `cmdline` through the scheme registry, attaches the RTCM channel to it
/// before starting it (so nothing it delivers is missed), and runs until one of `signals` arrives;
/// then stops the endpoint and returns what the channel counted. Errors come from the registry.
support::Result<ReplaySummary> RunLiveSource(const std::string& cmdline, const sigset_t& signals);

}  // namespace rtcmscope::app
