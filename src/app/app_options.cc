#include "app/app_options.h"

#include "log/app_logger.h"
#include "support/fatal_dump.h"

namespace rtcmscope::app {

AppOptions RegisterAppOptions(support::OptionSet& set) {
  AppOptions o;
  o.useragent = set.String("useragent", kDefaultUserAgent, "");
  if (&set == &support::CommandLine()) {
    // The logger and the fatal dump read their options from the process's command line.
    log::CmdFlagPrepareAppLogger();
    support::CmdFlagPrepareDumpFile();
  } else {
    set.String("logfile", "", "");
    set.String("logfmt", "", "");
    set.String("dumpfile", "", "");
  }
  o.rtcmsrc = set.String("rtcmsrc", "", "");
  o.obsflag = set.Int64("obsflag", 1, "");
  o.savehex = set.Int64("savehex", 0, "");
  o.detaillvl = set.Int64("detaillvl", 0, "");
  o.msgid = set.Int64("msgid", 0, "");
  o.out = set.StringList("out",
                         "output endpoint command line (filew://, tcpsvr://, ntripsvr://, ...): the source\n"
                         "stream is passed on to it unchanged while it is analyzed");
  o.outframes = set.Int64("outframes", 0, "1: outputs get only the CRC-valid frames, each once, in stream order");
  o.stats = set.Int64("stats", 0, "seconds between stream statistics on a live source (0: only at the end of the run)");
  o.format =
      set.String("format", "text", "statistics as \"text\" tables in the log or \"json\" lines on standard output");
  o.quiet = set.Int64("quiet", 0, "1: no per-message report, only statistics and warnings");
  o.silence = set.Int64("silence", 30, "seconds without data before a live source is reported silent (0: never)");
  o.lang = set.String("lang", "zh", "language of the messages: zh (as the system writes them) or en");
  return o;
}

}  // namespace rtcmscope::app
