#include "net/async_tcp_client_ex.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/printf.h>

#include "log/logger.h"
#include "net/tcp_dial.h"
#include "support/debug_mode.h"
#include "support/multi_group_task.h"
#include "support/object_dna.h"
#include "support/text_helpers.h"
#include "support/time_helpers.h"
#include "support/time_value.h"

namespace rtcmscope::net {

namespace {

// Process-wide serial number of stop requests, shown in their reasons in debug mode; from 1.
std::uint64_t NewOperaSN() {
  static std::atomic<std::uint64_t> sn{0};
  return ++sn;
}

constexpr const char* kClosedText = "连接已经被关闭";

// The client whose write runs on this thread, so that a Stop called from inside that write's
// callback does not wait for the write itself.
thread_local const ASyncTcpClientEx* tl_writing_client = nullptr;

}  // namespace

/// Counts a write as begun for Stop, unless the client stopped or restarted since the post.
class ASyncTcpClientEx::WriteScope {
 public:
  WriteScope(ASyncTcpClientEx& c, std::uint64_t run) : c_(c) {
    std::lock_guard lock(c_.run_mu_);
    active_ = c_.startflag.load() == 1 && run == c_.run_;
    if (active_) ++c_.inflight_;
    if (active_) {
      previous_ = tl_writing_client;
      tl_writing_client = &c_;
    }
  }
  ~WriteScope() {
    if (!active_) return;
    tl_writing_client = previous_;
    std::lock_guard lock(c_.run_mu_);
    --c_.inflight_;
    c_.run_cv_.notify_all();
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  bool active() const { return active_; }

 private:
  ASyncTcpClientEx& c_;
  bool active_ = false;
  const ASyncTcpClientEx* previous_ = nullptr;
};

ASyncTcpClientEx::ASyncTcpClientEx(Key) : object_id(support::NewObjectDNA()) {}

ASyncTcpClientEx::~ASyncTcpClientEx() { StopImpl(false); }

std::shared_ptr<ASyncTcpClientEx> NewASyncTcpClientEx() {
  return std::make_shared<ASyncTcpClientEx>(ASyncTcpClientEx::Key{});
}

void ASyncTcpClientEx::SetAddress(std::string address) {
  std::lock_guard lock(text_mu_);
  RemoteAddress = std::move(address);
}

std::string ASyncTcpClientEx::ShownAddress() const { return support::MaskUserInfo(GetAddress()); }

std::string ASyncTcpClientEx::GetAddress() const {
  std::lock_guard lock(text_mu_);
  return RemoteAddress;
}

std::string ASyncTcpClientEx::GetLastDisMsg() const {
  std::lock_guard lock(text_mu_);
  return LastDisMsg;
}

std::string ASyncTcpClientEx::GetLastConnectErr() const {
  std::lock_guard lock(text_mu_);
  return LastConnectErr;
}

void ASyncTcpClientEx::Start() {
  {
    std::lock_guard lock(run_mu_);
    int expected = 0;
    if (!startflag.compare_exchange_strong(expected, 1)) {
      log::ProcessLogger()->Warnf("连接已经打开！请勿重复启动");
      return;
    }
    if (recv_thread_.IsCurrent()) {  // the thread cannot join itself to start its successor
      startflag = 0;
      return;
    }
    ++run_;  // writes posted in an earlier run are dropped
  }
  // The previous run's thread has been joined by Stop, unless Stop ran on that thread.
  recv_thread_.Stop();
  start_t = Ticks(Clock::now());
  IsTerminated = false;
  BackoffSettings settings;
  static_cast<BackoffLimits&>(settings) = Backoff;
  settings.dial_failed_first_retry = std::chrono::duration_cast<std::chrono::milliseconds>(retryPause);
  settings.lost_first_retry = std::chrono::duration_cast<std::chrono::milliseconds>(reconnectInterval);
  pacer_.Restart(settings, waitClock);  // the first dial after Start is immediate
  (void)recv_thread_.Start("tcp-rx", [this](std::stop_token st) { RecvLoop(st); });
}

void ASyncTcpClientEx::Stop() noexcept { StopImpl(true); }

void ASyncTcpClientEx::StopImpl(bool log_if_stopped) noexcept {
  IsTerminated = true;
  {
    std::lock_guard lock(run_mu_);
    int expected = 1;
    if (!startflag.compare_exchange_strong(expected, 0)) {
      if (log_if_stopped) log::ProcessLogger()->Debugf("[%d]连接尚未开启", object_id);
      return;
    }
  }
  stop_t = Ticks(Clock::now());
  RequestDisconnect(support::DebugModeOn() ? fmt::sprintf("连接请求关闭, sn:%d", NewOperaSN())
                                           : std::string("连接请求关闭"));
  // A connection being set up right now has no flag to swap yet: wake its read all the same.
  conn_.Shutdown();
  recv_thread_.RequestStop();
  { std::lock_guard lock(sleep_mu_); }
  sleep_cv_.notify_all();
  if (!recv_thread_.IsCurrent()) {
    recv_thread_.Stop();
    conn_.Close();  // normally closed already; left open when the thread ended on a fault
  }
  // Writes that had begun end promptly: the shutdown above fails a write blocked on the socket.
  std::unique_lock lock(run_mu_);
  const int own = tl_writing_client == this ? 1 : 0;
  run_cv_.wait(lock, [&] { return inflight_ <= own; });
}

void ASyncTcpClientEx::RequestDisconnect(const std::string& reason) {
  // The receive thread sees the loss through its read and closes the descriptor.
  (void)conn_.ShutdownIf([&] {
    int expected = 1;
    if (!connectflag.compare_exchange_strong(expected, 0)) return false;
    std::lock_guard text_lock(text_mu_);
    LastDisMsg = fmt::sprintf("[%s]%s", support::DateTimeStringForShortShow(support::Time::Now()), reason);
    return true;
  });
}

DialStatus ASyncTcpClientEx::Refuse(const std::string& reason, std::optional<std::chrono::seconds> retry_after) {
  DialStatus status = pacer_.Refused(retry_after);
  RequestDisconnect(reason);
  return status;
}

int ASyncTcpClientEx::ObtainConnection(const std::stop_token& stop) {
  if (const int current = conn_.Get(); current >= 0) return current;
  if (IsTerminated) return -1;
  if (!pacer_.DialDue()) return -1;
  if (BeforeConnectCb && !BeforeConnectCb(*this)) return -1;
  const std::string address = GetAddress();
  support::Result<int> fd =
      DailCb ? DailCb("tcp", address)
             : DialTcp(address, ConnectTimeout, [&] { return stop.stop_requested() || IsTerminated.load(); });
  if (!fd) {
    if (IsTerminated) return -1;  // the dial was cut short by Stop: no failure to report
    if (OnErrEvent) OnErrEvent(*this, fd.error(), kErrConnect);
    {
      std::lock_guard lock(text_mu_);
      LastConnectErr = fd.error();
    }
    pacer_.DialFailed();
    if (OnConnectFail) OnConnectFail(*this);
    return -1;
  }
  conn_.Attach(*fd);
  // Stop checks for a socket after raising IsTerminated: one of the two sees the other.
  if (IsTerminated) {
    conn_.Close();
    return -1;
  }
  // The times are reset before the connection counts as up, so an idle check made meanwhile
  // does not measure from an earlier connection.
  connectTime = Ticks(Clock::now());
  LastRecvTime = 0;
  pacer_.Connected();
  connectflag = 1;
  if (OnConnected) OnConnected(*this);
  return *fd;
}

void ASyncTcpClientEx::LoseConnection(const std::string& error) {
  RequestDisconnect("接收数据出现异常:" + error);  // recorded only when no reason is yet
  if (OnErrEvent) OnErrEvent(*this, error, kErrRead);
  if (OnDisconnected) OnDisconnected(*this);
  pacer_.Lost();  // after the owner's handler, which may have judged the loss a refusal
  connectflag = 0;
  conn_.Close();
}

void ASyncTcpClientEx::WaitBeforeNextPass(const std::stop_token& stop) {
  pacer_.Pause(retryPause, [&](Clock::time_point until) {
    std::unique_lock lock(sleep_mu_);
    sleep_cv_.wait_until(lock, stop, until, [this] { return IsTerminated.load(); });
  });
}

void ASyncTcpClientEx::RecvLoop(std::stop_token stop) {
  std::vector<std::uint8_t> buf(RecvBlockSize > 0 ? RecvBlockSize : 1024);
  for (;;) {
    // Only this thread closes the descriptor while the client runs, so it stays valid here.
    const int fd = ObtainConnection(stop);
    if (fd >= 0) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        if (IsTerminated) {
          RequestDisconnect("任务终止,请求断线");
          continue;
        }
        LastRecvTime = Ticks(Clock::now());
        pacer_.Data();
        if (OnRecvBuffer) OnRecvBuffer(*this, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      LoseConnection(n == 0 ? "EOF" : std::strerror(errno));
    }
    if (IsTerminated || stop.stop_requested()) break;
    WaitBeforeNextPass(stop);
  }
  log::ProcessLogger()->Debugf("[%d][%s]循环接收任务工作退出！", object_id, ShownAddress());
}

void ASyncTcpClientEx::PooledWrite(std::uint64_t run, const std::vector<std::uint8_t>& bytes) {
  WriteScope scope(*this, run);
  if (!scope.active()) return;  // stopped (or restarted) since the post: nothing to report to
  const auto out = conn_.WriteAll(bytes);
  if (!out.had_socket) {
    if (OnErrEvent) OnErrEvent(*this, kClosedText, kErrWrite);
    return;
  }
  if (!out.error.empty()) {
    if (OnErrEvent) OnErrEvent(*this, out.error, kErrWrite);
    RequestDisconnect(out.error);
    return;
  }
  sendBytes += out.written;
  lastSendTime = Ticks(Clock::now());
}

int ASyncTcpClientEx::PostSendBuffer(std::vector<std::uint8_t> bytes) {
  std::uint64_t run = 0;
  {
    std::lock_guard lock(run_mu_);
    if (startflag.load() == 1) run = run_;
  }
  if (run == 0) {
    log::ProcessLogger()->Debugf("连接(%s)已经断开，不投递到发送队列！", ShownAddress());
    return 0;
  }
  const int size = static_cast<int>(bytes.size());
  if (UseQueueSend) {
    std::weak_ptr<ASyncTcpClientEx> weak = weak_from_this();
    const auto posted =
        support::DefaultWorkers().PostTaskFunc(object_id, [weak = std::move(weak), run, data = std::move(bytes)] {
          if (const auto self = weak.lock()) self->PooledWrite(run, data);
        });
    if (!posted) {
      // A refused post loses the bytes: say so instead of reporting them as sent.
      log::ProcessLogger()->Infof("%s 处理发送数据时出现了异常:%s", ShownAddress(), posted.error());
      return 0;
    }
    return size;
  }
  WriteScope scope(*this, run);
  if (!scope.active()) return 0;
  const auto out = conn_.WriteAll(bytes);
  if (!out.had_socket) {
    if (OnErrEvent) OnErrEvent(*this, kClosedText, kErrWrite);
    return 0;
  }
  if (!out.error.empty()) {
    if (OnErrEvent) OnErrEvent(*this, out.error, kErrWrite);
    RequestDisconnect(out.error);
  }
  sendBytes += out.written;
  lastSendTime = Ticks(Clock::now());
  return out.written;
}

bool ASyncTcpClientEx::CheckRecvTimeOut(int seconds) const {
  if (connectflag.load() != 1) return false;
  std::int64_t ref = LastRecvTime.load();
  const std::int64_t connected = connectTime.load();
  if (ref == 0 || ref < connected) ref = connected;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - FromTicks(ref));
  return idle.count() > seconds;
}

bool ASyncTcpClientEx::CheckBreakConnectIfRecvTimeOut(int seconds) {
  if (!CheckRecvTimeOut(seconds)) return false;
  RequestDisconnect("接收数据超时...");
  return true;
}

}  // namespace rtcmscope::net
