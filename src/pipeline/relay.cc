#include "pipeline/relay.h"

#include <algorithm>
#include <utility>

#include "endpoint/cmdline_mask.h"
#include "endpoint/comm_registry.h"
#include "endpoint/comm_tcp_svr.h"
#include "log/logger.h"
#include "log/printf_format.h"
#include "support/fault_guard.h"
#include "support/text_helpers.h"

namespace rtcmscope::pipeline {

// What an output receives back (a caster's replies, uploads of a server's clients) is not
// analysed: it is counted and shown at Debug level.
class RelayOutput::BackListener final : public endpoint::I_CommListener {
 public:
  explicit BackListener(std::string name) : name_(std::move(name)) {}
  void OnConnect(endpoint::I_Comm&) noexcept override { connects.fetch_add(1); }
  void OnDisconnect(endpoint::I_Comm&) noexcept override {}
  void OnLinkState(endpoint::I_Comm&, endpoint::LinkState now, std::string_view why) noexcept override {
    const std::lock_guard lock(mu);
    state = std::string(endpoint::LinkStateName(now));
    reason = std::string(why);
  }
  void OnReceive(endpoint::I_Comm&, std::span<const std::uint8_t> data) noexcept override {
    constexpr std::size_t kShown = 80;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), std::min(data.size(), kShown));
    log::ProcessLogger()->Debugf("out %s: received %d bytes: %s%s", name_, static_cast<long long>(data.size()),
                                 support::EscapeControlBytes(text), data.size() > kShown ? "..." : "");
  }

  std::atomic<std::uint64_t> connects{0};
  mutable std::mutex mu;
  std::string state = "started";  // until the endpoint tells one
  std::string reason;

 private:
  const std::string name_;
};

std::optional<health::LinkStats> LinkStatsOf(const endpoint::I_Comm& comm) {
  const std::optional<net::DialStatus> dial = comm.DialState();
  if (!dial) return std::nullopt;
  return LinkStatsOf(*dial);
}

health::LinkStats LinkStatsOf(const net::DialStatus& dial) {
  health::LinkStats link;
  link.state = std::string(net::DialStateName(dial.state));
  link.dials = dial.dials;
  link.refusals = dial.refusals;
  if (dial.next_in) link.next_in_s = std::chrono::duration<double>(*dial.next_in).count();
  if (dial.next_attempt) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(dial.next_attempt->time_since_epoch()).count();
    link.next_attempt = support::Time::FromUnix(0, ns);
  }
  return link;
}

RelayOutput::RelayOutput(std::shared_ptr<endpoint::I_Comm> comm, std::string shown_name)
    : comm_(std::move(comm)), name_(std::move(shown_name)), back_(std::make_shared<BackListener>(name_)) {
  comm_->AddListener(back_);
}

RelayOutput::~RelayOutput() {
  comm_->Stop();  // first: it wakes a Send blocked in a write
  thread_.Stop();
  comm_->RemoveListener(back_);
}

support::Status RelayOutput::Start() {
  comm_->Start();
  if (std::string failure = comm_->StartFailure(); !failure.empty()) {
    comm_->Stop();
    return support::Error{std::move(failure)};
  }
  (void)thread_.Start("relay-out", [this](std::stop_token stop) { FeedLoop(stop); });
  return {};
}

void RelayOutput::Push(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  std::unique_lock lock(mu_);
  if (queued_bytes_ + data.size() > kQueueLimit) {
    bytes_queue_full_.fetch_add(data.size());
    const std::uint64_t dropped = blocks_dropped_.fetch_add(1) + 1;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_drop_warning_ >= std::chrono::seconds(10)) {
      last_drop_warning_ = now;
      const std::size_t waiting = queued_bytes_;
      lock.unlock();
      log::ProcessLogger()->Warnf("out %s: output too slow, %d bytes waiting; %d blocks dropped so far", name_,
                                  static_cast<long long>(waiting), static_cast<long long>(dropped));
    }
    return;
  }
  const bool was_empty = queue_.empty();
  queue_.emplace_back(data.begin(), data.end());
  queued_bytes_ += data.size();
  if (was_empty) cv_.notify_all();  // the feeding thread waits only on an empty queue
}

void RelayOutput::FeedLoop(const std::stop_token& stop) {
  // Blocks that waited are joined into one Send of up to 64 KB: the bytes and their order stay,
  // and an output costs one call per batch instead of one per source block.
  constexpr std::size_t kBatchBytes = 64u << 10;
  std::vector<std::uint8_t> block;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      block = std::move(queue_.front());
      queue_.pop_front();
      while (!queue_.empty() && block.size() + queue_.front().size() <= kBatchBytes) {
        block.insert(block.end(), queue_.front().begin(), queue_.front().end());
        queue_.pop_front();
      }
      queued_bytes_ -= block.size();
      sending_ = true;
    }
    const int sent = comm_->Send(block, static_cast<int>(block.size()));
    const std::uint64_t taken = sent > 0 ? std::min(static_cast<std::uint64_t>(sent), block.size()) : 0;
    bytes_passed_.fetch_add(taken);
    bytes_down_.fetch_add(block.size() - taken);  // what the endpoint did not take is lost
    {
      const std::lock_guard lock(mu_);
      sending_ = false;
    }
    cv_.notify_all();
  }
}

bool RelayOutput::DrainAndStop(std::chrono::milliseconds stall_limit) {
  // An output that keeps taking bytes is given the time it needs; one that took nothing for
  // `stall_limit` is stalled, and what it still has waiting is dropped.
  bool drained = true;
  {
    std::unique_lock lock(mu_);
    std::uint64_t passed = bytes_passed_.load();
    auto last_progress = std::chrono::steady_clock::now();
    while (thread_.joinable() && !(queue_.empty() && !sending_)) {
      cv_.wait_for(lock, std::chrono::milliseconds(100));
      const auto now = std::chrono::steady_clock::now();
      if (bytes_passed_.load() != passed) {
        passed = bytes_passed_.load();
        last_progress = now;
      } else if (now - last_progress >= stall_limit) {
        drained = false;
        break;
      }
    }
  }
  if (!drained) comm_->Stop();  // wakes a Send blocked in a write
  thread_.Stop();
  {
    // What an output given up on still had waiting is lost: counted with what it did not take.
    const std::lock_guard lock(mu_);
    bytes_down_.fetch_add(queued_bytes_);
    queued_bytes_ = 0;
    queue_.clear();
  }
  // A server keeps queues of its own per client: those drain too before it stops.
  if (const auto* svr = dynamic_cast<const endpoint::CommTcpSvr*>(comm_.get()); svr != nullptr && drained) {
    const auto deadline = std::chrono::steady_clock::now() + stall_limit;
    for (;;) {
      const auto online = svr->OnlineConnections();
      if (std::all_of(online.begin(), online.end(), [](const auto& c) { return c->QueuedCount() == 0; })) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        drained = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  comm_->Stop();
  if (!drained) {
    log::ProcessLogger()->Warnf("out %s: stopped with data still waiting to be sent", name_);
  }
  return drained;
}

std::uint64_t RelayOutput::connects() const {
  // A server's clients come and go without connection events: its own count is the one to show.
  if (const auto* svr = dynamic_cast<const endpoint::CommTcpSvr*>(comm_.get())) return svr->NetInfo.con_cnt.load();
  return back_->connects.load();
}

OutputCounts RelayOutput::Counts() const {
  OutputCounts c;
  c.name = name_;
  {
    const std::lock_guard lock(back_->mu);
    c.state = back_->state;
    c.reason = back_->reason;
  }
  c.bytes_passed = bytes_passed();
  c.bytes_queue_full = bytes_queue_full_.load();
  c.bytes_down = bytes_down_.load();
  c.blocks_dropped = blocks_dropped();
  c.connects = connects();
  c.link = LinkStatsOf(*comm_);
  return c;
}

std::string RelayOutput::SummaryLine() const {
  const OutputCounts c = Counts();
  const std::string dials = c.link ? log::SafeSprintf(", dials %d, refusals %d", static_cast<long long>(c.link->dials),
                                                      static_cast<long long>(c.link->refusals))
                                   : std::string();
  std::string line = log::SafeSprintf(
      "out %s: bytes passed %d, blocks dropped %d, connects %d%s, bytes dropped %d (queue full %d, output down %d), "
      "state %s",
      name_, static_cast<long long>(c.bytes_passed), static_cast<long long>(c.blocks_dropped),
      static_cast<long long>(c.connects), dials, static_cast<long long>(c.bytes_queue_full + c.bytes_down),
      static_cast<long long>(c.bytes_queue_full), static_cast<long long>(c.bytes_down), c.state);
  if (!c.reason.empty()) line += ": " + support::EscapeControlBytes(c.reason);
  return line;
}

support::Result<std::unique_ptr<Relay>> Relay::Create(const std::vector<std::string>& cmdlines,
                                                      const endpoint::CommCreateOptions& options) {
  auto relay = std::make_unique<Relay>();
  for (const std::string& cmdline : cmdlines) {
    auto comm = endpoint::CreateCommFromCmdLine(cmdline, options);
    if (!comm) return support::Error{comm.error()};
    relay->outputs_.push_back(std::make_unique<RelayOutput>(*comm, endpoint::MaskCmdLine(cmdline)));
  }
  return relay;
}

support::Status Relay::Start() {
  for (std::size_t i = 0; i < outputs_.size(); ++i) {
    if (auto started = outputs_[i]->Start(); !started) {
      for (std::size_t j = 0; j < i; ++j) (void)outputs_[j]->DrainAndStop(std::chrono::milliseconds(0));
      return support::Error{outputs_[i]->name() + ": " + started.error()};
    }
  }
  return {};
}

void Relay::Push(std::span<const std::uint8_t> data) {
  for (auto& o : outputs_) o->Push(data);
}

void Relay::DrainAndStop(std::chrono::milliseconds stall_limit) {
  for (auto& o : outputs_) (void)o->DrainAndStop(stall_limit);
}

}  // namespace rtcmscope::pipeline
