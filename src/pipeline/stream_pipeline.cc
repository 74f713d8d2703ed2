/*
 * Builds one stream's pipeline from command lines, runs it, and tears it down in a fixed order.
 * Bytes from the source pass through three listeners that share one class and differ by role: one
 * counts, one frames and decodes, one feeds the outputs and watches for the end of a replay. The
 * channel's callbacks, wired in the constructor, carry frames and records on to the statistics,
 * the outputs and the caller's sink. Start and Stop share two flags that make a pipeline good for
 * a single run, and Summary reports once that run is over.
 */
#include "pipeline/stream_pipeline.h"

#include <sys/stat.h>

#include <utility>

#include "endpoint/comm_registry.h"
#include "log/logger.h"
#include "log/warn_limiter.h"
#include "rtcm/frame_outcome.h"
#include "support/fatal_dump.h"
#include "support/fault_guard.h"

namespace rtcmscope::pipeline {

// The source's listeners besides the channel. The byte counter is attached before the channel,
// so a block is counted before it is framed; the relay feed and the end-of-replay watcher after.
class StreamPipeline::Listener final : public endpoint::I_CommListener {
 public:
  enum class Role { kBytes, kChannel, kFeedAndEnd };
  Listener(StreamPipeline& owner, Role role) : owner_(owner), role_(role) {}

  void OnConnect(endpoint::I_Comm&) noexcept override {}
  void OnDisconnect(endpoint::I_Comm& sender) noexcept override {
    if (role_ != Role::kFeedAndEnd || !owner_.on_source_end_) return;
    // A disconnect alone does not end the run: a live source has no replay state, and a replay
    // that is not finished is ignored too.
    if (const auto replay = sender.ReplayState(); replay && replay->finished) owner_.on_source_end_();
  }
  void OnReceive(endpoint::I_Comm& sender, std::span<const std::uint8_t> data) noexcept override {
    switch (role_) {
      case Role::kBytes: owner_.stats_.OnBytes(data.size()); break;
      case Role::kChannel: {
        const Scope scope(owner_);
        owner_.channel_->OnReceive(sender, data);
        break;
      }
      case Role::kFeedAndEnd:
        // With out_frames set this stays silent, because the outputs are then fed from the
        // channel's frame callback; pushing here as well would send the same data twice.
        if (feeds_relay_) owner_.relay_->Push(data);
        break;
    }
  }
  void OnReceiveFrom(endpoint::I_Comm& sender, std::uint32_t origin,
                     std::span<const std::uint8_t> data) noexcept override {
    if (role_ != Role::kChannel) return I_CommListener::OnReceiveFrom(sender, origin, data);
    const Scope scope(owner_);
    owner_.channel_->OnReceiveFrom(sender, origin, data);
  }
  void OnOriginClosed(endpoint::I_Comm& sender, std::uint32_t origin) noexcept override {
    if (role_ == Role::kChannel) owner_.channel_->OnOriginClosed(sender, origin);
  }

  // Set by Start before the listener is attached, so the delivering thread can read it without a
  // lock.
  bool feeds_relay_ = false;

 private:
  // While the channel frames a block (and the report runs on it), the stream's repeated warnings
  // are held back by its own limiter and its decoder faults are counted as its own.
  struct Scope {
    explicit Scope(StreamPipeline& p) : limiter(p.limiter_), faults(p.faults_) {}
    log::ScopedWarnLimiter limiter;
    support::ScopedFaultCount faults;
  };

  // A plain reference, so the listener must be detached before the pipeline goes; Stop and the
  // failure path of Start both do that.
  StreamPipeline& owner_;
  const Role role_;
};

support::Result<std::unique_ptr<StreamPipeline>> StreamPipeline::Create(PipelineOptions options, RecordSink sink,
                                                                        std::function<void()> on_source_end) {
  auto source = endpoint::CreateCommFromCmdLine(options.source, options.create);
  if (!source) return support::Error{"src err: " + source.error()};
  // A source without a replay state counts as live. This has to be settled before options is moved
  // into the constructor, where the statistics read it.
  options.monitor.live = !(*source)->ReplayState().has_value();
  // Every output is made before anything starts: one that cannot be made ends the run at once.
  auto relay = Relay::Create(options.outputs, options.create);
  if (!relay) return support::Error{"out err: " + relay.error()};
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<StreamPipeline>(new StreamPipeline(std::move(options), std::move(*source), std::move(*relay),
                                                            std::move(sink), std::move(on_source_end)));
}

StreamPipeline::StreamPipeline(PipelineOptions options, std::shared_ptr<endpoint::I_Comm> source,
                               std::unique_ptr<Relay> relay, RecordSink sink, std::function<void()> on_source_end)
    : options_(std::move(options)),
      source_(std::move(source)),
      relay_(std::move(relay)),
      sink_(std::move(sink)),
      on_source_end_(std::move(on_source_end)),
      checker_(stream::NewGnssRtcmChecker()),
      channel_(stream::NewGnssRtcmChannel(options_.channel)),
      stats_(options_.monitor.live, options_.silence) {
  if (options_.reference_time) channel_->SetReferenceTime(*options_.reference_time);
  stream::WireReframingCheck(*channel_, *checker_, balance_);
  // The progress settings are filled in before the monitor is created from options_.monitor at the
  // end of this constructor. A failed stat or an empty recording leaves them as they were, so no
  // progress is ever measured against a size of zero.
  if (const auto replay = source_->ReplayState(); replay && options_.progress_fd >= 0) {
    struct stat st {};
    if (::stat(replay->path.c_str(), &st) == 0 && st.st_size > 0) {
      options_.monitor.replay_size = static_cast<std::uint64_t>(st.st_size);
      options_.monitor.progress_fd = options_.progress_fd;
      options_.monitor.tick = std::chrono::milliseconds(250);
    }
  }
  channel_->OnRtcmRec = [this](std::span<const std::uint8_t> msg, int code,
                               const std::shared_ptr<stream::GnssRtcmData>& rec) {
    // Statistics take only records with code 0, while the sink also sees the others, with their
    // code.
    if (code == 0 && rec) stats_.OnRecord(*rec);
    if (sink_) sink_(msg, code, rec);
  };
  // The capture copies the handler installed so far before the assignment replaces it, and the new
  // one calls it last. WireReframingCheck must therefore run earlier, or what it installs would
  // overwrite this wrapper.
  channel_->OnDecodeRtcmBuf = [this, reframe = channel_->OnDecodeRtcmBuf](rtcm::Rtcm3RawBuf& raw, int code) {
    stats_.OnOutcome(raw, code);
    // Outputs that take frames only get each good frame whole, once, in stream order.
    if (options_.out_frames && code == rtcm::kFrameComplete) relay_->Push(raw.GetRawBuf());
    reframe(raw, code);
  };
  monitor_ = std::make_unique<health::StreamMonitor>(stats_, options_.monitor, [this] { return Counts(); });
}

StreamPipeline::~StreamPipeline() { Stop(); }

health::ChannelCounts StreamPipeline::Counts() const {
  // Relaxed order is enough: the fault count is a figure to show, and no other data is published
  // through it.
  health::ChannelCounts counts{channel_->ShortMessages(), faults_.load(std::memory_order_relaxed), {}};
  for (const auto& o : relay_->outputs()) counts.outputs.push_back(o->Counts());
  counts.source_link = LinkStatsOf(*source_);
  return counts;
}

support::Status StreamPipeline::Start() {
  // started_ is never cleared, so a later call does nothing and returns success, even after Stop
  // or a failed start.
  if (started_) return {};
  started_ = true;
  bytes_ = std::make_shared<Listener>(*this, Listener::Role::kBytes);
  source_->AddListener(bytes_);
  // Attached before the source starts: nothing it delivers is missed.
  channel_listener_ = std::make_shared<Listener>(*this, Listener::Role::kChannel);
  source_->AddListener(channel_listener_);
  feed_ = std::make_shared<Listener>(*this, Listener::Role::kFeedAndEnd);
  feed_->feeds_relay_ = !relay_->empty() && !options_.out_frames;
  source_->AddListener(feed_);
  // Outputs start before the source, so that they are ready for its first block, and stop after
  // it once their queues have drained.
  if (auto outputs = relay_->Start(); !outputs) {
    // Relay::Start has already stopped the outputs it had started, and neither monitor nor source
    // is running, so only the listeners need undoing. The flag turns the destructor's Stop into a
    // no-op.
    stopped_ = true;
    source_->RemoveListener(feed_);
    source_->RemoveListener(channel_listener_);
    source_->RemoveListener(bytes_);
    return support::Error{"out err: " + outputs.error()};
  }
  monitor_->Start();
  source_->Start();
  if (std::string failure = source_->StartFailure(); !failure.empty()) {
    // Here everything has been started, so the full Stop applies; stopped_ is still false and lets
    // it through.
    Stop();
    return support::Error{"src err: " + failure};
  }
  return {};
}

void StreamPipeline::Stop() noexcept {
  if (!started_ || stopped_) return;
  stopped_ = true;
  source_->Stop();  // no delivery runs after this
  source_->RemoveListener(feed_);
  source_->RemoveListener(channel_listener_);
  source_->RemoveListener(bytes_);
  monitor_->Stop();
  // The two seconds limit a stall, not the whole drain: an output that keeps taking bytes is
  // waited for longer. Outputs drain one after another, so three stalled ones can take about six
  // seconds.
  relay_->DrainAndStop(std::chrono::seconds(2));
}

void StreamPipeline::Summary() {
  // Held-back warnings come out first, so that they precede the final figures.
  log::FlushHeldWarnings(limiter_);
  monitor_->Final();
  for (const auto& o : relay_->outputs()) log::ProcessLogger()->Infof("%s", o->SummaryLine());
  if (const std::uint64_t short_messages = channel_->ShortMessages(); short_messages > 0) {
    log::ProcessLogger()->Warnf("short messages: %d frames too short for their message were not decoded",
                                static_cast<long long>(short_messages));
  }
  if (const auto dumps = support::GetDumpCounts(); dumps.written + dumps.withheld > 0) {
    log::ProcessLogger()->Warnf("decoder faults: %d written to dump files, %d more counted only",
                                static_cast<long long>(dumps.written), static_cast<long long>(dumps.withheld));
  }
}

endpoint::I_Comm& StreamPipeline::source() const { return *source_; }

}  // namespace rtcmscope::pipeline
