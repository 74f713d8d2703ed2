// The Prometheus text of the streams, built at scrape time from the reports: no registry is kept
// per stream, so a stream pays nothing for being scraped and a removed stream leaves no series
// behind.

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "monitor/board_json.h"
#include "monitor/http_service.h"
#include "monitor/metrics_text.h"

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

// Appends `v` as the exposition writes a sample value: integers in full, others with 16
// significant digits, infinities as "+Inf" / "-Inf".
void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "Nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%.*g", std::numeric_limits<double>::max_digits10 - 1, v);
    out.append(buf, static_cast<std::size_t>(std::max(0, n)));
  }
}

// Appends a label value with the format's escapes: backslash, double quote and line feed.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

// Appends name{labels[,extra="value"]} value\n.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const std::vector<ClientMetric::Label>& labels, double value, std::string_view extra = {},
                  double extra_value = 0) {
  out += name;
  out += suffix;
  if (!labels.empty() || !extra.empty()) {
    out += '{';
    const char* sep = "";
    for (const ClientMetric::Label& l : labels) {
      out += sep;
      out += l.name;
      out += "=\"";
      AppendLabelValue(out, l.value);
      out += '"';
      sep = ",";
    }
    if (!extra.empty()) {
      out += sep;
      out += extra;
      out += "=\"";
      AppendValue(out, extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendValue(out, value);
  out += '\n';
}

}  // namespace

// The text prometheus-cpp's TextSerializer writes for `f` (checked byte for byte in the tests),
// written into one string: the serializer goes through a stream a byte at a time, most of the
// cost of a large scrape.
void AppendFamilyText(std::string& out, const MetricFamily& f) {
  if (f.metric.empty()) return;
  out += "# HELP ";
  out += f.name;
  out += ' ';
  out += f.help;  // as the library writes it: the help texts are the program's own
  out += "\n# TYPE ";
  out += f.name;
  switch (f.type) {
    case MetricType::Counter: out += " counter\n"; break;
    case MetricType::Gauge: out += " gauge\n"; break;
    case MetricType::Histogram: out += " histogram\n"; break;
    case MetricType::Summary: out += " summary\n"; break;
    case MetricType::Untyped: out += " untyped\n"; break;
  }
  for (const ClientMetric& m : f.metric) {
    switch (f.type) {
      case MetricType::Counter: AppendSample(out, f.name, "", m.label, m.counter.value); break;
      case MetricType::Gauge: AppendSample(out, f.name, "", m.label, m.gauge.value); break;
      case MetricType::Untyped: AppendSample(out, f.name, "", m.label, m.untyped.value); break;
      case MetricType::Histogram: {
        AppendSample(out, f.name, "_count", m.label, static_cast<double>(m.histogram.sample_count));
        AppendSample(out, f.name, "_sum", m.label, m.histogram.sample_sum);
        for (const auto& b : m.histogram.bucket) {
          AppendSample(out, f.name, "_bucket", m.label, static_cast<double>(b.cumulative_count), "le", b.upper_bound);
        }
        // The last bucket is +Inf, counting every sample, also when the metric has none of its own.
        if (m.histogram.bucket.empty() || !std::isinf(m.histogram.bucket.back().upper_bound)) {
          AppendSample(out, f.name, "_bucket", m.label, static_cast<double>(m.histogram.sample_count), "le",
                       std::numeric_limits<double>::infinity());
        }
        break;
      }
      case MetricType::Summary: {
        AppendSample(out, f.name, "_count", m.label, static_cast<double>(m.summary.sample_count));
        AppendSample(out, f.name, "_sum", m.label, m.summary.sample_sum);
        for (const auto& q : m.summary.quantile) {
          AppendSample(out, f.name, "", m.label, q.value, "quantile", q.quantile);
        }
        break;
      }
    }
  }
}

namespace {

// The families of a scrape, in the order they are written. Each family's series are added stream
// by stream straight as text, so the output groups every series of a name together as the format
// requires; a stream's own labels are escaped once for all its series.
class Scrape {
 public:
  /// `streams`: all the streams of the process; `part`: how many of them this scrape adds;
  /// `count_streams`: it writes the number of streams (one part of a scrape does).
  Scrape(std::size_t streams, std::size_t part, bool count_streams, const MetricsOptions& options) : options_(options) {
    const auto add = [&](Family& f, const char* name, const char* help, const char* type, std::size_t per_stream) {
      f.name = name;
      f.help = help;
      f.type = type;
      f.body.reserve(part * per_stream * 64);
      order_.push_back(&f);
    };
    add(bytes_, "rtcm_bytes_total", "Bytes received from the stream's source.", "counter", 1);
    add(frames_, "rtcm_frames_total", "Valid RTCM frames received.", "counter", 1);
    add(junk_, "rtcm_junk_bytes_total", "Bytes received outside valid frames.", "counter", 1);
    add(crc_, "rtcm_crc_failures_total", "Frames refused for a bad CRC.", "counter", 1);
    add(faults_, "rtcm_decoder_faults_total", "Messages the decoder could not read (dumped and counted).", "counter",
        1);
    add(short_, "rtcm_short_messages_total", "Messages shorter than their fixed part.", "counter", 1);
    if (options_.per_message) {
      add(messages_, "rtcm_messages_total", "Messages received, by message number.", "counter", 8);
      add(interval_max_, "rtcm_message_interval_max_seconds", "Longest interval between two messages of a number.",
          "gauge", 8);
      add(interval_usual_, "rtcm_message_interval_usual_seconds",
          "Most frequent interval between two messages of a number.", "gauge", 8);
      add(gaps_, "rtcm_message_gaps", "Intervals longer than 1.5 times the usual one, by message number.", "gauge", 8);
    }
    add(sats_, "rtcm_satellites", "Satellites in the latest epoch of a system (0 for a silent system).", "gauge", 4);
    add(sigs_, "rtcm_signals", "Signals in the latest epoch of a system (0 for a silent system).", "gauge", 4);
    add(frame_age_, "rtcm_last_frame_age_seconds",
        "Seconds since the latest valid frame (since the start before the first).", "gauge", 1);
    add(epoch_age_, "rtcm_last_epoch_age_seconds",
        "Seconds since the latest observation epoch arrived (since the start before the first).", "gauge", 1);
    add(fresh_, "rtcm_stream_fresh", "1 when a valid frame came within the stream's silence time.", "gauge", 1);
    add(latency_, "rtcm_epoch_latency_seconds", "Latency of observation epochs against the clock.", "histogram", 13);
    add(link_up_, "rtcm_link_up", "1 when the source is connected, or does not dial and its data is fresh.", "gauge",
        1);
    add(link_state_, "rtcm_link_state", "1 for the current state of a source that dials.", "gauge", kLinkStates.size());
    add(dials_, "rtcm_dials_total", "Dials of a source that dials.", "counter", 1);
    add(refusals_, "rtcm_refusals_total", "Refusals of the source by its peer, by reason.", "counter", 1);
    add(out_passed_, "rtcm_output_bytes_passed_total", "Bytes an output took.", "counter", 1);
    add(out_dropped_, "rtcm_output_bytes_dropped_total", "Bytes an output dropped: its queue was full, or it was down.",
        "counter", 2);
    add(out_blocks_, "rtcm_output_blocks_dropped_total", "Blocks an output dropped with its queue full.", "counter", 1);
    add(streams_, "rtcm_monitor_streams", "Streams the process watches.", "gauge", 0);
    if (count_streams) {
      streams_.body = "rtcm_monitor_streams ";
      AppendValue(streams_.body, static_cast<double>(streams));
      streams_.body += '\n';
    }
  }

  void Add(const StreamReport& r) {
    const health::StatsSnapshot& s = r.stats;
    base_.clear();
    base_ += "stream=\"";
    AppendLabelValue(base_, r.name);
    base_ += "\",caster=\"";
    AppendLabelValue(base_, r.caster);
    base_ += '"';
    Line(bytes_, static_cast<double>(s.bytes_received));
    Line(frames_, static_cast<double>(s.frames));
    Line(junk_, static_cast<double>(s.junk_bytes()));
    Line(crc_, static_cast<double>(s.crc_failures));
    Line(faults_, static_cast<double>(s.channel.guard_faults));
    Line(short_, static_cast<double>(s.channel.short_messages));
    if (options_.per_message) {
      for (const health::MessageStats& m : s.messages) {
        const std::string msg = std::to_string(m.id);
        Line(messages_, static_cast<double>(m.count), "msg", msg);
        Line(interval_max_, Finite(m.intervals.max_s()), "msg", msg);
        Line(interval_usual_, static_cast<double>(m.intervals.usual_ms()) / 1000.0, "msg", msg);
        Line(gaps_, static_cast<double>(m.intervals.gaps()), "msg", msg);
      }
    }
    for (const health::SystemStats& sys : s.systems) {
      const std::string system = SystemName(sys.sys);
      Line(sats_, sys.silent ? 0 : sys.latest_sats(), "system", system);
      Line(sigs_, sys.silent ? 0 : sys.latest_sigs(), "system", system);
    }
    Line(frame_age_, Finite(r.last_frame_age_s.value_or(s.elapsed_s)));
    Line(epoch_age_, Finite(r.last_epoch_age_s.value_or(s.elapsed_s)));
    const bool fresh = r.fresh();
    Line(fresh_, fresh ? 1 : 0);
    Latency(r);
    const std::optional<health::LinkStats>& link = s.channel.source_link;
    Line(link_up_, (link ? link->state == "connected" : fresh) ? 1 : 0);
    if (link) {
      for (std::string_view state : kLinkStates) Line(link_state_, link->state == state ? 1 : 0, "state", state);
      Line(dials_, static_cast<double>(link->dials));
    }
    for (const auto& [reason, n] : r.refusals_by_reason) Line(refusals_, static_cast<double>(n), "reason", reason);
    for (const health::OutputStats& o : s.channel.outputs) {
      Line(out_passed_, static_cast<double>(o.bytes_passed), "output", o.name);
      Line(out_dropped_, static_cast<double>(o.bytes_queue_full), "output", o.name, "reason", "queue_full");
      Line(out_dropped_, static_cast<double>(o.bytes_down), "output", o.name, "reason", "down");
      Line(out_blocks_, static_cast<double>(o.blocks_dropped), "output", o.name);
    }
  }

  /// Each family's text (empty for a family without series), in order, leaving the scrape empty.
  std::vector<std::string> TakeEach() {
    std::vector<std::string> texts;
    texts.reserve(order_.size());
    for (Family* f : order_) {
      std::string out;
      if (!f->body.empty()) {
        out.reserve(f->body.size() + 128);
        out += "# HELP ";
        out += f->name;
        out += ' ';
        out += f->help;
        out += "\n# TYPE ";
        out += f->name;
        out += ' ';
        out += f->type;
        out += '\n';
        out += f->body;
        f->body.clear();
      }
      texts.push_back(std::move(out));
    }
    return texts;
  }

 private:
  struct Family {
    const char* name = "";
    const char* help = "";
    const char* type = "";
    std::string body;
  };

  // NAME[SUFFIX]{stream=…,caster=…[,LABEL="VALUE"][,LABEL2="VALUE2"]} VALUE
  void Line(Family& f, double v, std::string_view label = {}, std::string_view value = {}, std::string_view label2 = {},
            std::string_view value2 = {}, std::string_view suffix = {}) {
    std::string& out = f.body;
    out += f.name;
    out += suffix;
    out += '{';
    out += base_;
    for (const auto& [l, lv] : {std::pair{label, value}, std::pair{label2, value2}}) {
      if (l.empty()) continue;
      out += ',';
      out += l;
      out += "=\"";
      AppendLabelValue(out, lv);
      out += '"';
    }
    out += "} ";
    AppendValue(out, v);
    out += '\n';
  }
  // The report counts epochs per bucket; the exposition wants each bucket to count every epoch at
  // or below its bound, the last (+Inf) one all of them, which is also the count.
  void Latency(const StreamReport& r) {
    std::uint64_t cumulative = 0;
    for (const std::uint64_t n : r.latency_buckets) cumulative += n;
    Line(latency_, static_cast<double>(cumulative), {}, {}, {}, {}, "_count");
    Line(latency_, Finite(r.stats.latency.sum_s), {}, {}, {}, {}, "_sum");
    cumulative = 0;
    std::string bound;
    for (std::size_t i = 0; i < r.latency_buckets.size(); ++i) {
      cumulative += r.latency_buckets[i];
      bound.clear();
      AppendValue(bound, i < kLatencyBucketsS.size() ? kLatencyBucketsS[i] : std::numeric_limits<double>::infinity());
      Line(latency_, static_cast<double>(cumulative), "le", bound, {}, {}, "_bucket");
    }
  }

  const MetricsOptions options_;
  std::string base_;  // the stream's own labels, escaped
  std::vector<Family*> order_;
  Family bytes_, frames_, junk_, crc_, faults_, short_, messages_, interval_max_, interval_usual_, gaps_, sats_, sigs_,
      frame_age_, epoch_age_, fresh_, latency_, link_up_, link_state_, dials_, refusals_, out_passed_, out_dropped_,
      out_blocks_, streams_;
};

}  // namespace

// The serializer writes label values a byte at a time through the stream, which is most of the
// cost of a scrape: a large network is formatted in parts on a few threads, each part's families
// serialized on their own, and the parts joined family by family. A family keeps the HELP and
// TYPE lines of its first part with series, so the text is the same as formatted in one piece.
std::string FormatMetrics(const std::vector<StreamReport>& reports, const MetricsOptions& options) {
  constexpr std::size_t kStreamsPerPart = 500;
  constexpr std::size_t kMaxParts = 4;
  try {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t parts = std::clamp<std::size_t>(reports.size() / kStreamsPerPart, 1, std::min(kMaxParts, cores));
    std::vector<std::vector<std::string>> texts(parts);
    std::atomic<bool> failed{false};
    const auto format_part = [&](std::size_t i) noexcept {
      try {
        const std::size_t begin = reports.size() * i / parts;
        const std::size_t end = reports.size() * (i + 1) / parts;
        Scrape scrape(reports.size(), end - begin, i == 0, options);
        for (std::size_t r = begin; r < end; ++r) scrape.Add(reports[r]);
        texts[i] = scrape.TakeEach();
      } catch (const std::exception&) {
        failed = true;
      }
    };
    {
      std::vector<std::jthread> helpers;
      for (std::size_t i = 1; i < parts; ++i) helpers.emplace_back(format_part, i);
      format_part(0);
    }
    if (failed) return {};
    std::size_t size = 0;
    for (const auto& part : texts) {
      for (const std::string& t : part) size += t.size();
    }
    std::string out;
    out.reserve(size);
    const std::size_t families = texts[0].size();
    for (std::size_t f = 0; f < families; ++f) {
      bool head_written = false;
      for (std::size_t i = 0; i < parts; ++i) {
        const std::string& t = texts[i][f];
        if (t.empty()) continue;
        std::size_t from = 0;
        if (head_written) from = t.find('\n', t.find('\n') + 1) + 1;  // after "# HELP …" and "# TYPE …"
        out.append(t, from);
        head_written = true;
      }
    }
    return out;
  } catch (const std::exception&) {
    // Out of memory while formatting: an empty exposition rather than an exception across the API.
    return {};
  }
}

}  // namespace rtcmscope::monitor
