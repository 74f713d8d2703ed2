#include "endpoint/cmdline_mask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "endpoint/url_escape.h"
#include "support/text_helpers.h"

namespace rtcmscope::endpoint {
namespace {

constexpr std::string_view kMask = "***";
constexpr auto npos = std::string_view::npos;

// Nesting beyond this is not walked: the remainder is masked whole. Keeps a hostile command line
// from exhausting the stack.
constexpr int kMaxDepth = 16;

std::string MaskAny(std::string_view text, int depth);

std::string Cat(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size());
  out.append(a).append(b).append(c).append(d);
  return out;
}

// [user[:password]@]address: what lies between the first ':' and the last '@' is the password,
// as the NTRIP endpoints split it (the user name ends at the first ':', the address begins after
// the last '@'). A password may be empty; it is masked all the same.
using support::MaskUserInfo;

std::size_t FindNoCase(std::string_view text, std::string_view lower_needle) {
  const auto it = std::search(text.begin(), text.end(), lower_needle.begin(), lower_needle.end(),
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it == text.end() ? npos : static_cast<std::size_t>(it - text.begin());
}

// Schemes without credentials in their grammar: a user:password@ written anyway is masked.
std::string MaskGeneric(std::string_view rest, int /*depth*/) { return MaskUserInfo(rest); }

// The file writers carry a flag or options and a path: nothing secret, and a path may well hold
// ':' and '@'.
std::string MaskNothing(std::string_view rest, int /*depth*/) { return std::string(rest); }

// The fields of an NTRIP client line after its scheme, split as the program splits them: connect
// string, mount point, GGA part, and the settings (which keep any further '/').
struct ClientFields {
  std::array<std::string_view, 4> field{};
  std::size_t count = 0;
};

ClientFields SplitClientFields(std::string_view rest) {
  ClientFields out;
  while (out.count < 3) {
    const auto slash = rest.find('/');
    if (slash == npos) break;
    out.field[out.count++] = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
  }
  out.field[out.count++] = rest;
  return out;
}

// Settings the program reads as a JSON object (written raw or percent-escaped): an '@' there
// belongs to a value (a track URL with credentials of its own), not to the connect string.
bool IsJsonObjectSettings(std::string_view field) {
  const auto plain = QueryUnescape(field);
  if (!plain.ok()) return false;
  const auto first = plain->find_first_not_of(" \t\r\n");
  return first != npos && (*plain)[first] == '{' && nlohmann::json::accept(*plain);
}

// An '@' past the connect string of an NTRIP client line where none can belong.
bool ClientAtMisplaced(std::string_view rest) {
  const ClientFields f = SplitClientFields(rest);
  for (std::size_t k = 1; k < f.count; ++k) {
    if (f.field[k].find('@') == npos) continue;
    if (k == 3 && IsJsonObjectSettings(f.field[k])) continue;
    return true;
  }
  return false;
}

// address[/GGA]: no sentence holds an '@'.
bool TcpAtMisplaced(std::string_view rest) {
  const auto slash = rest.find('/');
  return slash != npos && rest.find('@', slash) != npos;
}

// password@host:port/mount[/timeout]: only the password's own '@' ends it.
bool SvrAtMisplaced(std::string_view rest) {
  const auto at = rest.find('@');
  return at != npos && rest.find('@', at + 1) != npos;
}

// [user[:password]@]host:port/mount[/gga[/config]]: credentials in the first field only; the
// configuration (JSON, raw or escaped) may carry URLs with credentials of their own.
std::string MaskNtripClient(std::string_view rest, int depth) {
  // The connect string ends at the first '/'. A user name or password written with a raw '/'
  // puts its rest, and the '@' that ends it, past that '/': the program refuses such a line, and
  // what is shown hides everything up to the last '@'.
  const auto end = ClientAtMisplaced(rest) ? rest.find('/', rest.rfind('@')) : rest.find('/');
  std::string out = MaskUserInfo(rest.substr(0, end));
  if (end == npos) return out;
  const std::string_view tail = rest.substr(end);  // "/mount[/gga[/config]]"
  const auto s2 = tail.find('/', 1);
  const auto s3 = s2 == npos ? npos : tail.find('/', s2 + 1);
  if (s3 == npos) return out.append(tail);
  out.append(tail.substr(0, s3 + 1));
  return out.append(MaskAny(tail.substr(s3 + 1), depth + 1));
}

// password@host:port/mount[/timeout]: the password ends at the first '@'. No '@' belongs to the
// fields after it, so a further '@' means the password held one (or a '/' and one): masking runs
// to the last '@'.
std::string MaskNtripSvr(std::string_view rest, int /*depth*/) {
  const auto last_at = rest.rfind('@');
  if (last_at == npos) return std::string(rest);
  return Cat(kMask, rest.substr(last_at));
}

// Where the inner command of key/flag/inner begins: at the scheme of the first "://" (raw or
// escaped). Key and flag never hold ':' (Base64 and digits), so this stays right when a key was
// written with raw '/', which the plain split at the first two '/' would get wrong.
std::size_t FindInnerCommand(std::string_view rest) {
  const auto pos = std::min(rest.find("://"), FindNoCase(rest, "%3a%2f%2f"));
  if (pos == npos) return npos;
  const auto slash = rest.rfind('/', pos);
  return slash == npos ? npos : slash + 1;
}

// key/flag/inner with a private key: the key goes. When the inner command cannot be told apart,
// neither can the end of the key, so all is masked.
std::string MaskRsaPrivate(std::string_view rest, int depth) {
  if (rest.empty()) return {};
  const auto inner = FindInnerCommand(rest);
  if (inner == npos) return std::string(kMask);
  const std::string_view head = rest.substr(0, inner - 1);  // key[/flag]
  const auto flag = head.rfind('/');
  return Cat(kMask, flag == npos ? std::string_view() : head.substr(flag), "/", MaskAny(rest.substr(inner), depth + 1));
}

// key/flag/inner with a public key: the key is not secret; only the inner command is masked.
std::string MaskRsaPublic(std::string_view rest, int depth) {
  auto inner = FindInnerCommand(rest);
  if (inner == npos) {
    const auto s1 = rest.find('/');
    const auto s2 = s1 == npos ? npos : rest.find('/', s1 + 1);
    if (s2 == npos) return std::string(rest);
    inner = s2 + 1;
  }
  return Cat(rest.substr(0, inner), MaskAny(rest.substr(inner), depth + 1));
}

// interval/payload/inner: the payload cannot hold '/', so the first two '/' end the fields.
std::string MaskTaskSender(std::string_view rest, int depth) {
  const auto s1 = rest.find('/');
  const auto s2 = s1 == npos ? npos : rest.find('/', s1 + 1);
  if (s2 == npos) return std::string(rest);
  return Cat(rest.substr(0, s2 + 1), MaskAny(rest.substr(s2 + 1), depth + 1));
}

// The whole rest is an inner command (nmeagetter://) or a JSON text holding inner commands
// (multichannel://).
std::string MaskInner(std::string_view rest, int depth) { return MaskAny(rest, depth + 1); }

struct SchemeMask {
  std::string_view scheme;
  std::string (*mask)(std::string_view rest, int depth);
};

constexpr std::array<SchemeMask, 18> kSchemeMasks = {{
    {"tcp://", MaskGeneric},
    {"tcpsvr://", MaskGeneric},
    {"tcpsvr2://", MaskGeneric},
    {"com://", MaskGeneric},
    {"ntripsvr://", MaskNtripSvr},
    {"ntrip2svr://", MaskGeneric},  // [user[:password]@] up to the last '@' of the whole rest
    {"ntripclt://", MaskNtripClient},
    {"ntripcltex://", MaskNtripClient},
    {"filew://", MaskNothing},
    {"filewEx://", MaskNothing},
    {"fileREW://", MaskNothing},
    {"tasksender://", MaskTaskSender},
    {"rsa-en-pub://", MaskRsaPublic},
    {"rsa-de-pri://", MaskRsaPrivate},
    {"nmeagetter://", MaskInner},
    {"multichannel://", MaskInner},
    {"ntrip2clt://", MaskNtripClient},
    {"ntrip2clts://", MaskNtripClient},
}};

std::string MaskCommand(std::string_view text, int depth) {
  const auto sep = text.find("//");
  const std::string_view scheme = text.substr(0, sep + 2);
  const std::string_view rest = text.substr(sep + 2);
  auto mask = MaskGeneric;
  for (const SchemeMask& m : kSchemeMasks) {
    if (m.scheme == scheme) mask = m.mask;
  }
  return Cat(scheme, mask(rest, depth));
}

// Escapes `masked` again, leaving each "***" as it is so the log still shows where masking was.
std::string EscapeAroundMask(std::string_view masked) {
  std::string out;
  for (;;) {
    const auto pos = masked.find(kMask);
    out.append(QueryEscapeUrl(masked.substr(0, pos)));
    if (pos == npos) return out;
    out.append(kMask);
    masked.remove_prefix(pos + kMask.size());
  }
}

// A percent-escaped command line or configuration: unescaped, masked, escaped again. Left as it
// was when masking changes nothing.
std::string MaskEscaped(std::string_view text, int depth) {
  const auto plain = QueryUnescape(text);
  if (!plain.ok() || *plain == text) return std::string(text);
  const std::string masked = MaskAny(*plain, depth + 1);
  if (masked == *plain) return std::string(text);
  return EscapeAroundMask(masked);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at text[pos..pos+4), or -1.
long Hex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return -1;
  long v = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One escape sequence of a JSON string at text[pos] (the backslash): appends what it denotes and
// returns its length. An ill-formed one is taken as its two raw characters.
std::size_t DecodeJsonEscape(std::string_view text, std::size_t pos, std::string& out) {
  if (pos + 1 >= text.size()) {
    out.push_back('\\');
    return 1;
  }
  switch (const char c = text[pos + 1]) {
    case '"':
    case '\\':
    case '/': out.push_back(c); return 2;
    case 'b': out.push_back('\b'); return 2;
    case 'f': out.push_back('\f'); return 2;
    case 'n': out.push_back('\n'); return 2;
    case 'r': out.push_back('\r'); return 2;
    case 't': out.push_back('\t'); return 2;
    case 'u': {
      const long hi = Hex4(text, pos + 2);
      if (hi < 0 || (hi >= 0xDC00 && hi <= 0xDFFF)) break;
      if (hi < 0xD800 || hi > 0xDBFF) {
        AppendUtf8(out, static_cast<unsigned long>(hi));
        return 6;
      }
      const long lo = pos + 7 < text.size() && text[pos + 6] == '\\' && text[pos + 7] == 'u' ? Hex4(text, pos + 8) : -1;
      if (lo < 0xDC00 || lo > 0xDFFF) break;
      AppendUtf8(
          out, 0x10000 + ((static_cast<unsigned long>(hi) - 0xD800) << 10) + (static_cast<unsigned long>(lo) - 0xDC00));
      return 12;
    }
    default: break;
  }
  out.append(text.substr(pos, 2));
  return 2;
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (u < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
}

// A JSON text (valid or not): every string literal is masked as a text of its own, so command
// lines, configurations and URLs at any depth are reached without a JSON reader. Literals that
// mask to themselves keep their original spelling.
std::string MaskJson(std::string_view text, int depth) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    std::string decoded;
    std::size_t j = i + 1;
    bool closed = false;
    while (j < text.size()) {
      if (text[j] == '"') {
        closed = true;
        break;
      }
      if (text[j] == '\\') {
        j += DecodeJsonEscape(text, j, decoded);
      } else {
        decoded.push_back(text[j++]);
      }
    }
    const std::size_t end = closed ? j + 1 : text.size();
    const std::string masked = MaskAny(decoded, depth + 1);
    if (masked == decoded) {
      out.append(text.substr(i, end - i));
    } else {
      out.push_back('"');
      AppendJsonString(out, masked);
      if (closed) out.push_back('"');
    }
    i = end;
  }
  return out;
}

std::string MaskAny(std::string_view text, int depth) {
  if (depth > kMaxDepth) return text.empty() ? std::string() : std::string(kMask);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != npos && (text[first] == '{' || text[first] == '[')) return MaskJson(text, depth);
  if (text.find("//") != npos) return MaskCommand(text, depth);
  // A bare [user:password@]host:port (a caster given without its scheme), or a value holding one;
  // an escaped one is unescaped and masked as well.
  std::string plain = MaskUserInfo(text);
  if (plain.find('%') != npos) return MaskEscaped(plain, depth);
  return plain;
}

struct SchemeRefusal {
  std::string_view scheme;
  bool (*misplaced)(std::string_view rest);
  std::string_view why;
};

constexpr std::string_view kSlashInUserInfo = "a '/' in a user name or password must be written as %2F";
constexpr std::array<SchemeRefusal, 6> kSchemeRefusals = {{
    {"ntripclt://", ClientAtMisplaced, kSlashInUserInfo},
    {"ntripcltex://", ClientAtMisplaced, kSlashInUserInfo},
    {"ntrip2clt://", ClientAtMisplaced, kSlashInUserInfo},
    {"ntrip2clts://", ClientAtMisplaced, kSlashInUserInfo},
    {"tcp://", TcpAtMisplaced, "user or password in an address that takes none"},
    {"ntripsvr://", SvrAtMisplaced, "a '@' in the password must be written as %40"},
}};

}  // namespace

std::string RawSeparatorInUserInfo(std::string_view cmdline) noexcept {
  try {
    for (const SchemeRefusal& r : kSchemeRefusals) {
      if (cmdline.starts_with(r.scheme)) {
        return r.misplaced(cmdline.substr(r.scheme.size())) ? std::string(r.why) : std::string();
      }
    }
  } catch (...) {
    return std::string(kSlashInUserInfo);  // cannot tell: refused rather than shown
  }
  return {};
}

std::string MaskCmdLine(std::string_view cmdline) noexcept {
  try {
    return MaskAny(cmdline, 0);
  } catch (...) {
    return std::string(kMask);
  }
}

}  // namespace rtcmscope::endpoint
