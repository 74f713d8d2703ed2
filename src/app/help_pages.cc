#include "app/help_pages.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "app/app_options.h"
#include "endpoint/cmdline_mask.h"
#include "endpoint/comm_registry.h"
#include "endpoint/scheme_help.h"
#include "support/text_helpers.h"

namespace rtcmscope::app {
namespace {

using endpoint::SchemeHelp;
using endpoint::SchemeHelpItem;
using endpoint::SchemeHelpTable;

// Exit status of a help request that names no endpoint scheme: a bad command line.
constexpr int kUnknownHelpTopic = 2;

std::string EndpointSectionHeading(std::string_view program) {
  return fmt::format(
      "\nEndpoints: -rtcmsrc and -out take an endpoint command line, a scheme followed by its parts\n"
      "(\"{} -h endpoint NAME\" explains one in full, with its settings and examples):\n",
      program);
}

std::string KnownSchemes() {
  std::string out;
  for (const std::string& name : endpoint::DefaultCreateFactory().Names()) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// ---- roff -----------------------------------------------------------------------------------

// Text for a roff input line: backslashes and hyphens escaped (a hyphen in an option or a command
// line is a minus sign, which copies and pastes as one), a control character at the start
// neutralised, anything beyond ASCII as a Unicode escape.
std::string Roff(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
      std::uint32_t cp = extra == 3 ? c & 0x07u : extra == 2 ? c & 0x0Fu : c & 0x1Fu;
      for (int k = 0; k < extra && i + 1 < text.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[++i]) & 0x3Fu);
      out += extra == 0 ? std::string("?") : fmt::format("\\[u{:04X}]", cp);
    }
  }
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

std::string Bold(std::string_view text) { return "\\fB" + Roff(text) + "\\fR"; }

void Paragraph(std::string& out, std::string_view text) { out += ".PP\n" + Roff(text) + "\n"; }

void Tagged(std::string& out, const std::string& tag, std::string_view text) {
  out += ".TP\n" + tag + "\n" + Roff(text) + "\n";
}

// Command lines are set as they are typed, unfilled: they are never broken or hyphenated.
void Example(std::string& out, std::string_view command, std::string_view what) {
  out += ".PP\n.RS 4\n.nf\n" + Bold(command) + "\n.fi\n.RE\n.RS 8\n" + Roff(what) + "\n.RE\n";
}

// The option list as the option parser prints it, read back into its headings and options:
//   HEADING:            a section
//     -NAME KIND        an option
//       \tTEXT          its description, one line of it
struct OptionEntry {
  std::string name;
  std::string kind;
  std::string text;
};
struct OptionGroup {
  std::string heading;
  std::vector<OptionEntry> options;
};

std::vector<OptionGroup> ReadOptionList(const std::string& usage) {
  std::vector<OptionGroup> groups;
  std::size_t pos = usage.find('\n');  // after "Usage of NAME:"
  while (pos != std::string::npos && pos + 1 < usage.size()) {
    const std::size_t end = usage.find('\n', pos + 1);
    const std::string_view line =
        std::string_view(usage).substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    pos = end;
    if (line.empty()) continue;
    if (line.starts_with("  -")) {
      if (groups.empty()) groups.push_back({});
      const std::string_view rest = line.substr(3);
      const auto blank = rest.find(' ');
      groups.back().options.push_back({std::string(rest.substr(0, blank)),
                                       blank == std::string_view::npos ? "" : std::string(rest.substr(blank + 1)), ""});
    } else if (line.starts_with("    \t")) {
      if (groups.empty() || groups.back().options.empty()) continue;
      std::string& text = groups.back().options.back().text;
      text += (text.empty() ? "" : " ") + std::string(line.substr(5));
    } else if (line.front() != ' ') {
      std::string_view heading = line;
      if (heading.ends_with(":")) heading.remove_suffix(1);
      groups.push_back({std::string(heading), {}});
    }
  }
  return groups;
}

void ManItems(std::string& out, std::span<const SchemeHelpItem> items) {
  for (const SchemeHelpItem& item : items) Tagged(out, Bold(item.name), item.text);
}

void ManEndpoint(std::string& out, const SchemeHelp& h) {
  out += ".SS " + Roff(h.scheme) + "\n";
  out += Roff(std::string(h.summary) + " [" + std::string(h.use) + "]") + "\n";
  out += ".PP\n.RS 4\n" + Bold(h.grammar) + "\n.RE\n";
  ManItems(out, h.parts);
  if (!h.settings.empty()) {
    Paragraph(out, "Settings (" + std::string(h.settings_where) + "):");
    ManItems(out, h.settings);
  }
  if (!h.notes.empty()) Paragraph(out, h.notes);
  for (const SchemeHelpItem& e : h.examples) Example(out, "rtcmscope " + std::string(e.name), e.text);
}

}  // namespace

std::string HelpText(const support::OptionSet& options) {
  return options.Usage() + EndpointSectionHeading(options.name()) + endpoint::SchemeListText();
}

std::string ShortUsage(std::string_view program) {
  std::string out = fmt::format(
      "Usage: {0} -rtcmsrc ENDPOINT [-out ENDPOINT ...] [options]\n"
      "       {0} -h [endpoint NAME]\n"
      "       {0} -version\n\n"
      "An ENDPOINT (the source of -rtcmsrc, an output of -out) is one of:\n",
      program);
  for (const SchemeHelp& h : SchemeHelpTable()) out += "  " + std::string(h.grammar) + "\n";
  out += fmt::format(
      "for example: {0} -rtcmsrc tcp://192.168.1.20:2101\n\n"
      "\"{0} -h\" lists every option and endpoint, \"{0} -h endpoint NAME\" explains one endpoint.\n",
      program);
  return out;
}

std::string ManPage(const support::OptionSet& options, std::string_view version) {
  std::string out;
  out += ".TH RTCMSCOPE 1 \"\" \"rtcmscope " + Roff(version) + "\" \"User Commands\"\n";
  out += ".nh\n.ad l\n";  // no hyphenation, ragged right: command lines and names stay whole
  out += ".SH NAME\nrtcmscope \\- inspect a live RTCM 3 GNSS correction stream\n";
  out +=
      ".SH SYNOPSIS\n"
      ".B rtcmscope\n\\fB\\-rtcmsrc\\fR \\fIENDPOINT\\fR [\\fIoptions\\fR]\n.br\n"
      ".B rtcmscope\n\\fB\\-h\\fR [\\fBendpoint\\fR \\fINAME\\fR]\n.br\n"
      ".B rtcmscope\n\\fB\\-version\\fR\n";

  out += ".SH DESCRIPTION\n";
  out += Roff(
             "rtcmscope attaches to a live RTCM 3 stream, the differential GNSS correction and observation format, "
             "named by -rtcmsrc as an endpoint command line: a TCP server, a serial port with a receiver, an NTRIP "
             "caster's mount point, a captured file or one of the other endpoint kinds below. It cuts the stream "
             "into CRC-checked frames, decodes the messages it knows (MSM observations and 1004, GPS, GLONASS, "
             "Galileo and BeiDou ephemerides, station coordinates and descriptors, ionosphere messages) and reports "
             "them at the level -detaillvl chooses: summaries with a clock check, hexadecimal listings, raw text, "
             "per-satellite observations or RINEX 3 navigation records.") +
         "\n";
  Paragraph(out,
            "Every -out names an output endpoint that gets the source stream unchanged while it is analyzed: files "
            "named by the time, a TCP port for rovers, an NTRIP caster's mount point. Stream statistics (frames, "
            "CRC failures, message rates, gaps, outputs) are printed at the end of the run and, with -stats, "
            "while it goes on.");
  Paragraph(out,
            "The run ends on SIGINT, SIGTERM or SIGHUP, when the reader of standard output goes away, or at the end "
            "of a file source, always after everything logged is written. Passwords and keys in a command line "
            "are shown masked (user:***@host) wherever a command line or an address is shown.");

  out += ".SH OPTIONS\n";
  out += Roff(
             "Options take one or two dashes, -name value or -name=value; integers are decimal or hexadecimal "
             "with 0x. Parsing stops at the first argument that is not an option.") +
         "\n";
  for (const OptionGroup& group : ReadOptionList(options.Usage())) {
    if (!group.heading.empty()) out += ".SS " + Roff(group.heading) + "\n";
    for (const OptionEntry& o : group.options) {
      Tagged(out, "\\fB\\-" + Roff(o.name) + "\\fR \\fI" + Roff(o.kind) + "\\fR", o.text);
    }
  }
  out += ".SS Help\n";
  Tagged(out, "\\fB\\-h\\fR, \\fB\\-help\\fR",
         "the options and the endpoint schemes, each with its grammar and an example, on standard output");
  Tagged(out, "\\fB\\-h endpoint\\fR \\fINAME\\fR",
         "all of one endpoint scheme: every part of its command line, its JSON settings and examples (NAME as "
         "ntrip2clt or ntrip2clt://)");

  out += ".SH ENDPOINTS\n";
  out += Roff(
             "-rtcmsrc and -out take an endpoint command line: a scheme such as tcp:// followed by its parts. "
             "Schemes are case-sensitive. A command line that cannot be used is refused at the start with the "
             "reason (exit status 1).") +
         "\n";
  for (const SchemeHelp& h : SchemeHelpTable()) ManEndpoint(out, h);

  out += ".SH \"EXIT STATUS\"\n";
  Tagged(out, "\\fB0\\fR",
         "the run ended on a signal or at the end of a file source; -h, -version, and -sourcetable once it has "
         "printed the table");
  Tagged(out, "\\fB1\\fR",
         "the source or an output could not be made or started (also when the program is started without "
         "arguments: it has no source); -sourcetable could not fetch the table");
  Tagged(out, "\\fB2\\fR",
         "an unknown option, a value that is not a number, or a value outside an option's meaning; -h endpoint "
         "with a name that is no endpoint scheme");

  out += ".SH FILES\n";
  Tagged(out, Bold("log.xml"),
         "beside the program, else in the working directory: the log configuration (writers, levels, files), "
         "used when -logfile is not given");
  Tagged(out, Bold("log/"),
         "in the working directory: the dump files of faults caught while decoding (at most 10 a minute and 100 "
         "a run; the rest are counted in the summary)");

  out += ".SH EXAMPLES\n";
  Example(out, "rtcmscope -rtcmsrc tcp://192.168.1.20:2101 -detaillvl 1",
          "every message of a live stream in hexadecimal");
  Example(out, "rtcmscope -rtcmsrc file://capture.rtcm3 -detaillvl 1 > out.txt", "the same for a capture, into a file");
  Example(out, "rtcmscope -rtcmsrc ntripclt://user:pass@caster.example:2101/MOUNT -quiet 1 -stats 60",
          "an operator's view of a mount point: a statistics table every minute, no per-message lines");
  Example(out,
          "rtcmscope -rtcmsrc com:///dev/ttyUSB0:115200 -outframes 1 -out 'filew://1//data/$yyyy$$mm$$dd$/$hh$.rtcm3' "
          "-out tcpsvr://:2102/0/0/1 -out ntripsvr://PASSWORD@caster.example:2101/MOUNT",
          "watch a receiver, record it by the hour, serve it to rovers and upload it to a caster, at once");
  Example(out, "rtcmscope -sourcetable ntrip2clts://caster.example:443", "the streams a caster offers");
  Example(out, "rtcmscope -h endpoint ntrip2clt", "everything about one endpoint scheme");
  return out;
}

std::optional<int> RunHelpRequest(const std::vector<std::string>& args, std::string_view version, std::ostream& out,
                                  std::ostream& err) {
  // A set of its own: the process's command line is registered and parsed once, by the run.
  support::OptionSet set(support::CommandLine().name());
  (void)RegisterAppOptions(set);
  if (set.Parse(args).outcome != support::ParseOutcome::kHelp) return std::nullopt;
  const std::vector<std::string>& topic = set.Args();  // what follows the help flag
  const std::string& program = set.name();

  if (!topic.empty() && topic[0] == "man") {
    if (topic.size() < 2) {
      out << ManPage(set, version) << std::flush;
      return 0;
    }
    std::ofstream file(topic[1], std::ios::binary | std::ios::trunc);
    file << ManPage(set, version);
    file.close();
    if (!file) {
      err << "cannot write " << topic[1] << ": " << std::strerror(errno) << '\n' << std::flush;
      return 1;
    }
    return 0;
  }
  const bool endpoint_topic = !topic.empty() && topic[0] == "endpoint";
  if (endpoint_topic && topic.size() < 2) {
    out << EndpointSectionHeading(program).substr(1) << endpoint::SchemeListText() << std::flush;
    return 0;
  }
  if (!topic.empty()) {
    const std::string& name = endpoint_topic ? topic[1] : topic[0];
    if (const SchemeHelp* help = endpoint::FindSchemeHelp(name)) {
      out << endpoint::SchemeLongText(*help, program) << std::flush;
      return 0;
    }
    if (endpoint_topic) {
      err << "-h endpoint " << support::EscapeControlBytes(name)
          << ": no such endpoint scheme; known schemes: " << KnownSchemes() << '\n'
          << std::flush;
      return kUnknownHelpTopic;
    }
  }
  out << HelpText(set) << std::flush;
  return 0;
}

std::string BarePathHint(std::string_view source, std::string_view program) {
  if (source.empty()) return {};
  std::error_code ec;
  const bool exists = std::filesystem::exists(std::filesystem::path(std::string(source)), ec);
  if (source.find("://") != std::string_view::npos && !exists) return {};
  const std::string shown = endpoint::MaskCmdLine(source);
  return fmt::format(
      "hint: -rtcmsrc takes an endpoint command line, a scheme followed by its parts; a file is read with "
      "-rtcmsrc file://{0} (\"{1} -h\" lists every scheme)",
      shown, program);
}

}  // namespace rtcmscope::app
