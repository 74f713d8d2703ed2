/*
 * Turns copies of stream reports, history points and event records into JSON text. Row builds the
 * overview object of one stream, which both the paged list and the single-stream answer use. Whole
 * answers built here go through Dump, while event texts and the statistics object arrive already
 * serialised and are spliced as strings. The functions keep no state between calls.
 */
#include "monitor/board_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "gnss/gnss_consts.h"

namespace rtcmscope::monitor {
namespace {

using Json = nlohmann::ordered_json;

// Compact output with UTF-8 left as it is. The replace handler matters: nlohmann's default throws
// on invalid UTF-8, so one bad byte in a stream's text would otherwise cost the whole answer.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string IsoUtc(const support::Time& t) {
  const support::CivilTime c = t.UTC().Civil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

Json OrNull(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// There is no default label, so a compiler that checks enum switches can point out a kind added
// later. A value outside the list gives an empty name.
std::string_view EventName(health::HealthEvent::Kind kind) {
  switch (kind) {
    case health::HealthEvent::Kind::kSilent: return "silent";
    case health::HealthEvent::Kind::kResumed: return "resumed";
    case health::HealthEvent::Kind::kMessageStopped: return "message_stopped";
    case health::HealthEvent::Kind::kMessageResumed: return "message_resumed";
  }
  return "";
}

Json Row(const StreamReport& r) {
  const health::StatsSnapshot& s = r.stats;
  Json systems = Json::object();
  for (const health::SystemStats& sys : s.systems) {
    // A silent system keeps its key but shows 0, so its last counts do not pass for current ones.
    systems[SystemName(sys.sys)] = {{"sats", sys.silent ? 0 : sys.latest_sats()},
                                    {"signals", sys.silent ? 0 : sys.latest_sigs()}};
  }
  Json event = nullptr;
  if (r.last_event) {
    event = {{"time", r.last_event_time ? Json(IsoUtc(*r.last_event_time)) : Json(nullptr)},
             {"event", EventName(r.last_event->kind)},
             {"text", r.last_event->text}};
  }
  return {{"name", r.name},
          {"caster", r.caster},
          {"state", s.channel.source_link ? s.channel.source_link->state : ""},
          {"fresh", r.fresh()},
          {"last_frame_age_s", OrNull(r.last_frame_age_s)},
          {"last_epoch_age_s", OrNull(r.last_epoch_age_s)},
          {"frames", s.frames},
          {"bytes", s.bytes_received},
          {"crc_failures", s.crc_failures},
          {"latency_s", s.latency.count > 0 ? Json(s.latency.last_s) : Json(nullptr)},
          {"systems", std::move(systems)},
          {"last_event", std::move(event)}};
}

// The casts matter because std::tolower is undefined for negative char values. An empty part in an
// empty text counts as not found, so the caller tests for an empty filter first.
bool ContainsNoCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

}  // namespace

std::string SystemName(int sys) {
  const std::string_view name = gnss::GetNavSysName(sys);
  return name.empty() ? std::to_string(sys) : std::string(name);
}

std::string StreamsPageJson(const std::vector<StreamReport>& reports, std::string_view filter, std::size_t offset,
                            std::size_t limit) {
  Json rows = Json::array();
  std::size_t total = 0;
  for (const StreamReport& r : reports) {
    if (!filter.empty() && !ContainsNoCase(r.name, filter) && !ContainsNoCase(r.caster, filter)) continue;
    // The first test keeps the unsigned subtraction from wrapping. With offset 100 and limit 50,
    // matches 100 to 149 become rows; counting goes on after the page is full, so the total covers
    // every match.
    if (total >= offset && total - offset < limit) rows.push_back(Row(r));
    ++total;
  }
  return Dump({{"total", total}, {"offset", offset}, {"streams", std::move(rows)}});
}

std::string StreamJson(const StreamReport& report) {
  std::string json = WithStreamFields(health::FormatStatsJson(report.stats), report.name, report.caster);
  if (json.size() < 2 || json.front() != '{' || json.back() != '}') json = "{}";
  Json cn0 = Json::array();
  for (const SatCn0& c : report.cn0) {
    cn0.push_back({{"system", SystemName(c.sys)}, {"sat", c.sat}, {"signal", c.signal}, {"cn0", c.cn0}});
  }
  // The closing brace comes off so that more members can follow: {"type":"x"} becomes
  // {"type":"x","source":… and the brace is put back at the end.
  json.pop_back();
  json += ",\"source\":" + Dump(report.source) + ",\"summary\":" + Dump(Row(report)) + ",\"cn0\":" + Dump(cn0) + "}";
  return json;
}

std::string HistoryJson(const std::vector<HistoryPoint>& points) {
  Json list = Json::array();
  for (const HistoryPoint& p : points) {
    Json messages = Json::object();
    for (const auto& [id, n] : p.messages) messages[std::to_string(id)] = n;
    Json sats = Json::object();
    for (const auto& [sys, n] : p.sats) sats[SystemName(sys)] = n;
    // A negative latency means none and becomes null. Others are rounded to three decimals: 0.1234
    // gives 123.4, then 123, then 0.123.
    list.push_back(
        {{"t", p.unix_s},
         {"frames", p.frames},
         {"bytes", p.bytes},
         {"latency_s", p.latency_s >= 0 ? Json(std::round(double{p.latency_s} * 1000) / 1000) : Json(nullptr)},
         {"messages", std::move(messages)},
         {"sats", std::move(sats)}});
  }
  return Dump({{"step_s", kHistoryStepS}, {"points", std::move(list)}});
}

// Splices the id in without parsing the event: with id 7, {"a":1} becomes {"id":7,"a":1}, and {}
// becomes {"id":7}. A text that does not start as an object is dropped and only the id remains.
std::string EventWithId(const EventRecord& event) {
  const std::string id = "{\"id\":" + std::to_string(event.id);
  const std::string_view json = event.json;
  if (json.size() < 2 || json.front() != '{') return id + "}";
  if (json.substr(1).find_first_not_of(" \t\r\n") == std::string_view::npos || json[1] == '}') return id + "}";
  return id + "," + std::string(json.substr(1));
}

std::string EventsJson(const std::vector<EventRecord>& events, std::uint64_t last_id) {
  std::string out = "{\"last_id\":" + std::to_string(last_id) + ",\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    out += EventWithId(events[i]);
  }
  return out + "]}";
}

std::string ErrorJson(std::string_view text) { return Dump({{"error", std::string(text)}}); }

}  // namespace rtcmscope::monitor
