#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/i_comm.h"
#include "net/backoff_policy.h"
#include "support/result.h"

namespace rtcmscope::endpoint {

/// What a creation function gives: an endpoint, or the text saying why there is none.
using CommResult = support::Result<std::shared_ptr<I_Comm>>;

/// Settings of one stream pipeline that its endpoints take when they are created, so that two
/// pipelines in one process may differ. Wrappers pass them on to the endpoints they create.
struct CommCreateOptions {
  /// The user agent NTRIP servers (both versions) send after "NTRIP ".
  std::string server_user_agent = "Larkcaster/1.0.1";
  /// The user agent of NTRIP client sessions whose settings name none; unset: each session
  /// draws one of this project's own.
  std::optional<std::string> client_user_agent;
  /// Limits of the redial back-off of every endpoint that dials (an NTRIP client's JSON settings
  /// may override them for its session).
  net::BackoffLimits backoff;
};

/// A registered creation function. Endpoint creation functions receive one argument, the whole
/// command line (scheme included); the list form keeps "no argument" expressible.
/// A function that returns a null endpoint without an error has made no endpoint.
using t_createfun = std::function<CommResult(const std::vector<std::string>& args, const CommCreateOptions& options)>;

/// An endpoint constructor from its command line. To refuse a command line without a wording of
/// its own it returns a null endpoint (or an error with an empty text); MakeCreateCommLineFunc
/// then reports "创建(%s)I_COMM失败".
using TCreateCommFromCmdLineFunc = std::function<CommResult(std::string_view cmdline)>;
/// As TCreateCommFromCmdLineFunc, for endpoints that take the creation options (or pass them on).
using TCreateCommFromCmdLineOptionsFunc =
    std::function<CommResult(std::string_view cmdline, const CommCreateOptions& options)>;

/// The scheme registry: a table from name ("tcp://") to creation function.
/// Thread-safe. Registration happens at start-up; creations may run on any thread and may nest
/// (a wrapper creating its inner endpoint from inside its own creation function): the function is
/// copied under the read lock and called with no lock held, so a creation never holds the lock
/// and cannot block a writer or itself.
class CreateFactory {
 public:
  /// Stores `fn` under `name`. A name already present keeps its first function: "%s is registed\n"
  /// goes to standard error and the error is name + " is registed!".
  support::Status RegisterCreate(std::string name, t_createfun fn);

  /// Calls the function registered under `name` with `args` and returns its result unchanged;
  /// name + " is not register!" when there is none. An exception thrown by the function is
  /// turned into "创建(%s)I_COMM失败" with the masked first argument.
  CommResult CreateInstance(std::string_view name, const std::vector<std::string>& args,
                            const CommCreateOptions& options = {}) const;

  /// The endpoint of a command line: looked up under the text before its first "//" plus "//"
  /// (case-sensitive), created from the whole command line with `options`. A scheme that is not
  /// registered is name + " is not register!" followed by the registered names ("; known
  /// schemes: tcp://, ...") and, when only the case differs, the name meant.
  CommResult CreateCommFromCmdLine(std::string_view cmdline, const CommCreateOptions& options = {}) const;

  /// As CreateCommFromCmdLine; a non-empty `conf` is appended first as "/" + QueryEscapeUrl(conf).
  CommResult CreateCommFromCmdLineAndConf(std::string_view cmdline, std::string_view conf,
                                          const CommCreateOptions& options = {}) const;

  /// Whether `name` is registered.
  bool IsRegistered(std::string_view name) const;
  /// The registered names in registration order.
  std::vector<std::string> Names() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, t_createfun, std::less<>> funcs_;
  std::vector<std::string> order_;
};

/// The process-wide registry. Created on first use with the built-in schemes already registered
/// (RegisterBuiltinSchemes), so whoever reaches it sees the full table.
CreateFactory& DefaultCreateFactory();

/// Registers the built-in endpoint schemes into `factory`, in the order of the scheme table.
/// Each endpoint kind adds its line to the table in builtin_schemes.cc; registering explicitly
/// (rather than from static initialisers) keeps the order fixed and keeps the linker from
/// dropping endpoint objects that nothing else references.
void RegisterBuiltinSchemes(CreateFactory& factory);

/// DefaultCreateFactory().RegisterCreate.
support::Status RegisterCreate(std::string name, t_createfun fn);
/// DefaultCreateFactory().CreateInstance.
CommResult CreateInstance(std::string_view name, const std::vector<std::string>& args,
                          const CommCreateOptions& options = {});
/// DefaultCreateFactory().CreateCommFromCmdLine.
CommResult CreateCommFromCmdLine(std::string_view cmdline, const CommCreateOptions& options = {});
/// DefaultCreateFactory().CreateCommFromCmdLineAndConf.
CommResult CreateCommFromCmdLineAndConf(std::string_view cmdline, std::string_view conf,
                                        const CommCreateOptions& options = {});

/// The common creation-function shape around an endpoint constructor: no argument gives
/// "至少要传入一个参数", an empty command line "命令参数非法", a refusal without a text of the
/// constructor's own "创建(%s)I_COMM失败" with the masked command line. The first form is for
/// constructors that need none of the creation options.
t_createfun MakeCreateCommLineFunc(TCreateCommFromCmdLineFunc ctor);
t_createfun MakeCreateCommLineFunc(TCreateCommFromCmdLineOptionsFunc ctor);

/// A refusal that says why: "创建(%s)I_COMM失败" with the masked command line, then ": " and
/// `reason` (which names no secret; SchemeRefusal words the usual ones).
support::Error CreateFailedBecause(std::string_view cmdline, std::string_view reason);

}  // namespace rtcmscope::endpoint
