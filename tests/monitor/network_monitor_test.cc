// A monitor of many streams against a caster of the tests' own that serves them all on one port.
#include "monitor/network_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/log_capture.h"
#include "testing/multi_caster.h"
#include "testing/wait_until.h"

namespace rtcmscope::monitor {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::MultiMountCaster;
using testing::WaitUntil;

std::vector<std::string> MountNames(int n, const std::string& prefix = "M") {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(fmt::format("{}{:02}", prefix, i));
  return names;
}

MonitorConfig Parse(const std::string& text) {
  auto config = ParseMonitorConfig(text, "net.toml", [](const std::string&) { return std::nullopt; });
  EXPECT_TRUE(config.ok()) << config.error();
  EXPECT_TRUE(config->rejected.empty()) << config->rejected.front().Text();
  return *config;
}

// The JSON lines a monitor wrote, kept for the test thread.
class JsonLines {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(nlohmann::json::parse(line));
    };
  }
  std::vector<nlohmann::json> Events(const std::string& event) const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> found;
    for (const auto& j : lines_) {
      if (j.value("type", "") == "event" && j.value("event", "") == event) found.push_back(j);
    }
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

std::uint64_t Frames(const health::StatsSnapshot& s, int msg) {
  for (const auto& m : s.messages) {
    if (m.id == msg) return m.count;
  }
  return 0;
}

class NetworkMonitorTest : public ::testing::Test {
 protected:
  MonitorOptions Options() {
    MonitorOptions o;
    o.env = [](const std::string&) { return std::nullopt; };
    o.tick = milliseconds(50);
    o.json_line = json_.Sink();
    return o;
  }
  std::string CasterUrl() const { return fmt::format("ntrip2clt://127.0.0.1:{}", caster_->port()); }

  void Serve(std::vector<std::string> mounts) {
    MultiMountCaster::Options o;
    o.mounts = std::move(mounts);
    o.period = milliseconds(200);
    caster_ = std::make_unique<MultiMountCaster>(o);
  }

  testing::LogCapture log_;
  JsonLines json_;
  std::unique_ptr<MultiMountCaster> caster_;
};

// Fifty mount points from one caster's table: each stream's statistics are what the caster sent
// it, a stalled mount point gives one event naming it, a refused one is told once with its reason.
TEST_F(NetworkMonitorTest, WatchesEveryMountPointOfATable) {
  const auto mounts = MountNames(50);
  Serve(mounts);
  caster_->SetFault("M07", {.stall = false, .drop_msg = 0, .refuse = true});
  MonitorConfig config = Parse(fmt::format(R"(format = "json"
stats = "0s"
[defaults]
silence = "1s"
retry_refused = "60s"
[[caster]]
url = "{}"
name = "LOCAL"
)",
                                           CasterUrl()));
  NetworkMonitor network(std::move(config), Options());
  network.Start();
  ASSERT_TRUE(WaitUntil([&] { return network.Names().size() == mounts.size(); }, seconds(20)));
  EXPECT_EQ(network.Names(), mounts);
  // Every mount point but the refused one delivers.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& m : mounts) {
          if (m == "M07") continue;
          const auto s = network.Snapshot(m);
          if (!s || s->frames < 10) return false;
        }
        return true;
      },
      seconds(30)));
  // M12 stalls: one event names it.
  const auto silent_of = [&](const std::string& name) {
    std::vector<nlohmann::json> found;
    for (const auto& j : json_.Events("silent")) {
      if (j["stream"] == name) found.push_back(j);
    }
    return found;
  };
  // (A slow start under a sanitizer may have told a silence before the first bytes came.)
  const std::size_t told_before = silent_of("M12").size();
  caster_->SetFault("M12", {.stall = true, .drop_msg = 0, .refuse = false});
  ASSERT_TRUE(WaitUntil([&] { return silent_of("M12").size() == told_before + 1; }, seconds(10)));
  // Then everything stalls, and each stream has what its mount point sent.
  for (const auto& m : mounts) {
    if (m != "M07") caster_->SetFault(m, {.stall = true, .drop_msg = 0, .refuse = false});
  }
  for (const auto& m : mounts) {
    if (m == "M07") continue;
    SCOPED_TRACE(m);
    ASSERT_TRUE(WaitUntil([&] { return network.Snapshot(m)->frames == caster_->Counts(m).frames; }, seconds(10)));
    const auto counts = caster_->Counts(m);
    const auto s = *network.Snapshot(m);
    EXPECT_EQ(counts.connections, 1U);
    EXPECT_EQ(s.crc_failures, 0U);
    EXPECT_EQ(s.bytes_received, counts.bytes);
    for (const auto& [msg, n] : counts.frames_by_msg) EXPECT_EQ(Frames(s, msg), n) << msg;
  }
  const auto silent = silent_of("M12");
  ASSERT_EQ(silent.size(), told_before + 1);
  EXPECT_EQ(silent.back()["caster"], "LOCAL");
  EXPECT_EQ(silent.back()["text"], "no data for 1 s");
  // The refusal: told once, with the caster's reason, and not redialled within the refused wait.
  EXPECT_EQ(caster_->Counts("M07").requests, 1U);
  const auto messages = log_.messages();
  EXPECT_EQ(
      std::count_if(messages.begin(), messages.end(),
                    [](const std::string& m) { return m.starts_with("M07: ") && m.find("401") != std::string::npos; }),
      1)
      << ::testing::PrintToString(messages);
  network.Stop();
}

// A refreshed table adds the new mount points and removes the vanished ones; the others go on.
TEST_F(NetworkMonitorTest, TableRefreshAddsAndRemovesMountPoints) {
  Serve(MountNames(6));
  MonitorConfig config = Parse(fmt::format("stats = \"0s\"\n[[caster]]\nurl = \"{}\"\n", CasterUrl()));
  config.casters.front().refresh = seconds(1);  // the file takes 10 s at least
  NetworkMonitor network(std::move(config), Options());
  network.Start();
  ASSERT_TRUE(WaitUntil([&] { return caster_->Counts("M05").connections == 1; }, seconds(20)));
  caster_->SetMounts({"M00", "M01", "M02", "M03", "NEW1", "NEW2"});
  const std::vector<std::string> expected{"M00", "M01", "M02", "M03", "NEW1", "NEW2"};
  ASSERT_TRUE(WaitUntil([&] { return network.Names() == expected; }, seconds(20)));
  ASSERT_TRUE(WaitUntil([&] { return caster_->Counts("NEW2").connections == 1; }, seconds(20)));
  for (const char* kept : {"M00", "M01", "M02", "M03"}) {
    EXPECT_EQ(caster_->Counts(kept).connections, 1U) << kept;
    EXPECT_EQ(network.Generation(kept), 1U) << kept;
  }
  network.Stop();
}

// A reload restarts only the stream whose entry changed; a bad entry is refused alone and the
// stream of its name goes on.
TEST_F(NetworkMonitorTest, ReloadRestartsOnlyTheChangedEntries) {
  const auto mounts = MountNames(5);
  Serve(mounts);
  const auto file = [&](const std::string& m3_silence, const std::string& m4_source) {
    std::string text = "stats = \"0s\"\n";
    for (const auto& m : mounts) {
      const std::string source = m == "M04" ? m4_source : CasterUrl() + "/" + m;
      text += fmt::format("[[stream]]\nname = \"{}\"\nsource = \"{}\"\n", m, source);
      if (m == "M03") text += fmt::format("silence = \"{}\"\n", m3_silence);
    }
    return text;
  };
  NetworkMonitor network(Parse(file("30s", CasterUrl() + "/M04")), Options());
  network.Start();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return std::all_of(mounts.begin(), mounts.end(),
                           [&](const std::string& m) { return caster_->Counts(m).clients == 1; });
      },
      seconds(20)));
  // M03's silence changes; M04's entry becomes one that is refused (no source).
  auto reloaded = ParseMonitorConfig(file("10s", ""), "net.toml", [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(reloaded.ok()) << reloaded.error();
  ASSERT_EQ(reloaded->rejected.size(), 1U);
  network.Reload(std::move(*reloaded));
  ASSERT_TRUE(WaitUntil([&] { return caster_->Counts("M03").connections == 2; }, seconds(20)));
  EXPECT_EQ(network.Generation("M03"), 2U);
  for (const char* kept : {"M00", "M01", "M02", "M04"}) {
    EXPECT_EQ(caster_->Counts(kept).connections, 1U) << kept;
    EXPECT_EQ(network.Generation(kept), 1U) << kept;
  }
  EXPECT_EQ(network.Names(), mounts);
  network.Stop();
}

// What the HTTP service reads: ages, latency buckets, C/N0 of the latest epoch, refusals by
// reason and the recent events, for streams that run and for the refused one.
TEST_F(NetworkMonitorTest, TheBoardShowsEachStreamNow) {
  Serve({"A", "B", "R"});
  caster_->SetFault("R", {.stall = false, .drop_msg = 0, .refuse = true});
  NetworkMonitor network(Parse(fmt::format("stats = \"0s\"\n[defaults]\nsilence = \"5s\"\n[[caster]]\nurl = "
                                           "\"{}\"\nname = \"LOCAL\"\n",
                                           CasterUrl())),
                         Options());
  network.Start();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto a = network.Report("A");
        const auto r = network.Report("R");
        return a && a->stats.latency.count >= 3 && r && r->refusals_by_reason.contains("unauthorized");
      },
      seconds(20)));
  const StreamReport a = *network.Report("A");
  EXPECT_EQ(a.caster, "LOCAL");
  EXPECT_TRUE(a.fresh());
  ASSERT_TRUE(a.last_frame_age_s && a.last_epoch_age_s);
  EXPECT_LT(*a.last_frame_age_s, 5.0);
  std::uint64_t bucketed = 0;
  for (const std::uint64_t n : a.latency_buckets) bucketed += n;
  EXPECT_EQ(bucketed, a.stats.latency.count);
  // Every satellite of the synthetic station's latest epochs, each once, with a plausible C/N0.
  std::set<std::string> sats;
  for (const SatCn0& c : a.cn0) {
    EXPECT_TRUE(sats.insert(c.sat).second) << c.sat;
    EXPECT_GE(c.cn0, 30.0) << c.sat;
    EXPECT_LE(c.cn0, 60.0) << c.sat;
    EXPECT_FALSE(c.signal.empty()) << c.sat;
  }
  EXPECT_EQ(sats.size(), 25U);
  const StreamReport r = *network.Report("R");
  EXPECT_FALSE(r.fresh());
  EXPECT_FALSE(r.last_frame_age_s);
  EXPECT_EQ(r.refusals_by_reason.at("unauthorized"), 1U);
  EXPECT_EQ(network.Reports().size(), 3U);
  EXPECT_FALSE(network.Report("NONE"));
  // The refused stream is told silent: the event is in the ring as its JSON line.
  ASSERT_TRUE(WaitUntil([&] { return network.Events().last_id() >= 1; }, seconds(20)));
  const auto events = network.Events().After(0, 10);
  ASSERT_FALSE(events.empty());
  const auto first = nlohmann::json::parse(events.front().json);
  EXPECT_EQ(first["type"], "event");
  EXPECT_EQ(first["caster"], "LOCAL");
  ASSERT_TRUE(network.Report(first["stream"].get<std::string>())->last_event);
  network.Stop();
}

TEST(EventRingTest, KeepsTheNewestInOrderAndWakesWaiters) {
  EventRing ring(3);
  EXPECT_FALSE(ring.Wait(0, milliseconds(1)));
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(ring.Add(std::to_string(i)), static_cast<std::uint64_t>(i));
  const auto all = ring.After(0, 10);
  ASSERT_EQ(all.size(), 3U);  // the two oldest fell out
  EXPECT_EQ(all.front().id, 3U);
  EXPECT_EQ(all.back().json, "5");
  const auto newest = ring.After(3, 1);
  ASSERT_EQ(newest.size(), 1U);
  EXPECT_EQ(newest.front().id, 5U);
  EXPECT_TRUE(ring.After(5, 10).empty());
  EXPECT_TRUE(ring.Wait(4, milliseconds(1)));
  std::thread adder([&] { ring.Add("6"); });
  EXPECT_TRUE(ring.Wait(5, seconds(10)));
  adder.join();
}

// Shards split the names of a network into disjoint sets that together give all.
TEST_F(NetworkMonitorTest, ShardsSplitTheStreams) {
  const auto mounts = MountNames(50);
  Serve(mounts);
  std::set<std::string> all;
  std::size_t total = 0;
  for (unsigned i = 1; i <= 3; ++i) {
    MonitorOptions options = Options();
    options.shard = Shard{i, 3};
    NetworkMonitor network(Parse(fmt::format("stats = \"0s\"\n[[caster]]\nurl = \"{}\"\n", CasterUrl())),
                           std::move(options));
    network.Start();
    const std::size_t expected = static_cast<std::size_t>(
        std::count_if(mounts.begin(), mounts.end(), [&](const std::string& m) { return ShardOf(m, 3) == i; }));
    ASSERT_TRUE(WaitUntil([&] { return network.Names().size() == expected; }, seconds(20)));
    for (const auto& name : network.Names()) all.insert(name);
    total += expected;
    network.Stop();
  }
  EXPECT_EQ(total, mounts.size());
  EXPECT_EQ(all, std::set<std::string>(mounts.begin(), mounts.end()));
}

}  // namespace
}  // namespace rtcmscope::monitor
