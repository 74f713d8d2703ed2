/*
 * Keeps a set of running streams in step with a configuration and with the source tables of its
 * casters. Tick drives it: it takes finished table downloads, queues new ones, starts waiting
 * streams at a limited rate and then gathers events, history and statistics. FetchLoop downloads
 * on its own thread and meets Tick only in fetch_jobs_ and fetch_results_, under fetch_mu_. mu_
 * guards the rest; where both locks are needed, mu_ is taken first, and FetchLoop never takes it.
 * Streams enter and leave running_ only in Apply, which compares it with the streams now wanted.
 */
#include "monitor/network_monitor.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "endpoint/cmdline_mask.h"
#include "endpoint/ntrip_source_table.h"
#include "health/stream_monitor.h"
#include "log/logger.h"

namespace rtcmscope::monitor {
namespace {

using Clock = std::chrono::steady_clock;

std::string CasterWords(const StreamEntry& entry) { return entry.caster.empty() ? "" : " (" + entry.caster + ")"; }

}  // namespace

NetworkMonitor::NetworkMonitor(MonitorConfig config, MonitorOptions options)
    : options_(std::move(options)), config_(std::move(config)) {
  // The initial value of next_fetch is not in the future, so the first tick asks for each caster's
  // table at once.
  for (const CasterEntry& c : config_.casters) casters_.push_back({c, {}, false, {}, false, {}});
}

NetworkMonitor::~NetworkMonitor() { Stop(); }

bool NetworkMonitor::InShardOf(const std::string& name) const {
  // A shard given in the options wins over the one in the configuration; without either, each
  // stream belongs here.
  const std::optional<Shard>& shard = options_.shard ? options_.shard : config_.shard;
  return !shard || InShard(name, *shard);
}

void NetworkMonitor::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  loops_ = std::make_unique<endpoint::EventLoops>(std::max(1U, config_.loop_threads));
  last_tick_ = last_stats_ = last_history_ = Clock::now();
  // Only queues the streams; they are dialled from Tick, which uses loops_, so loops_ is made
  // first.
  Apply();
  fetcher_.Start(
      "caster-tables", [this](const std::stop_token& stop) { FetchLoop(stop); },
      [this] {
        std::lock_guard fetch_lock(fetch_mu_);
        fetch_cv_.notify_all();
      });
  worker_ = std::make_unique<support::IntervalWorker>(
      std::chrono::milliseconds(0), options_.tick, [this] { Tick(); }, "monitor");
  worker_->Start();
}

void NetworkMonitor::Reload(MonitorConfig config) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // Entries the new file refuses keep the stream of their name as it runs.
  std::set<std::string> kept;
  for (const ConfigError& e : config.rejected) {
    log::ProcessLogger()->Errf("%s", e.Text() + "; the entry is left out");
    if (!e.entry.empty()) kept.insert(e.entry);
  }
  for (const std::string& name : kept) {
    const bool listed =
        std::any_of(config.streams.begin(), config.streams.end(), [&](const StreamEntry& s) { return s.name == name; });
    // The entry is carried over with its old key, so Apply finds it unchanged and does not stop
    // the stream.
    if (const auto it = running_.find(name); !listed && it != running_.end() && it->second.entry.line > 0) {
      config.streams.push_back(it->second.entry);
    }
  }
  // A caster whose entry is unchanged keeps its latest table; another is fetched afresh.
  std::vector<CasterState> casters;
  for (const CasterEntry& c : config.casters) {
    const auto same =
        std::find_if(casters_.begin(), casters_.end(), [&](const CasterState& s) { return s.entry.key == c.key; });
    // The whole state is copied, also the mark of a download under way, whose result is later
    // matched by the same key.
    casters.push_back(same != casters_.end() ? *same : CasterState{c, {}, false, {}, false, {}});
  }
  casters_ = std::move(casters);
  config_ = std::move(config);
  Apply();
}

support::Status NetworkMonitor::ReloadFromFile() {
  std::string path;
  {
    // Only the path is read under the lock; the file is loaded without it, so ticks and reports
    // are not held up.
    std::lock_guard lock(mu_);
    path = config_.path;
  }
  auto fresh = LoadMonitorConfig(path, options_.env);
  if (!fresh) {
    log::ProcessLogger()->Errf("%s", "reload refused: " + fresh.error() + "; the running configuration stays");
    return support::Error{fresh.error()};
  }
  log::ProcessLogger()->Infof("%s", "reloading " + path);
  Reload(std::move(*fresh));
  return {};
}

void NetworkMonitor::Apply() {
  // The wanted streams: those named one by one first, then those of the casters' tables in the
  // casters' order; a name already taken is told once and left out.
  std::map<std::string, const StreamEntry*> wanted;
  // The pointers in wanted lead into config_.streams and the casters' lists, so neither may change
  // until Apply ends; its callers hold mu_.
  std::vector<std::string> order;
  for (const StreamEntry& s : config_.streams) {
    if (!InShardOf(s.name) || wanted.contains(s.name)) continue;
    wanted[s.name] = &s;
    order.push_back(s.name);
  }
  for (const CasterState& c : casters_) {
    for (const StreamEntry& s : c.streams) {
      if (!InShardOf(s.name)) continue;
      if (wanted.contains(s.name)) {
        // The same name with the same key is the same stream listed twice, so it is passed over
        // without a warning.
        if (wanted[s.name]->key != s.key && !name_conflicts_told_.contains(s.name)) {
          name_conflicts_told_[s.name] = c.entry.name;
          log::ProcessLogger()->Warnf("%s", "caster " + c.entry.name + ": mount point " + s.name +
                                                " is left out: a stream of that name is already watched");
        }
        continue;
      }
      wanted[s.name] = &s;
      order.push_back(s.name);
    }
  }
  // Streams no longer wanted, or whose entry changed, stop.
  for (auto it = running_.begin(); it != running_.end();) {
    const auto w = wanted.find(it->first);
    if (w != wanted.end() && w->second->key == it->second.entry.key) {
      ++it;
      continue;
    }
    // A changed entry means a new stream: the old one is stopped and erased here and queued again
    // below, with its statistics starting afresh.
    if (it->second.stream) it->second.stream->Stop();
    log::ProcessLogger()->Infof(
        "%s", it->first + (w == wanted.end() ? ": stopped, no longer configured" : ": restarting, its entry changed"));
    // A stream still waiting for its start would otherwise stay in the queue and, if queued again
    // below, be there twice.
    std::erase(pending_, it->first);
    it = running_.erase(it);
  }
  for (const std::string& name : order) {
    if (running_.contains(name)) continue;
    running_[name] = Running{nullptr, *wanted[name], false, std::nullopt, std::nullopt};
    pending_.push_back(name);
  }
}

void NetworkMonitor::StartPending(Clock::time_point now) {
  // A token bucket of connect_rate per second, at most one second's worth saved up, so that a
  // thousand streams do not dial a caster in the same instant.
  const double rate = std::max(1U, config_.connect_rate);
  // At a rate of 50, a tick 0.1 s after the last adds 5 tokens, enough for five starts; ten idle
  // seconds still leave only 50.
  start_tokens_ = std::min(rate, start_tokens_ + rate * std::chrono::duration<double>(now - last_tick_).count());
  std::size_t started = 0;
  while (started < pending_.size() && start_tokens_ >= 1.0) {
    const std::string& name = pending_[started++];
    auto it = running_.find(name);
    if (it == running_.end()) continue;
    start_tokens_ -= 1.0;
    Running& r = it->second;
    auto made = MonitoredStream::Create(r.entry, *loops_, options_.create, seed_++);
    if (!made) {
      // A failed stream stays in running_ without a stream object. Apply sees its name there and
      // does not queue it again until its entry changes or is dropped and comes back.
      r.failed = true;
      log::ProcessLogger()->Errf("%s", made.error());
      continue;
    }
    if (auto ok = (*made)->Start(); !ok) {
      r.failed = true;
      log::ProcessLogger()->Errf("%s", ok.error());
      continue;
    }
    r.stream = std::move(*made);
    // Counts the successful starts by name and outlives the entry in running_, so a restart shows
    // as a higher number.
    ++generations_[name];
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(started));
}

void NetworkMonitor::QueueFetches(Clock::time_point now) {
  std::lock_guard fetch_lock(fetch_mu_);
  for (CasterState& c : casters_) {
    // The fetching mark allows one job per caster at a time; TakeFetchResults clears it, on
    // failure as well as on success.
    if (c.fetching || now < c.next_fetch) continue;
    c.fetching = true;
    fetch_jobs_.emplace_back(c.entry.key, c.entry.url);
    fetch_cv_.notify_all();
  }
}

void NetworkMonitor::TakeFetchResults() {
  std::vector<FetchResult> results;
  {
    std::lock_guard fetch_lock(fetch_mu_);
    results.swap(fetch_results_);
  }
  bool changed = false;
  const auto now = Clock::now();
  for (FetchResult& r : results) {
    const auto it = std::find_if(casters_.begin(), casters_.end(),
                                 [&](const CasterState& c) { return c.entry.key == r.caster_key; });
    if (it == casters_.end()) continue;  // a caster the configuration no longer has
    CasterState& c = *it;
    c.fetching = false;
    if (!r.body) {
      // The streams of the last table go on; the table is asked for again within a minute.
      c.next_fetch = now + std::min<Clock::duration>(c.entry.refresh, std::chrono::seconds(60));
      // The same error is logged once, not at each retry. With a refresh of an hour the retry
      // comes after 60 s, with one of 30 s after 30 s.
      if (r.body.error() != c.last_error) {
        log::ProcessLogger()->Warnf("%s", "caster " + c.entry.name +
                                              ": cannot fetch its source table: " + r.body.error() +
                                              fmt::format("; keeping its {} streams", c.streams.size()));
      }
      c.last_error = r.body.error();
      continue;
    }
    c.next_fetch = now + c.entry.refresh;
    if (!c.last_error.empty())
      log::ProcessLogger()->Infof("%s", "caster " + c.entry.name + ": source table fetched again");
    c.last_error.clear();
    const endpoint::SourceTable table = endpoint::ParseSourceTable(*r.body);
    // max_streams counts the streams this instance watches: those of its shard.
    std::vector<StreamEntry> streams;
    CasterEntry unlimited = c.entry;
    // ExpandCaster is given no limit, because the limit applies after the shard filter. With a
    // limit of 2 and mount points A, B, C and D, of which B and D are in this shard, both are
    // kept; a limit applied first would leave only B.
    unlimited.max_streams = 0;
    for (StreamEntry& s : ExpandCaster(unlimited, table.str)) {
      if (!InShardOf(s.name)) continue;
      if (c.entry.max_streams > 0 && streams.size() >= c.entry.max_streams) break;
      streams.push_back(std::move(s));
    }
    // Logged for the first table and when the number of streams changes; a table with other names
    // but the same number is taken without this line.
    if (!c.have_table || streams.size() != c.streams.size()) {
      log::ProcessLogger()->Infof("%s", fmt::format("caster {}: {} mount points in its table, {} watched", c.entry.name,
                                                    table.str.size(), streams.size()));
    }
    c.have_table = true;
    c.streams = std::move(streams);
    changed = true;
  }
  if (changed) Apply();
}

void NetworkMonitor::FetchLoop(const std::stop_token& stop) noexcept {
  while (!stop.stop_requested()) {
    std::pair<std::string, std::string> job;
    {
      std::unique_lock fetch_lock(fetch_mu_);
      fetch_cv_.wait(fetch_lock, stop, [this] { return !fetch_jobs_.empty(); });
      // The wait also ends on a stop request, when the queue may be empty and front() must not be
      // called.
      if (stop.stop_requested()) return;
      job = std::move(fetch_jobs_.front());
      fetch_jobs_.erase(fetch_jobs_.begin());
    }
    // No lock is held during the download, as Tick would otherwise wait for fetch_mu_ for up to
    // its whole length, with mu_ held.
    auto body = endpoint::FetchSourceTable(job.second, options_.fetch_timeout);
    std::lock_guard fetch_lock(fetch_mu_);
    fetch_results_.push_back({std::move(job.first), std::move(body)});
  }
}

void NetworkMonitor::Tick() noexcept {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  const auto now = Clock::now();
  // Results come first: they clear the fetching mark for QueueFetches, and through Apply they
  // queue streams that StartPending can start in the same tick.
  TakeFetchResults();
  QueueFetches(now);
  StartPending(now);
  // Set after StartPending, which measures the time since the last tick with it.
  last_tick_ = now;
  for (auto& [name, r] : running_) {
    if (!r.stream) continue;
    for (const health::HealthEvent& e : r.stream->CheckHealth(now)) Emit(r, e);
  }
  if (now - last_history_ >= std::chrono::seconds(kHistoryStepS)) {
    last_history_ = now;
    const std::int64_t unix_s = support::Time::Now().UTC().Unix();
    for (auto& [name, r] : running_) {
      if (r.stream) r.stream->SampleHistory(unix_s);
    }
  }
  if (config_.stats_period.count() > 0 && now - last_stats_ >= config_.stats_period) {
    last_stats_ = now;
    PrintStats(false);
  }
}

void NetworkMonitor::Emit(Running& r, const health::HealthEvent& e) {
  log::ProcessLogger()->Warnf("%s", r.entry.name + ": " + e.text);
  const support::Time now = support::Time::Now().UTC();
  std::string json = WithStreamFields(health::FormatEventJson(e, now), r.entry.name, r.entry.caster);
  if (config_.json) JsonLine(json);
  events_.Add(std::move(json));
  r.last_event = e;
  r.last_event_time = now;
}

StreamReport NetworkMonitor::ReportOf(const Running& r) const {
  StreamReport report;
  if (r.stream) {
    report = r.stream->Report();
  } else {
    report.name = r.entry.name;
    report.caster = r.entry.caster;
    // No stream object yet, or its start failed: the report is made from the entry, and the source
    // is masked here because entry.source is the raw command line.
    report.source = endpoint::MaskCmdLine(r.entry.source);
    report.silence_s = std::chrono::duration<double>(r.entry.settings.silence).count();
  }
  report.last_event = r.last_event;
  report.last_event_time = r.last_event_time;
  return report;
}

std::vector<StreamReport> NetworkMonitor::Reports() const {
  std::lock_guard lock(mu_);
  std::vector<StreamReport> reports;
  reports.reserve(running_.size());
  for (const auto& [name, r] : running_) reports.push_back(ReportOf(r));
  return reports;
}

std::optional<StreamReport> NetworkMonitor::Report(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = running_.find(std::string(name));
  if (it == running_.end()) return std::nullopt;
  return ReportOf(it->second);
}

std::vector<HistoryPoint> NetworkMonitor::History(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = running_.find(std::string(name));
  if (it == running_.end() || !it->second.stream) return {};
  return it->second.stream->History();
}

void NetworkMonitor::PrintStats(bool final) {
  for (auto& [name, r] : running_) {
    if (!r.stream) continue;
    const health::StatsSnapshot s = r.stream->Snapshot(final);
    if (config_.json) {
      JsonLine(WithStreamFields(health::FormatStatsJson(s), r.entry.name, r.entry.caster));
      continue;
    }
    log::ProcessLogger()->Infof("%s", "stream " + name + CasterWords(r.entry) + ":");
    for (const std::string& line : health::FormatStatsTable(s)) log::ProcessLogger()->Info("  " + line);
  }
}

void NetworkMonitor::JsonLine(const std::string& line) const {
  // Tick and Summary get here with mu_ held, so a slow json_line delays ticks and reports.
  if (options_.json_line) {
    options_.json_line(line);
  } else {
    health::WriteJsonLine(line);
  }
}

void NetworkMonitor::Stop() noexcept {
  // Stopped before mu_ is taken: Tick needs mu_, so a wait for it under the lock could never end.
  if (worker_) worker_->Stop();
  fetcher_.Stop();
  std::lock_guard lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  // The entries stay in running_, so Summary, Report and Snapshot still find them after the stop.
  for (auto& [name, r] : running_) {
    if (r.stream) r.stream->Stop();
  }
}

void NetworkMonitor::Summary() {
  std::lock_guard lock(mu_);
  for (auto& [name, r] : running_) {
    if (!r.stream) {
      log::ProcessLogger()->Infof("%s",
                                  name + CasterWords(r.entry) + (r.failed ? ": could not start" : ": not started"));
      continue;
    }
    const health::StatsSnapshot s = r.stream->Snapshot(true);
    const health::LinkStats link = s.channel.source_link.value_or(health::LinkStats{});
    const std::uint64_t connects = r.stream->connects();
    if (config_.json) {
      nlohmann::ordered_json j;
      j["type"] = "summary";
      j["frames"] = s.frames;
      j["bytes"] = s.bytes_received;
      j["crc_failures"] = s.crc_failures;
      j["junk_bytes"] = s.junk_bytes();
      j["connections"] = connects;
      j["dials"] = link.dials;
      j["refusals"] = link.refusals;
      j["state"] = link.state;
      JsonLine(WithStreamFields(j.dump(), r.entry.name, r.entry.caster));
      continue;
    }
    log::ProcessLogger()->Infof(
        "%s", fmt::format("{}{}: frames {}, bytes {}, crc failures {}, junk bytes {}, connections {}, dials {}, "
                          "refusals {}{}",
                          name, CasterWords(r.entry), s.frames, s.bytes_received, s.crc_failures, s.junk_bytes(),
                          connects, link.dials, link.refusals, link.state.empty() ? "" : ", last state " + link.state));
  }
}

std::vector<std::string> NetworkMonitor::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(running_.size());
  for (const auto& [name, r] : running_) names.push_back(name);
  return names;
}

std::optional<health::StatsSnapshot> NetworkMonitor::Snapshot(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = running_.find(name);
  // Nothing for an unknown name, and likewise for a stream that is waiting or failed to start.
  if (it == running_.end() || !it->second.stream) return std::nullopt;
  return it->second.stream->Snapshot(false);
}

std::uint64_t NetworkMonitor::Generation(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto it = generations_.find(name);
  // 0 means never started; the first start gives 1, a restart 2.
  return it == generations_.end() ? 0 : it->second;
}

}  // namespace rtcmscope::monitor
