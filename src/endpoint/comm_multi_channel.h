#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/comm_listeners.h"
#include "endpoint/comm_registry.h"
#include "endpoint/i_comm.h"
#include "support/owned_thread.h"
#include "support/sync_map_group.h"

namespace rtcmscope::endpoint {

class CommMultiChannel;

/// One channel of a CommMultiChannel: owns an inner endpoint and listens to it, tracking whether
/// it is connected and when it last delivered. Its callbacks run on the inner endpoint's threads.
class CommMultiChannelSingle final : public I_CommListener {
 public:
  CommMultiChannelSingle(int sn, std::string caption, CommMultiChannel& owner, std::shared_ptr<I_Comm> comm,
                         int filterfirstrecv);

  void OnConnect(I_Comm& sender) noexcept override;
  void OnDisconnect(I_Comm& sender) noexcept override;
  void OnReceive(I_Comm& sender, std::span<const std::uint8_t> data) noexcept override;

  int sn() const { return sn_; }
  const std::string& caption() const { return caption_; }
  I_Comm& comm() const { return *comm_; }
  bool connected() const { return connected_.load(); }
  /// Connected, and the last block passed up lies less than the usable window before `now`.
  bool Usable(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds window) const;

 private:
  friend class CommMultiChannel;

  /// Registers as listener of the inner endpoint and starts it; false when already started.
  bool StartChannel(const std::shared_ptr<CommMultiChannelSingle>& self);
  /// Marks a started channel stopped; false when it was not started.
  bool MarkStopped();
  /// Stops the inner endpoint and leaves its listeners. Runs on a stop thread of the bundle.
  void StopChannel(const std::shared_ptr<CommMultiChannelSingle>& self) noexcept;

  std::atomic<std::uint32_t> startflag_{0};
  const int sn_;
  const std::string caption_;
  CommMultiChannel& owner_;
  const std::shared_ptr<I_Comm> comm_;
  std::atomic<int> canStop_{1};
  std::atomic<bool> connected_{false};
  std::atomic<std::int64_t> lastRecv_ns_{0};   ///< steady-clock time of the last block passed up
  std::atomic<std::int64_t> firstrecv_ns_{0};  ///< steady-clock time of the first block; 0 until then
  const int filterfirstrecv_;
};

/// The "multichannel://JSON" source: bundles several source endpoints carrying the same data and
/// passes on the blocks of exactly one of them, the usable channel with the lowest serial number.
/// A channel is usable while it is connected and has delivered within the last 5 s. Picks run on
/// the endpoint worker pool in the group of the bundle (never two at once, in request order) and
/// are requested by connects, disconnects and received blocks; the block that triggers a switch is
/// not passed on. Receive-only: Send refuses.
///
///   inner endpoint threads ──OnReceive──► channel ──OnChannelRecv──► [current?] ──► listeners
///            │ OnConnect/OnDisconnect           │ not current / stale                (one block
///            └──────────────► rePick ◄──────────┘                                 at a time)
///                               │ EndpointWorkers, group = bundle
///                               ▼
///                          pickChannel ──► cur_channel
///
/// Stop stops every channel on a thread of its own (an inner endpoint may take long to stop). The
/// bundle owns those threads: a Stop called from outside its listeners joins them before it
/// returns; one called from inside a listener returns at once and the threads are joined at the
/// next Start or at destruction. A Stop or Start on one of the stop threads themselves (an inner
/// endpoint whose Stop calls back into the bundle) joins the others and leaves its own thread to
/// the next Start or the destructor. The destructor stops and joins everything, so no channel
/// callback and no stop thread outlives the bundle; it must not run on a stop thread. Create it as
/// a shared_ptr (picks hold a weak_ptr).
class CommMultiChannel final : public I_Comm, public std::enable_shared_from_this<CommMultiChannel> {
 public:
  using Clock = std::chrono::steady_clock;
  /// How long a channel stays usable after its last block.
  static constexpr std::chrono::nanoseconds kUsableWindow = std::chrono::seconds(5);

  explicit CommMultiChannel(std::string caption);
  ~CommMultiChannel() override;
  CommMultiChannel(const CommMultiChannel&) = delete;
  CommMultiChannel& operator=(const CommMultiChannel&) = delete;

  /// Adds a channel over `comm` (before Start) and logs "添加Channel[%d][%s]".
  void AddChannel(int sn, std::string caption, std::shared_ptr<I_Comm> comm, int filterfirstrecv);

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners_.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners_.RemoveListener(listener); }
  int Send(std::span<const std::uint8_t> data, int len) override;
  void Start() override;
  void Stop() noexcept override;
  std::string String() const { return {}; }

  const std::string& Caption() const { return Caption_; }
  std::size_t ChannelCount() const { return channel_map_.Count(); }
  /// The caption of the current channel, empty when there is none.
  std::string CurrentCaption() const;

  /// Replaces the clock (tests place "now" anywhere); set it before Start.
  void SetClockForTest(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  friend class CommMultiChannelSingle;

  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  /// A block from `channel`, on that channel's receive thread.
  void OnChannelRecv(CommMultiChannelSingle& channel, std::span<const std::uint8_t> data);
  /// The rule of OnChannelRecv: a block of the usable current channel goes to the listeners.
  void PassOn(CommMultiChannelSingle& channel, std::span<const std::uint8_t> data);
  /// Hands `keep` to the worker pool when it is the last reference to the bundle.
  void HandOverLastReference(std::shared_ptr<CommMultiChannel>& keep);
  /// Posts a pick to the endpoint worker pool in the bundle's group.
  void rePick();
  void pickChannel();
  /// Every channel, by serial number.
  std::vector<std::shared_ptr<CommMultiChannelSingle>> Channels() const;
  /// Joins the stop threads of an earlier Stop, except the calling thread's own, which stays.
  void JoinStoppers() noexcept;

  const std::string Caption_;
  CommListeners listeners_;
  std::atomic<CommMultiChannelSingle*> cur_channel_{nullptr};
  std::atomic<bool> running_{false};  ///< between Start and Stop: blocks are passed on
  /// Every channel, keyed by itself. Channels are only added before Start and live as long as the
  /// bundle, so the raw current-channel pointer above never dangles.
  support::GSyncMapGroup<CommMultiChannelSingle*, std::shared_ptr<CommMultiChannelSingle>> channel_map_;
  std::function<Clock::time_point()> now_;
  /// Held from the current-channel check to the end of the delivery, so listeners get one block
  /// at a time and a switch never lands between the check and the delivery of a block.
  std::mutex deliver_mu_;
  std::mutex stop_mu_;  ///< guards stoppers_
  /// The stop threads ("mc-stopper") not joined yet; last: joined before the members they use go.
  std::vector<std::unique_ptr<support::OwnedThread>> stoppers_;
};

/// The bundle of a "multichannel://JSON" command line, its channels created through `factory`
/// with `options`.
/// Errors: "非法的[multichannel]配置:%s" (no JSON object after the scheme) and
/// "multichannel:配置非法, 缺少channel(list):%s" (no `list`), with the masked command line.
/// An entry whose endpoint cannot be made is skipped with the Warn line "channel配置[%s]非法:%s".
CommResult NewCommMultiChannelFromCmdLine(std::string_view cmdline, const CreateFactory& factory,
                                          const CommCreateOptions& options = {});
/// As above, through the process-wide registry.
CommResult NewCommMultiChannelFromCmdLine(std::string_view cmdline);

}  // namespace rtcmscope::endpoint
