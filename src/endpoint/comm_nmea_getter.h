#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/comm_listeners.h"
#include "endpoint/comm_registry.h"
#include "endpoint/i_comm.h"
#include "endpoint/wrapper_forwarder.h"
#include "support/owned_thread.h"
#include "support/se_buf_pack.h"

namespace rtcmscope::endpoint {

/// The "nmeagetter://INNER" endpoint: passes on only the valid NMEA sentences found in the inner
/// endpoint's data, one sentence ('$' through the two checksum digits, no line end) per call, and
/// drops everything else (RTCM and other binary data, broken or incomplete sentences). A sentence
/// may be cut anywhere between blocks, its checksum digits included; any sentence type counts.
/// A rejected candidate (no '*' within 1024 bytes, a wrong checksum) is looked at again from the
/// byte after its '$', so a stray '$' in binary data never hides the sentences behind it.
/// Connection events are not passed on. The bytes handed to listeners are valid only during the
/// call.
class CommNMEAGetter final : public I_Comm, public std::enable_shared_from_this<CommNMEAGetter> {
 public:
  CommNMEAGetter();
  ~CommNMEAGetter() override;
  CommNMEAGetter(const CommNMEAGetter&) = delete;
  CommNMEAGetter& operator=(const CommNMEAGetter&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  /// The inner endpoint's Send.
  int Send(std::span<const std::uint8_t> data, int len) override;
  void Start() override;
  void Stop() noexcept override;

  /// Listens to `comm` instead of the previous inner endpoint.
  void SetInnerDataComm(std::shared_ptr<I_Comm> comm);
  const std::shared_ptr<I_Comm>& inner() const { return inner_data_comm; }

  // Events of the inner endpoint (through its forwarder).
  void OnInnerConnect(I_Comm&) noexcept {}
  void OnInnerDisconnect(I_Comm&) noexcept {}
  /// The extraction: one inner endpoint delivers from one thread at a time.
  void OnInnerReceive(I_Comm& sender, std::span<const std::uint8_t> data) noexcept;

 private:
  // Gives up the candidate in the splitter: its bytes after the '$' are looked at again.
  void Retry();

  CommListeners listeners;
  std::shared_ptr<I_Comm> inner_data_comm;
  std::shared_ptr<WrapperForwarder<CommNMEAGetter>> forwarder_;
  std::mutex mu_;  // the splitter's state, for inner endpoints that deliver from several threads
  support::SEBufPack nmeaPack{1024};
  int pending_digits_ = 0;            // checksum digits still to come (possibly with the next block)
  std::vector<std::uint8_t> replay_;  // bytes of rejected candidates, looked at again first
  std::size_t replay_pos_ = 0;
};

/// The "tasksender://INTERVAL/PAYLOAD/INNER" endpoint: sends PAYLOAD to the inner endpoint as soon
/// as it connects and then every INTERVAL milliseconds while the connection lasts, and passes what
/// the inner endpoint receives on to its own listeners unchanged. PAYLOAD is "hex:" + hexadecimal
/// bytes, or URL-escaped text (a plain '/' is written %2F).
///
/// The periodic sends run on a thread of the endpoint's own that Stop ends and joins. A connection
/// restarts the cycle (send at once, then every interval), so a quick reconnect never leaves two
/// cycles running.
class CommTaskSender final : public I_Comm, public std::enable_shared_from_this<CommTaskSender> {
 public:
  CommTaskSender(std::chrono::milliseconds interval, std::vector<std::uint8_t> payload);
  ~CommTaskSender() override;
  CommTaskSender(const CommTaskSender&) = delete;
  CommTaskSender& operator=(const CommTaskSender&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  int Send(std::span<const std::uint8_t> data, int len) override;
  /// Starts the inner endpoint and the timer thread.
  void Start() override;
  /// Ends the timer thread (waiting for it) and stops the inner endpoint. Called on the timer
  /// thread itself (an inner endpoint whose Send stops the sender) it does not wait: the thread
  /// leaves after that send, and the next Start or the destructor joins it.
  void Stop() noexcept override;

  void SetInnerDataComm(std::shared_ptr<I_Comm> comm);
  const std::shared_ptr<I_Comm>& inner() const { return inner_data_comm; }
  std::chrono::milliseconds interval() const { return interval_; }
  const std::vector<std::uint8_t>& payload() const { return buff; }

  void OnInnerConnect(I_Comm& sender) noexcept;
  void OnInnerDisconnect(I_Comm& sender) noexcept;
  void OnInnerReceive(I_Comm& sender, std::span<const std::uint8_t> data) noexcept;

 private:
  void SendPack();
  void TimerLoop(const std::stop_token& stop);

  CommListeners listeners;
  const std::chrono::milliseconds interval_;
  const std::vector<std::uint8_t> buff;
  std::shared_ptr<I_Comm> inner_data_comm;
  std::shared_ptr<WrapperForwarder<CommTaskSender>> forwarder_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool connected_ = false;  // stopflag inverted
  std::chrono::steady_clock::time_point next_send_{};
  support::OwnedThread timer_;  // "task-sender"; last: stopped first
};

/// The endpoint of a "nmeagetter://" command line, its inner endpoint created with `options`, or
/// the refusal "创建(%s)I_COMM失败: ..." saying what is missing (or the inner endpoint's refusal).
CommResult NewCommNMEAGetterFromCmd(std::string_view cmdline, const CommCreateOptions& options = {});
/// The endpoint of a "tasksender://" command line, as above.
CommResult NewCommTaskSenderFromCmd(std::string_view cmdline, const CommCreateOptions& options = {});

}  // namespace rtcmscope::endpoint
