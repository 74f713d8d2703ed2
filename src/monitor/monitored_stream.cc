/*
 * Turns the bytes of one stream source into health statistics, C/N0 values and a history that
 * other threads can read. Create picks one of two kinds of source; both end in the channel, whose
 * hooks, set in the constructor, pass results on to stats_ and TrackCn0. board_mu_ guards the C/N0
 * cells, the history and the refusal counts. The order is Create, Start, Stop, and an object runs
 * at most once, because started_ is never reset.
 */
#include "monitor/monitored_stream.h"

#include <utility>

#include "endpoint/cmdline_mask.h"
#include "gnss/gnss_consts.h"
#include "gnss/rtcm_msm.h"
#include "pipeline/relay.h"
#include "support/fault_guard.h"

namespace rtcmscope::monitor {

// The listener of a source made from the registry: counts its connections and hands its bytes to
// the stream, as the event-loop source's hook does.
class MonitoredStream::Listener final : public endpoint::I_CommListener {
 public:
  explicit Listener(MonitoredStream& owner) : owner_(owner) {}
  void OnConnect(endpoint::I_Comm&) noexcept override {
    owner_.listener_connects_.fetch_add(1, std::memory_order_relaxed);
  }
  void OnDisconnect(endpoint::I_Comm&) noexcept override {}
  void OnReceive(endpoint::I_Comm&, std::span<const std::uint8_t> data) noexcept override { owner_.OnData(data); }
  void OnReceiveFrom(endpoint::I_Comm&, std::uint32_t origin, std::span<const std::uint8_t> data) noexcept override {
    // Several senders (a server source): each is framed on its own.
    owner_.stats_.OnBytes(data.size());
    const log::ScopedWarnLimiter limiter(owner_.limiter_);
    const support::ScopedFaultCount faults(owner_.faults_);
    owner_.channel_->FeedFrom(origin, data);
  }
  void OnOriginClosed(endpoint::I_Comm& sender, std::uint32_t origin) noexcept override {
    owner_.channel_->OnOriginClosed(sender, origin);
  }

 private:
  // Not owned: deliveries use this reference, so the source has to be stopped before the stream is
  // destroyed.
  MonitoredStream& owner_;
};

support::Result<std::unique_ptr<MonitoredStream>> MonitoredStream::Create(const StreamEntry& entry,
                                                                          endpoint::EventLoops& loops,
                                                                          const endpoint::CommCreateOptions& create,
                                                                          std::uint64_t seed) {
  // The stream is built first because the receive callback below keeps its raw address; moving the
  // unique_ptr later does not move the object.
  std::unique_ptr<MonitoredStream> stream(new MonitoredStream(entry, endpoint::MaskCmdLine(entry.source)));
  MonitoredStream* self = stream.get();
  if (endpoint::AsyncStreamSource::Serves(entry.source)) {
    endpoint::AsyncSourceOptions options;
    options.cmdline = entry.source;
    options.label = entry.name;
    options.user_agent =
        entry.settings.user_agent.empty() ? create.client_user_agent.value_or("") : entry.settings.user_agent;
    static_cast<net::BackoffLimits&>(options.backoff) = entry.settings.backoff;
    options.seed = seed;
    auto made = endpoint::AsyncStreamSource::Create(loops, std::move(options),
                                                    [self](std::span<const std::uint8_t> data) { self->OnData(data); });
    if (!made) return support::Error{"stream " + entry.name + ": " + made.error()};
    stream->async_ = std::move(*made);
    return stream;
  }
  endpoint::CommCreateOptions options = create;
  options.backoff = entry.settings.backoff;
  if (!entry.settings.user_agent.empty()) options.client_user_agent = entry.settings.user_agent;
  auto comm = endpoint::CreateCommFromCmdLine(entry.source, options);
  if (!comm) return support::Error{"stream " + entry.name + ": " + comm.error()};
  stream->comm_ = std::move(*comm);
  return stream;
}

MonitoredStream::MonitoredStream(const StreamEntry& entry, std::string shown_source)
    : entry_(entry),
      shown_source_(std::move(shown_source)),
      stats_(true, entry.settings.silence),
      channel_(stream::NewGnssRtcmChannel()) {
  channel_->Id = entry_.name;
  channel_->OnRtcmRec = [this](std::span<const std::uint8_t>, int code,
                               const std::shared_ptr<stream::GnssRtcmData>& rec) {
    // A record counts only with code 0; the second hook below hands its code to stats_ whatever it
    // is.
    if (code == 0 && rec) {
      stats_.OnRecord(*rec);
      TrackCn0(*rec);
    }
  };
  channel_->OnDecodeRtcmBuf = [this](rtcm::Rtcm3RawBuf& raw, int code) { stats_.OnOutcome(raw, code); };
}

// The hooks and callbacks hold this object by raw address, so the source stops before any member
// is destroyed.
MonitoredStream::~MonitoredStream() { Stop(); }

void MonitoredStream::OnData(std::span<const std::uint8_t> data) noexcept {
  stats_.OnBytes(data.size());
  // The stream's repeated warnings are held back by its own limiter, its decoder faults counted
  // as its own.
  const log::ScopedWarnLimiter limiter(limiter_);
  const support::ScopedFaultCount faults(faults_);
  channel_->Feed(data);
}

support::Status MonitoredStream::Start() {
  if (started_) return {};
  started_ = true;
  if (async_) {
    async_->Start();
    return {};
  }
  // The listener is attached before the start, so that the first connection and the first bytes
  // are not missed.
  listener_ = std::make_shared<Listener>(*this);
  comm_->AddListener(listener_);
  comm_->Start();
  if (std::string failure = comm_->StartFailure(); !failure.empty()) {
    Stop();
    return support::Error{"stream " + entry_.name + ": " + failure};
  }
  return {};
}

void MonitoredStream::Stop() noexcept {
  if (!started_ || stopped_) return;
  stopped_ = true;
  if (async_) {
    async_->Stop();
    return;
  }
  comm_->Stop();  // no delivery runs after this
  comm_->RemoveListener(listener_);
}

std::vector<health::HealthEvent> MonitoredStream::CheckHealth(health::SteadyTime now) {
  CountRefusals();
  return stats_.CheckHealth(now);
}

void MonitoredStream::TrackCn0(const stream::GnssRtcmData& rec) {
  if (rec.TypeId != stream::kTypeObservation) return;
  const auto* msm = std::get_if<std::shared_ptr<gnss::RtcmMsm>>(&rec.Data);
  if (msm == nullptr || !*msm || (*msm)->IsLegacy()) return;
  const gnss::RtcmMsm& m = **msm;
  const auto& h = m.Header;
  const int sys = m.Sys != 0 ? m.Sys : rec.Sys;
  std::lock_guard lock(board_mu_);
  Cn0Epoch& e = cn0_[sys];
  // Messages of one system and epoch add their cells together; the first one with another time
  // clears the cells of the old epoch.
  if (!(e.epoch == rec.RtcmTime)) {
    e.epoch = rec.RtcmTime;
    e.cells.clear();
  }
  // Cells in mask order; each satellite's first signal that carries a C/N0.
  std::size_t cell = 0;
  // The header's counts are cut to the arrays' sizes, which keeps the indexes i and k inside them.
  const int sats = std::min<int>(h.SatN, static_cast<int>(h.Sats.size()));
  const int sigs = std::min<int>(h.SigN, static_cast<int>(h.Sigs.size()));
  for (int i = 0; i < sats; ++i) {
    bool kept = false;
    for (int k = 0; k < sigs; ++k) {
      // The mask is laid out satellite by satellite: with 3 signals, satellite 1 and signal 2 give
      // bit 5.
      const std::size_t bit = static_cast<std::size_t>(sigs * i + k);
      if (bit >= h.CellMask.size() || h.CellMask[bit] == 0) continue;
      const double cn0 = cell < m.Cnr.size() ? m.Cnr[cell] : 0.0;
      // Cnr has entries only for cells set in the mask, so the index advances for each set cell,
      // also for those skipped below. With mask 1,0,1 the third signal reads Cnr[1].
      ++cell;
      if (kept || cn0 <= 0 || cn0 >= 4096) continue;
      // Stored in sixteenths: 45.06 becomes 721, which Report gives back as 45.0625. The bound of
      // 4096 matters because 4096 * 16 is 65536, one more than the largest 16-bit value.
      e.cells.push_back({h.Sats[i], h.Sigs[k], static_cast<std::uint16_t>(std::lround(cn0 * 16))});
      kept = true;
    }
  }
}

void MonitoredStream::CountRefusals() const {
  if (!async_) return;
  const endpoint::AsyncLinkStatus link = async_->Link();
  std::lock_guard lock(board_mu_);
  // Link gives a running total, so only the growth is added: 3 counted and 5 now adds 2 to the
  // latest reason. The link is read before the lock, so two callers can arrive out of order; the
  // older total then adds nothing and the subtraction cannot wrap.
  if (link.dial.refusals > refusals_counted_) {
    refusals_[std::string(RefusalReason(link.last_refusal))] += link.dial.refusals - refusals_counted_;
    refusals_counted_ = link.dial.refusals;
  }
}

StreamReport MonitoredStream::Report() const {
  // Called before board_mu_ is taken below, because it locks that mutex itself and a std::mutex
  // cannot be locked twice by one thread.
  CountRefusals();
  StreamReport r;
  r.name = entry_.name;
  r.caster = entry_.caster;
  r.source = shown_source_;
  r.silence_s = std::chrono::duration<double>(entry_.settings.silence).count();
  r.stats = Snapshot(false);
  r.last_frame_age_s = r.stats.last_frame_age_s;
  r.last_epoch_age_s = r.stats.last_epoch_age_s;
  r.latency_buckets = r.stats.latency.buckets;
  std::lock_guard lock(board_mu_);
  r.refusals_by_reason = refusals_;
  for (const auto& [sys, e] : cn0_) {
    for (const Cn0Cell& c : e.cells) {
      r.cn0.push_back(
          {sys, gnss::GetPrnStrCode(c.sat, sys), std::string(gnss::SigiRinexCode(sys, c.sig)), c.cn0_16 / 16.0});
    }
  }
  return r;
}

void MonitoredStream::SampleHistory(std::int64_t unix_s) {
  // Built before the lock is taken, which keeps the lock short.
  HistoryPoint p = HistoryPointOf(stats_.Snapshot({}, false), unix_s);
  std::lock_guard lock(board_mu_);
  history_.push_back(std::move(p));
  while (history_.size() > kHistoryPoints) history_.pop_front();
}

std::vector<HistoryPoint> MonitoredStream::History() const {
  std::lock_guard lock(board_mu_);
  return {history_.begin(), history_.end()};
}

health::ChannelCounts MonitoredStream::Counts() const {
  health::ChannelCounts counts{channel_->ShortMessages(), faults_.load(std::memory_order_relaxed), {}};
  if (async_) {
    counts.source_link = pipeline::LinkStatsOf(async_->Link().dial);
  } else {
    // Create has set exactly one of async_ and comm_, so without async_ the pointer comm_ is
    // there.
    counts.source_link = pipeline::LinkStatsOf(*comm_);
  }
  return counts;
}

health::StatsSnapshot MonitoredStream::Snapshot(bool final) const { return stats_.Snapshot(Counts(), final); }

std::uint64_t MonitoredStream::connects() const {
  if (async_) return async_->Link().connects;
  return listener_connects_.load(std::memory_order_relaxed);
}

}  // namespace rtcmscope::monitor
