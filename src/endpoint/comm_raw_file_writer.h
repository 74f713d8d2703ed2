#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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
#include "support/interval_worker.h"
#include "support/result.h"
#include "support/time_value.h"

namespace rtcmscope::endpoint {

/// The longest time a byte taken by a filew:// writer waits before it is written to its file.
inline constexpr std::chrono::milliseconds kFileFlushInterval{1000};

/// Reports the failures of one output file path without flooding the log: a failure is logged at
/// Error level when its text differs from the last one logged, repeats of the same failure go to
/// Debug, and the first success after a failure says so at Info level (with the attempts that
/// failed in between). Not thread-safe: used under its writer's lock.
class FileFaultLog {
 public:
  /// `who` starts the recovery line ("filew://" or "fileREW://").
  explicit FileFaultLog(std::string who) : who_(std::move(who)) {}
  /// True when the failure was logged at Error (the first one, or one with a new text).
  bool Failed(const std::string& text);
  /// True when this ends a failure.
  bool Succeeded(std::string_view path);
  /// Whether the last attempt failed.
  bool failing() const { return failing_; }

 private:
  std::string who_;
  std::string last_text_;
  std::int64_t repeats_ = 0;
  bool failing_ = false;
};

/// Creates the folder of `path` with every missing parent (0777 before the creation mask).
/// The error text names the folder and the reason.
support::Status MakeParentDirs(const std::string& path);

/// The "filew://FLAG/PATTERN" and "filewEx://OPTIONS/PATTERN" endpoint: appends every buffer sent
/// to it to the file that PATTERN names at the current time ($yyyy$, $hh$ ... tokens), so a long
/// stream is cut into time-named files (one per hour, one per day). The first time a name comes
/// up an existing file of that name is rotated away (name.1, name.2, ...), missing folders are
/// created (0777) and the file is opened for appending (0660, both before the creation mask).
/// Bytes gather in a write buffer (WBufSize, 4096 by default) and reach the file when it fills,
/// when the name changes (the old file's tail is written first), at Stop, and at the latest one
/// flush interval (kFileFlushInterval) after they came in: a thread "file-flush", running while a
/// file is open, writes out what the buffer holds, so a reader of the current file lags the
/// stream by about a second even when no further block arrives. The same thread makes the
/// current file again (with its folders) when it has been removed, logged at Warn.
///
/// Start opens the file for the current name (creating its folders), so an output that can never
/// be written is known before the stream starts: StartFailure() then says why.
///
/// Send either takes all the bytes it is given (returns their count: they are in the file or in
/// the buffer) or none (returns -1: no file could be opened, the writer is stopped, or the file
/// refuses the bytes that must go out before them). Bytes a failing file could not take stay in the
/// buffer and go out with the next write, so the writer recovers once the path is writable again;
/// only bytes that can still not be written when their file is closed are lost, and those are
/// logged with their count. Failures are logged at Error with the path and the reason, once per
/// change of failure.
///
/// It produces no data. Its listeners get OnLinkState only: kFailed with the reason when writing
/// starts failing (or fails for a new reason), kConnected when it works again. The events are
/// raised with no lock held, on the thread that saw the change (a sender or "file-flush").
/// Thread-safe (one lock around the file and the buffer); the time gate reads `SetClock`'s clock.
class CommRawFileWriter final : public I_Comm {
 public:
  using Clock = std::function<support::Time()>;

  /// `pattern` as given ('\' is turned into '/'); `wbuf_size` below 1 means 4096.
  CommRawFileWriter(std::string_view pattern, bool is_utc, std::int64_t wbuf_size);
  /// Stop: the buffer is written out.
  ~CommRawFileWriter() override;
  CommRawFileWriter(const CommRawFileWriter&) = delete;
  CommRawFileWriter& operator=(const CommRawFileWriter&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override;
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override;
  /// Appends the first `len` bytes (all of `data` when len < 1 or beyond it) to the current file;
  /// the count taken, or -1 when none was taken.
  int Send(std::span<const std::uint8_t> data, int len) override;
  /// Logs the name the pattern gives now (Debug) and opens that file (rotating away a file of
  /// that name left by an earlier run; a Start after Stop appends to the file it closed). When
  /// the file cannot be opened, StartFailure() says why and each Send tries again.
  void Start() override;
  /// Writes out the buffer and closes the file. The name is kept: a later Send is refused while
  /// the pattern still gives it and opens a new file once the name changes.
  void Stop() noexcept override;
  /// Why the last Start could not open its file (the path and the system's reason); empty when it
  /// could.
  std::string StartFailure() const override;

  /// Replaces the clock the file names are taken from (tests); set before Start.
  void SetClock(Clock clock);
  /// Replaces the flush interval (kFileFlushInterval); a running flush thread restarts with it.
  void SetFlushInterval(std::chrono::milliseconds interval);

  const std::string& FileNameFmt() const { return FileNameFmt_; }
  bool IsUtcTime() const { return IsUtcTime_; }
  /// The size of the write buffer in bytes (4096 when configured as 0 or less).
  std::size_t WBufSize() const { return WBufSize_; }
  /// The name of the file now (or last) current; empty before the first open.
  std::string lastfile() const;

  /// Byte counts since creation.
  struct Counts {
    std::int64_t accepted = 0;  ///< taken by Send (returned as a count)
    std::int64_t written = 0;   ///< reached a file
    std::int64_t refused = 0;   ///< given to a Send that returned -1
    std::int64_t lost = 0;      ///< taken, but could not be written before their file was closed
    std::int64_t failures = 0;  ///< attempts to open or write a file that failed
    std::int64_t reopened = 0;  ///< times the current file was found removed and made again
  };
  Counts counts() const;

 private:
  /// The pattern expanded at `now`; the last expansion is reused within the same second, since
  /// no token is finer than a second (this keeps the text work off the path of small buffers).
  const std::string& NameAt(const support::Time& now);
  int checkNewFile(const support::Time& now);
  int SendLocked(std::span<const std::uint8_t> data);
  /// Writes the buffer followed by `tail` with one system call per attempt. The buffer's bytes go
  /// first; `tail` is taken only once they are all out. Returns how many bytes of `tail` reached
  /// the file, and the error that stopped the writing (empty when none).
  std::size_t WriteOut(std::span<const std::uint8_t> tail, std::string& error);
  /// Opens `name` for appending (rotating an existing file away first when `rotate`) and makes it
  /// current, the previous file written out and closed; on failure the current file stays.
  support::Status OpenFile(const std::string& name, bool rotate);
  /// Writes out the buffer, closes the file and counts and logs what could not be written.
  void CloseCurrent() noexcept;
  /// The flush thread's work: writes out what the buffer holds.
  void FlushHeld() noexcept;
  /// Makes the current file again when it has been removed; false when that failed (reported).
  bool ReopenIfRemoved();
  /// Log a failure or a success of the file (under mu_) and queue the link state it changes to.
  void ReportFailed(const std::string& text);
  void ReportWritten();
  /// Raises the queued link states in order, with no lock held (call without mu_).
  void DeliverLinkStates() noexcept;
  support::Time Now() const;

  struct LinkEvent {
    LinkState state;
    std::string reason;
  };

  mutable std::mutex mu_;
  int file_ = -1;                        // the open output file, or -1
  std::vector<std::uint8_t> fileWriter;  // bytes taken but not yet written to file_
  std::string lastfile_;
  const bool IsUtcTime_;
  const std::size_t WBufSize_;
  const std::string FileNameFmt_;
  Clock clock_;
  std::int64_t name_second_ = 0;  // the second `name_` was expanded for
  bool name_valid_ = false;
  std::string name_;
  Counts counts_;
  FileFaultLog fault_{"filew://"};
  std::string start_failure_;
  std::deque<LinkEvent> link_events_;  // changes of state not yet raised
  bool delivering_ = false;            // a thread is raising link_events_
  CommListeners listeners_;
  support::IntervalWorker flusher_;  // last: its callback uses everything above
};

/// The "fileREW://FLAG/PATTERN" endpoint: each buffer sent replaces the whole content of the file
/// that PATTERN names at the current time, so the file always holds the latest buffer. The buffer
/// is written to a temporary file in the same folder and renamed over the target, so a reader
/// opening the file at any moment sees one whole buffer, never a partial or empty file. The
/// file gets mode 0666 before the creation mask; missing folders are created (0777).
///
/// Send returns the count written, or -1 when the file could not be replaced (logged at Error with
/// the path and the reason, once per change of failure). It produces no data and calls no
/// listener. Thread-safe; the time gate reads `SetClock`'s clock.
class CommRawFileReWriter final : public I_Comm {
 public:
  using Clock = std::function<support::Time()>;

  CommRawFileReWriter(std::string_view pattern, bool is_utc);
  CommRawFileReWriter(const CommRawFileReWriter&) = delete;
  CommRawFileReWriter& operator=(const CommRawFileReWriter&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> /*listener*/) override {}
  void RemoveListener(const std::shared_ptr<I_CommListener>& /*listener*/) override {}
  /// Replaces the file's content with the first `len` bytes (all of `data` when len < 1 or
  /// beyond it).
  int Send(std::span<const std::uint8_t> data, int len) override;
  /// Logs the name the pattern gives now (Debug) and checks that a file can be made in its folder
  /// (creating the folders); StartFailure() says why not.
  void Start() override;
  void Stop() noexcept override {}
  std::string StartFailure() const override;

  /// Replaces the clock the file names are taken from (tests).
  void SetClock(Clock clock);

  const std::string& FileNameFmt() const { return FileNameFmt_; }
  bool IsUtcTime() const { return IsUtcTime_; }
  /// The name computed for the latest buffer.
  std::string filename() const;

 private:
  support::Status Replace(const std::string& path, std::span<const std::uint8_t> data);
  /// Creates the folders of `path` and a temporary file beside it (removed again).
  static support::Status ProbeFolder(const std::string& path);
  /// Creates a new hidden temporary file beside `path` (fd, or -1 with errno set); its name.
  static std::string TempNameFor(const std::string& path, int& fd);
  support::Time Now() const;

  mutable std::mutex mu_;
  std::string filename_;
  const bool IsUtcTime_;
  const std::string FileNameFmt_;
  Clock clock_;
  FileFaultLog fault_{"fileREW://"};
  std::string start_failure_;
};

/// "filew://FLAG/PATTERN": FLAG 1, empty or not a number selects UTC, any other number local
/// time. With no flag ("filew:///data/x.bin") everything after the scheme is the pattern, so an
/// absolute path stays absolute. A line without '/' after the scheme, or with an empty pattern,
/// is refused (null).
CommResult NewCommFileWFromCmd(std::string_view cmdline);
/// "filewEx://OPTIONS/PATTERN": OPTIONS is a query-escaped JSON object with "isutc" (1 = UTC,
/// default local time) and "bufsize" (write buffer bytes, default 4096); options that do not
/// unescape or parse leave the defaults. With no options ("filewEx:///data/x.bin") everything after
/// the scheme is the pattern, as for filew://.
CommResult NewCommFileWFromCmdEx(std::string_view cmdline);
/// "fileREW://FLAG/PATTERN", FLAG and a missing flag as for filew://.
CommResult NewCommFileREWFromCmd(std::string_view cmdline);

/// The creation functions of the scheme table (the common factory shape around the above).
CommResult CreateFileWriterCommFromCmdLineFunc(const std::vector<std::string>& args);
CommResult CreateFileWriterCommFromCmdLineFuncEx(const std::vector<std::string>& args);
CommResult CreateFileREWCommFromCmdLineFunc(const std::vector<std::string>& args);

}  // namespace rtcmscope::endpoint
