#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace rtcmscope::app {

/// A caster's source table: its STR (stream), CAS (caster) and NET (network) records, each split
/// into its ';'-separated fields (record type first, quotes removed).
struct SourceTable {
  std::vector<std::vector<std::string>> str;
  std::vector<std::vector<std::string>> cas;
  std::vector<std::vector<std::string>> net;
};

/// Splits one record at ';'. A field that begins with '"' runs to the next '"' and may hold ';'
/// and ','; its quotes are dropped. Trailing CR is ignored.
std::vector<std::string> SplitSourceTableLine(std::string_view line);
/// Reads the records of a source table body; other lines (ENDSOURCETABLE, comments) are skipped.
SourceTable ParseSourceTable(std::string_view body);
/// The STR records as a table aligned in columns (mount point, identifier, format, format details,
/// carrier, navigation systems, network, country, latitude, longitude, NMEA needed,
/// authentication, bitrate), missing fields empty, peer text with control bytes escaped and cells
/// longer than 40 characters cut; then a line with the STR, CAS and NET counts.
std::string FormatSourceTable(const SourceTable& table);

/// Fetches the source table body ("GET /") from the caster of an ntrip2clt://, ntrip2clts:// or
/// ntripclt:// command line without a mount point (credentials, and "cafile"/"insecure" for TLS,
/// as in the stream endpoints). The error says why, in words, with the password masked.
support::Result<std::string> FetchSourceTable(std::string_view endpoint, std::chrono::milliseconds timeout);

/// The -sourcetable run: fetches and prints the table to `out` and returns 0, or prints the reason
/// to `err` and returns 1.
int RunSourceTable(std::string_view endpoint, std::ostream& out, std::ostream& err);

}  // namespace rtcmscope::app
