#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace rtcmscope::support {

/// How a parse of the command line ended.
enum class ParseOutcome {
  kOk,     ///< every option was read; OptionSet::Args holds what followed them
  kHelp,   ///< -h, -help or --help was given (and not defined as an option): show the list, exit 0
  kError,  ///< an undefined option, a missing or bad value: show the error and the list, exit 2
};

/// The result of OptionSet::Parse.
struct ParseStatus {
  ParseOutcome outcome = ParseOutcome::kOk;
  /// For kError the problem, e.g. "flag provided but not defined: -x"; else empty.
  std::string error;
};

/// Named text and integer options of a command line, parsed with the usual flag syntax:
/// one or two leading dashes, "-name value" or "-name=value", integers in decimal or with a base
/// prefix (0x, 0o or a leading 0, 0b). Parsing stops at the first argument that is not an option,
/// at a lone "-" (kept) and after "--" (consumed).
/// Registration and parsing belong to start-up on one thread; the set is not thread-safe.
/// Registering a name twice (or a name that is empty, starts with '-' or holds '=') is a
/// programming error: the process prints "flag redefined: NAME" (or "bad flag name: ...") and aborts.
class OptionSet {
 public:
  /// `name` heads the option list ("Usage of NAME:"); an empty name gives "Usage:".
  explicit OptionSet(std::string name = {});
  ~OptionSet();
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  /// Registers a text option. The pointer stays valid, and points at the option's current value,
  /// for the life of the set.
  std::string* String(std::string_view name, std::string default_value, std::string_view usage);
  /// Registers a signed 64-bit integer option; the pointer is stable as for String.
  std::int64_t* Int64(std::string_view name, std::int64_t default_value, std::string_view usage);
  /// Registers a text option that may be given several times: each occurrence adds its value, in
  /// command-line order; empty by default. The pointer is stable as for String.
  std::vector<std::string>* StringList(std::string_view name, std::string_view usage);

  /// Whether an option of this name is registered.
  bool Has(std::string_view name) const;
  /// Sets a registered option from text, as the command line would.
  /// Errors: "no such flag -NAME", "parse error", "value out of range".
  Status Set(std::string_view name, std::string_view value);

  /// Reads options from `args` (the arguments after the program name). Prints nothing.
  /// After an error the options read before it keep their new values.
  ParseStatus Parse(std::span<const std::string> args);
  /// Whether Parse has run.
  bool Parsed() const { return parsed_; }
  /// The arguments left after the options by the last Parse.
  const std::vector<std::string>& Args() const { return args_; }

  /// The option list in registration order: a header line, then per option
  /// "  -NAME KIND" and "    \t" + usage + "(default ...)" (text defaults quoted), e.g.
  /// "  -msgid int\n    \t(default 0)\n".
  std::string Usage() const;
  const std::string& name() const { return name_; }
  /// Sets the usage text of a registered option (options registered elsewhere get theirs here);
  /// false when there is no such option.
  bool SetUsage(std::string_view name, std::string_view usage);
  /// Groups the option list under headings: each section's options in the given order, then the
  /// options no section names under "Other options:". Without sections: registration order.
  void SetSections(std::vector<std::pair<std::string, std::vector<std::string>>> sections) {
    sections_ = std::move(sections);
  }
  /// The options' names in registration order.
  std::vector<std::string> Names() const;

 private:
  struct Option;
  Option* Find(std::string_view name) const;
  Option& Add(std::string_view name, std::string_view usage);
  ParseStatus ParseOne(std::span<const std::string>& rest, bool& done);

  std::string name_;
  std::vector<std::unique_ptr<Option>> options_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::vector<std::string>>> sections_;
  bool parsed_ = false;
};

/// The process's option set, named after the program (ExecutableBaseName()).
OptionSet& CommandLine();

/// Parse, then for help print the list on `out`; for an error print the error line and the list
/// on `err`. Nothing is printed after a good parse.
ParseStatus ParseAndReport(OptionSet& set, std::span<const std::string> args, std::ostream& out, std::ostream& err);

/// ParseAndReport, then ends the process with status 0 after help and 2 after an error.
/// Returns only after a good parse.
void ParseOrExit(OptionSet& set, std::span<const std::string> args, std::ostream& out, std::ostream& err);

/// The arguments after the program name: argv[1] .. argv[argc - 1].
std::vector<std::string> ArgsOf(int argc, const char* const* argv);

/// An integer as the integer options read it: optional sign, then decimal, or 0x/0X hex, 0o/0O or
/// a leading 0 octal, 0b/0B binary; '_' may separate digits. Errors: "parse error",
/// "value out of range".
Result<std::int64_t> ParseInt64Text(std::string_view text);

}  // namespace rtcmscope::support
