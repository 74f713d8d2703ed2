#include "app/give_up.h"

#include <fmt/format.h>

#include <vector>

#include "support/text_helpers.h"

namespace rtcmscope::app {

void LinkWatch::OnLinkState(endpoint::I_Comm&, endpoint::LinkState state, std::string_view reason) noexcept {
  try {
    Seen seen{state, std::string(reason)};
    std::lock_guard lock(mu_);
    latest_ = std::move(seen);
  } catch (...) {
    // Out of memory for a reason text: the previous state stays, which only makes the give-up line
    // less precise.
  }
}

std::optional<LinkWatch::Seen> LinkWatch::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

namespace {

std::string Counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::string GiveUpText(std::int64_t seconds, std::string_view source, const SourceProgress& progress) {
  std::vector<std::string> parts;
  if (progress.link) {
    std::string link(endpoint::LinkStateName(progress.link->state));
    // Reasons carry peers' words: escaped by the endpoints already, and again here for any that did not.
    if (!progress.link->reason.empty()) link += ": " + support::EscapeControlBytes(progress.link->reason);
    parts.push_back(std::move(link));
  }
  if (progress.dial) {
    std::string dials = Counted(progress.dial->dials, "dial", "dials");
    if (progress.dial->refusals > 0) dials += ", " + Counted(progress.dial->refusals, "refusal", "refusals");
    parts.push_back(std::move(dials));
  }
  parts.push_back(progress.bytes == 0 ? std::string("no bytes received")
                                      : Counted(progress.bytes, "byte", "bytes") + " received, none in a valid frame");
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : "; ") + part;
  return fmt::format("-giveup {}: no valid frame from {} within {} s ({})", seconds, source, seconds, joined);
}

}  // namespace rtcmscope::app
