/*
 * Runs a live endpoint until a stop signal arrives and returns the counts. BlockStopSignals must
 * come first, as RunLiveSource waits on the set it returns.
 */
#include "app/live_source.h"

#include <pthread.h>

#include "endpoint/comm_registry.h"
#include "stream/gnss_rtcm_channel.h"

namespace rtcmscope::app {

sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

support::Result<ReplaySummary> RunLiveSource(const std::string& cmdline, const sigset_t& signals) {
  auto comm = endpoint::CreateCommFromCmdLine(cmdline);
  if (!comm) return support::Error{comm.error()};
  ReplaySummary summary;
  auto channel = stream::NewGnssRtcmChannel();
  CountInto(*channel, summary);
  channel->SetInnerDataComm(*comm);
  (*comm)->Start();
  int sig = 0;
  // Being blocked, a signal sent during startup stays pending and ends this wait at once.
  sigwait(&signals, &sig);
  (*comm)->Stop();  // after Stop no delivery runs, so the summary is final
  return summary;
}

}  // namespace rtcmscope::app
