#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/stream_stats.h"
#include "monitor/stream_board.h"
#include "pipeline/stream_pipeline.h"

namespace rtcmscope::app {

/// The one stream of a single run (-rtcmsrc) as the HTTP service reads it. Its history is sampled
/// when asked for (at most every 30 s); its events come from the run's monitor (OnEvent).
class PipelineBoard final : public monitor::StreamBoard {
 public:
  /// `name` labels the stream ("stream" unless the source names a mount point); the pipeline
  /// must outlive the board's readers.
  PipelineBoard(std::string name, std::string shown_source, std::chrono::milliseconds silence);

  /// The pipeline to read; until set the board has no stream.
  void Attach(const pipeline::StreamPipeline* pipeline);
  void OnEvent(const health::HealthEvent& e, const std::string& json);

  std::vector<monitor::StreamReport> Reports() const override;
  std::optional<monitor::StreamReport> Report(std::string_view name) const override;
  std::vector<monitor::HistoryPoint> History(std::string_view name) const override;
  const monitor::EventRing& Events() const override { return events_; }

  /// The label of a single run's stream: the mount point of an NTRIP source, else "stream".
  static std::string NameOf(std::string_view source);

 private:
  std::optional<monitor::StreamReport> Now() const;
  void Sample(const health::StatsSnapshot& s) const;

  const std::string name_;
  const std::string shown_source_;
  const double silence_s_;
  mutable std::mutex mu_;
  const pipeline::StreamPipeline* pipeline_ = nullptr;
  std::optional<health::HealthEvent> last_event_;
  std::optional<support::Time> last_event_time_;
  mutable std::deque<monitor::HistoryPoint> history_;
  monitor::EventRing events_;
};

}  // namespace rtcmscope::app
