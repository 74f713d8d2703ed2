#include "log/log_writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "log/type_tags.h"
#include "support/fd_write.h"
#include "support/multi_group_task.h"
#include "support/text_helpers.h"
#include "support/time_helpers.h"

namespace rtcmscope::log {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Console

namespace {
std::mutex g_console_mu;
std::function<void()> g_console_closed_handler;  // guarded by g_console_mu
std::atomic<bool> g_console_closed{false};

void NoteConsoleClosed() noexcept {
  // The exchange lets one caller through, even if several writers meet the broken pipe together.
  if (g_console_closed.exchange(true)) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(g_console_mu);
    // Copied under the lock but called after it is released, so a handler may itself call
    // SetConsoleClosedHandler without deadlock. It must not throw, as this function is noexcept.
    handler = g_console_closed_handler;
  }
  if (handler) handler();
}
}  // namespace

// A handler set after the console was found closed is not called for that event; ConsoleClosed
// still reports it.
void SetConsoleClosedHandler(std::function<void()> handler) {
  std::lock_guard lock(g_console_mu);
  g_console_closed_handler = std::move(handler);
}

bool ConsoleClosed() noexcept { return g_console_closed.load(); }

namespace {
std::atomic<int> g_console_fd{STDOUT_FILENO};
}  // namespace

void SetConsoleFd(int fd) noexcept { g_console_fd.store(fd); }
int ConsoleFd() noexcept { return g_console_fd.load(std::memory_order_relaxed); }

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter() { return std::make_shared<LoggerConsoleWriter>(); }

void LoggerConsoleWriter::LogWrite(const std::shared_ptr<const LogRecord>& record) noexcept {
  LogWriteBatch(std::span(&record, 1));
}

void LoggerConsoleWriter::LogWriteBatch(std::span<const std::shared_ptr<const LogRecord>> records) noexcept {
  try {
    // Drops text left behind by a batch that ended early through an exception or a closed console.
    out_.clear();
    for (const auto& record : records) {
      if (!record || !IsFilter(record->Level, logLvl, logLvlOp)) continue;
      line_.Append(out_, *record);
      // Tested after a whole line is added, so a flush never cuts a line in two: 262,100 bytes
      // held plus a line of 200 makes 262,300, above the 262,144 threshold, and goes out together.
      if (out_.size() >= kFlushBytes && !Flush()) return;
    }
    (void)Flush();
  } catch (...) {
  }
  // A burst of long lines does not keep its memory for the rest of the run.
  if (out_.capacity() > 4 * kFlushBytes) std::string().swap(out_);
}

// Writes what the batch holds; false once standard output is closed.
bool LoggerConsoleWriter::Flush() noexcept {
  if (g_console_closed.load(std::memory_order_relaxed)) return false;
  if (out_.empty()) return true;
  const int fd = g_console_fd.load(std::memory_order_relaxed);
  if (fd != pipe_checked_fd_) {
    // Into a pipe, a batch goes in one piece when the pipe can hold it: the reader is woken once
    // per batch instead of once per 64 KiB. Where the system does not allow it, nothing changes.
    pipe_checked_fd_ = fd;
    struct stat st {};
    // A failing F_GETPIPE_SZ gives -1, which also counts as too small, so the resize is still
    // tried. A larger pipe is never shrunk.
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && ::fcntl(fd, F_GETPIPE_SZ) < static_cast<int>(kFlushBytes)) {
      (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kFlushBytes));
    }
  }
  const bool ok = support::WriteAllFd(fd, out_);
  out_.clear();
  // Other write errors lose this text but return true, so later batches try again. EPIPE arrives
  // here only if SIGPIPE does not end the process first.
  if (!ok && errno == EPIPE) {
    NoteConsoleClosed();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Rotation

support::Status CheckRotateFile(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at this path is rotated too.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  int failed = 0;
  std::string last_error;
  // Counting down frees a name before it is needed: .2 becomes .3, and then .1 can become .2.
  // Counting up would overwrite .2 first.
  for (int n = 99; n >= 1; --n) {
    const std::string from = path + "." + std::to_string(n);
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    const std::string to = path + "." + std::to_string(n + 1);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      ++failed;
      last_error = fmt::format("rename {} {}: {}", from, to, std::strerror(errno));
    }
  }
  if (failed > 0) {
    support::WriteAllFd(STDERR_FILENO, fmt::format("[{}]CheckRotateFile, errcnt:{}, last err:{}\n",
                                                   support::NowString(), failed, last_error));
  }
  const std::string first = path + ".1";
  if (::rename(path.c_str(), first.c_str()) != 0) {
    return support::Error{fmt::format("CheckRotateFile Rename: rename {} {}: {}\n", path, first, std::strerror(errno))};
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Files per type tag

/// One open log file of a type tag. Used by one pool task at a time (the pool serialises a tag).
struct LoggerTypeFileWriter::TypeFile {
  std::string typestr;
  std::string file_tag;  // typestr as it stands in file names (TypeFileName), once known
  bool file_tag_known = false;
  std::string lastfilename;  // expanded template of the open file; empty when none is open
  int fd = -1;
  std::string cache;  // bytes not yet written to fd
  std::string line;   // the record being written, kept between records
  std::size_t cache_limit = 4096;
  std::int64_t curr_file_size = 0;

  support::Status Flush() {
    std::size_t done = 0;
    while (done < cache.size()) {
      const ssize_t n = ::write(fd, cache.data() + done, cache.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string err = std::strerror(errno);
        // Removes what was written, so a retry does not repeat it: if 1000 of 4096 bytes got out,
        // the other 3096 stay for the next Flush.
        cache.erase(0, done);
        return support::Error{"write: " + err};
      }
      done += static_cast<std::size_t>(n);
    }
    cache.clear();
    return {};
  }
};

LoggerTypeFileWriter::LoggerTypeFileWriter(std::string_view file_name)
    : taskWorker(std::make_unique<support::MultiGroupTask>()) {
  ConfigFileFormat(file_name);
  taskWorker->Start();
}

// Queued tasks hold a raw pointer to this writer, so the pool has to stop before the members are
// destroyed.
LoggerTypeFileWriter::~LoggerTypeFileWriter() { Close(); }

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(std::string_view file_name) {
  return std::make_shared<LoggerTypeFileWriter>(file_name);
}

void LoggerTypeFileWriter::ConfigFileFormat(std::string_view file_name) {
  std::string name(file_name);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && name.find('/', dot) == std::string::npos) {
    fileext_ = name.substr(dot);
    filenamefmt_ = name.substr(0, dot);
  } else {
    fileext_.clear();
    filenamefmt_ = name;
  }
  name_ = RecordFormat(filenamefmt_);
  name_has_type_ = filenamefmt_.find("%P") != std::string::npos;
}

std::shared_ptr<LoggerTypeFileWriter::TypeFile> LoggerTypeFileWriter::FileOf(const std::string& typestr) {
  // The lock covers the map alone; a TypeFile's contents rely on the pool running one task per tag
  // at a time.
  std::lock_guard lock(map_mu_);
  auto& slot = typeMap[typestr];
  if (!slot) {
    slot = std::make_shared<TypeFile>();
    slot->typestr = typestr;
  }
  return slot;
}

void LoggerTypeFileWriter::LogWrite(const std::shared_ptr<const LogRecord>& record) noexcept {
  LogWriteBatch(std::span(&record, 1));
}

void LoggerTypeFileWriter::LogWriteBatch(std::span<const std::shared_ptr<const LogRecord>> records) noexcept {
  try {
    std::size_t i = 0;
    while (i < records.size()) {
      if (!records[i] || !IsFilter(records[i]->Level, logLvl, logLvlOp)) {
        ++i;
        continue;
      }
      // The run of records of this tag that pass the filter, handed to the tag's task together.
      const std::string& tag = records[i]->Typestr;
      std::vector<std::shared_ptr<const LogRecord>> run;
      // Null records and filtered ones of the same tag are skipped without ending the run. Tags a,
      // a, b, a give three tasks, with two, one and one records.
      while (i < records.size() && (!records[i] || records[i]->Typestr == tag)) {
        if (records[i] && IsFilter(records[i]->Level, logLvl, logLvlOp)) run.push_back(records[i]);
        ++i;
      }
      auto tf = FileOf(tag);
      // A full queue of this tag or a stopped pool drops the records, as the writer promises no more.
      (void)taskWorker->PostTaskFunc(tag, [this, tf, run = std::move(run)] {
        for (const auto& r : run) Handle(*tf, *r);
      });
    }
  } catch (...) {
  }
}

support::Status LoggerTypeFileWriter::OpenFor(TypeFile& tf, const LogRecord& record) {
  if (!tf.file_tag_known) {
    tf.file_tag = TypeFileName(tf.typestr, language_);
    tf.file_tag_known = true;
  }
  std::string name;
  if (name_has_type_) {
    // A template that names the type itself gets the tag as file names write it.
    LogRecord named = record;
    named.Typestr = tf.file_tag;
    name_.Append(name, named);
  } else {
    name_.Append(name, record);
  }
  if (tf.fd >= 0 && name == tf.lastfilename) return {};
  CloseFile(tf);
  std::string path = name;
  if (!tf.file_tag.empty()) path += "-" + tf.file_tag;
  path += fileext_;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (auto st = CheckRotateFile(path); !st) return st;
  const fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return support::Error{fmt::format("mkdir {}: {}", dir.string(), ec.message())};
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return support::Error{fmt::format("open {}: {}", path, std::strerror(errno))};
  tf.fd = fd;
  tf.lastfilename = name;
  tf.curr_file_size = 0;
  tf.cache_limit = cache_size < 1 ? 4096 : static_cast<std::size_t>(cache_size);
  tf.cache.reserve(tf.cache_limit);
  return {};
}

// A failed flush is ignored here and its remaining bytes are discarded. The cleared state makes
// the next OpenFor rotate and open again, even for an unchanged name.
void LoggerTypeFileWriter::CloseFile(TypeFile& tf) noexcept {
  if (tf.fd >= 0) {
    (void)tf.Flush();
    ::close(tf.fd);
  }
  tf.fd = -1;
  tf.cache.clear();
  tf.lastfilename.clear();
}

void LoggerTypeFileWriter::Handle(TypeFile& tf, const LogRecord& record) noexcept {
  try {
    // The record is dropped on failure, but the descriptor stays closed, so the next record tries
    // to open again.
    if (auto st = OpenFor(tf, record); !st) {
      support::WriteAllFd(STDERR_FILENO,
                          fmt::format("FileLogWriter({}): {}\n", support::QuoteText(filenamefmt_), st.error()));
      return;
    }
    std::string& line = tf.line;
    line.clear();
    line_.Append(line, record);
    // A buffered writer: what does not fit in the cache pushes the cache out first.
    if (tf.cache.size() + line.size() > tf.cache_limit && !tf.cache.empty()) {
      // With a limit of 4096, 4000 bytes cached and a line of 200, the 4000 go out first. If that
      // fails, the new line is dropped and the unwritten cache is kept.
      if (auto st = tf.Flush(); !st) {
        support::WriteAllFd(STDERR_FILENO,
                            fmt::format("FileLogWriter({}): {}\n", support::QuoteText(filenamefmt_), st.error()));
        return;
      }
    }
    tf.cache += line;
    tf.curr_file_size += static_cast<std::int64_t>(line.size());
    // A line longer than the limit is flushed right after it enters the cache, so it does not wait
    // for more records.
    if (cache_size < 1 || tf.cache.size() >= tf.cache_limit) {
      if (auto st = tf.Flush(); !st) {
        support::WriteAllFd(STDERR_FILENO, fmt::format("FileLogWriter({}) flush err {}\n", filenamefmt_, st.error()));
      }
    }
    // Checked after the record is added, so a file can pass the limit by part of one record: 950
    // plus 80 bytes closes a file limited to 1000. The next record opens the new one.
    if (max_file_size >= 1 && tf.curr_file_size >= max_file_size) {
      CloseFile(tf);
      tf.curr_file_size = 0;
    }
  } catch (...) {
  }
}

void LoggerTypeFileWriter::Close() noexcept {
  if (!taskWorker) return;
  // Stopping comes first because running tasks still use the files closed below. Stop must bear a
  // second call, as the destructor calls Close again.
  taskWorker->Stop();  // runs every task still queued before its workers end
  std::unordered_map<std::string, std::shared_ptr<TypeFile>> files;
  {
    std::lock_guard lock(map_mu_);
    files.swap(typeMap);
  }
  for (auto& [tag, tf] : files) CloseFile(*tf);
}

}  // namespace rtcmscope::log
