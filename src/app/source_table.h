#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "endpoint/ntrip_source_table.h"

namespace rtcmscope::app {

/// The STR records as a table aligned in columns (mount point, identifier, format, format details,
/// carrier, navigation systems, network, country, latitude, longitude, NMEA needed,
/// authentication, bitrate), missing fields empty, peer text with control bytes escaped and cells
/// longer than 40 characters cut; then a line with the STR, CAS and NET counts.
std::string FormatSourceTable(const endpoint::SourceTable& table);

/// The -sourcetable run: fetches and prints the table to `out` and returns 0, or prints the reason
/// to `err` and returns 1.
int RunSourceTable(std::string_view endpoint, std::ostream& out, std::ostream& err);

}  // namespace rtcmscope::app
