#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/fake_board.h"
#include "monitor/http_service.h"
#include "monitor/metrics_text.h"

namespace rtcmscope::monitor {
namespace {

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// A stream with a bit of everything: two messages, a live and a silent system, a refused source
// that dials, an output dropping bytes, latency in three buckets, and a name that needs escaping.
StreamReport HandMade() {
  StreamReport r;
  r.name = "MOUNT\"1\\x";
  r.caster = "caster.example:2101";
  r.silence_s = 30;
  r.stats.elapsed_s = 95.5;
  r.stats.bytes_received = 5000;
  r.stats.frame_bytes = 4800;
  r.stats.frames = 40;
  r.stats.crc_failures = 2;
  r.stats.channel.guard_faults = 1;
  r.stats.channel.short_messages = 3;
  health::MessageStats m1005;
  m1005.id = 1005;
  m1005.count = 9;
  for (int i = 0; i < 8; ++i) m1005.intervals.Add(i == 3 ? 25000 : 10000);
  health::MessageStats m1077;
  m1077.id = 1077;
  m1077.count = 31;
  r.stats.messages = {m1005, m1077};
  health::SystemStats gps;
  gps.sys = 1;
  gps.sats[0] = (1u << 5) | (1u << 7) | (1u << 30);
  gps.sigs = 0b101;
  health::SystemStats glo;
  glo.sys = 2;
  glo.sats[0] = 1u << 3;
  glo.sigs = 1;
  glo.silent = true;
  r.stats.systems = {gps, glo};
  r.stats.latency = {6, 0.4, std::numeric_limits<double>::quiet_NaN(), 1.5};
  r.latency_buckets = {0, 1, 0, 4, 1, 0, 0, 0, 0, 0, 0};
  r.last_frame_age_s = std::nullopt;  // before the first frame: ages are the elapsed time
  r.stats.channel.source_link = health::LinkStats{"refused", 7, 6, 30.0, std::nullopt};
  r.refusals_by_reason = {{"unauthorized", 4}, {"no_reply", 2}};
  health::OutputStats out;
  out.name = "tcpsvr://:2102";
  out.bytes_passed = 100;
  out.bytes_queue_full = 20;
  out.bytes_down = 30;
  out.blocks_dropped = 2;
  r.stats.channel.outputs = {out};
  return r;
}

TEST(FormatMetricsTest, WritesEverySeriesOfAHandMadeReport) {
  const std::string text = FormatMetrics({HandMade()}, {});
  const std::set<std::string> lines = Lines(text);
  const std::string l = R"(stream="MOUNT\"1\\x",caster="caster.example:2101")";
  const std::vector<std::string> expected = {
      "# TYPE rtcm_bytes_total counter",
      "rtcm_bytes_total{" + l + "} 5000",
      "rtcm_frames_total{" + l + "} 40",
      "rtcm_junk_bytes_total{" + l + "} 200",
      "rtcm_crc_failures_total{" + l + "} 2",
      "rtcm_decoder_faults_total{" + l + "} 1",
      "rtcm_short_messages_total{" + l + "} 3",
      "rtcm_messages_total{" + l + ",msg=\"1005\"} 9",
      "rtcm_messages_total{" + l + ",msg=\"1077\"} 31",
      "# TYPE rtcm_message_interval_max_seconds gauge",
      "rtcm_message_interval_max_seconds{" + l + ",msg=\"1005\"} 25",
      "rtcm_message_interval_usual_seconds{" + l + ",msg=\"1005\"} 10",
      "rtcm_message_interval_usual_seconds{" + l + ",msg=\"1077\"} 0",
      "rtcm_message_gaps{" + l + ",msg=\"1005\"} 1",
      "rtcm_satellites{" + l + ",system=\"GPS\"} 3",
      "rtcm_signals{" + l + ",system=\"GPS\"} 2",
      "rtcm_satellites{" + l + ",system=\"GLONASS\"} 0",
      "rtcm_signals{" + l + ",system=\"GLONASS\"} 0",
      "rtcm_last_frame_age_seconds{" + l + "} 95.5",
      "rtcm_last_epoch_age_seconds{" + l + "} 95.5",
      "rtcm_stream_fresh{" + l + "} 0",
      "# TYPE rtcm_epoch_latency_seconds histogram",
      "rtcm_epoch_latency_seconds_bucket{" + l + ",le=\"0.05\"} 0",
      "rtcm_epoch_latency_seconds_bucket{" + l + ",le=\"0.1\"} 1",
      "rtcm_epoch_latency_seconds_bucket{" + l + ",le=\"0.2\"} 1",
      "rtcm_epoch_latency_seconds_bucket{" + l + ",le=\"0.5\"} 5",
      "rtcm_epoch_latency_seconds_bucket{" + l + ",le=\"1\"} 6",
      "rtcm_epoch_latency_seconds_bucket{" + l + ",le=\"60\"} 6",
      "rtcm_epoch_latency_seconds_bucket{" + l + ",le=\"+Inf\"} 6",
      "rtcm_epoch_latency_seconds_sum{" + l + "} 0",
      "rtcm_epoch_latency_seconds_count{" + l + "} 6",
      "rtcm_link_up{" + l + "} 0",
      "rtcm_link_state{" + l + ",state=\"connecting\"} 0",
      "rtcm_link_state{" + l + ",state=\"connected\"} 0",
      "rtcm_link_state{" + l + ",state=\"waiting\"} 0",
      "rtcm_link_state{" + l + ",state=\"refused\"} 1",
      "rtcm_dials_total{" + l + "} 7",
      "rtcm_refusals_total{" + l + ",reason=\"no_reply\"} 2",
      "rtcm_refusals_total{" + l + ",reason=\"unauthorized\"} 4",
      "rtcm_output_bytes_passed_total{" + l + ",output=\"tcpsvr://:2102\"} 100",
      "rtcm_output_bytes_dropped_total{" + l + ",output=\"tcpsvr://:2102\",reason=\"queue_full\"} 20",
      "rtcm_output_bytes_dropped_total{" + l + ",output=\"tcpsvr://:2102\",reason=\"down\"} 30",
      "rtcm_output_blocks_dropped_total{" + l + ",output=\"tcpsvr://:2102\"} 2",
      "# TYPE rtcm_monitor_streams gauge",
      "rtcm_monitor_streams 1",
  };
  for (const std::string& line : expected) EXPECT_TRUE(lines.contains(line)) << line << "\nin:\n" << text;
  EXPECT_EQ(text.find("Nan"), std::string::npos) << text;
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  // Every sample line is "name{labels} value" or "name value": a newline in a label would break it.
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_TRUE(line.starts_with("rtcm_")) << line;
  }
}

TEST(FormatMetricsTest, LinkUpFollowsTheLinkOrFreshnessAndEscapesNewlines) {
  StreamReport dialled = HandMade();
  dialled.name = "A";
  dialled.stats.channel.source_link->state = "connected";
  StreamReport fresh_file = HandMade();
  fresh_file.name = "B\nnext";
  fresh_file.stats.channel.source_link.reset();
  fresh_file.last_frame_age_s = 1.25;
  fresh_file.last_epoch_age_s = 2;
  StreamReport stale_file = fresh_file;
  stale_file.name = "C";
  stale_file.last_frame_age_s = 31;
  const std::set<std::string> lines = Lines(FormatMetrics({dialled, fresh_file, stale_file}, {}));
  const std::string c = R"(,caster="caster.example:2101"})";
  for (const std::string& line : std::vector<std::string>{
           "rtcm_link_up{stream=\"A\"" + c + " 1",
           "rtcm_link_state{stream=\"A\"" + c.substr(0, c.size() - 1) + ",state=\"connected\"} 1",
           "rtcm_link_up{stream=\"B\\nnext\"" + c + " 1",
           "rtcm_stream_fresh{stream=\"B\\nnext\"" + c + " 1",
           "rtcm_last_frame_age_seconds{stream=\"B\\nnext\"" + c + " 1.25",
           "rtcm_last_epoch_age_seconds{stream=\"B\\nnext\"" + c + " 2",
           "rtcm_link_up{stream=\"C\"" + c + " 0",
           "rtcm_monitor_streams 3",
       }) {
    EXPECT_TRUE(lines.contains(line)) << line;
  }
  // Only a source that dials has link states and dials.
  for (const std::string& line : lines) {
    if (line.starts_with("rtcm_link_state{") || line.starts_with("rtcm_dials_total{")) {
      EXPECT_TRUE(line.find("stream=\"A\"") != std::string::npos) << line;
    }
  }
}

TEST(FormatMetricsTest, PerMessageOffLeavesOutTheMessageSeries) {
  const std::string text = FormatMetrics({HandMade()}, {.per_message = false});
  for (const char* name : {"rtcm_messages_total", "rtcm_message_interval_max_seconds",
                           "rtcm_message_interval_usual_seconds", "rtcm_message_gaps", "msg=\""}) {
    EXPECT_EQ(text.find(name), std::string::npos) << name;
  }
  EXPECT_NE(text.find("rtcm_frames_total{"), std::string::npos);
  EXPECT_NE(text.find("rtcm_satellites{"), std::string::npos);
}

TEST(FormatMetricsTest, NoStreamsStillTellsTheirNumber) {
  EXPECT_EQ(Lines(FormatMetrics({}, {})),
            (std::set<std::string>{"# HELP rtcm_monitor_streams Streams the process watches.",
                                   "# TYPE rtcm_monitor_streams gauge", "rtcm_monitor_streams 0"}));
}

TEST(FormatMetricsTest, RealisticReportsGiveTheirSeriesForEachStream) {
  std::vector<StreamReport> reports;
  for (unsigned i = 0; i < 3; ++i) reports.push_back(testing::RealisticReport("M" + std::to_string(i), "c", i));
  std::size_t series = 0;
  for (const std::string& line : Lines(FormatMetrics(reports, {}))) series += !line.empty() && line[0] != '#';
  // 6 counters, 4 × 6 message series, 2 × 4 system series, 3 gauges, 13 histogram lines, link up,
  // 4 link states, dials, 4 output series; and the number of streams.
  EXPECT_EQ(series, 3 * (6 + 24 + 8 + 3 + 13 + 1 + 4 + 1 + 4) + 1);
}

// A large network is formatted in parts: the joined text has each family once, its series
// together, and exactly the series of the streams formatted a few at a time.
TEST(FormatMetricsTest, ALargeNetworkGivesOneFamilyEachWithTheSeriesOfEveryStream) {
  std::vector<StreamReport> reports;
  for (unsigned i = 0; i < 2100; ++i) {
    reports.push_back(testing::RealisticReport("M" + std::to_string(i), "c" + std::to_string(i % 3), i));
  }
  // Only the last streams dial: a family the first parts lack keeps its head.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (i < 1800) reports[i].stats.channel.source_link.reset();
  }
  const std::string text = FormatMetrics(reports, {});
  std::multiset<std::string> expected;
  for (std::size_t begin = 0; begin < reports.size(); begin += 300) {
    const std::vector<StreamReport> few(reports.begin() + static_cast<std::ptrdiff_t>(begin),
                                        reports.begin() + static_cast<std::ptrdiff_t>(begin + 300));
    std::istringstream in(FormatMetrics(few, {}));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#' && !line.starts_with("rtcm_monitor_streams")) expected.insert(line);
    }
  }
  expected.insert("rtcm_monitor_streams 2100");
  std::multiset<std::string> samples;
  std::set<std::string> heads, finished_families;
  std::string family;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# ")) {
      EXPECT_TRUE(heads.insert(line).second) << "twice: " << line;
      continue;
    }
    samples.insert(line);
    std::string name = line.substr(0, line.find_first_of("{ "));
    if (name.starts_with("rtcm_epoch_latency_seconds")) name = "rtcm_epoch_latency_seconds";  // _bucket, _sum, _count
    if (name != family) {
      EXPECT_FALSE(finished_families.contains(name)) << "series of " << name << " apart";
      if (!family.empty()) finished_families.insert(family);
      family = name;
    }
  }
  EXPECT_TRUE(samples == expected) << samples.size() << " series, expected " << expected.size();
  EXPECT_TRUE(heads.contains("# TYPE rtcm_dials_total counter"));
}

}  // namespace
}  // namespace rtcmscope::monitor

namespace rtcmscope::monitor {
namespace {

// The scrape's own writer gives the bytes of prometheus-cpp's serializer for every kind of value,
// label text and family type.
TEST(MetricsTextTest, WritesWhatTheLibrarySerializerWrites) {
  using prometheus::ClientMetric;
  using prometheus::MetricFamily;
  using prometheus::MetricType;
  const double values[] = {0,
                           1,
                           -1,
                           0.1,
                           1.0 / 3,
                           123456789012345.0,
                           9007199254740993.0,
                           1e-7,
                           1e20,
                           -2.5e-300,
                           42.75,
                           1e15,
                           1e16,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  const char* labels[] = {"plain", "with \"quotes\"", "back\\slash", "new\nline", "caf\xC3\xA9", ""};
  std::vector<MetricFamily> families;
  for (const MetricType type :
       {MetricType::Counter, MetricType::Gauge, MetricType::Untyped, MetricType::Histogram, MetricType::Summary}) {
    MetricFamily f;
    f.name = "rtcm_test_" + std::to_string(static_cast<int>(type));
    f.help = "Help text.";
    f.type = type;
    for (const double v : values) {
      for (const char* l : labels) {
        ClientMetric m;
        m.label = {{"stream", l}, {"caster", "127.0.0.1:2101"}};
        m.counter.value = v;
        m.gauge.value = v;
        m.untyped.value = v;
        m.histogram.sample_count = 7;
        m.histogram.sample_sum = v;
        m.histogram.bucket = {{3, 0.05}, {5, 2.5}, {7, std::numeric_limits<double>::infinity()}};
        m.summary.sample_count = 9;
        m.summary.sample_sum = v;
        m.summary.quantile = {{0.5, v}, {0.99, 1.25}};
        f.metric.push_back(m);
      }
    }
    ClientMetric unlabelled;
    unlabelled.counter.value = 5;
    unlabelled.gauge.value = 5;
    f.metric.push_back(unlabelled);
    families.push_back(f);
  }
  for (const MetricFamily& f : families) {
    SCOPED_TRACE(f.name);
    std::ostringstream expected;
    prometheus::TextSerializer().Serialize(expected, {f});
    std::string written;
    AppendFamilyText(written, f);
    const std::string want = expected.str();
    const auto diff = std::mismatch(written.begin(), written.end(), want.begin(), want.end());
    EXPECT_EQ(written, want) << "first difference at byte " << (diff.first - written.begin()) << ": "
                             << written.substr(static_cast<std::size_t>(diff.first - written.begin()), 80) << " | "
                             << want.substr(static_cast<std::size_t>(diff.second - want.begin()), 80);
  }
  std::string none;
  AppendFamilyText(none, MetricFamily{"rtcm_empty", "No series.", MetricType::Gauge, {}});
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace rtcmscope::monitor
