#pragma once

#include <memory>

#include "log/logger.h"

namespace rtcmscope::log {

/// Keeps `logger` as the project logger, the one the end-of-run hook closes. Null forgets it.
void SetProjLogger(std::shared_ptr<ILogger> logger);

/// The project logger kept by SetProjLogger, or null.
std::shared_ptr<ILogger> ProjLogger();

/// End-of-run hook: ends the fatal dump (DeferFatalRec), then closes the project logger when there
/// is one. The logger is forgotten, so a second call closes nothing.
void DeferProj() noexcept;

}  // namespace rtcmscope::log
