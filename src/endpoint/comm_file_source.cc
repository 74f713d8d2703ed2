#include "endpoint/comm_file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log/logger.h"

namespace rtcmscope::endpoint {

namespace {
constexpr std::size_t kBlockSize = 1024;  // the endpoints' receive block size
// Bytes read per system call: the listeners still get them in receive-sized blocks, as from
// every other endpoint (a raw file recorder dates each block it gets).
constexpr std::size_t kReadSize = 64 * kBlockSize;
}  // namespace

CommResult NewCommFileSourceFromCmd(std::string_view cmdline) {
  constexpr std::string_view kScheme = "file://";
  if (!cmdline.starts_with(kScheme) || cmdline.size() == kScheme.size()) {
    return support::Error{fmt::format("file source: no file named in {}", cmdline)};
  }
  std::string path(cmdline.substr(kScheme.size()));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::Error{fmt::format("file source: cannot open {}: {}", path, std::strerror(errno))};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return support::Error{fmt::format("file source: cannot read {}: {}", path, "not a regular file")};
  }
  return std::shared_ptr<I_Comm>(std::make_shared<CommFileSource>(std::move(path), fd));
}

CommFileSource::CommFileSource(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

CommFileSource::~CommFileSource() {
  Stop();
  if (fd_ >= 0) ::close(fd_);
}

int CommFileSource::Send(std::span<const std::uint8_t> /*data*/, int /*len*/) { return 0; }

void CommFileSource::Start() {
  if (started_.exchange(true)) return;  // one replay per endpoint
  (void)reader_.Start("file-src", [this](std::stop_token st) { ReadLoop(st); });
}

void CommFileSource::Stop() noexcept {
  reader_.Stop();  // from a listener on the reader itself: the destructor joins
}

void CommFileSource::ReadLoop(std::stop_token stop) noexcept {
  listeners_.RaiseConnect(*this);
  std::vector<std::uint8_t> buffer(kReadSize);
  while (!stop.stop_requested()) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log::ProcessLogger()->Errf("file source %s: %s", path_, std::strerror(errno));
      break;
    }
    if (n == 0) {
      finished_ = true;
      break;
    }
    const std::span<const std::uint8_t> got(buffer.data(), static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < got.size() && !stop.stop_requested(); at += kBlockSize) {
      listeners_.RaiseReceive(*this, got.subspan(at, std::min(kBlockSize, got.size() - at)));
    }
  }
  if (!stop.stop_requested() || finished_) listeners_.RaiseDisconnect(*this);
}

}  // namespace rtcmscope::endpoint
