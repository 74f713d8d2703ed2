// The Prometheus text of the streams, built at scrape time from the reports: no registry is kept
// per stream, so a stream pays nothing for being scraped and a removed stream leaves no series
// behind.

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gnss/gnss_consts.h"
#include "monitor/http_service.h"

namespace rtcmscope::monitor {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

/// The link states a source that dials can be in: one rtcm_link_state series each.
constexpr std::array<std::string_view, 4> kLinkStates = {"connecting", "connected", "waiting", "refused"};

// A value the exposition can carry: NaN or an infinity (a division by zero upstream) becomes 0,
// so a dashboard never sees "Nan".
double Finite(double v) { return std::isfinite(v) ? v : 0.0; }

// The families of a scrape, in the order they are written. Each family's series are added stream
// by stream, so the output groups every series of a name together as the format requires.
class Scrape {
 public:
  Scrape(std::size_t streams, const MetricsOptions& options) : options_(options) {
    const auto add = [&](MetricFamily& f, const char* name, const char* help, MetricType type, std::size_t per_stream) {
      f.name = name;
      f.help = help;
      f.type = type;
      f.metric.reserve(streams * per_stream);
      order_.push_back(&f);
    };
    add(bytes_, "rtcm_bytes_total", "Bytes received from the stream's source.", MetricType::Counter, 1);
    add(frames_, "rtcm_frames_total", "Valid RTCM frames received.", MetricType::Counter, 1);
    add(junk_, "rtcm_junk_bytes_total", "Bytes received outside valid frames.", MetricType::Counter, 1);
    add(crc_, "rtcm_crc_failures_total", "Frames refused for a bad CRC.", MetricType::Counter, 1);
    add(faults_, "rtcm_decoder_faults_total", "Messages the decoder could not read (dumped and counted).",
        MetricType::Counter, 1);
    add(short_, "rtcm_short_messages_total", "Messages shorter than their fixed part.", MetricType::Counter, 1);
    if (options_.per_message) {
      add(messages_, "rtcm_messages_total", "Messages received, by message number.", MetricType::Counter, 8);
      add(interval_max_, "rtcm_message_interval_max_seconds", "Longest interval between two messages of a number.",
          MetricType::Gauge, 8);
      add(interval_usual_, "rtcm_message_interval_usual_seconds",
          "Most frequent interval between two messages of a number.", MetricType::Gauge, 8);
      add(gaps_, "rtcm_message_gaps", "Intervals longer than 1.5 times the usual one, by message number.",
          MetricType::Gauge, 8);
    }
    add(sats_, "rtcm_satellites", "Satellites in the latest epoch of a system (0 for a silent system).",
        MetricType::Gauge, 4);
    add(sigs_, "rtcm_signals", "Signals in the latest epoch of a system (0 for a silent system).", MetricType::Gauge,
        4);
    add(frame_age_, "rtcm_last_frame_age_seconds",
        "Seconds since the latest valid frame (since the start before the first).", MetricType::Gauge, 1);
    add(epoch_age_, "rtcm_last_epoch_age_seconds",
        "Seconds since the latest observation epoch arrived (since the start before the first).", MetricType::Gauge, 1);
    add(fresh_, "rtcm_stream_fresh", "1 when a valid frame came within the stream's silence time.", MetricType::Gauge,
        1);
    add(latency_, "rtcm_epoch_latency_seconds", "Latency of observation epochs against the clock.",
        MetricType::Histogram, 1);
    add(link_up_, "rtcm_link_up", "1 when the source is connected, or does not dial and its data is fresh.",
        MetricType::Gauge, 1);
    add(link_state_, "rtcm_link_state", "1 for the current state of a source that dials.", MetricType::Gauge,
        kLinkStates.size());
    add(dials_, "rtcm_dials_total", "Dials of a source that dials.", MetricType::Counter, 1);
    add(refusals_, "rtcm_refusals_total", "Refusals of the source by its peer, by reason.", MetricType::Counter, 1);
    add(out_passed_, "rtcm_output_bytes_passed_total", "Bytes an output took.", MetricType::Counter, 1);
    add(out_dropped_, "rtcm_output_bytes_dropped_total", "Bytes an output dropped: its queue was full, or it was down.",
        MetricType::Counter, 2);
    add(out_blocks_, "rtcm_output_blocks_dropped_total", "Blocks an output dropped with its queue full.",
        MetricType::Counter, 1);
    add(streams_, "rtcm_monitor_streams", "Streams the process watches.", MetricType::Gauge, 0);
    ClientMetric m;
    m.gauge.value = static_cast<double>(streams);
    streams_.metric.push_back(std::move(m));
  }

  void Add(const StreamReport& r) {
    const health::StatsSnapshot& s = r.stats;
    base_ = {{"stream", r.name}, {"caster", r.caster}};
    Counter(bytes_, s.bytes_received);
    Counter(frames_, s.frames);
    Counter(junk_, s.junk_bytes());
    Counter(crc_, s.crc_failures);
    Counter(faults_, s.channel.guard_faults);
    Counter(short_, s.channel.short_messages);
    if (options_.per_message) {
      for (const health::MessageStats& m : s.messages) {
        const std::string msg = std::to_string(m.id);
        Counter(messages_, m.count, "msg", msg);
        Gauge(interval_max_, m.intervals.max_s(), "msg", msg);
        Gauge(interval_usual_, static_cast<double>(m.intervals.usual_ms()) / 1000.0, "msg", msg);
        Gauge(gaps_, static_cast<double>(m.intervals.gaps()), "msg", msg);
      }
    }
    for (const health::SystemStats& sys : s.systems) {
      const std::string name(gnss::GetNavSysName(sys.sys));
      const std::string system = name.empty() ? std::to_string(sys.sys) : name;
      Gauge(sats_, sys.silent ? 0 : sys.latest_sats(), "system", system);
      Gauge(sigs_, sys.silent ? 0 : sys.latest_sigs(), "system", system);
    }
    Gauge(frame_age_, r.last_frame_age_s.value_or(s.elapsed_s));
    Gauge(epoch_age_, r.last_epoch_age_s.value_or(s.elapsed_s));
    const bool fresh = r.fresh();
    Gauge(fresh_, fresh ? 1 : 0);
    Latency(r);
    const std::optional<health::LinkStats>& link = s.channel.source_link;
    Gauge(link_up_, (link ? link->state == "connected" : fresh) ? 1 : 0);
    if (link) {
      for (std::string_view state : kLinkStates) Gauge(link_state_, link->state == state ? 1 : 0, "state", state);
      Counter(dials_, link->dials);
    }
    for (const auto& [reason, n] : r.refusals_by_reason) Counter(refusals_, n, "reason", reason);
    for (const health::OutputStats& o : s.channel.outputs) {
      Counter(out_passed_, o.bytes_passed, "output", o.name);
      Metric(out_dropped_, "output", o.name).label.push_back({"reason", "queue_full"});
      out_dropped_.metric.back().counter.value = static_cast<double>(o.bytes_queue_full);
      Metric(out_dropped_, "output", o.name).label.push_back({"reason", "down"});
      out_dropped_.metric.back().counter.value = static_cast<double>(o.bytes_down);
      Counter(out_blocks_, o.blocks_dropped, "output", o.name);
    }
  }

  /// Serializes the families, leaving the scrape empty.
  std::string Take() {
    std::vector<MetricFamily> families;
    families.reserve(order_.size());
    // A family without series (no stream dials, per-message series off) is left out entirely.
    for (MetricFamily* f : order_) {
      if (!f->metric.empty()) families.push_back(std::move(*f));
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return std::move(out).str();
  }

 private:
  ClientMetric& Metric(MetricFamily& f, std::string_view label = {}, std::string_view value = {}) {
    ClientMetric& m = f.metric.emplace_back();
    m.label.reserve(base_.size() + 2);
    m.label = base_;
    if (!label.empty()) m.label.push_back({std::string(label), std::string(value)});
    return m;
  }
  void Counter(MetricFamily& f, std::uint64_t v, std::string_view label = {}, std::string_view value = {}) {
    Metric(f, label, value).counter.value = static_cast<double>(v);
  }
  void Gauge(MetricFamily& f, double v, std::string_view label = {}, std::string_view value = {}) {
    Metric(f, label, value).gauge.value = Finite(v);
  }
  // The report counts epochs per bucket; the exposition wants each bucket to count every epoch at
  // or below its bound, the last (+Inf) one all of them, which is also the count.
  void Latency(const StreamReport& r) {
    ClientMetric& m = Metric(latency_);
    std::uint64_t cumulative = 0;
    m.histogram.bucket.reserve(r.latency_buckets.size());
    for (std::size_t i = 0; i < r.latency_buckets.size(); ++i) {
      cumulative += r.latency_buckets[i];
      const double bound = i < kLatencyBucketsS.size() ? kLatencyBucketsS[i] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back({cumulative, bound});
    }
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = Finite(r.stats.latency.sum_s);
  }

  const MetricsOptions options_;
  std::vector<ClientMetric::Label> base_;
  std::vector<MetricFamily*> order_;
  MetricFamily bytes_, frames_, junk_, crc_, faults_, short_, messages_, interval_max_, interval_usual_, gaps_, sats_,
      sigs_, frame_age_, epoch_age_, fresh_, latency_, link_up_, link_state_, dials_, refusals_, out_passed_,
      out_dropped_, out_blocks_, streams_;
};

}  // namespace

std::string FormatMetrics(const std::vector<StreamReport>& reports, const MetricsOptions& options) {
  try {
    Scrape scrape(reports.size(), options);
    for (const StreamReport& r : reports) scrape.Add(r);
    return scrape.Take();
  } catch (const std::exception&) {
    // Out of memory while formatting: an empty exposition rather than an exception across the API.
    return {};
  }
}

}  // namespace rtcmscope::monitor
