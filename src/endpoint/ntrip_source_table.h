#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace rtcmscope::endpoint {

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

/// Fetches the source table body ("GET /") from the caster of an ntrip2clt://, ntrip2clts:// or
/// ntripclt:// command line without a mount point (credentials, and "cafile"/"insecure" for TLS,
/// as in the stream endpoints). Blocks for up to `timeout`. The error says why, in words, with the
/// password masked.
support::Result<std::string> FetchSourceTable(std::string_view endpoint, std::chrono::milliseconds timeout);

}  // namespace rtcmscope::endpoint
