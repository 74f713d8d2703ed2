#include "app/entry.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "app/app_options.h"
#include "app/relay.h"
#include "app/report.h"
#include "app/run_summary.h"
#include "app/source_table.h"
#include "endpoint/cmdline_mask.h"
#include "endpoint/comm_file_source.h"
#include "endpoint/comm_registry.h"
#include "endpoint/server_user_agent.h"
#include "log/app_logger.h"
#include "log/log_writers.h"
#include "log/proj.h"
#include "log/warn_limiter.h"
#include "rtcm/frame_outcome.h"
#include "stream/gnss_rtcm_channel.h"
#include "stream/gnss_rtcm_checker.h"
#include "support/debug_mode.h"
#include "support/fatal_dump.h"
#include "support/fault_guard.h"
#include "support/option_set.h"
#include "support/text_helpers.h"

#ifndef RS_BUILD_DEBUG_MODE
#define RS_BUILD_DEBUG_MODE "1"
#endif

namespace rtcmscope::app {

namespace {

/// Clean-ups registered during start-up, run in reverse order however the routine ends.
class CleanUps {
 public:
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }
  ~CleanUps() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> fns_;
};

/// Turns the end of a file source into the same orderly stop as a signal.
class EndOfFileListener final : public endpoint::I_CommListener {
 public:
  void OnConnect(endpoint::I_Comm&) noexcept override {}
  void OnDisconnect(endpoint::I_Comm& sender) noexcept override {
    const auto* file = dynamic_cast<const endpoint::CommFileSource*>(&sender);
    if (file != nullptr && file->finished()) ::kill(::getpid(), SIGUSR1);
  }
  void OnReceive(endpoint::I_Comm&, std::span<const std::uint8_t>) noexcept override {}
};

}  // namespace

int RunRtcmScope(int argc, char** argv) {
  support::InstallFatalHandlers();
  // Before any thread starts, so every thread inherits the mask and only this one takes them:
  // SIGINT, SIGTERM and SIGHUP (a closed terminal or SSH session) from outside, SIGUSR1 from the
  // end of a file source. A reader of standard output that goes away must not kill the process
  // before the log file is complete: SIGPIPE is ignored and the console writer reports EPIPE.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  sigaddset(&stop_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  log::SetConsoleClosedHandler([] { ::kill(::getpid(), SIGTERM); });

  support::DebugMode = support::StrToIntDef(RS_BUILD_DEBUG_MODE, 1);

  CleanUps cleanups;
  // The first logger serves start-up: log.xml or the console.
  log::SetProjLogger(log::CreateAppLogger());
  cleanups.Add([] { log::DeferProj(); });

  endpoint::SetServerUserAgent(kDefaultUserAgent);
  const auto args = support::ArgsOf(argc, argv);
  AppOptions opts;
  std::string source;
  std::vector<std::string> outputs;
  bool out_frames = false;
  ReportOptions report_options;
  if (!args.empty()) {
    auto& cmd = support::CommandLine();
    opts = RegisterAppOptions(cmd);
    support::ParseOrExit(cmd, args, std::cout, std::cerr);
    if (!opts.sourcetable->empty()) return RunSourceTable(*opts.sourcetable, std::cout, std::cerr);
    if (*opts.msgid > 0) log::CmdFlagLogFileRepl(std::to_string(*opts.msgid));
    if (!opts.useragent->empty()) endpoint::SetServerUserAgent(*opts.useragent);
    source = *opts.rtcmsrc;
    outputs = *opts.out;
    out_frames = *opts.outframes == 1;
    report_options = {*opts.detaillvl, *opts.msgid, *opts.savehex, *opts.obsflag};
  }

  (void)support::SetFatalRec("");  // without a dump file the run goes on without fatal capture
  cleanups.Add([] { support::DeferFatalRec(); });

  // The second logger follows the options (console, and the -logfile file when given).
  const auto app_logger = log::CreateAppLogger();
  cleanups.Add([app_logger] { app_logger->Close(); });

  // Command lines may carry passwords and keys: what is shown is masked, what is used is not.
  std::printf("rtcmsrc:%s\n", endpoint::MaskCmdLine(source).c_str());
  for (const std::string& out : outputs) std::printf("out:%s\n", endpoint::MaskCmdLine(out).c_str());
  std::fflush(stdout);

  auto comm = endpoint::CreateCommFromCmdLine(source);
  if (!comm) {
    log::ProcessLogger()->Errf("src err: %s", comm.error());
    return 1;  // the clean-ups close the loggers, so the line reaches every writer
  }
  // Every output is created before anything starts: one that cannot be made ends the run at once.
  auto relay = Relay::Create(outputs);
  if (!relay) {
    log::ProcessLogger()->Errf("out err: %s", relay.error());
    return 1;
  }

  stream::ByteBalance balance;
  auto checker = stream::NewGnssRtcmChecker();
  auto channel = stream::NewGnssRtcmChannel();
  stream::WireReframingCheck(*channel, *checker, balance);
  ReportCallback report(report_options);
  ReplaySummary summary;
  channel->OnRtcmRec = [&report, &summary](std::span<const std::uint8_t> msg, int code,
                                           std::shared_ptr<stream::GnssRtcmData> rec) {
    if (code == 0 && rec) ++summary.per_message[rec->MsgId];
    report(msg, code, rec);
  };
  Relay& outs = **relay;
  channel->OnDecodeRtcmBuf = [&summary, &outs, out_frames, reframe = channel->OnDecodeRtcmBuf](rtcm::Rtcm3RawBuf& raw,
                                                                                               int code) {
    CountOutcome(summary, raw, code);
    // Outputs that take frames only get each good frame whole, once, in stream order.
    if (out_frames && code == rtcm::kFrameComplete) outs.Push(raw.GetRawBuf());
    reframe(raw, code);
  };
  // Attached before the source starts: nothing it delivers is missed.
  channel->SetInnerDataComm(*comm);
  auto end_listener = std::make_shared<EndOfFileListener>();
  (*comm)->AddListener(end_listener);
  // Outputs start before the source, so that they are ready for its first block, and stop after
  // it once their queues have drained.
  std::shared_ptr<RelayFeedListener> feed;
  if (!outs.empty() && !out_frames) {
    feed = std::make_shared<RelayFeedListener>(outs);
    (*comm)->AddListener(feed);
  }
  outs.Start();
  (*comm)->Start();

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*comm)->Stop();  // no delivery runs after this
  (*comm)->RemoveListener(end_listener);
  if (feed) (*comm)->RemoveListener(feed);
  channel->SetInnerDataComm(nullptr);
  outs.DrainAndStop(std::chrono::seconds(2));
  log::FlushHeldWarnings();
  log::ProcessLogger()->Infof("%s", FormatSummary(summary));
  for (const auto& o : outs.outputs()) log::ProcessLogger()->Infof("%s", o->SummaryLine());
  if (const std::uint64_t short_messages = channel->ShortMessages(); short_messages > 0) {
    log::ProcessLogger()->Warnf("short messages: %d frames too short for their message were not decoded",
                                static_cast<long long>(short_messages));
  }
  if (const auto dumps = support::GetDumpCounts(); dumps.written + dumps.withheld > 0) {
    log::ProcessLogger()->Warnf("decoder faults: %d written to dump files, %d more counted only",
                                static_cast<long long>(dumps.written), static_cast<long long>(dumps.withheld));
  }
  return 0;
}

}  // namespace rtcmscope::app
