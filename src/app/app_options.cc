/*
 * Registers the analyzer's options on an option set and hands back pointers to their values, which
 * hold the defaults until the set is changed. Options owned by the logger and the fatal dump are
 * registered by those modules on the process's command line, and as plain empty strings on any
 * other set. Both ways leave the same names behind, so the help texts and the section list that
 * follow apply to either. Registration therefore has to come before the SetUsage and SetSections
 * calls. Values are not checked here: ranges, keywords and combinations are left to the code that
 * reads them.
 */
#include "app/app_options.h"

#include "log/app_logger.h"
#include "support/fatal_dump.h"

namespace rtcmscope::app {

// Each call stores the returned pointer in the field of the matching name, with '-' turned into
// '_' (retry-max becomes retry_max). A new option needs a field, a registration and an entry in
// the sections at the end.
AppOptions RegisterAppOptions(support::OptionSet& set) {
  AppOptions o;
  o.useragent = set.String("useragent", kDefaultUserAgent,
                           "user agent the NTRIP servers send; given explicitly, also the NTRIP client sessions'\n"
                           "(unless their JSON settings name one)");
  // Compares addresses, not contents: only the process's own set takes the first branch.
  if (&set == &support::CommandLine()) {
    // The logger and the fatal dump read their options from the process's command line.
    log::CmdFlagPrepareAppLogger();
    support::CmdFlagPrepareDumpFile();
  } else {
    // The returned pointers are dropped because AppOptions has no fields for these three; their
    // help texts are set further down.
    set.String("logfile", "", "");
    set.String("logfmt", "", "");
    set.String("dumpfile", "", "");
  }
  o.rtcmsrc = set.String("rtcmsrc", "",
                         "the source: an endpoint command line (tcp://, com://, ntripclt://, file://, tcpsvr://,\n"
                         "multichannel://, ...; see Endpoints below)");
  // The only 0/1 switch here that is on by default.
  o.obsflag = set.Int64("obsflag", 1, "1: level 0 adds the per-signal detail of each observation message; 0: not");
  o.savehex = set.Int64("savehex", 0,
                        "1: show received frames in hex (hex:) and, where re-encoding differs, the re-encoded\n"
                        "frame (hex-raw:); 0: not");
  o.detaillvl = set.Int64("detaillvl", 0,
                          "report level: 0 decoded summaries (also any level not listed), 1 hex listing,\n"
                          "2 raw text, 3 observations per satellite, 4 RINEX navigation records");
  // The upper limit is the largest 12-bit number, the width of an RTCM 3 message number. In hex,
  // 1077 is 0x435.
  o.msgid = set.Int64("msgid", 0, "report only this message number (1 to 4095, or 0x hex); 0: every message");
  // A list rather than a single string, so one run can feed several outputs.
  o.out = set.StringList("out",
                         "output endpoint command line (filew://, tcpsvr://, ntripsvr://, ...): the source\n"
                         "stream is passed on to it unchanged while it is analyzed");
  o.outframes = set.Int64("outframes", 0, "1: outputs get only the CRC-valid frames, each once, in stream order");
  o.stats = set.Int64("stats", 0, "seconds between stream statistics on a live source (0: only at the end of the run)");
  o.format =
      set.String("format", "text", "statistics as \"text\" tables in the log or \"json\" lines on standard output");
  o.quiet = set.Int64("quiet", 0, "1: no per-message report, only statistics and warnings");
  // On by default, unlike -stats and -giveup, whose default of 0 turns the periodic report and the
  // deadline off.
  o.silence = set.Int64("silence", 30, "seconds without data before a live source is reported silent (0: never)");
  o.giveup = set.Int64("giveup", 0,
                       "seconds from the start within which the source must deliver a valid frame, else the\n"
                       "run ends with exit status 3 and the reason (0: never)");
  // With the defaults, a peer that keeps refusing is dialled after 60, 120, 240 and then 256
  // seconds, where the doubling meets this limit.
  o.retry_max = set.Int64("retry-max", 256,
                          "longest wait in seconds between two dials of a source or output that dials (tcp://,\n"
                          "NTRIP clients and servers): each failure in a row doubles the wait up to it");
  // The cap is not applied to the stored value: with -retry-max 30 this still reads 60, and the
  // code that dials has to take the smaller.
  o.retry_refused = set.Int64("retry-refused", 60,
                              "first wait in seconds before dialling again a peer that refused us (a caster's\n"
                              "401, 404, ...); at most -retry-max");
  o.lang = set.String("lang", "zh",
                      "language of the messages and of the log's per-type file names: zh (as the system\n"
                      "writes them), en, or auto (the first of LC_ALL, LC_MESSAGES and LANG that is set and\n"
                      "not empty: a zh locale gives zh, any other en)");
  o.sourcetable = set.String("sourcetable", "",
                             "print the source table of the caster of ntrip2clt://, ntrip2clts:// or ntripclt://\n"
                             "[user[:password]@]host:port and exit");
  o.reftime = set.String("reftime", "",
                         "\"YYYY/MM/DD hh:mm:ss\" (GPS time): date a replayed capture's epochs around this time\n"
                         "instead of the clock, without the clock check (1013 or Galileo/BeiDou ephemerides date\n"
                         "a stream by themselves)");
  o.config = set.String("config", "",
                        "watch the many streams a TOML file names (streams one by one, casters whose source\n"
                        "table gives them) in one process, instead of -rtcmsrc; SIGHUP reloads it");
  o.shard = set.String("shard", "",
                       "\"I/N\" with -config: watch only the streams whose name falls into shard I of N, so\n"
                       "that N instances share a network");
  o.http = set.String("http", "",
                      "ADDRESS:PORT: serve Prometheus metrics (/metrics), health (/healthz, /readyz), a JSON\n"
                      "API (/api/v1/...) and a live status page (/) over HTTP; 127.0.0.1:9100 keeps it on this\n"
                      "machine (with -config, also http = ... in the file)");
  o.http_auth = set.String("http-auth", "",
                           "file of the users -http lets in (HTTP Basic; lines of scripts/http-passwd, readable by\n"
                           "the owner only); /healthz stays open");
  o.http_cert = set.String("http-cert", "",
                           "PEM file with the certificate chain and key for HTTPS (refused with the reason where\n"
                           "the HTTP library cannot use the system's OpenSSL)");
  o.version = set.Int64("version", 0, "print the version and build and exit (a value is not needed)");
  // The console's level.
  o.loglevel = set.String("loglevel", "info",
                          "least level of the console lines: debug, info, warn or error (the -logfile file\n"
                          "takes every level, log.xml its own)");
  // Options registered by the logger and the fault dump get their descriptions here.
  set.SetUsage(
      "logfile",
      "log file name template (besides the console; #msgid# becomes the -msgid number); warnings of a type go\n"
      "to a file of their own, NAME-TYPE.EXT (see the README)");
  // Works by name, so it reaches the option whether the logger or the branch above registered it.
  set.SetUsage("logfmt",
               "line format of the log file: %D date YYYY-MM-DD, %T time hh:mm:ss ZONE, %d date YY-MM-DD,\n"
               "%t time hh:mm, %E date YYYYMMDD, %e date YYMMDD, %L level, %M message, %P type, %s source,\n"
               "%S source with its module; without -logfmt: \"[%D %T] [%L] %M (%s)\"");
  set.SetUsage("dumpfile", "file that receives the dump of a caught fault (stack and data)");
  // Groups options by name, so the compiler does not catch a misspelt or forgotten entry. Every
  // option registered above appears in exactly one section, the logger's and the dump's included.
  set.SetSections({
      {"Source:", {"rtcmsrc", "useragent", "sourcetable"}},
      {"Reports:", {"detaillvl", "msgid", "obsflag", "savehex", "quiet", "lang", "reftime"}},
      {"Stream health:", {"stats", "format", "silence", "giveup"}},
      {"Relay and record:", {"out", "outframes"}},
      {"Redials:", {"retry-max", "retry-refused"}},
      {"Network monitor:", {"config", "shard"}},
      {"HTTP service:", {"http", "http-auth", "http-cert"}},
      {"Logging:", {"logfile", "logfmt", "loglevel", "dumpfile"}},
      {"Information:", {"version"}},
  });
  // The copy carries only pointers, so the set must outlive every use of the result.
  return o;
}

}  // namespace rtcmscope::app
