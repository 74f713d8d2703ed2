#include <cstdio>
#include <iostream>
#include <string>

#include "app/app_options.h"
#include "app/file_replay.h"
#include "log/app_logger.h"
#include "log/logger.h"
#include "log/proj.h"
#include "support/fatal_dump.h"
#include "support/option_set.h"

int main(int argc, char** argv) {
  using namespace rtcmscope;
  support::InstallFatalHandlers();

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

  std::printf("rtcmsrc:%s\n", source.c_str());
  std::fflush(stdout);

  // Until the endpoint registry exists, the only source is a captured stream file.
  constexpr std::string_view kFileScheme = "file://";
  if (source.rfind(kFileScheme, 0) != 0) {
    log::ProcessLogger()->Errf("src err: %s", source.find("//") == std::string::npos
                                                  ? std::string("非法的命令符")
                                                  : source.substr(0, source.find("//") + 2) + " is not register!");
    return 1;
  }
  auto summary = app::ReplayFile(source.substr(kFileScheme.size()));
  if (!summary) {
    log::ProcessLogger()->Errf("src err: %s", summary.error());
    return 1;
  }
  std::fputs(app::FormatSummary(*summary).c_str(), stdout);
  return 0;
}
