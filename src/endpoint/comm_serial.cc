#include "endpoint/comm_serial.h"

// The kernel's termios2 interface (arbitrary speeds through BOTHER). It cannot be mixed with
// glibc's <termios.h>, which defines a different struct termios, so only the kernel header is used.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "log/logger.h"
#include "log/printf_format.h"
#include "support/fault_guard.h"
#include "support/text_helpers.h"
#include "support/time_helpers.h"

// How the threads cooperate:
//
//   owner ── Start ──> receive thread                     watchdog (checkTimer, an IntervalWorker)
//                      each pass:                         every checkInterval:
//                        closeRequested? close the port     silent for more than
//                        not open? open, or wait 2 s        RecvTimeOutSec seconds?
//                        poll(port, wake) up to 3 s           closeRequested = true,
//                          data    -> OnReceive               wake the receive thread
//                          nothing -> Warn
//                          error   -> Warn, wait 2 s
//                          woken   -> next pass
//   owner ── Stop ───> isTerminated, wake, stop the watchdog, join the receive thread; the receive
//                      thread closes the port as it leaves
//
// Only the receive thread opens and closes the descriptor, so no one closes it under a pending
// read; the watchdog and Stop ask for the close and wake the thread through an eventfd instead of
// waiting out the read time-out. Send uses the descriptor under `lock`, which the close takes too.

namespace rtcmscope::endpoint {

namespace {

constexpr std::size_t kRecvBlockSize = 1024;  // the endpoints' receive block size
constexpr int kDefaultSpeed = 115200;
constexpr std::chrono::milliseconds kReadTimeOut{3000};
constexpr std::chrono::milliseconds kRetryPause{2000};
constexpr int kWriteStallMs = 3000;  // a write that makes no progress for this long gives up

std::string ErrnoText(int err) { return std::strerror(err); }

/// The speed code of a standard rate, or 0 when the rate has none.
tcflag_t StandardSpeedCode(int baud) {
  static constexpr std::array<std::pair<int, tcflag_t>, 30> kCodes = {{
      {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  }};
  for (const auto& [rate, code] : kCodes) {
    if (rate == baud) return code;
  }
  return 0;
}

/// A decimal 32-bit integer with an optional sign, or the reason it is none.
support::Result<int> ParseSpeed(std::string_view text) {
  std::string_view digits = text;
  const bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  const bool whole = end == digits.data() + digits.size();
  if (!digits.empty() && !(plus && digits.front() == '-') && whole) {
    if (ec == std::errc()) return value;
    if (ec == std::errc::result_out_of_range) {
      return support::Error{fmt::format("parsing {}: value out of range", support::QuoteText(text))};
    }
  }
  return support::Error{fmt::format("parsing {}: invalid syntax", support::QuoteText(text))};
}

}  // namespace

support::Result<int> OpenSerialPort(const SerialConf& conf) {
  if (conf.baud <= 0) return support::Error{fmt::format("open {}: invalid speed {}", conf.name, conf.baud)};
  // Non-blocking: the open must not wait for a carrier, and reads and writes are driven by poll()
  // so that they can be woken and bounded.
  const int fd = ::open(conf.name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return support::Error{fmt::format("open {}: {}", conf.name, ErrnoText(errno))};
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) {
    const int err = errno;
    ::close(fd);
    return support::Error{fmt::format("open {}: {}", conf.name, ErrnoText(err))};
  }
  // Raw bytes in and out: no line editing, echo, signals, translation or software flow control.
  tio.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // 8 data bits, no parity, 1 stop bit, no hardware flow control, modem lines ignored.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  // The line's read time-out: a blocking read returns what has arrived, or nothing after 3 s of
  // silence. The receive thread waits in poll() with the same limit instead, so it can be woken.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 30;
  const tcflag_t code = StandardSpeedCode(conf.baud);
  tio.c_cflag |= code != 0 ? code : static_cast<tcflag_t>(BOTHER);
  tio.c_ispeed = static_cast<speed_t>(conf.baud);
  tio.c_ospeed = static_cast<speed_t>(conf.baud);
  if (::ioctl(fd, TCSETS2, &tio) != 0) {
    const int err = errno;
    ::close(fd);
    return support::Error{fmt::format("open {}: speed {}: {}", conf.name, conf.baud, ErrnoText(err))};
  }
  return fd;
}

CommSerial::CommSerial(std::string port, int baudrate_in)
    : id(port),
      devid(std::move(port)),
      baudrate(baudrate_in),
      checkTimer(
          checkInterval,
          [this] {
            if (!isTerminated) checkTimeOut();
          },
          "serial-watch") {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // without it waits only end on their time-out
}

CommSerial::~CommSerial() {
  Stop();
  // A receive thread ended by a fault may have left the port open.
  if (devHandle >= 0) ::close(devHandle);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::shared_ptr<CommSerial> NewCommSerial(std::string port, int baudrate) {
  return std::make_shared<CommSerial>(std::move(port), baudrate);
}

CommResult NewCommSerialFromCmd(std::string_view cmdline) {
  constexpr std::string_view kScheme = "com://";
  if (cmdline.size() <= 5 || !cmdline.starts_with(kScheme)) return std::shared_ptr<I_Comm>();
  const std::string_view rest = cmdline.substr(kScheme.size());
  const auto colon = rest.find(':');
  const std::string_view port = rest.substr(0, colon);
  std::string_view speed_text = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  speed_text = speed_text.substr(0, speed_text.find('/'));  // what follows a '/' is ignored
  int speed = kDefaultSpeed;
  if (auto parsed = ParseSpeed(speed_text)) {
    speed = *parsed;
  } else {
    log::ProcessLogger()->Errf("str to int erro:%v", parsed.error());
  }
  return std::shared_ptr<I_Comm>(NewCommSerial(std::string(port), speed));
}

bool CommSerial::IsOpen() const {
  const std::shared_lock guard(lock);
  return devHandle >= 0;
}

int CommSerial::Send(std::span<const std::uint8_t> data, int len) {
  if (len < 1) return 0;
  data = data.first(std::min(data.size(), static_cast<std::size_t>(len)));
  const std::unique_lock guard(lock);
  if (devHandle < 0) return 0;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(devHandle, data.data() + done, data.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) break;
    // The output buffer is full: wait for room, but not forever, so a stalled line cannot hold
    // the lock (and with it the receive thread's close) indefinitely.
    pollfd p{devHandle, POLLOUT, 0};
    const int r = ::poll(&p, 1, kWriteStallMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
  }
  return static_cast<int>(done);
}

void CommSerial::Start() {
  const std::lock_guard guard(start_mu_);
  if (recvTask.joinable() || checkTimer.started()) return;  // one receive thread per endpoint
  serialconf = SerialConf{devid, baudrate};
  isTerminated = false;
  closeRequested = false;
  {
    const std::lock_guard time_guard(time_mu_);
    lastrecv = support::Time::Now();
  }
  rcvcnt = 0;
  DrainWake();  // a wake left from an earlier Stop
  running_ = true;
  const std::string debug_text = log::SafeSprintf("com %s", id);
  (void)recvTask.Start("serial-rx", [this, debug_text](std::stop_token) {
    support::PanicHandlerWithDebugString(debug_text, [this] { innerStartRecv(); });
  });
  checkTimer.set_period(checkInterval);
  (void)checkTimer.Start();
}

void CommSerial::Stop() noexcept {
  isTerminated = true;
  if (running_.exchange(false)) log::ProcessLogger()->Infof("CommSerialStop");
  Wake();
  {
    const std::lock_guard guard(start_mu_);
    checkTimer.Stop();  // wakes its wait; the watchdog takes none of the locks held here
  }
  // Joined without start_mu_: a listener on the receive thread may call Start or Stop. Called
  // from such a listener, it does not wait: the thread leaves once the callback returns, and
  // whoever stops or destroys the endpoint next joins it.
  recvTask.Stop();
}

void CommSerial::Wake() noexcept {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void CommSerial::DrainWake() noexcept {
  if (wake_fd_ < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
}

void CommSerial::WaitWake(std::chrono::milliseconds limit) {
  // A wake written before this wait began is still pending in the eventfd, so none is lost.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{wake_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) DrainWake();
    return;
  }
}

bool CommSerial::checkSerialHandle() {
  if (isTerminated) return false;
  if (devHandle >= 0) return true;
  auto fd = OpenSerialPort(serialconf);
  if (!fd) {
    log::ProcessLogger()->Warnf("open com(%s) fault:%v", devid, fd.error());
    return false;
  }
  log::ProcessLogger()->Debugf("open com(%s) succ", devid);
  {
    const std::unique_lock guard(lock);
    devHandle = *fd;
  }
  // An open port is this endpoint's connection: wrappers that act on a connection (a poll
  // command sent on every connect) need to hear of it.
  listeners.RaiseConnect(*this);
  return true;
}

void CommSerial::ClosePort() {
  int fd = -1;
  {
    // Waits for a Send in progress; afterwards no one can reach the old descriptor.
    const std::unique_lock guard(lock);
    fd = std::exchange(devHandle, -1);
  }
  if (fd < 0) return;
  if (::close(fd) != 0) log::ProcessLogger()->Warnf("close com:%s err:%v", devid, ErrnoText(errno));
  listeners.RaiseDisconnect(*this);
}

CommSerial::ReadOutcome CommSerial::ReadPort(std::span<std::uint8_t> buf) {
  const auto deadline = std::chrono::steady_clock::now() + kReadTimeOut;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {ReadKind::kTimeOut, 0, {}};
    std::array<pollfd, 2> fds = {pollfd{devHandle, POLLIN, 0}, pollfd{wake_fd_, POLLIN, 0}};
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {ReadKind::kError, 0, ErrnoText(errno)};
    if (r == 0) return {ReadKind::kTimeOut, 0, {}};
    if (fds[1].revents != 0) {
      DrainWake();
      return {ReadKind::kWoken, 0, {}};
    }
    const ssize_t n = ::read(devHandle, buf.data(), buf.size());
    if (n > 0) return {ReadKind::kData, static_cast<std::size_t>(n), {}};
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return {ReadKind::kError, 0, ErrnoText(errno)};
    // Readable but no byte: the line hung up (a device unplugged). Reading again at once would
    // spin, so this counts as an error and takes the error pause.
    return {ReadKind::kError, 0, "EOF"};
  }
}

void CommSerial::innerStartRecv() {
  std::vector<std::uint8_t> buf(kRecvBlockSize);
  for (;;) {
    if (closeRequested.exchange(false)) ClosePort();  // the watchdog found the port silent
    if (checkSerialHandle()) {
      const ReadOutcome got = ReadPort(buf);
      if (isTerminated) {
        log::ProcessLogger()->Infof("CommSerial-ExitCycle-innerStartRecv-1");
        break;
      }
      switch (got.kind) {
        case ReadKind::kData:
          rcvcnt += static_cast<std::int64_t>(got.n);
          {
            const std::lock_guard guard(time_mu_);
            lastrecv = support::Time::Now();
          }
          // Only the bytes read are handed on, never the rest of the block.
          listeners.RaiseReceive(*this, std::span<const std::uint8_t>(buf).first(got.n));
          break;
        case ReadKind::kTimeOut: log::ProcessLogger()->Warnf("#read com(%s:%d) fail n = 0\r\n", id, baudrate); break;
        case ReadKind::kWoken: break;  // a close request or Stop; both are looked at on the next pass
        case ReadKind::kError:
          log::ProcessLogger()->Warnf("#read com(%s:%d) has err:%v\r\n", id, baudrate, got.error);
          WaitWake(kRetryPause);
          break;
      }
    } else {
      if (isTerminated) {
        log::ProcessLogger()->Infof("CommSerial-ExitCycle-innerStartRecv-2");
        break;
      }
      WaitWake(kRetryPause);
    }
  }
  log::ProcessLogger()->Infof("CommSerial-ExitCycle-innerStartRecv-1");
  ClosePort();
}

void CommSerial::checkTimeOut() {
  const support::Time now = support::Time::Now();
  {
    const std::lock_guard guard(time_mu_);
    if (support::SecondOf(lastrecv, now) <= RecvTimeOutSec) return;
    lastrecv = now;
  }
  bool open = false;
  {
    const std::shared_lock guard(lock);
    open = devHandle >= 0;
  }
  if (open && !closeRequested.exchange(true)) {
    Wake();
    log::ProcessLogger()->Warnf("#read com:%s(%d) time out, will be reconnect\r\n", devid, baudrate);
  } else {
    log::ProcessLogger()->Warnf("#read com:%s(%d) time out, com is nil\r\n", devid, baudrate);
  }
}

}  // namespace rtcmscope::endpoint
