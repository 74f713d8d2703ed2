#include "endpoint/async_stream_source.h"

// Asio orders a handler's memory with a fence around its call, which the thread sanitizer cannot
// model (and GCC refuses under it with -Werror); the scheduler's lock orders the same accesses, and
// that the sanitizer sees.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <nlohmann/json.hpp>

#include "endpoint/cmdline_mask.h"
#include "endpoint/comm_ntrip_client.h"
#include "endpoint/ntrip_client_config.h"
#include "endpoint/ntrip_protocol.h"
#include "log/logger.h"
#include "log/printf_format.h"
#include "net/link_state_log.h"
#include "net/tcp_dial.h"
#include "net/tls_dialer.h"
#include "support/text_helpers.h"

namespace rtcmscope::endpoint {

namespace {

using Tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferSize = 4096;
// The GGA sentence goes out once the caster has accepted the request and then at this period,
// as the threaded client's interval worker sends it.
constexpr std::chrono::seconds kGgaInterval{10};
// The request's product text when the options name none.
constexpr std::string_view kOwnUserAgent = "rtcmscope/1.0";

enum class Scheme { kTcp, kNtrip1, kNtrip2, kNtrip2Tls };

struct SchemePrefix {
  std::string_view prefix;
  Scheme scheme;
};
constexpr std::array<SchemePrefix, 4> kSchemes = {{
    {"tcp://", Scheme::kTcp},
    {"ntripclt://", Scheme::kNtrip1},
    {"ntrip2clt://", Scheme::kNtrip2},
    {"ntrip2clts://", Scheme::kNtrip2Tls},
}};

// Keys of the JSON settings part this source applies itself; a line with any other key (work
// periods, jitter, tracks) is left to the threaded endpoint.
constexpr std::array<std::string_view, 5> kServedConfigKeys = {"cafile", "insecure", "useragent", "retry-max",
                                                               "retry-refused"};

bool ServedConfig(std::string_view json_text) {
  if (json_text.empty()) return true;
  const auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (!json.is_object()) return false;  // the threaded endpoint reports it
  for (const auto& item : json.items()) {
    if (std::find(kServedConfigKeys.begin(), kServedConfigKeys.end(), item.key()) == kServedConfigKeys.end()) {
      return false;
    }
  }
  return true;
}

// A command line taken apart: what a source dials and asks for.
struct Target {
  Scheme scheme = Scheme::kTcp;
  std::string address;  // host:port
  std::string host;
  std::string port;
  NtripClientCmdParts parts;  // NTRIP only
};

// The target of a served command line, or why it is not served (texts masked).
support::Result<Target> ParseTarget(std::string_view cmdline) {
  const auto scheme = std::find_if(kSchemes.begin(), kSchemes.end(),
                                   [&](const SchemePrefix& s) { return cmdline.starts_with(s.prefix); });
  if (scheme == kSchemes.end()) {
    return support::Error{log::SafeSprintf("非法的命令行参数(%s)", MaskCmdLine(cmdline)) +
                          ": not a scheme the event-loop source serves"};
  }
  Target t;
  t.scheme = scheme->scheme;
  const std::string_view rest = cmdline.substr(scheme->prefix.size());
  if (const std::string why = RawSeparatorInUserInfo(cmdline); !why.empty()) {
    return support::Error{log::SafeSprintf("非法的命令行参数(%s): %s", MaskCmdLine(cmdline), why)};
  }
  if (t.scheme == Scheme::kTcp) {
    // A GGA part after the address is the threaded client's to send.
    if (rest.find('/') != std::string_view::npos) {
      return support::Error{log::SafeSprintf("非法的命令行参数(%s)", MaskCmdLine(cmdline)) +
                            ": a tcp:// line with a GGA part is not served by the event-loop source"};
    }
    t.address = std::string(rest);
  } else {
    auto parts = SplitNtripClientCmd(rest);
    if (!parts) {
      return support::Error{log::SafeSprintf("非法的命令行参数(%s)", MaskCmdLine(cmdline)) +
                            ": the mount point is missing"};
    }
    if (!ServedConfig(parts->config)) {
      return support::Error{log::SafeSprintf("非法的命令行参数(%s)", MaskCmdLine(cmdline)) +
                            ": settings the event-loop source does not apply"};
    }
    t.parts = std::move(*parts);
    t.address = t.parts.address;
  }
  if (auto ok = net::CheckDialAddress(t.address); !ok.ok()) {
    return support::Error{log::SafeSprintf("非法的命令行参数(%s): %s", MaskCmdLine(cmdline), ok.error())};
  }
  auto hp = net::SplitHostPort(t.address);
  if (!hp) return support::Error{log::SafeSprintf("非法的命令行参数(%s): %s", MaskCmdLine(cmdline), hp.error())};
  t.host = hp->host;
  t.port = hp->port;
  return t;
}

// The loop a thread runs, if any: tells handlers and Stop where they are.
thread_local const void* tl_loops = nullptr;
thread_local const asio::io_context* tl_io = nullptr;

// A TLS client context shared by the sources with the same trust settings: loading the system's
// CA store once, not once per stream.
struct TlsContext {
  std::optional<asio::ssl::context> ctx;
  std::string error;  // why no connection can be made; every dial fails with it
  bool insecure = false;
};

std::shared_ptr<TlsContext> MakeTlsContext(const net::TlsOptions& options) {
  auto out = std::make_shared<TlsContext>();
  out->insecure = options.insecure;
  try {
    out->ctx.emplace(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    out->error = std::string("cannot set up TLS: ") + e.what();
    return out;
  }
  SSL_CTX* ctx = out->ctx->native_handle();
  (void)::SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  asio::error_code ec;
  if (options.insecure) {
    (void)out->ctx->set_verify_mode(asio::ssl::verify_none, ec);
    return out;
  }
  (void)out->ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (options.cafile.empty()) {
    (void)out->ctx->set_default_verify_paths(ec);
    if (ec) out->error = "cannot load the system's CA store: " + ec.message();
  } else {
    (void)out->ctx->load_verify_file(options.cafile, ec);
    if (ec) {
      out->error =
          fmt::format("cannot load the CA file \"{}\": {}", support::EscapeControlBytes(options.cafile), ec.message());
    }
  }
  return out;
}

bool IsIpLiteral(const std::string& host) {
  asio::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// A read error in the words a disconnect record carries ("EOF" for an orderly close).
std::string ReadErrorText(const asio::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  return ec.message();
}

std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// EventLoops

namespace {

// One io_context per thread, kept running by a work guard until the destructor.
struct EventLoop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::atomic<bool> running{false};
  std::thread thread;
};

}  // namespace

class EventLoops::Impl {
 public:
  explicit Impl(unsigned threads) {
    const unsigned n = std::max(threads, 1U);
    loops_.reserve(n);
    for (unsigned i = 0; i < n; ++i) loops_.push_back(std::make_unique<EventLoop>());
    for (unsigned i = 0; i < n; ++i) {
      EventLoop* loop = loops_[i].get();
      try {
        loop->running = true;
        loop->thread = std::thread([this, loop, i] { Run(*loop, i); });
      } catch (const std::exception& e) {
        loop->running = false;  // its sources close inline: nothing runs their handlers
        log::ProcessLogger()->Errf("event loop %u: no thread: %s", i, std::string(e.what()));
      }
    }
  }

  ~Impl() {
    for (auto& loop : loops_) {
      loop->guard.reset();
      loop->io.stop();
    }
    for (auto& loop : loops_) {
      if (loop->thread.joinable()) loop->thread.join();
    }
  }

  unsigned size() const { return static_cast<unsigned>(loops_.size()); }
  bool InLoopThread() const { return tl_loops == this; }
  EventLoop& Next() { return *loops_[next_.fetch_add(1) % loops_.size()]; }

  std::shared_ptr<TlsContext> Tls(const net::TlsOptions& options) {
    std::lock_guard lock(tls_mu_);
    auto& slot = tls_[{options.cafile, options.insecure}];
    if (!slot) slot = MakeTlsContext(options);
    return slot;
  }

 private:
  void Run(EventLoop& loop, unsigned index) {
    const std::string name = fmt::format("rs-loop-{}", index);
    (void)::pthread_setname_np(::pthread_self(), name.c_str());
    tl_loops = this;
    tl_io = &loop.io;
    // A handler that throws (out of memory) must not end the loop of every other stream.
    for (;;) {
      try {
        loop.io.run();
        break;
      } catch (const std::exception& e) {
        log::ProcessLogger()->Errf("event loop %u: %s", index, std::string(e.what()));
      }
    }
  }

  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<unsigned> next_{0};
  std::mutex tls_mu_;
  std::map<std::pair<std::string, bool>, std::shared_ptr<TlsContext>> tls_;
};

EventLoops::EventLoops(unsigned threads) : impl_(std::make_unique<Impl>(threads)) {}
EventLoops::~EventLoops() = default;
unsigned EventLoops::size() const { return impl_->size(); }
bool EventLoops::InLoopThread() const { return impl_->InLoopThread(); }

// ---------------------------------------------------------------------------------------------
// AsyncStreamSource

// One stream's connection life, every step a handler on the source's loop thread:
//
//   Start ─> [dialling: resolve ─> connect ─> TLS handshake] ──fails, dial_timeout────> Failed ──┐
//                 │ connected: request written                                                   │
//                 v                                                                              │
//            [head: reply judged] ──refusal, malformed, bare refusal at close, no reply──> Refused ─┤
//                 │ stream (GGA sent, then every 10 s)                                           │
//                 v                                                                              │
//            [body: plain, after ICY header lines, or chunked] ─> hook  (Up at the first bytes)  │
//                 └──EOF, error, stall_timeout without bytes, end of the chunked body──> Lost ───┤
//                                                                                                v
//            [waiting: timer at the back-off's next attempt] ─────────────────────────────> [dialling]
//   Stop (any state) ─> [stopped]: socket closed, timers cancelled, no handler acts again
//
// tcp:// skips the request and the head: every byte is the stream's.
//
// Every completion handler holds the source (shared_from_this) and its connection, so a late
// completion never touches freed memory, and checks first that the source is not stopped and
// that the connection (or timer arming) it was started for is still the current one: a
// completion already queued when its operation was cancelled runs with success.
class AsyncStreamSource::Impl : public std::enable_shared_from_this<AsyncStreamSource::Impl> {
 public:
  Impl(EventLoop& loop, Target target, AsyncSourceOptions options, DataHook hook, std::shared_ptr<TlsContext> tls)
      : loop_(loop),
        io_(loop.io),
        target_(std::move(target)),
        shown_(support::MaskUserInfo(target_.address)),
        options_(std::move(options)),
        hook_(std::move(hook)),
        tls_(std::move(tls)),
        policy_(options_.backoff, options_.seed),
        link_log_(options_.label),
        timer_(io_),
        gga_timer_(io_) {
    if (target_.scheme == Scheme::kTcp) return;
    version_ = target_.scheme == Scheme::kNtrip1 ? NtripVersion::k1 : NtripVersion::k2;
    std::string agent = options_.user_agent.empty() ? std::string(kOwnUserAgent) : options_.user_agent;
    if (!target_.parts.gga.empty() || !target_.parts.config.empty()) {
      gga_ = std::make_unique<NtripClientConfig>();
      gga_->label = [label = options_.label] { return label; };
      (void)gga_->SetNMEA(target_.parts.gga);
      gga_->SetConfig(target_.parts.config);
      const NtripClientSettings s = gga_->settings();
      if (!s.useragent.empty()) agent = s.useragent;
      if (s.retry_max_sec) options_.backoff.ceiling = std::chrono::seconds(*s.retry_max_sec);
      if (s.retry_refused_sec) options_.backoff.refused_start = std::chrono::seconds(*s.retry_refused_sec);
      policy_ = net::BackoffPolicy(options_.backoff, options_.seed);
      if (!gga_->HasNMEA()) gga_.reset();
    }
    // Version 1 always sends the credentials (":" when none are given), version 2 only with a user.
    const bool send_credentials = version_ == NtripVersion::k1 || !target_.parts.user.empty();
    request_ = NtripClientRequest(
        version_, target_.address, target_.parts.mount_point, agent,
        send_credentials ? std::optional(NtripCredentials{target_.parts.user, target_.parts.pass}) : std::nullopt);
    mount_ = target_.parts.mount_point;
    target_.parts = {};  // the credentials live on in the request only
  }

  void Start() {
    if (started_.exchange(true)) return;
    try {
      asio::post(io_, [self = shared_from_this()] {
        if (!self->stopped_.load()) self->Dial();
      });
    } catch (const std::exception& e) {
      log::ProcessLogger()->Errf("%s: cannot start: %s", options_.label, std::string(e.what()));
    }
  }

  void Stop() noexcept {
    stopped_.store(true);
    if (tl_io == &io_ || !loop_.running.load()) {
      CloseNow();  // on the source's own loop (a hook that stops it), or no loop runs at all
      return;
    }
    std::lock_guard lock(stop_mu_);
    if (stop_waited_) return;
    try {
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> closed = done->get_future();
      asio::post(io_, [self = shared_from_this(), done] {
        self->CloseNow();
        done->set_value();
      });
      // From another loop's thread the close is not waited for: that loop could be the one this
      // loop waits on. The stopped flag already keeps every later handler from acting.
      if (tl_loops == nullptr) closed.wait();
    } catch (const std::exception&) {
      // Posting failed (out of memory): the flag alone keeps handlers from acting.
    }
    stop_waited_ = true;
  }

  AsyncLinkStatus Link() const {
    std::lock_guard lock(status_mu_);
    AsyncLinkStatus out = status_;
    if (next_steady_) {
      const auto left = std::max(*next_steady_ - SteadyClock::now(), SteadyClock::duration::zero());
      out.dial.next_in = std::chrono::duration_cast<std::chrono::milliseconds>(left);
      out.dial.next_attempt =
          std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
    }
    return out;
  }

 private:
  enum class Phase { kIdle, kDialling, kHead, kIcyHead, kBody, kWaiting, kStopped };
  enum class TimerRole { kDialDeadline, kHeadDeadline, kStall, kRedial };

  // One dialled connection: the socket (inside the TLS stream once the handshake begins), the read
  // buffer and the endpoints being tried. Held by every operation on it, so the buffer and stream
  // outlive their last completion.
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    Tcp::socket socket;
    std::optional<asio::ssl::stream<Tcp::socket>> tls;
    std::vector<Tcp::endpoint> endpoints;
    std::array<std::uint8_t, kReadBufferSize> buf;

    void Close() {
      asio::error_code ec;
      if (tls) {
        (void)tls->lowest_layer().close(ec);
      } else {
        (void)socket.close(ec);
      }
    }
  };

  bool Live(std::uint64_t gen) const { return !stopped_.load() && gen == gen_; }
  bool Ntrip() const { return target_.scheme != Scheme::kTcp; }

  template <class F>
  void WithStream(Connection& c, F&& f) {
    if (c.tls) {
      f(*c.tls);
    } else {
      f(c.socket);
    }
  }

  // --- link status ------------------------------------------------------------------------

  net::DialStatus DialNow() const {
    net::DialStatus s;
    s.dials = policy_.dials();
    s.refusals = policy_.refusals();
    switch (policy_.kind()) {
      case net::BackoffPolicy::Kind::kIdle: s.state = net::DialStatus::State::kConnecting; break;
      case net::BackoffPolicy::Kind::kConnected:
        // Connected only once the stream flows: a caster's "200" followed by nothing is not.
        s.state = delivered_ ? net::DialStatus::State::kConnected : net::DialStatus::State::kConnecting;
        break;
      case net::BackoffPolicy::Kind::kWaitingAfterFailure: s.state = net::DialStatus::State::kWaiting; break;
      case net::BackoffPolicy::Kind::kWaitingAfterRefusal: s.state = net::DialStatus::State::kRefused; break;
    }
    if (s.state == net::DialStatus::State::kWaiting || s.state == net::DialStatus::State::kRefused) {
      const auto left = std::max(policy_.NextAttempt() - SteadyClock::now(), SteadyClock::duration::zero());
      s.next_in = std::chrono::duration_cast<std::chrono::milliseconds>(left);
      s.next_attempt =
          std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
    }
    return s;
  }

  void Publish() {
    net::DialStatus s = DialNow();
    std::optional<SteadyClock::time_point> next;
    if (s.next_in) next = policy_.NextAttempt();
    s.next_in.reset();
    s.next_attempt.reset();
    std::lock_guard lock(status_mu_);
    status_.dial = s;
    status_.connects = connects_;
    status_.last_refusal = last_refusal_;
    status_.last_failure = last_failure_;
    next_steady_ = next;
  }

  // --- timers -----------------------------------------------------------------------------

  void ArmTimer(SteadyClock::time_point at, TimerRole role) {
    const std::uint64_t seq = ++timer_seq_;
    (void)timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), seq, role](const asio::error_code&) {
      if (self->stopped_.load() || seq != self->timer_seq_) return;
      self->OnTimer(role);
    });
  }

  void CancelTimer() {
    ++timer_seq_;
    (void)timer_.cancel();
  }

  void OnTimer(TimerRole role) {
    switch (role) {
      case TimerRole::kDialDeadline: DialFailed(DialTimeoutText()); break;
      case TimerRole::kHeadDeadline: HeadTimedOut(); break;
      case TimerRole::kStall: {
        const auto now = SteadyClock::now();
        const auto stall = std::chrono::duration_cast<SteadyClock::duration>(options_.stall_timeout);
        if (now - last_activity_ < stall) {
          ArmTimer(last_activity_ + stall, TimerRole::kStall);
        } else {
          starved_ = true;
          ConnectionEnded({});
        }
        break;
      }
      case TimerRole::kRedial: Dial(); break;
    }
  }

  std::string DialTimeoutText() const {
    if (phase_ == Phase::kDialling && conn_ && conn_->tls) {
      return fmt::format("TLS handshake with {} failed: time-out", shown_);
    }
    return fmt::format("dial tcp {}: connect: i/o timeout", shown_);
  }

  // --- dialling ---------------------------------------------------------------------------

  void Dial() {
    EndConnection();
    phase_ = Phase::kDialling;
    head_.clear();
    chunked_ = false;
    decoder_.Reset();
    delivered_ = false;
    starved_ = false;
    conn_ = std::make_shared<Connection>(io_);
    const std::uint64_t gen = ++gen_;
    Publish();
    if (tls_ && !tls_->error.empty()) {
      DialFailed(tls_->error);
      return;
    }
    if (tls_ && tls_->insecure && !insecure_warned_) {
      insecure_warned_ = true;
      log::ProcessLogger()->Warnf(
          "TLS to %s: certificate verification is off (insecure), the peer is not authenticated", shown_);
    }
    ArmTimer(SteadyClock::now() + options_.dial_timeout, TimerRole::kDialDeadline);
    asio::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(target_.host, ec);
    if (!ec) {
      unsigned short port = 0;
      (void)std::from_chars(target_.port.data(), target_.port.data() + target_.port.size(), port);
      conn_->endpoints.emplace_back(ip, port);
      Connect(gen);
      return;
    }
    if (!resolver_) resolver_.emplace(io_);
    resolver_->async_resolve(
        target_.host, target_.port,
        [self = shared_from_this(), gen](const asio::error_code& error, const Tcp::resolver::results_type& results) {
          if (!self->Live(gen)) return;
          if (error) {
            self->DialFailed(fmt::format("dial tcp {}: lookup {}: {}", self->shown_,
                                         support::MaskUserInfo(self->target_.host), error.message()));
            return;
          }
          for (const auto& r : results) self->conn_->endpoints.push_back(r.endpoint());
          self->Connect(gen);
        });
  }

  void Connect(std::uint64_t gen) {
    std::shared_ptr<Connection> conn = conn_;
    asio::async_connect(conn->socket, conn->endpoints,
                        [self = shared_from_this(), gen, conn](const asio::error_code& ec, const Tcp::endpoint&) {
                          if (!self->Live(gen)) return;
                          if (ec) {
                            self->DialFailed(fmt::format("dial tcp {}: connect: {}", self->shown_, ec.message()));
                          } else if (self->tls_) {
                            self->Handshake(gen);
                          } else {
                            self->Connected(gen);
                          }
                        });
  }

  void Handshake(std::uint64_t gen) {
    std::shared_ptr<Connection> conn = conn_;
    asio::ssl::stream<Tcp::socket>& tls = conn->tls.emplace(std::move(conn->socket), *tls_->ctx);
    SSL* ssl = tls.native_handle();
    const bool ip_literal = IsIpLiteral(target_.host);
    if (!tls_->insecure) {
      // The chain and the host name are checked inside OpenSSL's verification, so a mismatch comes
      // back as a verify result the words below name (as the threaded dialer reports it).
      X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
      if (ip_literal) {
        (void)::X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str());
      } else {
        ::X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        (void)::SSL_set1_host(ssl, target_.host.c_str());
      }
    }
    if (!ip_literal) (void)::SSL_set_tlsext_host_name(ssl, target_.host.c_str());
    tls.async_handshake(
        asio::ssl::stream_base::client, [self = shared_from_this(), gen, conn](const asio::error_code& ec) {
          if (!self->Live(gen)) return;
          if (!ec) {
            self->Connected(gen);
            return;
          }
          const std::string prefix = fmt::format("TLS handshake with {} failed: ", self->shown_);
          const long verify = ::SSL_get_verify_result(conn->tls->native_handle());
          if (verify != X509_V_OK) {
            self->DialFailed(prefix + "certificate verification failed: " + net::TlsVerifyWords(verify));
          } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
            self->DialFailed(prefix + "the peer closed the connection during the handshake");
          } else {
            self->DialFailed(prefix + ec.message());
          }
        });
  }

  void DialFailed(const std::string& error) {
    EndConnection();
    policy_.OnDialFailed(SteadyClock::now());
    last_failure_ = "cannot connect: " + net::LinkStateLog::DialErrorWords(error);
    Publish();
    link_log_.Failed(error, net::NextAttemptWords(DialNow()));
    ScheduleRedial();
  }

  void Connected(std::uint64_t gen) {
    const auto now = SteadyClock::now();
    policy_.OnConnected(now);
    Publish();
    Read(gen);
    if (Ntrip()) {
      phase_ = Phase::kHead;
      Write(gen, request_);
      ArmTimer(now + options_.dial_timeout, TimerRole::kHeadDeadline);
    } else {
      phase_ = Phase::kBody;
      Accepted(gen, now);
    }
  }

  // --- reading and writing ----------------------------------------------------------------

  void Read(std::uint64_t gen) {
    std::shared_ptr<Connection> conn = conn_;
    WithStream(*conn, [&](auto& stream) {
      stream.async_read_some(asio::buffer(conn->buf),
                             [self = shared_from_this(), gen, conn](const asio::error_code& ec, std::size_t n) {
                               if (!self->Live(gen)) return;
                               if (ec) {
                                 self->ConnectionEnded(ReadErrorText(ec));
                                 return;
                               }
                               // The connection (and with it the buffer) stays alive through this call.
                               self->OnBytes(gen, std::span<const std::uint8_t>(conn->buf.data(), n));
                               if (self->Live(gen)) self->Read(gen);
                             });
    });
  }

  void Write(std::uint64_t gen, std::string_view bytes) {
    writes_.push_back(std::make_shared<std::string>(bytes));
    if (!writing_) WriteNext(gen);
  }

  void WriteNext(std::uint64_t gen) {
    writing_ = true;
    std::shared_ptr<Connection> conn = conn_;
    std::shared_ptr<std::string> bytes = writes_.front();
    WithStream(*conn, [&](auto& stream) {
      asio::async_write(stream, asio::buffer(*bytes),
                        [self = shared_from_this(), gen, conn, bytes](const asio::error_code& ec, std::size_t) {
                          if (!self->Live(gen)) return;
                          self->writing_ = false;
                          self->writes_.pop_front();
                          if (ec) {
                            self->ConnectionEnded(ec.message());
                          } else if (!self->writes_.empty()) {
                            self->WriteNext(gen);
                          }
                        });
    });
  }

  void SendGga(std::uint64_t gen) {
    if (!gga_) return;
    if (const auto sentence = gga_->NextGGA()) Write(gen, *sentence);
    gga_timer_.expires_after(kGgaInterval);
    gga_timer_.async_wait([self = shared_from_this(), gen](const asio::error_code& ec) {
      if (ec || !self->Live(gen)) return;
      self->SendGga(gen);
    });
  }

  // --- the caster's reply and the stream --------------------------------------------------

  void OnBytes(std::uint64_t gen, std::span<const std::uint8_t> bytes) {
    now_ = SteadyClock::now();
    switch (phase_) {
      case Phase::kHead: JudgeHead(gen, bytes); break;
      case Phase::kIcyHead:
        head_.append(bytes.begin(), bytes.end());
        SkipIcyHeaderLines(gen);
        break;
      case Phase::kBody: HandleBody(bytes); break;
      default: break;
    }
  }

  void JudgeHead(std::uint64_t gen, std::span<const std::uint8_t> bytes) {
    head_.append(bytes.begin(), bytes.end());
    const CasterReply reply = ClassifyCasterReply(head_, version_);
    if (reply.kind == CasterReplyKind::kNeedMore) return;
    if (const std::string refusal = reply.Refusal(mount_); !refusal.empty()) {
      Refuse(refusal, reply.http ? reply.http->RetryAfter(std::chrono::system_clock::now()) : std::nullopt);
      return;
    }
    chunked_ = reply.form == CasterReplyForm::kHttp && reply.http->Chunked();
    Accepted(gen, now_);
    if (reply.form == CasterReplyForm::kIcy) {
      // Header lines some casters add after the status line are looked for in what follows its
      // line end; the status line itself is accepted at once (the caster may wait for a GGA).
      const auto nl = head_.find('\n');
      head_.erase(0, nl == std::string::npos ? reply.head_size : nl + 1);
      phase_ = Phase::kIcyHead;
      SkipIcyHeaderLines(gen);
      return;
    }
    phase_ = Phase::kBody;
    HandleBody(BytesOf(TakeStreamAfterHead(head_, reply.head_size)));
  }

  void SkipIcyHeaderLines(std::uint64_t) {
    const std::optional<std::string> body = TakeStreamAfterIcyHeaderLines(head_);
    if (!body) return;
    phase_ = Phase::kBody;
    HandleBody(BytesOf(*body));
  }

  void HandleBody(std::span<const std::uint8_t> bytes) {
    if (!chunked_) {
      Deliver(bytes);
      return;
    }
    decoded_.clear();
    const bool ok = decoder_.Feed(bytes, decoded_);
    Deliver(decoded_);
    if (stopped_.load()) return;  // the hook stopped the source
    if (!ok) {
      Refuse("the caster's chunked stream is malformed: " + decoder_.error());
    } else if (decoder_.done()) {
      ConnectionEnded("the caster ended the stream");
    }
  }

  // The request was accepted (tcp://: the connection is up): stalls are measured from now, the
  // GGA sentence goes out.
  void Accepted(std::uint64_t gen, SteadyClock::time_point now) {
    last_activity_ = now;
    if (options_.stall_timeout > std::chrono::milliseconds::zero()) {
      ArmTimer(now + options_.stall_timeout, TimerRole::kStall);
    } else {
      CancelTimer();  // no stall limit: the head's deadline ends here
    }
    SendGga(gen);
  }

  void Deliver(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    last_activity_ = now_;
    policy_.OnData(now_);
    if (!delivered_) {
      // The stream flows: only now is the link up.
      delivered_ = true;
      ++connects_;
      link_log_.Up();
      Publish();
    }
    if (hook_) hook_(bytes);
  }

  // --- ends -------------------------------------------------------------------------------

  // The caster will not serve this request: the connection ends now and the next dial waits as
  // the back-off says for refusals (at least as long as the caster asked).
  void Refuse(const std::string& reason, std::optional<std::chrono::seconds> retry_after = std::nullopt,
              bool as_failure = false) {
    EndConnection();
    policy_.OnRefused(SteadyClock::now(), retry_after);
    (as_failure ? last_failure_ : last_refusal_) = reason;
    Publish();
    link_log_.Refused(reason, net::NextAttemptWords(DialNow()));
    ScheduleRedial();
  }

  // The stall limit in seconds: whole seconds as the threaded client says them, a fraction below.
  std::string StarvedSeconds() const {
    return fmt::format("{:g}", std::chrono::duration<double>(options_.stall_timeout).count());
  }

  // The connection ended without a refusal: `record` is the read or write error ("EOF" for an
  // orderly close), empty after a stall.
  void ConnectionEnded(const std::string& record) {
    if (phase_ == Phase::kHead) {
      // A head the caster ended by closing (a bare "HTTP/1.0 401 Unauthorized" line) is judged as
      // it stands; a caster that closes without any reply is paced as a refusal too.
      const CasterReply at_end = !head_.empty() ? ClassifyCasterReply(head_, version_, /*at_end=*/true) : CasterReply{};
      const std::string refusal = at_end.Refusal(mount_);
      if (!refusal.empty()) {
        Refuse(refusal, at_end.http ? at_end.http->RetryAfter(std::chrono::system_clock::now()) : std::nullopt);
      } else {
        Refuse("the caster closed the connection without a reply", std::nullopt, /*as_failure=*/true);
      }
      return;
    }
    const bool delivered = delivered_;
    const bool decoder_done = chunked_ && decoder_.done();
    EndConnection();
    policy_.OnLost(SteadyClock::now());
    if (!delivered) {
      std::string why;
      if (!Ntrip()) {
        why = starved_ ? "the peer sent no data for " + StarvedSeconds() + " s"
                       : "the peer closed the connection before sending any data";
        last_failure_ = "cannot connect: " + why;
        Publish();
        link_log_.Failed(why, net::NextAttemptWords(DialNow()));
      } else {
        // Accepted, but no stream came: the next dial follows the back-off of a loss.
        why = "the caster accepted the request but closed the connection before any stream data";
        if (starved_) {
          why = "the caster accepted the request but sent no stream data for " + StarvedSeconds() + " s";
        } else if (decoder_done) {
          why = "the caster accepted the request but ended the stream before any stream data";
        }
        last_failure_ = why;
        Publish();
        link_log_.Refused(why);
      }
    } else {
      const std::string loss =
          starved_ ? "no stream data for " + StarvedSeconds() + " s" : net::LinkStateLog::LossReason(record);
      last_failure_ = "connection lost (" + loss + ")";
      Publish();
      link_log_.Lost(loss);
    }
    ScheduleRedial();
  }

  void HeadTimedOut() {
    if (!head_.empty()) {
      const CasterReply at_end = ClassifyCasterReply(head_, version_, /*at_end=*/true);
      if (const std::string refusal = at_end.Refusal(mount_); !refusal.empty()) {
        Refuse(refusal, at_end.http ? at_end.http->RetryAfter(std::chrono::system_clock::now()) : std::nullopt);
        return;
      }
    }
    Refuse(fmt::format("the caster sent no reply within {:g} s",
                       std::chrono::duration<double>(options_.dial_timeout).count()),
           std::nullopt, /*as_failure=*/true);
  }

  // Closes the connection, if any, and drops what belonged to it; later completions of its
  // operations see a new generation and do nothing.
  void EndConnection() {
    ++gen_;
    CancelTimer();
    (void)gga_timer_.cancel();
    if (conn_) conn_->Close();
    conn_.reset();
    writes_.clear();
    writing_ = false;
    head_.clear();
    head_.shrink_to_fit();
    phase_ = Phase::kIdle;
  }

  void ScheduleRedial() {
    phase_ = Phase::kWaiting;
    ArmTimer(policy_.NextAttempt(), TimerRole::kRedial);
  }

  void CloseNow() noexcept {
    if (phase_ == Phase::kStopped) return;
    try {
      EndConnection();
      if (resolver_) resolver_->cancel();
      phase_ = Phase::kStopped;
      link_log_.Stopped();
    } catch (const std::exception& e) {
      log::ProcessLogger()->Errf("%s: stop: %s", options_.label, std::string(e.what()));
    }
  }

  EventLoop& loop_;
  asio::io_context& io_;
  Target target_;
  const std::string shown_;  // the address as log lines show it
  AsyncSourceOptions options_;
  const DataHook hook_;
  const std::shared_ptr<TlsContext> tls_;  // none: plain TCP
  NtripVersion version_ = NtripVersion::k1;
  std::string request_;
  std::string mount_;
  std::unique_ptr<NtripClientConfig> gga_;  // only with a GGA part

  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  std::mutex stop_mu_;        // serialises the Stop calls of other threads
  bool stop_waited_ = false;  // guarded by stop_mu_

  // Loop thread only.
  net::BackoffPolicy policy_;
  net::LinkStateLog link_log_;
  asio::steady_timer timer_;  // the dial or head deadline, the stall check or the redial wait
  asio::steady_timer gga_timer_;
  std::optional<Tcp::resolver> resolver_;  // made at the first dial by name
  std::shared_ptr<Connection> conn_;
  std::uint64_t gen_ = 0;        // the current connection
  std::uint64_t timer_seq_ = 0;  // the current arming of timer_
  Phase phase_ = Phase::kIdle;
  std::string head_;  // the reply head so far (after an ICY line: the bytes that follow it)
  bool chunked_ = false;
  ChunkedDecoder decoder_;
  std::vector<std::uint8_t> decoded_;
  std::deque<std::shared_ptr<std::string>> writes_;
  bool writing_ = false;
  bool delivered_ = false;
  bool starved_ = false;
  bool insecure_warned_ = false;
  SteadyClock::time_point now_{};            // when the bytes being handled were read
  SteadyClock::time_point last_activity_{};  // the accept or the latest delivery
  std::uint64_t connects_ = 0;
  std::string last_refusal_;
  std::string last_failure_;

  mutable std::mutex status_mu_;  // guards what Link() reads
  AsyncLinkStatus status_;
  std::optional<SteadyClock::time_point> next_steady_;
};

bool AsyncStreamSource::Serves(std::string_view cmdline) { return ParseTarget(cmdline).ok(); }

support::Result<std::shared_ptr<AsyncStreamSource>> AsyncStreamSource::Create(EventLoops& loops,
                                                                              AsyncSourceOptions options,
                                                                              DataHook on_data) {
  try {
    auto target = ParseTarget(options.cmdline);
    if (!target) return support::Error{target.error()};
    std::shared_ptr<TlsContext> tls;
    if (target->scheme == Scheme::kNtrip2Tls) tls = loops.impl().Tls(TlsOptionsOfConfig(target->parts.config));
    auto impl = std::make_shared<Impl>(loops.impl().Next(), std::move(*target), std::move(options), std::move(on_data),
                                       std::move(tls));
    return std::shared_ptr<AsyncStreamSource>(new AsyncStreamSource(std::move(impl)));
  } catch (const std::exception& e) {
    return support::Error{std::string("cannot create the stream source: ") + e.what()};
  }
}

AsyncStreamSource::AsyncStreamSource(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsyncStreamSource::~AsyncStreamSource() { Stop(); }

void AsyncStreamSource::Start() { impl_->Start(); }

void AsyncStreamSource::Stop() noexcept { impl_->Stop(); }

AsyncLinkStatus AsyncStreamSource::Link() const { return impl_->Link(); }

}  // namespace rtcmscope::endpoint
