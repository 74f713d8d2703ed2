/*
 * Records endpoint callbacks into one Record and lets test threads read it or wait on it.
 * Callbacks update record_ under mu_ and signal cv_, while the accessors take the same lock and
 * return copies or counts. The WaitFor variants all go through one predicate wait on that
 * condition variable. A block with an origin is first filed per origin and then passed through the
 * ordinary receive path, so it counts in both views.
 */
#include "testing/recording_listener.h"

#include <algorithm>

namespace rtcmscope::testing {

// Every change notifies under the lock: a waiter may destroy the listener as soon as it sees
// what it waited for.

void RecordingListener::OnConnect(endpoint::I_Comm&) noexcept {
  std::lock_guard lock(mu_);
  ++record_.connects;
  record_.connect_times.push_back(Clock::now());
  record_.events.emplace_back("connect");
  cv_.notify_all();
}

void RecordingListener::OnDisconnect(endpoint::I_Comm&) noexcept {
  std::lock_guard lock(mu_);
  ++record_.disconnects;
  record_.disconnect_times.push_back(Clock::now());
  record_.events.emplace_back("disconnect");
  cv_.notify_all();
}

void RecordingListener::OnReceive(endpoint::I_Comm& sender, std::span<const std::uint8_t> data) noexcept {
  {
    std::lock_guard lock(mu_);
    ++record_.receives;
    record_.empty_receives += data.empty() ? 1 : 0;
    record_.largest_block = std::max(record_.largest_block, data.size());
    record_.bytes.insert(record_.bytes.end(), data.begin(), data.end());
    if (record_.first_blocks.size() < Record::kKeptBlocks) record_.first_blocks.emplace_back(data.begin(), data.end());
    // Consecutive blocks collapse into one entry: connect, three blocks, disconnect gives
    // "connect", "data", "disconnect", however the stream was cut.
    if (record_.events.empty() || record_.events.back() != "data") record_.events.emplace_back("data");
    cv_.notify_all();
  }
  // Called after the lock is released, since mu_ is not recursive and a hook that reads this
  // listener would otherwise deadlock.
  if (on_receive_) on_receive_(sender);
}

void RecordingListener::OnReceiveFrom(endpoint::I_Comm& sender, std::uint32_t origin,
                                      std::span<const std::uint8_t> data) noexcept {
  {
    std::lock_guard lock(mu_);
    // Filed before OnReceive, whose notification wakes the waiters, so a waiter that sees the new
    // total also finds these bytes under their origin.
    auto& bytes = record_.origin_bytes[origin];
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  OnReceive(sender, data);
}

void RecordingListener::OnOriginClosed(endpoint::I_Comm& /*sender*/, std::uint32_t origin) noexcept {
  std::lock_guard lock(mu_);
  record_.closed_origins.push_back(origin);
  cv_.notify_all();
}

RecordingListener::Record RecordingListener::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

int RecordingListener::connects() const {
  std::lock_guard lock(mu_);
  return record_.connects;
}

int RecordingListener::disconnects() const {
  std::lock_guard lock(mu_);
  return record_.disconnects;
}

int RecordingListener::receives() const {
  std::lock_guard lock(mu_);
  return record_.receives;
}

std::size_t RecordingListener::size() const {
  std::lock_guard lock(mu_);
  return record_.bytes.size();
}

std::string RecordingListener::text() const {
  std::lock_guard lock(mu_);
  return record_.text();
}

bool RecordingListener::WaitFor(const std::function<bool(const Record&)>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate runs with mu_ held, so it must look only at the Record it is given and not call
  // the listener's own accessors. It is tested before the first sleep, so a condition already met
  // returns at once.
  return cv_.wait_for(lock, limit, [&] { return done(record_); });
}

bool RecordingListener::WaitForBytes(std::size_t n, std::chrono::milliseconds limit) const {
  return WaitFor([n](const Record& r) { return r.bytes.size() >= n; }, limit);
}

bool RecordingListener::WaitForConnects(int n, std::chrono::milliseconds limit) const {
  return WaitFor([n](const Record& r) { return r.connects >= n; }, limit);
}

bool RecordingListener::WaitForDisconnects(int n, std::chrono::milliseconds limit) const {
  return WaitFor([n](const Record& r) { return r.disconnects >= n; }, limit);
}

bool RecordingListener::WaitForReceives(int n, std::chrono::milliseconds limit) const {
  return WaitFor([n](const Record& r) { return r.receives >= n; }, limit);
}

}  // namespace rtcmscope::testing
