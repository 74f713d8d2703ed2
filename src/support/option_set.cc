#include "support/option_set.h"

#include "support/text_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "support/fault_guard.h"

namespace rtcmscope::support {

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

[[noreturn]] void Misuse(std::string_view message) {
  // The precision argument bounds the output because a string_view need not end in a NUL.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  const char l = Lower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  // Larger than any base in use, so the `d >= base` test in ParseInt64Text rejects the character.
  return 99;
}

// Underscores may only stand between digits, a base prefix counting as a digit: "0x_1F" and
// "1_000" are fine, "_1", "1_" and "1__0" are not.
bool UnderscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // Holds the class of the previous character: '^' at the start, '0' for a digit, '_' for an
  // underscore, '!' for anything else. An underscore needs '0' before it and a digit after it.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// Reads the sign, then the base prefix, then accumulates the magnitude unsigned, and applies the
// sign and the signed limits only at the end. Underscores are skipped in the digit loop and their
// placement is checked afterwards.
Result<std::int64_t> ParseInt64Text(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return Error{std::string(kParseError)};
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Error{std::string(kParseError)};
  }
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" therefore falls to the octal
    // branch, where 'x' has digit value 33 and gives a parse error.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;  // "0" alone is a valid octal zero
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const auto d = static_cast<unsigned>(DigitValue(c));
    if (d >= base) return Error{std::string(kParseError)};
    // Tests before multiplying, so n never wraps. In base 10 with n = 1844674407370955161, a next
    // digit of 5 still fits (the quotient equals n), while 6 lowers the quotient by one and is
    // refused.
    if (n > (kMax - d) / base) return Error{std::string(kRangeError)};
    n = n * base + d;
  }
  // Checks the full text, not `s`, because the prefix has been cut from `s` and "0x_1F" is valid
  // only if the prefix is seen.
  if (underscores && !UnderscoresOk(text)) return Error{std::string(kParseError)};
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // The two signs differ by one: 2^63 is too large as a positive number but is exactly the
  // magnitude of INT64_MIN.
  if (!negative && n >= kLimit) return Error{std::string(kRangeError)};
  if (negative && n > kLimit) return Error{std::string(kRangeError)};
  // Two's complement: negating in unsigned arithmetic also gives INT64_MIN for 2^63.
  return static_cast<std::int64_t>(negative ? ~n + 1 : n);
}

// `kind` selects which of text, number and list is in use. The defaults are kept apart from the
// current values so that the usage list still shows them after a parse.
struct OptionSet::Option {
  enum class Kind { kText, kInt, kList };
  std::string name;
  std::string usage;
  Kind kind = Kind::kText;
  std::string text;
  std::string text_default;
  std::int64_t number = 0;
  std::int64_t number_default = 0;
  std::vector<std::string> list;
};

OptionSet::OptionSet(std::string name) : name_(std::move(name)) {}
OptionSet::~OptionSet() = default;

OptionSet::Option* OptionSet::Find(std::string_view name) const {
  for (const auto& o : options_) {
    if (o->name == name) return o.get();
  }
  return nullptr;
}

// Refuses names the parser could never match: ParseOne cuts the name at the first '=' and rejects
// a further '-' after the leading dashes. Misuse does not return, so the code below it runs only
// for a new, well-formed name.
OptionSet::Option& OptionSet::Add(std::string_view name, std::string_view usage) {
  if (name.empty() || name[0] == '-' || name.find('=') != std::string_view::npos) {
    Misuse(fmt::format("bad flag name: {}", QuoteText(name)));
  }
  if (Find(name) != nullptr) Misuse(fmt::format("flag redefined: {}", name));
  // Each option has its own heap allocation, so growth of options_ moves only the owning pointers
  // and the value pointers already handed out stay valid.
  auto& o = *options_.emplace_back(std::make_unique<Option>());
  o.name = name;
  o.usage = usage;
  return o;
}

std::string* OptionSet::String(std::string_view name, std::string default_value, std::string_view usage) {
  Option& o = Add(name, usage);
  o.kind = Option::Kind::kText;
  // The copy must come before the move below, which leaves default_value unspecified.
  o.text = default_value;
  o.text_default = std::move(default_value);
  return &o.text;
}

std::int64_t* OptionSet::Int64(std::string_view name, std::int64_t default_value, std::string_view usage) {
  Option& o = Add(name, usage);
  o.kind = Option::Kind::kInt;
  o.number = default_value;
  o.number_default = default_value;
  return &o.number;
}

std::vector<std::string>* OptionSet::StringList(std::string_view name, std::string_view usage) {
  Option& o = Add(name, usage);
  o.kind = Option::Kind::kList;
  return &o.list;
}

bool OptionSet::Has(std::string_view name) const { return Find(name) != nullptr; }

// A text value replaces the old one, a list value is appended, and a number is stored only after
// it has parsed, so a failed Set leaves the option as it was.
Status OptionSet::Set(std::string_view name, std::string_view value) {
  Option* o = Find(name);
  if (o == nullptr) return Error{fmt::format("no such flag -{}", name)};
  if (o->kind == Option::Kind::kText) {
    o->text = value;
    return {};
  }
  if (o->kind == Option::Kind::kList) {
    o->list.emplace_back(value);
    return {};
  }
  auto n = ParseInt64Text(value);
  if (!n) return Error{n.error()};
  o->number = *n;
  return {};
}

// Handles one option, shrinking `rest` by what it consumed. `done` ends the loop without an error;
// a status other than kOk ends it too.
ParseStatus OptionSet::ParseOne(std::span<const std::string>& rest, bool& done) {
  const std::string& arg = rest.front();
  if (arg.size() < 2 || arg[0] != '-') {
    done = true;  // the first non-option, kept with what follows
    return {};
  }
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {
      rest = rest.subspan(1);  // "--" ends the options and is consumed
      done = true;
      return {};
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return {ParseOutcome::kError, "bad flag syntax: " + arg};
  }
  // Consumed before the lookup, so an unknown option or a help request does not appear in Args,
  // whereas an argument with bad syntax, rejected above, does.
  rest = rest.subspan(1);

  std::string_view value;
  bool has_value = false;
  // Only the first '=' separates: "-a=b=c" sets a to "b=c". "-a=" supplies an empty value and does
  // not take the next argument.
  if (const auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  Option* o = Find(name);
  if (o == nullptr) {
    // Reached only when no such option is registered, so a set may define its own "h" or "help".
    if (name == "help" || name == "h") return {ParseOutcome::kHelp, {}};
    return {ParseOutcome::kError, fmt::format("flag provided but not defined: -{}", name)};
  }
  // Every option takes a value; without "=" it is the next argument, whatever it looks like.
  if (!has_value) {
    if (rest.empty()) return {ParseOutcome::kError, fmt::format("flag needs an argument: -{}", name)};
    value = rest.front();
    rest = rest.subspan(1);
  }
  if (Status s = Set(name, value); !s) {
    return {ParseOutcome::kError, fmt::format("invalid value {} for flag -{}: {}", QuoteText(value), name, s.error())};
  }
  return {};
}

ParseStatus OptionSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  std::span<const std::string> rest = args;
  ParseStatus status;
  bool done = false;
  while (!rest.empty() && !done) {
    status = ParseOne(rest, done);
    if (status.outcome != ParseOutcome::kOk) break;
  }
  // Runs after errors and help as well, replacing what an earlier Parse left.
  args_.assign(rest.begin(), rest.end());
  return status;
}

namespace {
std::string OptionUsage(const std::string& name, bool text, bool list, const std::string& usage_text,
                        const std::string& default_text) {
  std::string out = fmt::format("  -{} {}\n    \t", name, text ? "string" : "int");
  std::string usage = usage_text;
  // The replacement is six characters long and itself starts with a newline; stepping over all six
  // keeps the search from finding that newline again.
  for (std::size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) {
    usage.replace(pos, 1, "\n    \t");
  }
  if (!usage.empty()) out += usage + " ";
  out += list ? "(may be given several times)\n" : fmt::format("(default {})\n", default_text);
  return out;
}
}  // namespace

std::string OptionSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : fmt::format("Usage of {}:\n", name_);
  auto one = [](const Option& o) {
    const bool text = o.kind != Option::Kind::kInt;
    return OptionUsage(o.name, text, o.kind == Option::Kind::kList, o.usage,
                       text ? QuoteText(o.text_default) : std::to_string(o.number_default));
  };
  if (sections_.empty()) {
    for (const auto& o : options_) out += one(*o);
    return out;
  }
  std::set<std::string> shown;
  for (const auto& [heading, names] : sections_) {
    out += "\n" + heading + "\n";
    for (const std::string& name : names) {
      // A name that is not registered is skipped, and one listed in several sections is printed
      // under the first only.
      if (const Option* o = Find(name); o != nullptr && shown.insert(name).second) out += one(*o);
    }
  }
  bool other = false;
  for (const auto& o : options_) {
    if (shown.contains(o->name)) continue;
    // The heading waits for the first leftover option, so it is absent when the sections cover
    // them all.
    if (!other) out += "\nOther options:\n";
    other = true;
    out += one(*o);
  }
  return out;
}

bool OptionSet::SetUsage(std::string_view name, std::string_view usage) {
  Option* o = Find(name);
  if (o == nullptr) return false;
  o->usage = std::string(usage);
  return true;
}

std::vector<std::string> OptionSet::Names() const {
  std::vector<std::string> out;
  out.reserve(options_.size());
  for (const auto& o : options_) out.push_back(o->name);
  return out;
}

OptionSet& CommandLine() {
  // Built on the first call, so initialisers in other translation units can register options here.
  static OptionSet set(ExecutableBaseName());
  return set;
}

ParseStatus ParseAndReport(OptionSet& set, std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  ParseStatus status = set.Parse(args);
  switch (status.outcome) {
    case ParseOutcome::kOk: break;
    case ParseOutcome::kHelp: out << set.Usage() << std::flush; break;
    case ParseOutcome::kError: err << status.error << '\n' << set.Usage() << std::flush; break;
  }
  return status;
}

void ParseOrExit(OptionSet& set, std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const ParseStatus status = ParseAndReport(set, args, out, err);
  if (status.outcome == ParseOutcome::kOk) return;
  std::exit(status.outcome == ParseOutcome::kHelp ? 0 : 2);
}

std::vector<std::string> ArgsOf(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace rtcmscope::support
