/*
 * Turns single values into JSON text and assembles them into one object. ToJSONValString picks the
 * form by the kind of value; text goes through EscapeJsonStrSimple, which walks it one UTF-8
 * sequence at a time, and Add appends the result after its key to the shared buffer sb_. The
 * builder keeps no record of open braces or earlier members, so callers must order ObjectBegin,
 * Spliter and ObjectEnd themselves; AddValues alone places commas.
 */
#include "support/json_builder.h"

#include <stdexcept>

#include <fmt/format.h>

namespace rtcmscope::support {

namespace {

// Merges several lambdas into one callable, so std::visit selects the branch by the type the
// variant holds.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

std::string TimeText(const Time& t) {
  if (t.IsZero()) return "\"\"";
  const CivilTime c = t.Civil();
  return fmt::format("\"{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}\"", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

bool IsContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it does not start one.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t ValidSequenceLength(std::string_view s) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked: `s` must not be empty, which the loop in EscapeJsonStrSimple
  // ensures.
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes with no lead; 0xC0 and 0xC1 could only start overlong
  // forms.
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return s.size() >= 2 && IsContinuation(at(1)) ? 2 : 0;
  if (b0 < 0xF0) {
    // E0 A0 80 is U+0800, the first code point that needs three bytes.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    // ED A0 would start the surrogates at U+D800.
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return s.size() >= 3 && IsContinuation(at(1), lo, hi) && IsContinuation(at(2)) ? 3 : 0;
  }
  if (b0 < 0xF5) {
    // F0 90 80 80 is U+10000, the first that needs four bytes.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    // F4 8F BF BF is U+10FFFF, the last code point.
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return s.size() >= 4 && IsContinuation(at(1), lo, hi) && IsContinuation(at(2)) && IsContinuation(at(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string EscapeJsonStrSimple(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    const std::size_t n = ValidSequenceLength(text);
    if (n == 0) {
      out.append(kReplacement);
      // Dropping a single byte keeps what follows a broken sequence: E2 82 41 gives two
      // replacements, then "A".
      text.remove_prefix(1);
      continue;
    }
    if (n == 1) {
      switch (text[0]) {
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        default: out.push_back(text[0]); break;
      }
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::string ToJSONValString(const JSONValue& value) {
  return std::visit(Overloaded{
                        [](std::nullptr_t) -> std::string { return "null"; },
                        [](bool v) -> std::string { return v ? "true" : "false"; },
                        [](std::int64_t v) { return fmt::format("{}", v); },
                        [](std::uint64_t v) { return fmt::format("{}", v); },
                        [](double v) { return fmt::format("{:f}", v); },
                        [](const Time& v) { return TimeText(v); },
                        [](const std::string& v) { return Quote(EscapeJsonStrSimple(v)); },
                        [](const JSONValue::Quoted& v) { return Quote(v.text); },
                    },
                    value.value());
}

JSONBuilder& JSONBuilder::ObjectBegin() {
  sb_.AppendStr("{");
  return *this;
}

JSONBuilder& JSONBuilder::ObjectEnd() {
  sb_.AppendStr("}");
  return *this;
}

JSONBuilder& JSONBuilder::Spliter() {
  sb_.AppendStr(",");
  return *this;
}

JSONBuilder& JSONBuilder::Add(std::string_view key, const JSONValue& value) {
  sb_.AppendStrs("\"", key, "\":", ToJSONValString(value));
  return *this;
}

JSONBuilder& JSONBuilder::AddValues(std::span<const JSONValue> kv) {
  if (kv.size() % 2 != 0) throw std::logic_error("kv Pairs 长度必须是双数");
  bool first = true;
  for (std::size_t i = 0; i < kv.size(); i += 2) {
    const std::string* key = kv[i].text();
    if (key == nullptr) continue;
    // Depends on pairs written, not on the index, so a skipped pair leaves no stray comma: {1, 2,
    // "a", 3} gives "a":3.
    if (!first) Spliter();
    first = false;
    Add(*key, kv[i + 1]);
  }
  return *this;
}

}  // namespace rtcmscope::support
