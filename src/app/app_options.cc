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
  o.sourcetable = set.String("sourcetable", "",
                             "print the source table of the caster of ntrip2clt://, ntrip2clts:// or ntripclt://\n"
                             "[user[:password]@]host:port and exit");
  return o;
}

}  // namespace rtcmscope::app
