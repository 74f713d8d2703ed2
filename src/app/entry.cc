#include "app/entry.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "app/app_options.h"
#include "app/give_up.h"
#include "app/help_pages.h"
#include "app/pipeline_board.h"
#include "app/report.h"
#include "app/source_table.h"
#include "endpoint/cmdline_mask.h"
#include "endpoint/comm_registry.h"
#include "log/app_logger.h"
#include "log/catalogue.h"
#include "log/language.h"
#include "log/log_writers.h"
#include "log/proj.h"
#include "log/warn_limiter.h"
#include "monitor/http_service.h"
#include "monitor/monitor_config.h"
#include "monitor/network_monitor.h"
#include "monitor/web_assets.h"
#include "pipeline/stream_pipeline.h"
#include "stream/gnss_rtcm_channel.h"
#include "stream/stream_dating.h"
#include "support/debug_mode.h"
#include "support/fatal_dump.h"
#include "support/fault_guard.h"
#include "support/option_set.h"
#include "support/text_helpers.h"

#ifndef RS_VERSION
#define RS_VERSION "0"
#endif
#ifndef RS_BUILD_INFO
#define RS_BUILD_INFO "unknown build"
#endif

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

/// A reference time "YYYY/MM/DD hh:mm:ss" ('-' also separates the date), or nothing.
std::optional<support::Time> ParseReferenceTime(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char s1 = 0, s2 = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%d%c%d%c%d %d:%d:%d%n", &y, &s1, &mo, &s2, &d, &h, &mi, &sec, &used) != 8 ||
      static_cast<std::size_t>(used) != text.size() || s1 != s2 || (s1 != '/' && s1 != '-') || y < 1980 || y > 2100 ||
      mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 60) {
    return std::nullopt;
  }
  return support::Time::FromCivilUtc(y, mo, d, h, mi, sec);
}

/// Whether `name` was given on the command line (as -name, --name, -name=… or --name=…).
bool OptionGiven(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& a : args) {
    std::string_view v = a;
    if (v.starts_with("--")) {
      v.remove_prefix(2);
    } else if (v.starts_with("-")) {
      v.remove_prefix(1);
    } else {
      continue;
    }
    if (v == name || (v.starts_with(name) && v.size() > name.size() && v[name.size()] == '=')) return true;
  }
  return false;
}

/// The longest time an option in seconds takes (-giveup, -retry-max, -retry-refused): a day.
constexpr std::int64_t kMaxOptionSeconds = 24 * 60 * 60;

/// Option values that mean nothing: the reason, or "". Report levels other than the listed ones
/// are accepted (they report as level 0).
std::string CheckOptionValues(const AppOptions& o) {
  if (*o.msgid < 0 || *o.msgid > 4095) return fmt::format("-msgid {}: a message number is 0 to 4095", *o.msgid);
  for (const auto& [name, value] :
       {std::pair{"savehex", *o.savehex}, std::pair{"obsflag", *o.obsflag}, std::pair{"outframes", *o.outframes}}) {
    if (value != 0 && value != 1) return fmt::format("-{} {}: must be 0 or 1", name, value);
  }
  if (!log::LanguageFromName(*o.lang)) return fmt::format("-lang {}: the language must be zh, en or auto", *o.lang);
  if (!o.reftime->empty() && !ParseReferenceTime(*o.reftime)) {
    return fmt::format("-reftime {}: a time is written \"YYYY/MM/DD hh:mm:ss\"", *o.reftime);
  }
  if (*o.stats < 0) return fmt::format("-stats {}: the period in seconds must be 0 or more", *o.stats);
  if (*o.format != "text" && *o.format != "json") {
    return fmt::format("-format {}: the format must be \"text\" or \"json\"", *o.format);
  }
  if (*o.quiet != 0 && *o.quiet != 1) return fmt::format("-quiet {}: must be 0 or 1", *o.quiet);
  if (*o.silence < 0) return fmt::format("-silence {}: the time in seconds must be 0 or more", *o.silence);
  if (*o.giveup < 0 || *o.giveup > kMaxOptionSeconds) {
    return fmt::format("-giveup {}: the time in seconds must be 0 to {}", *o.giveup, kMaxOptionSeconds);
  }
  for (const auto& [name, value] :
       {std::pair{"retry-max", *o.retry_max}, std::pair{"retry-refused", *o.retry_refused}}) {
    if (value < 1 || value > kMaxOptionSeconds) {
      return fmt::format("-{} {}: the time in seconds must be 1 to {}", name, value, kMaxOptionSeconds);
    }
  }
  if (*o.retry_refused > *o.retry_max) {
    return fmt::format("-retry-refused {}: the first wait after a refusal cannot be longer than -retry-max ({} s)",
                       *o.retry_refused, *o.retry_max);
  }
  return "";
}

/// Everything one run is made from, resolved from the command line.
struct RunPlan {
  ReportOptions report;
  pipeline::PipelineOptions pipeline;
  log::Language language = log::Language::kDefault;
  std::chrono::seconds giveup{0};  ///< 0: the run never gives up on a source that delivers no valid frame
  log::LogLevel console_level = log::kAppConsoleLevel;  // -loglevel
  // A monitor of many streams (-config): its file, the shard of -shard, and the options given
  // explicitly that override the file's.
  std::string config;
  std::optional<monitor::Shard> shard;
  std::optional<bool> json;
  std::optional<std::chrono::seconds> stats;
  // The HTTP service (-http, -http-auth, -http-cert); with -config they override the file's.
  std::optional<std::string> http;
  std::optional<std::string> http_auth;
  std::optional<std::string> http_cert;
};

/// Reads the options into `plan`. An exit status when the run ends here: a value outside an
/// option's meaning (2, with the reason and the option list) or a -sourcetable fetch. A bad option
/// or -h ends the process inside the parser.
std::optional<int> PlanRun(const std::vector<std::string>& args, RunPlan& plan) {
  pipeline::PipelineOptions& pipe = plan.pipeline;
  pipe.create.server_user_agent = kDefaultUserAgent;
  if (args.empty()) return std::nullopt;
  auto& cmd = support::CommandLine();
  const AppOptions opts = RegisterAppOptions(cmd);
  support::ParseOrExit(cmd, args, std::cout, std::cerr);
  if (*opts.msgid > 0) log::CmdFlagLogFileRepl(std::to_string(*opts.msgid));
  if (!opts.useragent->empty()) pipe.create.server_user_agent = *opts.useragent;
  // Given explicitly, the agent also names the NTRIP client sessions whose settings name none.
  if (OptionGiven(args, "useragent")) pipe.create.client_user_agent = *opts.useragent;
  pipe.source = *opts.rtcmsrc;
  pipe.outputs = *opts.out;
  pipe.out_frames = *opts.outframes == 1;
  if (const std::string bad = CheckOptionValues(opts); !bad.empty()) {
    std::fprintf(stderr, "invalid value %s\n%s", bad.c_str(), cmd.Usage().c_str());
    return 2;
  }
  // The console's level.
  if (const auto level = log::ConsoleLevelFromName(*opts.loglevel)) {
    plan.console_level = *level;
  } else {
    std::fprintf(stderr, "invalid value -loglevel %s: the level must be debug, info, warn or error\n%s",
                 opts.loglevel->c_str(), cmd.Usage().c_str());
    return 2;
  }
  plan.language = log::LanguageFromName(*opts.lang).value_or(log::Language::kDefault);
  if (!opts.sourcetable->empty()) return RunSourceTable(*opts.sourcetable, std::cout, std::cerr);
  if (!opts.shard->empty()) {
    plan.shard = monitor::ParseShard(*opts.shard);
    if (!plan.shard || opts.config->empty()) {
      std::fprintf(stderr, "invalid value -shard %s: %s\n%s", opts.shard->c_str(),
                   plan.shard ? "a shard is taken with -config only" : "a shard is written I/N, 1 <= I <= N <= 1024",
                   cmd.Usage().c_str());
      return 2;
    }
  }
  plan.config = *opts.config;
  if (!plan.config.empty() && !pipe.source.empty()) {
    std::fprintf(stderr, "invalid value -config %s: -config and -rtcmsrc exclude each other\n%s", plan.config.c_str(),
                 cmd.Usage().c_str());
    return 2;
  }
  if (OptionGiven(args, "format")) plan.json = *opts.format == "json";
  if (OptionGiven(args, "http")) plan.http = *opts.http;
  if (OptionGiven(args, "http-auth")) plan.http_auth = *opts.http_auth;
  if (OptionGiven(args, "http-cert")) plan.http_cert = *opts.http_cert;
  if (OptionGiven(args, "stats")) plan.stats = std::chrono::seconds(*opts.stats);
  plan.report = {*opts.detaillvl, *opts.msgid, *opts.savehex, *opts.obsflag, *opts.quiet == 1};
  if (!opts.reftime->empty()) {
    pipe.reference_time = ParseReferenceTime(*opts.reftime);
    plan.report.reference_time = true;
  }
  // A file source replays a recording: it is not late, and without -reftime it is dated from its
  // own head (1013, a Galileo/BeiDou week, else a 1019 week), its first message included.
  if (constexpr std::string_view kFileScheme = "file://"; pipe.source.starts_with(kFileScheme)) {
    plan.report.replay = true;
    if (!pipe.reference_time) {
      const auto date = stream::DateReplayFile(pipe.source.substr(kFileScheme.size()), support::Time::Now());
      if (date) pipe.reference_time = date->reference;
    }
  }
  pipe.monitor.stats_period = std::chrono::seconds(*opts.stats);
  pipe.monitor.json = *opts.format == "json";
  pipe.channel.rtk1004_lines = *opts.quiet != 1;
  pipe.silence = std::chrono::seconds(*opts.silence);
  pipe.create.backoff.ceiling = std::chrono::seconds(*opts.retry_max);
  pipe.create.backoff.refused_start = std::chrono::seconds(*opts.retry_refused);
  plan.giveup = std::chrono::seconds(*opts.giveup);
  if (::isatty(STDERR_FILENO) == 1) pipe.progress_fd = STDERR_FILENO;
  return std::nullopt;
}

// Why the program signalled itself to stop (a SelfStop), set just before the signal is sent.
std::atomic<int> g_self_stop{0};

enum class SelfStop : int { kNone, kReplayEnded, kConsoleClosed };

/// Stops the run from inside: the same orderly stop as a signal from outside, with its reason.
void StopSelf(SelfStop why) {
  g_self_stop.store(static_cast<int>(why));
  ::kill(::getpid(), SIGUSR1);
}

/// The name of process `pid` as the system lists it, empty when it cannot be read.
std::string ProcessName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

/// Every stop says why: a signal from outside names its sender, one of the program's own its reason.
void TellStop(const siginfo_t& info) {
  const auto logger = log::ProcessLogger();
  if (info.si_signo == SIGUSR1 && info.si_pid == ::getpid()) {
    switch (static_cast<SelfStop>(g_self_stop.load())) {
      case SelfStop::kReplayEnded: logger->Debugf("%s", "stopping: the file source has been read to its end"); return;
      case SelfStop::kConsoleClosed: logger->Warnf("%s", "stopping: the reader of standard output went away"); return;
      case SelfStop::kNone: break;
    }
  }
  const char* name = info.si_signo == SIGINT    ? "SIGINT"
                     : info.si_signo == SIGTERM ? "SIGTERM"
                     : info.si_signo == SIGHUP  ? "SIGHUP"
                                                : "SIGUSR1";
  if (info.si_code == SI_USER || info.si_code == SI_QUEUE) {
    const std::string sender = ProcessName(info.si_pid);
    logger->Infof("stopping: %s from process %d%s", name, static_cast<int>(info.si_pid),
                  sender.empty() ? std::string() : " (" + sender + ")");
  } else {
    logger->Infof("stopping: %s", name);  // from the terminal or the kernel
  }
}

/// Whether the source has delivered a valid frame, or (a replay) all it had: the end of a replay
/// is signalled on its own.
bool SourceDelivered(const pipeline::StreamPipeline& stream_pipeline) {
  if (const auto replay = stream_pipeline.source().ReplayState(); replay && replay->finished) return true;
  return stream_pipeline.stats().Snapshot(stream_pipeline.Counts(), false).frames > 0;
}

/// Waits for a stop signal. With a give-up time, first at most until `giveup` after `start`: when
/// the source has delivered no valid frame by then, the run ends here with the give-up line
/// returned. Once a valid frame came, the wait is for the signal alone.
std::optional<std::string> AwaitStop(const sigset_t& stop_signals, std::chrono::seconds giveup,
                                     std::chrono::steady_clock::time_point start,
                                     const pipeline::StreamPipeline& stream_pipeline, const LinkWatch& watch,
                                     const std::string& source_shown) {
  if (giveup > std::chrono::seconds(0)) {
    const auto deadline = start + giveup;
    for (auto left = deadline - std::chrono::steady_clock::now(); left > std::chrono::steady_clock::duration(0);
         left = deadline - std::chrono::steady_clock::now()) {
      const auto left_s = std::chrono::duration_cast<std::chrono::seconds>(left);
      const timespec wait{static_cast<std::time_t>(left_s.count()),
                          static_cast<long>(std::chrono::nanoseconds(left - left_s).count())};
      siginfo_t info{};
      if (sigtimedwait(&stop_signals, &info, &wait) > 0) {
        TellStop(info);
        return std::nullopt;
      }
      if (errno != EINTR) break;  // EAGAIN: the time is up
    }
    if (!SourceDelivered(stream_pipeline)) {
      const SourceProgress progress{watch.Latest(), stream_pipeline.source().DialState(),
                                    stream_pipeline.stats().bytes_received()};
      return GiveUpText(giveup.count(), source_shown, progress);
    }
  }
  siginfo_t info{};
  while (sigwaitinfo(&stop_signals, &info) < 0) {
  }
  TellStop(info);
  return std::nullopt;
}

/// Starts the HTTP service on `board` when `listen` is set; the error is worded as the run reports it.
support::Result<std::unique_ptr<monitor::HttpService>> StartHttp(const monitor::StreamBoard& board,
                                                                 const std::string& listen, const std::string& auth,
                                                                 const std::string& cert, bool per_message) {
  if (listen.empty()) return std::unique_ptr<monitor::HttpService>();
  monitor::HttpOptions options;
  options.listen = listen;
  options.auth_file = auth;
  options.cert_file = cert;
  options.per_message_metrics = per_message;
  options.assets = monitor::FindWebAsset;
  auto service = monitor::HttpService::Start(board, std::move(options));
  if (!service) return support::Error{"http err: " + service.error()};
  log::ProcessLogger()->Infof("%s", "serving metrics, health and the status page at " + (*service)->url());
  return service;
}

/// The run itself: the stream's pipeline from start to summary. 1 when its source or an output
/// cannot be made or started, kGiveUpExitStatus when -giveup ended it.
int RunPipeline(RunPlan& plan, const sigset_t& stop_signals) {
  const std::string source_shown = endpoint::MaskCmdLine(plan.pipeline.source);
  // The HTTP service reads the run's one stream through a board.
  std::unique_ptr<PipelineBoard> board;
  if (plan.http && !plan.http->empty()) {
    board = std::make_unique<PipelineBoard>(PipelineBoard::NameOf(plan.pipeline.source), source_shown,
                                            plan.pipeline.silence);
    plan.pipeline.monitor.on_event = [b = board.get()](const health::HealthEvent& e, const std::string& json) {
      b->OnEvent(e, json);
    };
  }
  ReportCallback report(plan.report);
  // The end of a file source is the same orderly stop as a signal.
  auto created = pipeline::StreamPipeline::Create(
      std::move(plan.pipeline),
      [&report](std::span<const std::uint8_t> msg, int code, const std::shared_ptr<stream::GnssRtcmData>& rec) {
        report(msg, code, rec);
      },
      [] { StopSelf(SelfStop::kReplayEnded); });
  if (!created) {
    log::ProcessLogger()->Errf("%s", created.error());
    return 1;
  }
  pipeline::StreamPipeline& stream_pipeline = **created;
  std::unique_ptr<monitor::HttpService> http;
  if (board) {
    board->Attach(&stream_pipeline);
    auto started = StartHttp(*board, *plan.http, plan.http_auth.value_or(""), plan.http_cert.value_or(""), true);
    if (!started) {
      log::ProcessLogger()->Errf("%s", started.error());
      return 1;
    }
    http = std::move(*started);
  }
  // Told before the source starts, so that its first link state is seen.
  const auto watch = std::make_shared<LinkWatch>();
  stream_pipeline.source().AddListener(watch);
  const auto start = std::chrono::steady_clock::now();
  // An output (or the source) that cannot start at all ends the run before any data flows.
  if (auto started = stream_pipeline.Start(); !started) {
    stream_pipeline.source().RemoveListener(watch);
    log::ProcessLogger()->Errf("%s", started.error());
    return 1;
  }
  const std::optional<std::string> gave_up =
      AwaitStop(stop_signals, plan.giveup, start, stream_pipeline, *watch, source_shown);
  http.reset();  // no request reads the stream once it stops
  stream_pipeline.Stop();
  stream_pipeline.source().RemoveListener(watch);
  log::FlushHeldWarnings();  // those of the endpoints' own threads; the stream's come with its summary
  if (gave_up) log::ProcessLogger()->Errf("%s", *gave_up);
  stream_pipeline.Summary();
  return gave_up ? kGiveUpExitStatus : 0;
}

/// A monitor holds a connection per stream: the soft limit of descriptors (often 1,024) is raised
/// to the hard one, and told when even that is short of what `streams` need.
void RaiseDescriptorLimit(std::size_t streams) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur != RLIM_INFINITY && streams + 64 > lim.rlim_cur) {
    log::ProcessLogger()->Warnf("%s", fmt::format("only {} file descriptors may be open: fewer than {} streams need",
                                                  static_cast<unsigned long long>(lim.rlim_cur), streams + 64));
  }
}

/// The modification time of `path`, zero when it cannot be read.
std::int64_t ModifiedNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

/// The -config run: a monitor of every stream of the file until SIGINT, SIGTERM or SIGUSR1; SIGHUP
/// (and, with watch = true, a change of the file) reloads it. 2 for a file that cannot be used.
int RunMonitor(RunPlan& plan, monitor::MonitorConfig config, const sigset_t& stop_signals) {
  monitor::MonitorOptions options;
  options.shard = plan.shard;
  options.create = plan.pipeline.create;
  const std::string path = config.path;
  log::ProcessLogger()->Infof("%s", fmt::format("monitoring {} streams and {} casters of {}", config.streams.size(),
                                                config.casters.size(), path));
  const bool watch = config.watch;
  std::size_t streams = config.streams.size();
  for (const monitor::CasterEntry& c : config.casters) streams += c.max_streams > 0 ? c.max_streams : 1000;
  RaiseDescriptorLimit(streams);
  const std::string listen = plan.http.value_or(config.http);
  const std::string auth = plan.http_auth.value_or(config.http_auth_file);
  const std::string cert = plan.http_cert.value_or(config.http_cert_file);
  const bool per_message = config.metrics_per_message;
  monitor::NetworkMonitor network(std::move(config), std::move(options));
  // The listener first: a port in use ends the run before any stream dials.
  auto http = StartHttp(network, listen, auth, cert, per_message);
  if (!http) {
    log::ProcessLogger()->Errf("%s", http.error());
    return 1;
  }
  network.Start();
  std::int64_t modified = ModifiedNs(path);
  for (;;) {
    const timespec wait{watch ? 2 : 60, 0};
    siginfo_t info{};
    const int signo = sigtimedwait(&stop_signals, &info, &wait);
    if (signo == SIGHUP) {
      log::ProcessLogger()->Infof("%s", "SIGHUP: reloading the configuration");
      modified = ModifiedNs(path);
      (void)network.ReloadFromFile();
      continue;
    }
    if (signo > 0) {
      TellStop(info);
      break;
    }
    if (watch && ModifiedNs(path) != modified) {
      modified = ModifiedNs(path);
      log::ProcessLogger()->Infof("%s", path + " changed: reloading the configuration");
      (void)network.ReloadFromFile();
    }
  }
  http->reset();  // no request reads the streams once they stop
  network.Stop();
  log::FlushHeldWarnings();
  network.Summary();
  return 0;
}

/// Reads the -config file; a file (or an entry) that cannot be used is told with its line on
/// standard error and ends the run with 2.
std::optional<monitor::MonitorConfig> LoadConfigOrTell(const RunPlan& plan) {
  auto config = monitor::LoadMonitorConfig(plan.config);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return std::nullopt;
  }
  if (!config->rejected.empty()) {
    for (const monitor::ConfigError& e : config->rejected) std::fprintf(stderr, "%s\n", e.Text().c_str());
    return std::nullopt;
  }
  if (plan.json) config->json = *plan.json;
  if (plan.stats) config->stats_period = *plan.stats;
  return std::move(*config);
}

/// After a run that could not start: without arguments the usage (on standard error, after the
/// logger's last line), for a source that is a bare path the hint to name it as file://.
void TellHowToStart(const std::vector<std::string>& args, std::string_view source, log::ILogger& logger) {
  const std::string& program = support::CommandLine().name();
  if (args.empty()) {
    logger.Close();            // its "src err" line comes first
    support::DeferFatalRec();  // standard error is the terminal's again, not the dump file
    std::fputs(ShortUsage(program).c_str(), stderr);
    return;
  }
  if (const std::string hint = BarePathHint(source, program); !hint.empty()) log::ProcessLogger()->Infof("%s", hint);
}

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
  log::SetConsoleClosedHandler([] { StopSelf(SelfStop::kConsoleClosed); });

  support::DebugMode = support::StrToIntDef(RS_BUILD_DEBUG_MODE, 1);

  CleanUps cleanups;
  // The first logger serves start-up: log.xml or the console.
  log::SetProjLogger(log::CreateAppLogger());
  cleanups.Add([] { log::DeferProj(); });

  const auto args = support::ArgsOf(argc, argv);
  for (const std::string& a : args) {
    if (a == "-version" || a == "--version" || a.starts_with("-version=") || a.starts_with("--version=")) {
      std::printf("rtcmscope %s (%s)\n", RS_VERSION, RS_BUILD_INFO);
      return 0;
    }
  }
  if (const auto status = RunHelpRequest(args, RS_VERSION, std::cout, std::cerr)) return *status;
  RunPlan plan;
  if (const auto status = PlanRun(args, plan)) return *status;
  std::optional<monitor::MonitorConfig> config;
  if (!plan.config.empty()) {
    config = LoadConfigOrTell(plan);
    if (!config) return 2;
  }

  // JSON lines own standard output; the log's console lines go to standard error.
  const bool json = config ? config->json : plan.pipeline.monitor.json;
  if (json) log::SetConsoleFd(STDERR_FILENO);

  (void)support::SetFatalRec("");  // without a dump file the run goes on without fatal capture
  cleanups.Add([] { support::DeferFatalRec(); });

  // The second logger follows the options (console, and the -logfile file when given).
  const auto app_logger = log::CreateAppLogger(plan.language, plan.console_level);
  cleanups.Add([app_logger] { app_logger->Close(); });

  if (config) return RunMonitor(plan, std::move(*config), stop_signals);

  // Command lines may carry passwords and keys: what is shown is masked, what is used is not.
  std::FILE* info = json ? stderr : stdout;
  std::fprintf(info, "rtcmsrc:%s\n", endpoint::MaskCmdLine(plan.pipeline.source).c_str());
  for (const std::string& out : plan.pipeline.outputs) {
    std::fprintf(info, "out:%s\n", endpoint::MaskCmdLine(out).c_str());
  }
  std::fflush(info);

  // The clean-ups close the loggers however the run ends, so every line reaches every writer.
  const std::string source = plan.pipeline.source;
  const int status = RunPipeline(plan, stop_signals);
  if (status != 0) TellHowToStart(args, source, *app_logger);
  return status;
}

}  // namespace rtcmscope::app
