#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/stream_board.h"

namespace rtcmscope::monitor {

// The JSON answers of the HTTP API, one function per resource. Every text from a stream or a peer
// goes through nlohmann's escaping; invalid UTF-8 is replaced, never refused.

/// A page of the streams: {"total":T,"offset":O,"streams":[ROW…]}, where `filter` keeps the streams
/// whose name or caster contains it (any case) and T counts what the filter kept.
std::string StreamsPageJson(const std::vector<StreamReport>& reports, std::string_view filter, std::size_t offset,
                            std::size_t limit);

/// One stream's statistics object (as -format json writes it, with "stream" and "caster" after
/// "type"), with its overview row as "summary" and the C/N0 of its satellites as "cn0".
std::string StreamJson(const StreamReport& report);

/// A stream's history: {"step_s":30,"points":[…]}.
std::string HistoryJson(const std::vector<HistoryPoint>& points);

/// Recent events: {"last_id":L,"events":[{"id":N,…}…]}.
std::string EventsJson(const std::vector<EventRecord>& events, std::uint64_t last_id);

/// One event object with its id put first: {"id":N,…}.
std::string EventWithId(const EventRecord& event);

/// {"error":TEXT}
std::string ErrorJson(std::string_view text);

/// The system's name for the JSON keys and metric labels ("GPS"), or its number for one without.
std::string SystemName(int sys);

}  // namespace rtcmscope::monitor
