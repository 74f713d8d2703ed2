#include <cstdio>
#include <iostream>
#include <string>

#include "app/app_options.h"
#include "app/file_replay.h"
#include "app/live_source.h"
#include "endpoint/cmdline_mask.h"
#include "log/app_logger.h"
#include "log/logger.h"
#include "log/proj.h"
#include "support/fatal_dump.h"
#include "support/option_set.h"

int main(int argc, char** argv) {
  using namespace rtcmscope;
  support::InstallFatalHandlers();
  // Before any thread starts: SIGINT and SIGTERM are taken on this thread and end the run in order.
  const sigset_t stop_signals = app::BlockStopSignals();

  // The first logger serves start-up (log.xml or the console); the second one follows the options.
  log::SetProjLogger(log::CreateAppLogger());
  const auto args = support::ArgsOf(argc, argv);
  auto& cmd = support::CommandLine();
  app::AppOptions opts;
  std::string source;
  if (!args.empty()) {
    opts = app::RegisterAppOptions(cmd);
    support::ParseOrExit(cmd, args, std::cout, std::cerr);
    if (*opts.msgid > 0) log::CmdFlagLogFileRepl(std::to_string(*opts.msgid));
    source = *opts.rtcmsrc;
  }
  const auto app_logger = log::CreateAppLogger();
  // Every return below closes the loggers, so whatever was logged reaches every writer.
  struct CloseLoggers {
    std::shared_ptr<log::SafeLogger> logger;
    ~CloseLoggers() {
      logger->Close();
      log::DeferProj();
    }
  } close_loggers{app_logger};

  // Command lines may carry passwords and keys: what is shown is masked, what is used is not.
  std::printf("rtcmsrc:%s\n", endpoint::MaskCmdLine(source).c_str());
  std::fflush(stdout);

  // A captured stream file is replayed directly; any other source comes from the scheme registry.
  constexpr std::string_view kFileScheme = "file://";
  auto summary = source.rfind(kFileScheme, 0) == 0 ? app::ReplayFile(source.substr(kFileScheme.size()))
                                                   : app::RunLiveSource(source, stop_signals);
  if (!summary) {
    log::ProcessLogger()->Errf("src err: %s", summary.error());
    return 1;
  }
  std::fputs(app::FormatSummary(*summary).c_str(), stdout);
  return 0;
}
