#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace rtcmscope::support {

/// Registers the text option "dumpfile" (empty default, no usage text) on CommandLine() and makes
/// it the file SetFatalRec opens. Calling it again changes nothing.
void CmdFlagPrepareDumpFile();

/// Points standard error (descriptor 2) at the fatal dump file for the rest of the run, so whatever
/// is written there when the process dies ends up in the file.
/// The file is the "dumpfile" option when CmdFlagPrepareDumpFile ran (error "未配置dumpfile" when it
/// is empty), else `name`; an empty name means GetRecFatalFile(DumpDirectory()), the directory
/// created as needed. Opened for appending, created rw-rw----. Errors: "已经开启！" while a dump file
/// is open, "open PATH: REASON"; nothing is redirected after an error. Call from the main thread.
Status SetFatalRec(std::string_view name);

/// Closes the dump file and points standard error back at the one the process started with.
/// Does nothing when no dump file is open.
void DeferFatalRec() noexcept;

/// DIRECTORY/EXE-PID-YYYYMMDD-fatal-dump.log (local date); a '/' is put between when `directory`
/// does not end in one, and nothing is put before the name when `directory` is empty.
std::string GetRecFatalFile(std::string_view directory);

/// Makes `fd` the process's standard error (dup2 onto descriptor 2); -1 discards what is written
/// there (/dev/null). The standard error the process started with is remembered on the first call
/// (of this or SetFatalRec). If the redirection fails the process ends with status 1 after
/// "Failed to redirect stderr to file: REASON" on standard error.
void RedirectStderr(int fd);

/// Installs a terminate handler and handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT
/// that write the cause and a stack trace to standard error, then let the default action end the
/// process. Handlers run on an alternate signal stack on the calling thread (so a stack overflow of
/// that thread is still reported). Idempotent; thread-safe.
void InstallFatalHandlers();

}  // namespace rtcmscope::support
