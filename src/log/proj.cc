/*
 * Keeps one process-wide logger in an atomic shared pointer, created on first use.
 */
#include "log/proj.h"

#include <atomic>
#include <utility>

#include "support/fatal_dump.h"

namespace rtcmscope::log {

namespace {

std::atomic<std::shared_ptr<ILogger>>& ProjSlot() {
  static std::atomic<std::shared_ptr<ILogger>> slot;
  return slot;
}

}  // namespace

void SetProjLogger(std::shared_ptr<ILogger> logger) { ProjSlot().store(std::move(logger)); }

std::shared_ptr<ILogger> ProjLogger() { return ProjSlot().load(); }

// The exchange empties the slot in one step, so of two concurrent calls only one closes the
// logger.
void DeferProj() noexcept {
  support::DeferFatalRec();
  if (const std::shared_ptr<ILogger> logger = ProjSlot().exchange(nullptr)) logger->Close();
}

}  // namespace rtcmscope::log
