/*
 * Fetches a caster's source table and prints its STR records as aligned text. The fetched body is
 * parsed, then formatted in two passes: the first measures each column, the second pads the cells
 * to those widths. Both passes take their text from the same cell function, so measured and
 * printed sizes agree.
 */
#include "app/source_table.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ostream>

#include <fmt/format.h>

#include "endpoint/cmdline_mask.h"
#include "support/text_helpers.h"

namespace rtcmscope::app {

namespace {

constexpr std::size_t kMaxCell = 40;

// STR field numbers of the columns shown (0 is the record type "STR").
struct Column {
  const char* title;
  std::size_t field;
};
constexpr std::array<Column, 13> kColumns = {{
    {"MOUNTPOINT", 1},
    {"IDENTIFIER", 2},
    {"FORMAT", 3},
    {"FORMAT-DETAILS", 4},
    {"CARRIER", 5},
    {"NAV-SYSTEM", 6},
    {"NETWORK", 7},
    {"COUNTRY", 8},
    {"LATITUDE", 9},
    {"LONGITUDE", 10},
    {"NMEA", 11},
    {"AUTH", 15},
    {"BITRATE", 17},
}};

// A record too short for the field gives an empty cell. Escaping comes before the cut, so the
// limit holds for the text as printed: 41 bytes become the first 37 plus "...", 40 in all.
std::string Cell(const std::vector<std::string>& record, std::size_t field) {
  if (field >= record.size()) return {};
  std::string text = support::EscapeControlBytes(record[field]);
  if (text.size() > kMaxCell) text = text.substr(0, kMaxCell - 3) + "...";
  return text;
}

}  // namespace

std::string FormatSourceTable(const endpoint::SourceTable& table) {
  std::array<std::size_t, kColumns.size()> width{};
  for (std::size_t c = 0; c < kColumns.size(); ++c) width[c] = std::strlen(kColumns[c].title);
  for (const auto& record : table.str) {
    for (std::size_t c = 0; c < kColumns.size(); ++c)
      width[c] = std::max(width[c], Cell(record, kColumns[c].field).size());
  }
  const auto row = [&](const auto& cell_of) {
    std::string line;
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
      const std::string cell = cell_of(c);
      line += cell;
      // The subtraction is unsigned, so no cell may be longer than its measured width. In a column
      // 10 wide, a 4-byte cell gets 8 spaces, two of them the gap.
      if (c + 1 < kColumns.size()) line += std::string(width[c] - cell.size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line + "\n";
  };
  std::string out = row([](std::size_t c) { return std::string(kColumns[c].title); });
  for (const auto& record : table.str) out += row([&](std::size_t c) { return Cell(record, kColumns[c].field); });
  out += fmt::format("STR: {}  CAS: {}  NET: {}\n", table.str.size(), table.cas.size(), table.net.size());
  return out;
}

int RunSourceTable(std::string_view endpoint_line, std::ostream& out, std::ostream& err) {
  const auto body = endpoint::FetchSourceTable(endpoint_line, std::chrono::seconds(15));
  if (!body) {
    err << "cannot read the source table of " << endpoint::MaskCmdLine(endpoint_line) << ": " << body.error() << "\n";
    return 1;
  }
  out << FormatSourceTable(endpoint::ParseSourceTable(*body));
  out.flush();
  return 0;
}

}  // namespace rtcmscope::app
