#pragma once

#include <span>
#include <string>
#include <string_view>

namespace rtcmscope::endpoint {

/// One named entry of a scheme's help: a part of its command line, a JSON setting, or an example
/// (the arguments as typed after the program name, and what they do).
struct SchemeHelpItem {
  std::string_view name;
  std::string_view text;
};

/// What a user needs to write one endpoint command line. The table of these is the one source of
/// the endpoint help everywhere: the option list's endpoint section, "-h endpoint NAME", the
/// usage shown without arguments, the manual page and the grammar quoted by refusals.
/// Texts are single paragraphs; whoever shows them wraps them.
struct SchemeHelp {
  std::string_view scheme;                ///< as registered: "tcp://"
  std::string_view use;                   ///< "source", "output" or "source or output"
  std::string_view summary;               ///< one line: what the endpoint is
  std::string_view grammar;               ///< the whole command line in one line: "tcp://HOST:PORT[/GGA]"
  std::string_view example;               ///< one typical use, as typed: "-rtcmsrc tcp://192.168.1.20:2101"
  std::span<const SchemeHelpItem> parts;  ///< every part of the grammar
  /// Where the JSON settings go ("SETTINGS: a URL-escaped JSON object"); empty without settings.
  std::string_view settings_where;
  std::span<const SchemeHelpItem> settings;  ///< the JSON members the endpoint reads
  std::string_view notes;                    ///< further behaviour worth knowing; may be empty
  std::span<const SchemeHelpItem> examples;  ///< two or three uses
};

/// The help of every built-in scheme, in the registry's order.
std::span<const SchemeHelp> SchemeHelpTable();

/// The help of the scheme `name` names: "ntrip2clt://" or "ntrip2clt" (also in another case when
/// that names one scheme only); null when none.
const SchemeHelp* FindSchemeHelp(std::string_view name);

/// Why a command line of `scheme` is refused, in the words of the refusal texts:
/// "ntripsvr://: the password is missing (ntripsvr://PASSWORD@HOST:PORT/MOUNT[/RECV_TIMEOUT])".
/// Without help for the scheme: "SCHEME: REASON".
std::string SchemeRefusal(std::string_view scheme, std::string_view reason);

/// `text` broken into lines of at most `width` characters at blanks (a longer word stays whole),
/// each line after `indent`, each ended by '\n'.
std::string WrapHelpText(std::string_view text, std::size_t width, std::string_view indent);

/// The endpoint section of the option list: per scheme its grammar, summary and example.
std::string SchemeListText();

/// The long form of one scheme's help: grammar, parts, JSON settings, notes and examples, with
/// `program` before each example's arguments.
std::string SchemeLongText(const SchemeHelp& help, std::string_view program);

}  // namespace rtcmscope::endpoint
