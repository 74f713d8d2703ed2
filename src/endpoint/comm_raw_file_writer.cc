#include "endpoint/comm_raw_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "endpoint/scheme_help.h"
#include "endpoint/url_escape.h"
#include "log/log_writers.h"
#include "log/logger.h"
#include "log/warn_limiter.h"
#include "support/text_helpers.h"
#include "support/time_helpers.h"

namespace rtcmscope::endpoint {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

constexpr std::size_t kDefaultWBufSize = 4096;
// A buffer size is an operator's number; beyond this it only risks the process's memory.
constexpr std::int64_t kMaxWBufSize = std::int64_t{64} << 20;

std::string PlatformPath(std::string_view pattern) {
  std::string out(pattern);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::size_t EffectiveWBufSize(std::int64_t configured) {
  if (configured < 1) return kDefaultWBufSize;
  return static_cast<std::size_t>(std::min(configured, kMaxWBufSize));
}

// The first `len` bytes of `data` (all of it for len < 1 or a len beyond it), no more than an int
// can count.
std::span<const std::uint8_t> SendSpan(std::span<const std::uint8_t> data, int len) {
  if (len >= 1 && static_cast<std::size_t>(len) < data.size()) data = data.first(static_cast<std::size_t>(len));
  if (data.size() > static_cast<std::size_t>(INT_MAX)) data = data.first(static_cast<std::size_t>(INT_MAX));
  return data;
}

std::string TrimEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

void LogStartName(bool utc, const std::string& name) {
  if (utc) {
    log::ProcessLogger()->Debugf("输出文件(当前)(采用UTC时间):%s", name);
  } else {
    log::ProcessLogger()->Debugf("输出文件(当前)(采用本地时间):%s", name);
  }
}

support::Time InZone(const support::Time& t, bool utc) { return utc ? t.UTC() : t.Local(); }

// "SCHEME" + "FLAG/PATTERN": the flag (or options) and the pattern, or none when the text after
// the scheme has no '/' or nothing follows it (an empty pattern could never be opened). With no
// flag ("SCHEME" + "/data/x.bin") the '/' is the start of the path, not the field separator:
// cutting it off would make an absolute path relative to the working directory. Either reading
// of a text after the scheme that starts with '/' gives an absolute path.
struct FlagAndPattern {
  std::string_view flag;
  std::string_view pattern;
};

std::optional<FlagAndPattern> SplitCmd(std::string_view cmdline, std::string_view scheme) {
  if (!cmdline.starts_with(scheme)) return std::nullopt;
  const std::string_view rest = cmdline.substr(scheme.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size()) return std::nullopt;
  // "SCHEME" + "//data/x.bin" is the empty flag written out, then the path: the same file.
  if (slash == 0) return FlagAndPattern{{}, rest.starts_with("//") ? rest.substr(1) : rest};
  return FlagAndPattern{rest.substr(0, slash), rest.substr(slash + 1)};
}

// filew:// and fileREW:// flags: 1 (also empty or not a number) is UTC, any other number local.
bool FlagSelectsUtc(std::string_view flag) { return support::StrToIntDef(flag, 1) == 1; }

// A filewEx:// member as an integer: a number (fraction cut off), a text holding a decimal number,
// true as 1, false and null as 0; anything else, a text that is no number included, is `def`.
std::int64_t IntegerMember(const Json& obj, const char* key, std::int64_t def) {
  const auto it = obj.find(key);
  if (it == obj.end()) return def;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double v = std::trunc(it->get<double>());
    if (!std::isfinite(v)) return def;
    return static_cast<std::int64_t>(std::clamp(v, -9.0e18, 9.0e18));
  }
  if (it->is_string()) return support::StrToIntDef(it->get_ref<const std::string&>(), static_cast<std::int32_t>(def));
  return def;
}

struct ExOptions {
  bool utc = false;
  std::int64_t bufsize = 0;
};

ExOptions ParseExOptions(std::string_view escaped) {
  ExOptions o;
  const auto text = QueryUnescape(escaped);
  if (!text.ok()) return o;
  const Json obj = Json::parse(text->begin(), text->end(), nullptr, /*allow_exceptions=*/false);
  if (!obj.is_object()) return o;
  o.utc = IntegerMember(obj, "isutc", 0) == 1;
  o.bufsize = IntegerMember(obj, "bufsize", 0);
  return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers

bool FileFaultLog::Failed(const std::string& text) {
  if (failing_ && text == last_text_) {
    ++repeats_;
    // A full disk fails every write: of the repeats at most one line a second (per writer kind)
    // is written, with the count of those held back since the last one.
    static log::WarnLimiter again_limiter;
    std::uint64_t held = 0;
    std::string last;
    if (!again_limiter.Allow(who_, held, last)) return false;
    if (held == 0) {
      log::ProcessLogger()->Debugf("%s (again)", text);
    } else {
      log::ProcessLogger()->Debugf("%s (again; %d more like it held back)", text, held);
    }
    return false;
  }
  log::ProcessLogger()->Err(text);
  last_text_ = text;
  repeats_ = 0;
  failing_ = true;
  return true;
}

bool FileFaultLog::Succeeded(std::string_view path) {
  if (!failing_) return false;
  log::ProcessLogger()->Infof("%s%s: written again after %d failed attempts", who_, path, repeats_ + 1);
  failing_ = false;
  repeats_ = 0;
  last_text_.clear();
  return true;
}

support::Status MakeParentDirs(const std::string& path) {
  const fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir, ec);  // 0777 before the creation mask
  if (ec) return support::Error{fmt::format("mkdir {}: {}", dir.string(), ec.message())};
  return {};
}

// ---------------------------------------------------------------------------------------------
// filew://, filewEx://
//
// Life of the writer's file:
//
//   no file --Send: name N opens--> file N --Send: pattern gives M != N, M opens--> file M ...
//      ^                              |  (N's buffered tail written, N closed)
//      |                            Stop: buffer written, file closed, N kept as lastfile
//      |                              v
//      +----- Send: name != N ---- stopped (Send refused while the name is still N)
//
// A failed open leaves the current file (if any) current; the next Send tries again. Start opens
// the file of the current name the same way (so its failure is known before any data comes).
//
// Who writes the buffer out:
//
//   sender threads (Send) ──┐                         ┌── buffer full: written with the new block
//                           ├── mu_: file_, buffer ───┼── name changes: old file's tail, then close
//   "file-flush" (1/s) ─────┘                         └── whatever is held (FlushHeld)
//
// The flush thread runs from the first file opened until Stop, waking once per interval; it also
// notices a current file that was removed and makes it again (a descriptor of a removed file
// takes bytes without complaint, and they would reach nobody). Link
// state changes are queued under mu_ and raised after it is released by whichever thread finds the
// queue non-empty and nobody else delivering, so they reach listeners in the order they happened.

CommRawFileWriter::CommRawFileWriter(std::string_view pattern, bool is_utc, std::int64_t wbuf_size)
    : IsUtcTime_(is_utc),
      WBufSize_(EffectiveWBufSize(wbuf_size)),
      FileNameFmt_(PlatformPath(pattern)),
      clock_([] { return support::Time::Now(); }),
      flusher_(
          kFileFlushInterval, [this] { FlushHeld(); }, "file-flush") {}

CommRawFileWriter::~CommRawFileWriter() { Stop(); }

void CommRawFileWriter::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
  name_valid_ = false;
}

support::Time CommRawFileWriter::Now() const { return InZone(clock_ ? clock_() : support::Time::Now(), IsUtcTime_); }

void CommRawFileWriter::SetFlushInterval(std::chrono::milliseconds interval) {
  flusher_.set_period(interval);
  if (flusher_.started()) {
    flusher_.Stop();
    (void)flusher_.Start();
  }
}

void CommRawFileWriter::AddListener(std::shared_ptr<I_CommListener> listener) {
  listeners_.AddListener(std::move(listener));
}

void CommRawFileWriter::RemoveListener(const std::shared_ptr<I_CommListener>& listener) {
  listeners_.RemoveListener(listener);
}

std::string CommRawFileWriter::StartFailure() const {
  std::lock_guard lock(mu_);
  return start_failure_;
}

void CommRawFileWriter::ReportFailed(const std::string& text) {
  ++counts_.failures;
  if (fault_.Failed(text)) link_events_.push_back({LinkState::kFailed, text});
}

void CommRawFileWriter::ReportWritten() {
  if (fault_.Succeeded(lastfile_)) link_events_.push_back({LinkState::kConnected, {}});
}

void CommRawFileWriter::DeliverLinkStates() noexcept {
  try {
    std::unique_lock lock(mu_);
    if (delivering_ || link_events_.empty()) return;
    delivering_ = true;
    while (!link_events_.empty()) {
      const LinkEvent event = std::move(link_events_.front());
      link_events_.pop_front();
      lock.unlock();
      listeners_.RaiseLinkState(*this, event.state, event.reason);
      lock.lock();
    }
    delivering_ = false;
  } catch (...) {
    std::lock_guard lock(mu_);
    delivering_ = false;
  }
}

std::string CommRawFileWriter::lastfile() const {
  std::lock_guard lock(mu_);
  return lastfile_;
}

CommRawFileWriter::Counts CommRawFileWriter::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void CommRawFileWriter::Start() {
  std::string name;
  {
    std::lock_guard lock(mu_);
    name = NameAt(Now());
  }
  LogStartName(IsUtcTime_, name);
  {
    std::lock_guard lock(mu_);
    start_failure_.clear();
    if (file_ < 0 || name != lastfile_) {
      // The file a Stop closed is this run's own: reopened, it is appended to, not rotated away.
      if (auto st = OpenFile(name, /*rotate=*/name != lastfile_); !st) {
        start_failure_ = st.error();
        ReportFailed(st.error());
      } else {
        ReportWritten();
      }
    }
  }
  DeliverLinkStates();
}

const std::string& CommRawFileWriter::NameAt(const support::Time& now) {
  if (!name_valid_ || now.Unix() != name_second_) {
    name_ = support::ParseTimeFmt(FileNameFmt_, now);
    name_second_ = now.Unix();
    name_valid_ = true;
  }
  return name_;
}

int CommRawFileWriter::checkNewFile(const support::Time& now) {
  const std::string& name = NameAt(now);
  if (name == lastfile_) return 0;
  if (auto st = OpenFile(name, /*rotate=*/true); !st) {
    ReportFailed(st.error());
    return -1;
  }
  ReportWritten();
  return 1;
}

support::Status CommRawFileWriter::OpenFile(const std::string& name, bool rotate) {
  // Each run starts its files fresh: what an earlier run left under this name moves to name.1.
  if (rotate) {
    if (auto st = log::CheckRotateFile(name); !st) return support::Error{TrimEnd(st.error())};
  }
  if (auto st = MakeParentDirs(name); !st) return st;
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return support::Error{fmt::format("open {}: {}", name, std::strerror(errno))};
  CloseCurrent();
  file_ = fd;
  lastfile_ = name;
  fileWriter.clear();
  fileWriter.reserve(WBufSize_);
  // A no-op while it runs; Stop joins it, so it is not started from its own callback.
  (void)flusher_.Start();
  return {};
}

std::size_t CommRawFileWriter::WriteOut(std::span<const std::uint8_t> tail, std::string& error) {
  std::size_t head_done = 0;  // bytes of fileWriter written
  std::size_t tail_done = 0;
  while (head_done < fileWriter.size() || tail_done < tail.size()) {
    iovec iov[2];
    int count = 0;
    if (head_done < fileWriter.size()) {
      iov[count++] = {fileWriter.data() + head_done, fileWriter.size() - head_done};
    }
    if (tail_done < tail.size()) {
      iov[count++] = {const_cast<std::uint8_t*>(tail.data()) + tail_done, tail.size() - tail_done};
    }
    const ssize_t n = ::writev(file_, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = fmt::format("write {}: {}", lastfile_, n < 0 ? std::strerror(errno) : "the file takes no more bytes");
      break;
    }
    counts_.written += n;
    auto left = static_cast<std::size_t>(n);
    const std::size_t from_head = std::min(left, fileWriter.size() - head_done);
    head_done += from_head;
    tail_done += left - from_head;
  }
  fileWriter.erase(fileWriter.begin(), fileWriter.begin() + static_cast<std::ptrdiff_t>(head_done));
  return tail_done;
}

int CommRawFileWriter::Send(std::span<const std::uint8_t> data, int len) {
  const int sent = SendLocked(SendSpan(data, len));
  DeliverLinkStates();
  return sent;
}

int CommRawFileWriter::SendLocked(std::span<const std::uint8_t> data) {
  const auto n = static_cast<std::int64_t>(data.size());
  std::lock_guard lock(mu_);
  if (checkNewFile(Now()) < 0 || file_ < 0) {
    counts_.refused += n;
    return -1;
  }
  // Below a full buffer the bytes only gather; a buffer that fills goes out together with the
  // new bytes in one write, which spares copying blocks larger than the buffer.
  if (fileWriter.size() + data.size() < WBufSize_) {
    fileWriter.insert(fileWriter.end(), data.begin(), data.end());
    counts_.accepted += n;
    return static_cast<int>(n);
  }
  std::string error;
  const bool had_pending = !fileWriter.empty();
  const std::size_t taken = WriteOut(data, error);
  if (error.empty()) {
    ReportWritten();
    counts_.accepted += n;
    return static_cast<int>(n);
  }
  ReportFailed(error);
  if (had_pending && !fileWriter.empty()) {
    // Older bytes are still waiting: the new ones are refused, so the file keeps its order and the
    // buffer stays bounded. The waiting bytes go out with a later write.
    counts_.refused += n;
    return -1;
  }
  // Everything older is out: the rest of this buffer waits for the next write.
  fileWriter.assign(data.begin() + static_cast<std::ptrdiff_t>(taken), data.end());
  counts_.accepted += n;
  return static_cast<int>(n);
}

void CommRawFileWriter::CloseCurrent() noexcept {
  if (file_ < 0) return;
  try {
    if (!fileWriter.empty()) {
      std::string error;
      (void)WriteOut({}, error);
      if (!error.empty()) {
        const auto lost = static_cast<std::int64_t>(fileWriter.size());
        counts_.lost += lost;
        log::ProcessLogger()->Errf("%s; %d bytes could not be written before the file was closed", error, lost);
      }
    }
    if (::close(file_) != 0) log::ProcessLogger()->Errf("close %s: %s", lastfile_, std::strerror(errno));
  } catch (...) {
  }
  file_ = -1;
  fileWriter.clear();
}

bool CommRawFileWriter::ReopenIfRemoved() {
  struct stat st {};
  if (::fstat(file_, &st) != 0 || st.st_nlink > 0) return true;
  // Someone removed the file (or its folder): bytes written to the open descriptor would reach no
  // name. The file is made again under its name and the held bytes go there.
  if (auto made = MakeParentDirs(lastfile_); !made) {
    ReportFailed(made.error());
    return false;
  }
  const int fd = ::open(lastfile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    ReportFailed(fmt::format("open {}: {}", lastfile_, std::strerror(errno)));
    return false;
  }
  ::close(file_);
  file_ = fd;
  ++counts_.reopened;
  log::ProcessLogger()->Warnf("filew://%s: the file was removed; writing to it anew", lastfile_);
  return true;
}

void CommRawFileWriter::FlushHeld() noexcept {
  try {
    {
      std::lock_guard lock(mu_);
      if (file_ < 0) return;
      if (!ReopenIfRemoved() || fileWriter.empty()) return;
      std::string error;
      (void)WriteOut({}, error);
      if (error.empty()) {
        ReportWritten();
      } else {
        ReportFailed(error);
      }
    }
    DeliverLinkStates();
  } catch (...) {
  }
}

void CommRawFileWriter::Stop() noexcept {
  flusher_.Stop();  // not under mu_: its callback takes mu_
  std::lock_guard lock(mu_);
  CloseCurrent();
}

// ---------------------------------------------------------------------------------------------
// fileREW://

CommRawFileReWriter::CommRawFileReWriter(std::string_view pattern, bool is_utc)
    : IsUtcTime_(is_utc), FileNameFmt_(PlatformPath(pattern)), clock_([] { return support::Time::Now(); }) {}

void CommRawFileReWriter::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

support::Time CommRawFileReWriter::Now() const { return InZone(clock_ ? clock_() : support::Time::Now(), IsUtcTime_); }

std::string CommRawFileReWriter::filename() const {
  std::lock_guard lock(mu_);
  return filename_;
}

std::string CommRawFileReWriter::StartFailure() const {
  std::lock_guard lock(mu_);
  return start_failure_;
}

void CommRawFileReWriter::Start() {
  std::string name;
  {
    std::lock_guard lock(mu_);
    name = support::ParseTimeFmt(FileNameFmt_, Now());
  }
  LogStartName(IsUtcTime_, name);
  std::lock_guard lock(mu_);
  start_failure_.clear();
  // The target is left alone (it holds the latest buffer of an earlier run until the first Send);
  // what each Send needs is a folder that takes a new file.
  if (auto st = ProbeFolder(name); !st) {
    start_failure_ = st.error();
    fault_.Failed(st.error());
  }
}

support::Status CommRawFileReWriter::ProbeFolder(const std::string& path) {
  if (auto st = MakeParentDirs(path); !st) return st;
  int fd = -1;
  const std::string tmp = TempNameFor(path, fd);
  if (fd < 0) return support::Error{fmt::format("create a temporary file for {}: {}", path, std::strerror(errno))};
  ::close(fd);
  ::unlink(tmp.c_str());
  return {};
}

std::string CommRawFileReWriter::TempNameFor(const std::string& path, int& fd) {
  static std::atomic<std::uint64_t> seq{0};
  const fs::path target(path);
  std::string tmp;
  fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    // Hidden, and unique per process and call; a leftover of a crashed run is skipped over.
    tmp =
        (target.parent_path() / fmt::format(".{}.{}-{}.tmp", target.filename().string(), ::getpid(), seq.fetch_add(1)))
            .string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  return tmp;
}

int CommRawFileReWriter::Send(std::span<const std::uint8_t> data, int len) {
  data = SendSpan(data, len);
  std::lock_guard lock(mu_);
  filename_ = support::ParseTimeFmt(FileNameFmt_, Now());
  if (auto st = Replace(filename_, data); !st) {
    fault_.Failed(st.error());
    return -1;
  }
  fault_.Succeeded(filename_);
  return static_cast<int>(data.size());
}

// The new content goes to a temporary file beside the target and is renamed over it: rename
// swaps the directory entry in one step, so a reader opens either the old whole file or the new
// whole file, never one being truncated or filled. Error texts name the target, not the temporary
// file, so that a lasting fault reads the same on every attempt.
support::Status CommRawFileReWriter::Replace(const std::string& path, std::span<const std::uint8_t> data) {
  if (auto st = MakeParentDirs(path); !st) return st;
  int fd = -1;
  const std::string tmp = TempNameFor(path, fd);
  if (fd < 0) return support::Error{fmt::format("create a temporary file for {}: {}", path, std::strerror(errno))};

  std::string error;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = fmt::format("write {}: {}", path, n < 0 ? std::strerror(errno) : "no bytes taken");
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && error.empty()) error = fmt::format("write {}: {}", path, std::strerror(errno));
  if (error.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = fmt::format("replace {}: {}", path, std::strerror(errno));
  }
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    return support::Error{std::move(error)};
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Construction from command lines

CommResult NewCommFileWFromCmd(std::string_view cmdline) {
  const auto parts = SplitCmd(cmdline, "filew://");
  if (!parts) return std::shared_ptr<I_Comm>();
  return std::shared_ptr<I_Comm>(
      std::make_shared<CommRawFileWriter>(parts->pattern, FlagSelectsUtc(parts->flag), /*wbuf_size=*/0));
}

CommResult NewCommFileWFromCmdEx(std::string_view cmdline) {
  const auto parts = SplitCmd(cmdline, "filewEx://");
  if (!parts) return std::shared_ptr<I_Comm>();
  const ExOptions o = ParseExOptions(parts->flag);
  return std::shared_ptr<I_Comm>(std::make_shared<CommRawFileWriter>(parts->pattern, o.utc, o.bufsize));
}

CommResult NewCommFileREWFromCmd(std::string_view cmdline) {
  const auto parts = SplitCmd(cmdline, "fileREW://");
  if (!parts) return std::shared_ptr<I_Comm>();
  return std::shared_ptr<I_Comm>(std::make_shared<CommRawFileReWriter>(parts->pattern, FlagSelectsUtc(parts->flag)));
}

namespace {

// A constructor whose refusals say which part is missing (SplitCmd's two cases).
TCreateCommFromCmdLineFunc Explained(CommResult (*ctor)(std::string_view), std::string_view scheme) {
  return [ctor, scheme](std::string_view cmdline) -> CommResult {
    CommResult made = ctor(cmdline);
    if (!made.ok() || *made != nullptr || !cmdline.starts_with(scheme)) return made;
    const std::string_view rest = cmdline.substr(scheme.size());
    if (rest.find('/') == std::string_view::npos && !rest.empty()) {
      // A relative name needs the field before it: the UTC flag, or empty settings.
      const std::string field = scheme == "filewEx://" ? "%7B%7D" : "1";
      const std::string why =
          "no '/' before the file name; a relative name is written " + std::string(scheme) + field + "/NAME";
      return CreateFailedBecause(cmdline, SchemeRefusal(scheme, why));
    }
    return CreateFailedBecause(cmdline, SchemeRefusal(scheme, "the file name is missing"));
  };
}

}  // namespace

CommResult CreateFileWriterCommFromCmdLineFunc(const std::vector<std::string>& args) {
  static const t_createfun create = MakeCreateCommLineFunc(Explained(NewCommFileWFromCmd, "filew://"));
  return create(args, {});
}

CommResult CreateFileWriterCommFromCmdLineFuncEx(const std::vector<std::string>& args) {
  static const t_createfun create = MakeCreateCommLineFunc(Explained(NewCommFileWFromCmdEx, "filewEx://"));
  return create(args, {});
}

CommResult CreateFileREWCommFromCmdLineFunc(const std::vector<std::string>& args) {
  static const t_createfun create = MakeCreateCommLineFunc(Explained(NewCommFileREWFromCmd, "fileREW://"));
  return create(args, {});
}

}  // namespace rtcmscope::endpoint
