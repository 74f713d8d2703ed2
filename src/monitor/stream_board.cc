/*
 * Turns stream health data into forms for serving and logging: refusal texts become a few fixed
 * reasons, statistics become compact samples, and event lines gain their stream and caster. The
 * free functions keep no state. Recent events live in a ring whose mutex guards both the queue and
 * the id counter, so a reader can follow it by passing the last id it saw to Wait and then to
 * After.
 */
#include "monitor/stream_board.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace rtcmscope::monitor {

std::string_view RefusalReason(std::string_view words) {
  const auto has = [&](std::string_view part) { return words.find(part) != std::string_view::npos; };
  if (has(" 401") || has("Unauthorized") || has("Bad Password")) return "unauthorized";
  if (has(" 403") || has("Forbidden")) return "forbidden";
  if (has(" 404") || has("not found") || has("source table")) return "not_found";
  if (has(" 5") && (has(" 500") || has(" 501") || has(" 502") || has(" 503") || has(" 504"))) return "server_error";
  if (has("no reply") || has("without a reply") || has("closed")) return "no_reply";
  return "other";
}

HistoryPoint HistoryPointOf(const health::StatsSnapshot& s, std::int64_t unix_s) {
  HistoryPoint p;
  p.unix_s = unix_s;
  p.frames = s.frames;
  p.bytes = s.bytes_received;
  // Without a counted latency the field keeps its -1, so "none" differs from a latency of zero.
  if (s.latency.count > 0) p.latency_s = static_cast<float>(s.latency.last_s);
  p.messages.reserve(s.messages.size());
  for (const health::MessageStats& m : s.messages) {
    p.messages.emplace_back(static_cast<std::uint16_t>(m.id), static_cast<std::uint32_t>(m.count));
  }
  p.sats.reserve(s.systems.size());
  for (const health::SystemStats& sys : s.systems) {
    // Capped because a count of 256 would wrap to 0 in eight bits; a silent system shows 0, not
    // its last count.
    p.sats.emplace_back(static_cast<std::uint8_t>(sys.sys),
                        static_cast<std::uint8_t>(sys.silent ? 0 : std::min(255, sys.latest_sats())));
  }
  return p;
}

std::string WithStreamFields(const std::string& json, std::string_view name, std::string_view caster) {
  const auto quoted = [](std::string_view text) {
    // Invalid UTF-8 is replaced; the default handler would throw.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  const std::string fields = fmt::format("\"stream\":{},\"caster\":{}", quoted(name), quoted(caster));
  if (json.size() < 2 || json.front() != '{') return json;
  if (json.starts_with("{\"type\":")) {
    // The type's value is a plain string without commas.
    const std::size_t comma = json.find(',');
    // {"type":"x","n":1} becomes {"type":"x","stream":"A","caster":"C","n":1}; without a comma the
    // fields go in front instead.
    if (comma != std::string::npos) return json.substr(0, comma + 1) + fields + "," + json.substr(comma + 1);
  }
  // "{}" has no member to separate from, hence no comma.
  return "{" + fields + (json.size() > 2 ? "," : "") + json.substr(1);
}

bool StreamReport::fresh() const {
  if (!last_frame_age_s) return false;
  return silence_s <= 0 || *last_frame_age_s < silence_s;
}

std::uint64_t EventRing::Add(std::string json) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    events_.push_back({id, std::move(json)});
    while (events_.size() > capacity_) events_.pop_front();
  }
  cv_.notify_all();
  return id;
}

std::vector<EventRecord> EventRing::After(std::uint64_t after_id, std::size_t max) const {
  std::lock_guard lock(mu_);
  const auto first =
      std::find_if(events_.begin(), events_.end(), [&](const EventRecord& e) { return e.id > after_id; });
  const auto n = static_cast<std::size_t>(events_.end() - first);
  // Ids rise through the deque, so the tail holds the newer events: with 10 of them and max 3, the
  // first 7 are skipped.
  return {first + static_cast<std::ptrdiff_t>(n > max ? n - max : 0), events_.end()};
}

bool EventRing::Wait(std::uint64_t after_id, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Compares ids, not contents, so an event already dropped from the ring still counts.
  return cv_.wait_for(lock, timeout, [&] { return next_id_ - 1 > after_id; });
}

std::uint64_t EventRing::last_id() const {
  std::lock_guard lock(mu_);
  return next_id_ - 1;
}

}  // namespace rtcmscope::monitor
