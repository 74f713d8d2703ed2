#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/option_set.h"

namespace rtcmscope::app {

/// What -h prints: the option list of `options` (as the option parser shows it), then every
/// endpoint scheme with its grammar, summary and an example.
std::string HelpText(const support::OptionSet& options);

/// The usage shown when the program is started without arguments: how it is called, the grammar
/// of every endpoint scheme and where to read more.
std::string ShortUsage(std::string_view program);

/// The manual page rtcmscope(1) in roff with the man macros: NAME, SYNOPSIS, DESCRIPTION, OPTIONS
/// (from `options`, grouped as -h groups them), ENDPOINTS (from the scheme help table), EXIT
/// STATUS, FILES and EXAMPLES.
std::string ManPage(const support::OptionSet& options, std::string_view version);

/// Answers a help request in `args` (the arguments after the program name), reading them as the
/// option parser does; nothing when they ask for none or are bad (the parser then tells why).
///   -h, -help, --help          the options and endpoints on `out`                         0
///   -h endpoint [NAME]         the long help of scheme NAME ("ntrip2clt" or
///                              "ntrip2clt://"; also -h NAME), or the list of schemes   0
///                              an unknown NAME: said on `err` with the known schemes     2
///   -h man [PATH]              the manual page to PATH, or to `out`                      0 (1: not written)
std::optional<int> RunHelpRequest(const std::vector<std::string>& args, std::string_view version, std::ostream& out,
                                  std::ostream& err);

/// For a source that is no endpoint command line but a path (an existing file, or any text without
/// "://"): the hint to write it as file://PATH. Empty for anything else.
std::string BarePathHint(std::string_view source, std::string_view program);

}  // namespace rtcmscope::app
