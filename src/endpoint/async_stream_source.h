#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/backoff_policy.h"
#include "net/redial_pacer.h"
#include "support/result.h"

namespace rtcmscope::endpoint {

/// A few event loops, each on a thread of its own, that serve the connections of many streams: a
/// connection is served by one loop for its whole life, so its handlers never run concurrently.
/// The destructor stops the loops and joins their threads (every source must be stopped first).
class EventLoops {
 public:
  /// `threads` loops (at least one).
  explicit EventLoops(unsigned threads);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  unsigned size() const;
  /// Whether the calling thread is one of the loops' threads.
  bool InLoopThread() const;

  class Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

/// How one stream's source connects.
struct AsyncSourceOptions {
  /// tcp://host:port, ntripclt://[user[:pass]@]host:port/MOUNT (version 1),
  /// ntrip2clt://… (version 2), ntrip2clts://… (version 2 over TLS; with "?insecure" or a cafile as
  /// the threaded endpoint takes them, when supported). A secret: shown only masked.
  std::string cmdline;
  /// Put before the link-state lines: "LABEL: cannot connect: …".
  std::string label;
  /// Product text after "NTRIP " in the request; empty: the program's own.
  std::string user_agent;
  /// The back-off of the dials (first waits 1 s after a failed dial, 5 s after a loss).
  net::BackoffSettings backoff;
  /// A connection that delivers no byte for this long is closed and redialled (a half-open TCP
  /// connection never ends by itself).
  std::chrono::milliseconds stall_timeout{std::chrono::seconds{120}};
  /// A dial (resolve, connect, TLS) or a reply head that takes longer than this fails.
  std::chrono::milliseconds dial_timeout{std::chrono::seconds{15}};
  /// Seed of the back-off's jitter (each stream its own, so that dials spread out).
  std::uint64_t seed = 1;
};

/// Where a source's link stands, as its statistics show it.
struct AsyncLinkStatus {
  net::DialStatus dial;        ///< state, dials, refusals, next attempt
  std::uint64_t connects = 0;  ///< connections that delivered the stream
  std::string last_refusal;    ///< the caster's latest refusal in words; empty before any
  std::string last_failure;    ///< the latest dial failure or loss in words; empty before any
};

/// The source of one stream served by an event loop: dials, sends the NTRIP request (or nothing for
/// tcp://), judges the caster's reply with the NTRIP protocol module (ICY, HTTP, chunked bodies,
/// refusals with Retry-After), hands the stream's bytes to the hook, and redials with the back-off
/// when a dial fails, the connection is lost or stalls, or the caster refuses. Link changes are told
/// once each through net::LinkStateLog with the options' label.
class AsyncStreamSource : public std::enable_shared_from_this<AsyncStreamSource> {
 public:
  /// Runs on the source's loop thread, one call at a time; the bytes are valid during the call.
  using DataHook = std::function<void(std::span<const std::uint8_t>)>;

  /// Whether a command line is one this source serves (the schemes above).
  static bool Serves(std::string_view cmdline);
  /// A source on one of the loops (chosen round-robin); nothing is dialled before Start. The error
  /// says why the command line cannot be served, masked.
  static support::Result<std::shared_ptr<AsyncStreamSource>> Create(EventLoops& loops, AsyncSourceOptions options,
                                                                    DataHook on_data);
  ~AsyncStreamSource();
  AsyncStreamSource(const AsyncStreamSource&) = delete;
  AsyncStreamSource& operator=(const AsyncStreamSource&) = delete;

  /// Dials now (or when the loop gets to it). Once only.
  void Start();
  /// Closes the connection and cancels every timer. After Stop returns, the hook does not run again.
  /// May be called from any thread but a loop thread; idempotent. The link-state log is told the end
  /// was intended.
  void Stop() noexcept;
  /// A copy of the link's state; any thread.
  AsyncLinkStatus Link() const;

  class Impl;

 private:
  explicit AsyncStreamSource(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace rtcmscope::endpoint
