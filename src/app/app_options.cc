#include "app/app_options.h"

#include "support/fatal_dump.h"

namespace rtcmscope::app {

AppOptions RegisterAppOptions(support::OptionSet& set) {
  AppOptions o;
  o.useragent = set.String("useragent", kDefaultUserAgent, "");
  o.logfile = set.String("logfile", "", "");
  o.logfmt = set.String("logfmt", "", "");
  if (&set == &support::CommandLine()) {
    support::CmdFlagPrepareDumpFile();
  } else {
    set.String("dumpfile", "", "");
  }
  o.rtcmsrc = set.String("rtcmsrc", "", "");
  o.obsflag = set.Int64("obsflag", 1, "");
  o.savehex = set.Int64("savehex", 0, "");
  o.detaillvl = set.Int64("detaillvl", 0, "");
  o.msgid = set.Int64("msgid", 0, "");
  return o;
}

}  // namespace rtcmscope::app
