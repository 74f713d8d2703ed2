#include "app/pipeline_board.h"

#include <utility>

#include "endpoint/ntrip_protocol.h"

namespace rtcmscope::app {

PipelineBoard::PipelineBoard(std::string name, std::string shown_source, std::chrono::milliseconds silence)
    : name_(std::move(name)),
      shown_source_(std::move(shown_source)),
      silence_s_(std::chrono::duration<double>(silence).count()) {}

std::string PipelineBoard::NameOf(std::string_view source) {
  const auto scheme_end = source.find("://");
  if (scheme_end != std::string_view::npos && source.substr(0, 5) == "ntrip") {
    const auto parts = endpoint::SplitNtripClientCmd(source.substr(scheme_end + 3));
    if (parts && !parts->mount_point.empty()) return parts->mount_point;
  }
  return "stream";
}

void PipelineBoard::Attach(const pipeline::StreamPipeline* pipeline) {
  std::lock_guard lock(mu_);
  pipeline_ = pipeline;
}

void PipelineBoard::OnEvent(const health::HealthEvent& e, const std::string& json) {
  // The run's JSON line with the stream's name, as a monitor of many streams writes it.
  std::string line = monitor::WithStreamFields(json, name_, "");
  events_.Add(std::move(line));
  std::lock_guard lock(mu_);
  last_event_ = e;
  last_event_time_ = support::Time::Now().UTC();
}

std::optional<monitor::StreamReport> PipelineBoard::Now() const {
  std::lock_guard lock(mu_);
  if (pipeline_ == nullptr) return std::nullopt;
  monitor::StreamReport r;
  r.name = name_;
  r.source = shown_source_;
  r.silence_s = silence_s_;
  r.stats = pipeline_->stats().Snapshot(pipeline_->Counts(), false);
  r.last_frame_age_s = r.stats.last_frame_age_s;
  r.last_epoch_age_s = r.stats.last_epoch_age_s;
  r.latency_buckets = r.stats.latency.buckets;
  r.last_event = last_event_;
  r.last_event_time = last_event_time_;
  Sample(r.stats);
  return r;
}

// With mu_ held.
void PipelineBoard::Sample(const health::StatsSnapshot& s) const {
  const std::int64_t unix_s = s.taken.Unix();
  if (!history_.empty() && unix_s - history_.back().unix_s < monitor::kHistoryStepS) return;
  history_.push_back(monitor::HistoryPointOf(s, unix_s));
  while (history_.size() > monitor::kHistoryPoints) history_.pop_front();
}

std::vector<monitor::StreamReport> PipelineBoard::Reports() const {
  auto r = Now();
  if (!r) return {};
  return {std::move(*r)};
}

std::optional<monitor::StreamReport> PipelineBoard::Report(std::string_view name) const {
  if (name != name_) return std::nullopt;
  return Now();
}

std::vector<monitor::HistoryPoint> PipelineBoard::History(std::string_view name) const {
  if (name != name_) return {};
  (void)Now();  // a sample when one is due
  std::lock_guard lock(mu_);
  return {history_.begin(), history_.end()};
}

}  // namespace rtcmscope::app
