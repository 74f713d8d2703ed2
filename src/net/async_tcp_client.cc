/*
 * Keeps an outgoing TCP connection alive with a receive thread that dials, reads and redials, plus
 * an optional send thread that drains a queue. The threads and callers coordinate through the
 * atomic flags Connected and IsTerminated. Whoever wants a running connection gone shuts the
 * socket down; the receive thread's read then ends, and it announces the loss, closes the
 * descriptor and lets the pacer time the next dial. Stop does the announcing and closing itself
 * when it gets there first.
 */
#include "net/async_tcp_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/logger.h"
#include "net/tcp_dial.h"
#include "support/object_dna.h"
#include "support/text_helpers.h"

namespace rtcmscope::net {

ASyncTcpClient::ASyncTcpClient() : object_id(support::NewObjectDNA()) {}

ASyncTcpClient::~ASyncTcpClient() { Stop(); }

void ASyncTcpClient::SetAddress(std::string address) {
  // The masked copy is made first, because the next line moves the address away.
  shown_address_ = support::MaskUserInfo(address);
  RemoteAddress = std::move(address);
}

std::string ASyncTcpClient::GetLastConnectErr() const {
  std::lock_guard lock(text_mu_);
  return LastConnectErr;
}

std::string ASyncTcpClient::GetLastDisMsg() const {
  std::lock_guard lock(text_mu_);
  return LastDisMsg;
}

// The first reason wins: the text given to Refuse is not replaced by the "EOF" its own shutdown
// causes.
void ASyncTcpClient::SetLastDisMsgIfEmpty(const std::string& msg) {
  std::lock_guard lock(text_mu_);
  if (LastDisMsg.empty()) LastDisMsg = msg;
}

void ASyncTcpClient::Start() {
  int expected = 0;
  if (!startflag.compare_exchange_strong(expected, 1)) {
    log::ProcessLogger()->Warnf("连接已经打开！请勿重复启动");
    return;
  }
  // A previous run's threads have been joined by Stop, unless it ran on one of them: they are
  // joined here before the flags they read are reset. Not from one of them (a thread cannot
  // join itself): that Start is refused.
  if (recv_thread_.IsCurrent() || send_thread_.IsCurrent()) {
    // The exchange above already claimed the flag; left at 1, the client would look started with
    // no new run behind it.
    startflag = 0;
    return;
  }
  recv_thread_.Stop();
  send_thread_.Stop();
  IsTerminated = false;
  Connected = false;
  BackoffSettings settings;
  // Copies only the shared limits; the two first waits come from this client's own settings, cut
  // to whole milliseconds.
  static_cast<BackoffLimits&>(settings) = Backoff;
  settings.dial_failed_first_retry = std::chrono::duration_cast<std::chrono::milliseconds>(retryPause);
  settings.lost_first_retry = std::chrono::duration_cast<std::chrono::milliseconds>(reconnectInterval);
  pacer_.Restart(settings, waitClock);
  if (UseQueueSend) {
    // Created before the send thread starts, since SendLoop uses the queue without a null check. A
    // size of zero or less becomes 1.
    sendQueue = std::make_unique<support::SyncQueue<std::vector<std::uint8_t>>>(
        static_cast<std::size_t>(sendQueueSize > 0 ? sendQueueSize : 1));
    (void)send_thread_.Start("tcp-tx", [this](std::stop_token st) { SendLoop(st); });
  }
  (void)recv_thread_.Start("tcp-rx", [this](std::stop_token st) { RecvLoop(st); });
}

void ASyncTcpClient::Stop() noexcept {
  // Set before any thread is woken, so that a woken thread finds it true and does not redial.
  IsTerminated = true;
  int expected = 1;
  if (!startflag.compare_exchange_strong(expected, 0)) {
    log::ProcessLogger()->Debugf("[%d]连接尚未开启", object_id);
    return;
  }
  {
    std::lock_guard lock(text_mu_);
    LastDisMsg = "主动关闭连接";
  }
  log::ProcessLogger()->Debugf("[%d][%s]主动关闭连接", object_id, shown_address_);
  recv_thread_.RequestStop();
  send_thread_.RequestStop();
  if (sendQueue) sendQueue->Close();
  { std::lock_guard lock(sleep_mu_); }
  // Taking sleep_mu_ just before closes a gap: otherwise this notify could fall between a
  // sleeper's look at IsTerminated and its wait, and be missed.
  sleep_cv_.notify_all();
  conn_.Shutdown();
  Announce();           // a live connection is announced here, on the caller's thread
  recv_thread_.Stop();  // from the receive thread itself: no join, the thread ends after its callback
  send_thread_.Stop();
  // Closed after the joins, so that no joined thread can still use a descriptor number the system
  // may hand out again.
  conn_.Close();
}

// The predicate is constantly false, so a notify does not end this wait, only the time or a stop
// request does. The result is true when the caller may go on.
bool ASyncTcpClient::SleepFor(const std::stop_token& stop, std::chrono::nanoseconds d) {
  std::unique_lock lock(sleep_mu_);
  sleep_cv_.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested() && !IsTerminated;
}

// Unlike SleepFor, this ends early on a notify once IsTerminated is set.
void ASyncTcpClient::SleepUntil(const std::stop_token& stop, Clock::time_point deadline) {
  std::unique_lock lock(sleep_mu_);
  sleep_cv_.wait_until(lock, stop, deadline, [this] { return IsTerminated.load(); });
}

void ASyncTcpClient::BreakConnect() noexcept {
  // Shuts down without closing: the descriptor remains the receive thread's to close.
  if (Connected) conn_.Shutdown();
}

DialStatus ASyncTcpClient::Refuse(const std::string& reason, std::optional<std::chrono::seconds> retry_after) {
  // The pacer hears of the refusal before the socket goes down, because the receive thread may run
  // Announce, and with it Lost, right after the shutdown.
  DialStatus status = pacer_.Refused(retry_after);
  SetLastDisMsgIfEmpty(reason);
  BreakConnect();
  return status;
}

void ASyncTcpClient::Announce() noexcept {
  int expected = 0;
  // Stop and the receive thread can both arrive for the same loss. The one that finds workingflag
  // taken returns at once without waiting for the other's handler.
  if (!Connected || !workingflag.compare_exchange_strong(expected, 1)) return;
  if (OnDisconnected) OnDisconnected(*this);
  pacer_.Lost();  // after the owner's handler, which may have judged the loss a refusal
  // Cleared before workingflag is released, so a later caller finds nothing left to announce.
  // During the handler IsConnected is still true.
  Connected = false;
  workingflag = 0;
}

// Makes one dial and returns true only with a live connection. A false from BeforeConnectCb skips
// the attempt without counting as a failed dial, and RecvLoop then pauses as after a failure.
bool ASyncTcpClient::ConnectAttempt(const std::stop_token& stop) {
  {
    std::lock_guard lock(text_mu_);
    LastConnectErr.clear();
    LastDisMsg.clear();
  }
  if (BeforeConnectCb && !BeforeConnectCb(*this)) return false;
  support::Result<int> fd =
      DailCb ? DailCb("tcp", RemoteAddress)
             : DialTcp(RemoteAddress, ConnectTimeout, [&] { return stop.stop_requested() || IsTerminated.load(); });
  if (!fd) {
    if (IsTerminated) return false;  // the dial was cut short by Stop: no failure to report
    log::ProcessLogger()->Debugf(" [%d][%s]连接出现异常：%v", object_id, shown_address_, fd.error());
    {
      std::lock_guard lock(text_mu_);
      LastConnectErr = fd.error();
    }
    pacer_.DialFailed();
    // Called with text_mu_ released, so the handler can read GetLastConnectErr without deadlock.
    if (OnConnectFail) OnConnectFail(*this);
    return false;
  }
  conn_.Attach(*fd);
  if (IsTerminated) {  // Stop came while dialling: it found no socket to shut down
    conn_.Close();
    return false;
  }
  pacer_.Connected();
  // Set before OnConnected so the handler can already send; PostSendBuffer drops data while this
  // is false.
  Connected = true;
  if (OnConnected) OnConnected(*this);
  // Counts the connect as activity, so a peer that never sends anything can still time out.
  LastRecvTime = Ticks(Clock::now());
  return true;
}

void ASyncTcpClient::RecvLoop(std::stop_token stop) noexcept {
  // A block size of 0 becomes 1024, as reading into an empty buffer would return 0 and look like a
  // closed connection.
  std::vector<std::uint8_t> buf(RecvBlockSize > 0 ? RecvBlockSize : 1024);
  for (;;) {
    if (!Connected) {
      if (IsTerminated || stop.stop_requested()) break;
      if (pacer_.DialDue() && ConnectAttempt(stop)) continue;
      if (IsTerminated || stop.stop_requested()) break;
      pacer_.Pause(retryPause, [&](Clock::time_point until) { SleepUntil(stop, until); });
      continue;
    }
    if (IsTerminated || stop.stop_requested()) {
      conn_.Shutdown();
      Announce();
      break;
    }
    const int fd = conn_.Get();
    // Only this thread closes the descriptor while the client runs, so it stays valid here.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // 0 means the peer closed its side; an interrupted call is simply repeated.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      const std::string error = n == 0 ? "EOF" : std::strerror(errno);
      SetLastDisMsgIfEmpty(" 接受数据时出现了异常: " + error);
      log::ProcessLogger()->Debugf("[%d][%s]处理接受时出现了异常:%s", object_id, shown_address_, error);
      conn_.Shutdown();
      Announce();
      // Once terminated, the descriptor is left for Stop to close.
      if (!IsTerminated) conn_.Close();
      if (IsTerminated || stop.stop_requested()) break;
      continue;
    }
    // Data that arrives after a stop is dropped, not handed to OnRecvBuffer.
    if (IsTerminated) {
      Announce();
      break;
    }
    LastRecvTime = Ticks(Clock::now());
    pacer_.Data();
    // The span points into buf, which the next read overwrites; a handler must copy what it keeps.
    if (OnRecvBuffer) OnRecvBuffer(*this, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  log::ProcessLogger()->Debugf("[%d][%s]循环接收任务工作退出！", object_id, shown_address_);
}

int ASyncTcpClient::WriteAll(std::span<const std::uint8_t> data, std::string& error) {
  auto out = conn_.WriteAll(data);
  // Callers take an empty error as success, so a missing socket needs a text of its own.
  error = out.had_socket ? std::move(out.error) : "use of closed network connection";
  return out.written;
}

int ASyncTcpClient::PostSendBuffer(std::span<const std::uint8_t> data) {
  if (!Connected) {
    log::ProcessLogger()->Debugf("连接(%s)已经断开，不投递到发送队列！", shown_address_);
    return 0;
  }
  if (UseQueueSend) {
    // Queues a copy, so the caller may reuse its buffer. A full queue refuses the whole buffer but
    // leaves the connection up, and the size returned means accepted, not sent.
    if (!sendQueue || !sendQueue->TryPush(std::vector<std::uint8_t>(data.begin(), data.end()))) {
      log::ProcessLogger()->Infof("%s 处理发送数据时出现了异常:发送队列堆积[%d]", shown_address_, sendQueueSize);
      return 0;
    }
    return static_cast<int>(data.size());
  }
  std::string error;
  const int written = WriteAll(data, error);
  if (!error.empty()) {
    log::ProcessLogger()->Infof("%s 处理发送数据时出现了异常:%v", shown_address_, error);
    BreakConnect();
  }
  // Bytes written before an error still count, here and in the result.
  sendBytes += written;
  lastSendTime = Ticks(Clock::now());
  if (written > 0) pacer_.Data();
  return written;
}

void ASyncTcpClient::SendLoop(std::stop_token stop) noexcept {
  while (!stop.stop_requested()) {
    if (!Connected) {
      if (IsTerminated) break;
      // Buffers queued before a loss stay in the queue and go out on the next connection.
      SleepFor(stop, retryPause);
      continue;
    }
    // The short wait lets the loop notice a lost connection while the queue is empty. A buffer
    // taken out is not put back if its write fails.
    auto item = sendQueue->PopWaitFor(stop, std::chrono::milliseconds(200));
    if (!item) continue;
    std::string error;
    if (WriteAll(*item, error) > 0) pacer_.Data();
    if (!error.empty()) {
      log::ProcessLogger()->Debugf("[%d][%s]处理发送数据时出现了异常:%s", object_id, shown_address_, error);
      BreakConnect();
    }
  }
  log::ProcessLogger()->Debugf("[%d][%s]循环发送任务工作退出！", object_id, shown_address_);
}

bool ASyncTcpClient::CheckRecvTimeOut(int seconds) const {
  const std::int64_t last = LastRecvTime.load();
  if (!Connected || last == 0) return false;
  const auto idle =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - Clock::time_point(Clock::duration(last)));
  // Whole seconds are compared: with a limit of 30, an idle time of 30.9 s counts as 30 and
  // passes, while 31 s is a timeout.
  return idle.count() > seconds;
}

bool ASyncTcpClient::CheckSendTimeOut(int seconds) const {
  // Only the direct path of PostSendBuffer stores this time; SendLoop does not.
  const std::int64_t last = lastSendTime.load();
  if (!Connected || last == 0) return false;
  const auto idle =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - Clock::time_point(Clock::duration(last)));
  return idle.count() > seconds;
}

bool ASyncTcpClient::CheckBreakConnectIfRecvTimeOut(int seconds) {
  if (!CheckRecvTimeOut(seconds)) return false;
  // True means the shutdown was requested; the receive thread announces the loss afterwards.
  BreakConnect();
  return true;
}

bool ASyncTcpClient::CheckBreakConnectIfTimeOut(int seconds) {
  // Recent traffic either way keeps the connection: with a limit of 60, 90 s without input but a
  // direct send 10 s ago gives false.
  if (!CheckRecvTimeOut(seconds) || !CheckSendTimeOut(seconds)) return false;
  BreakConnect();
  return true;
}

}  // namespace rtcmscope::net
