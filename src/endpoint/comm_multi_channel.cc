#include "endpoint/comm_multi_channel.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "endpoint/cmdline_mask.h"
#include "log/logger.h"
#include "support/fault_guard.h"
#include "support/multi_group_task.h"

namespace rtcmscope::endpoint {

namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kScheme = "multichannel://";

// The bundle whose listeners this thread is calling, if any: a Stop from inside a listener must
// not wait for the inner endpoints, one of which is blocked in this very call.
thread_local const CommMultiChannel* tl_delivering = nullptr;

std::int64_t Ticks(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

// An integer member: a JSON number (a fraction is cut off) or a decimal text; `fallback` when
// absent, of another type or unreadable.
int IntMember(const Json& obj, std::string_view name, int fallback) {
  const auto it = obj.find(name);
  if (it == obj.end()) return fallback;
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return fallback;
    return static_cast<int>(v);
  }
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? fallback : static_cast<int>(v);
  }
  if (it->is_number_float()) {
    const double v = std::trunc(it->get<double>());
    if (!std::isfinite(v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      return fallback;
    }
    return static_cast<int>(v);
  }
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    return ec == std::errc() && end == text.data() + text.size() ? v : fallback;
  }
  return fallback;
}

// A text member: a JSON string as it is, any other value as its JSON text; empty when absent.
std::string TextMember(const Json& obj, std::string_view name) {
  const auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

// ---- channel ------------------------------------------------------------------------------

CommMultiChannelSingle::CommMultiChannelSingle(int sn, std::string caption, CommMultiChannel& owner,
                                               std::shared_ptr<I_Comm> comm, int filterfirstrecv)
    : sn_(sn), caption_(std::move(caption)), owner_(owner), comm_(std::move(comm)), filterfirstrecv_(filterfirstrecv) {}

bool CommMultiChannelSingle::Usable(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds window) const {
  if (!connected_.load()) return false;
  const std::int64_t last = lastRecv_ns_.load();
  return last != 0 && now.time_since_epoch().count() - last < window.count();
}

// The state changes before the pick is requested: a pick that ran first would still see the old one.
void CommMultiChannelSingle::OnConnect(I_Comm& /*sender*/) noexcept {
  canStop_ = 0;
  connected_ = true;
  owner_.rePick();
}

void CommMultiChannelSingle::OnDisconnect(I_Comm& /*sender*/) noexcept {
  canStop_ = 1;
  connected_ = false;
  owner_.rePick();
}

void CommMultiChannelSingle::OnReceive(I_Comm& /*sender*/, std::span<const std::uint8_t> data) noexcept {
  const std::int64_t now = Ticks(owner_.Now());
  if (filterfirstrecv_ == 1) {
    std::int64_t none = 0;
    // The first block after start-up is often a partial one; only the thread that sets the time
    // drops its block.
    if (firstrecv_ns_.load() == 0 && firstrecv_ns_.compare_exchange_strong(none, now == 0 ? 1 : now)) return;
  } else if (firstrecv_ns_.load() == 0) {
    firstrecv_ns_ = now == 0 ? 1 : now;
  }
  lastRecv_ns_ = now == 0 ? 1 : now;
  owner_.OnChannelRecv(*this, data);
}

bool CommMultiChannelSingle::StartChannel(const std::shared_ptr<CommMultiChannelSingle>& self) {
  std::uint32_t stopped = 0;
  if (!startflag_.compare_exchange_strong(stopped, 1)) return false;
  comm_->AddListener(self);
  comm_->Start();
  log::ProcessLogger()->Infof("[%d]%s", sn_, caption_);
  return true;
}

bool CommMultiChannelSingle::MarkStopped() {
  std::uint32_t started = 1;
  return startflag_.compare_exchange_strong(started, 0);
}

void CommMultiChannelSingle::StopChannel(const std::shared_ptr<CommMultiChannelSingle>& self) noexcept {
  comm_->Stop();
  // Once Stop has returned the inner endpoint raises nothing more: a channel it left connected
  // (an endpoint that does not report its own stop) would otherwise wait for a disconnect that
  // never comes, so it is counted as disconnected here.
  if (canStop_.load() != 1) {
    canStop_ = 1;
    connected_ = false;
    owner_.rePick();
  }
  comm_->RemoveListener(self);
}

// ---- bundle -------------------------------------------------------------------------------

CommMultiChannel::CommMultiChannel(std::string caption) : Caption_(std::move(caption)) {}

CommMultiChannel::~CommMultiChannel() {
  Stop();
  JoinStoppers();
}

void CommMultiChannel::AddChannel(int sn, std::string caption, std::shared_ptr<I_Comm> comm, int filterfirstrecv) {
  log::ProcessLogger()->Infof("添加Channel[%d][%s]", sn, caption);
  auto channel =
      std::make_shared<CommMultiChannelSingle>(sn, std::move(caption), *this, std::move(comm), filterfirstrecv);
  CommMultiChannelSingle* key = channel.get();
  channel_map_.Set(key, std::move(channel));
}

int CommMultiChannel::Send(std::span<const std::uint8_t> /*data*/, int /*len*/) {
  log::ProcessLogger()->Infof("[%s]不能进行数据发送", Caption_);
  return 0;
}

std::vector<std::shared_ptr<CommMultiChannelSingle>> CommMultiChannel::Channels() const {
  return channel_map_.ListSorted([](const std::shared_ptr<CommMultiChannelSingle>& a,
                                    const std::shared_ptr<CommMultiChannelSingle>& b) { return a->sn() < b->sn(); });
}

std::string CommMultiChannel::CurrentCaption() const {
  const CommMultiChannelSingle* cur = cur_channel_.load();
  return cur == nullptr ? std::string() : cur->caption();
}

void CommMultiChannel::Start() {
  (void)support::EndpointWorkers();  // created and started on first use
  JoinStoppers();
  running_ = true;
  for (const auto& channel : Channels()) channel->StartChannel(channel);
}

void CommMultiChannel::Stop() noexcept {
  running_ = false;
  std::vector<std::shared_ptr<CommMultiChannelSingle>> inline_stops;  // no thread to be had
  {
    const std::lock_guard lock(stop_mu_);
    for (const auto& channel : Channels()) {
      if (!channel->MarkStopped()) continue;
      // An inner endpoint may take long to stop (a connect in progress): each one on its own thread.
      auto stopper = std::make_unique<support::OwnedThread>();
      if (stopper->Start("mc-stopper", [channel](std::stop_token) { channel->StopChannel(channel); })) {
        stoppers_.push_back(std::move(stopper));
      } else {
        inline_stops.push_back(channel);
      }
    }
  }
  for (const auto& channel : inline_stops) support::PanicHandler([&] { channel->StopChannel(channel); });
  // From inside a listener one of the inner endpoints is blocked in this call: waiting here would
  // wait for ourselves. The threads are joined at the next Start or at destruction then.
  if (tl_delivering != this) JoinStoppers();
}

void CommMultiChannel::JoinStoppers() noexcept {
  std::vector<std::unique_ptr<support::OwnedThread>> stoppers;
  {
    const std::lock_guard lock(stop_mu_);
    stoppers.swap(stoppers_);
  }
  // On a stop thread (an inner endpoint's Stop calling back into the bundle) that thread cannot
  // be joined, nor its object dropped here (its owner must outlive it): it goes back to the list.
  std::vector<std::unique_ptr<support::OwnedThread>> own;
  for (auto& t : stoppers) {
    if (t->IsCurrent()) {
      own.push_back(std::move(t));
    } else {
      t->Stop();
    }
  }
  if (own.empty()) return;
  const std::lock_guard lock(stop_mu_);
  for (auto& t : own) stoppers_.push_back(std::move(t));
}

void CommMultiChannel::OnChannelRecv(CommMultiChannelSingle& channel, std::span<const std::uint8_t> data) {
  // Keeps the bundle alive while its listeners run, should one of them drop the last reference.
  auto keep = weak_from_this().lock();
  PassOn(channel, data);
  HandOverLastReference(keep);
}

void CommMultiChannel::PassOn(CommMultiChannelSingle& channel, std::span<const std::uint8_t> data) {
  CommMultiChannelSingle* cur = cur_channel_.load();
  if (cur == nullptr || !cur->Usable(Now(), kUsableWindow)) {
    rePick();
    return;
  }
  if (channel.sn() < cur->sn()) rePick();
  if (&channel != cur) return;
  const std::lock_guard lock(deliver_mu_);
  // A pick may have replaced the current channel while this thread waited for the lock, or a
  // listener may have stopped the bundle.
  if (cur_channel_.load() != &channel || !running_.load()) return;
  const CommMultiChannel* outer = tl_delivering;
  tl_delivering = this;
  listeners_.RaiseReceive(*this, data);
  tl_delivering = outer;
}

void CommMultiChannel::HandOverLastReference(std::shared_ptr<CommMultiChannel>& keep) {
  // Destroying the bundle here, on an inner endpoint's receive thread, would wait for that inner
  // endpoint to stop, which waits for this thread: the worker pool destroys it instead.
  if (keep == nullptr || keep.use_count() != 1) return;
  const auto group = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(keep.get()));
  (void)support::EndpointWorkers().PostTaskFunc(group, [last = std::move(keep)] {});
}

void CommMultiChannel::rePick() {
  const std::weak_ptr<CommMultiChannel> weak = weak_from_this();
  const auto group = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
  const auto status = support::EndpointWorkers().PostTaskFunc(group, [weak] {
    if (const auto self = weak.lock()) self->pickChannel();
  });
  if (!status.ok()) log::ProcessLogger()->Debugf("[%s]%s", Caption_, status.error());
}

void CommMultiChannel::pickChannel() {
  const auto now = Now();
  const auto usable = channel_map_.PickFirst(
      [&](CommMultiChannelSingle* const& /*key*/, const std::shared_ptr<CommMultiChannelSingle>& ch) {
        return ch->Usable(now, kUsableWindow);
      },
      [](const std::shared_ptr<CommMultiChannelSingle>& a, const std::shared_ptr<CommMultiChannelSingle>& b) {
        return a->sn() < b->sn();
      });
  if (!usable) {
    cur_channel_ = nullptr;
    log::ProcessLogger()->Infof("[%s]没有任何通道连接", Caption_);
    return;
  }
  CommMultiChannelSingle* first = usable->get();
  if (cur_channel_.load() == first) return;
  {
    // A block of the old channel that is being delivered finishes before the switch.
    const std::lock_guard lock(deliver_mu_);
    cur_channel_ = first;
  }
  log::ProcessLogger()->Infof("[%s]使用通道[%s]数据", Caption_, first->caption());
}

// ---- construction -------------------------------------------------------------------------

CommResult NewCommMultiChannelFromCmdLine(std::string_view cmdline, const CreateFactory& factory,
                                          const CommCreateOptions& options) {
  if (!cmdline.starts_with(kScheme) || cmdline.size() == kScheme.size()) {
    return support::Error{fmt::format("非法的[multichannel]配置:{}", MaskCmdLine(cmdline))};
  }
  const Json conf = Json::parse(cmdline.substr(kScheme.size()), nullptr, /*allow_exceptions=*/false);
  if (conf.is_discarded()) return support::Error{fmt::format("非法的[multichannel]配置:{}", MaskCmdLine(cmdline))};
  const auto list = conf.is_object() ? conf.find("list") : conf.end();
  if (!conf.is_object() || list == conf.end() || !list->is_array()) {
    return support::Error{fmt::format("multichannel:配置非法, 缺少channel(list):{}", MaskCmdLine(cmdline))};
  }
  auto bundle = std::make_shared<CommMultiChannel>(TextMember(conf, "caption"));
  int pos = 0;
  for (const Json& entry : *list) {
    const int index = pos++;
    if (!entry.is_object()) {
      log::ProcessLogger()->Warnf("channel配置[%s]非法:%s", MaskCmdLine(entry.dump()), "not a JSON object");
      continue;
    }
    const std::string cmd = TextMember(entry, "cmdline");
    const std::string cmdconf = TextMember(entry, "cmdconf");
    CommResult inner = factory.CreateCommFromCmdLineAndConf(cmd, cmdconf, options);
    if (!inner.ok() || inner.value() == nullptr) {
      const std::string why = inner.ok() ? fmt::format("创建({})I_COMM失败", MaskCmdLine(cmd)) : inner.error();
      log::ProcessLogger()->Warnf("channel配置[%s]非法:%s", MaskCmdLine(entry.dump()), why);
      continue;
    }
    std::string caption = entry.contains("caption") ? TextMember(entry, "caption") : fmt::format("{:02d}", index);
    bundle->AddChannel(IntMember(entry, "sn", index), std::move(caption), std::move(inner.value()),
                       IntMember(entry, "filterfirstrecv", 1));
  }
  return std::shared_ptr<I_Comm>(std::move(bundle));
}

CommResult NewCommMultiChannelFromCmdLine(std::string_view cmdline) {
  return NewCommMultiChannelFromCmdLine(cmdline, DefaultCreateFactory());
}

}  // namespace rtcmscope::endpoint
