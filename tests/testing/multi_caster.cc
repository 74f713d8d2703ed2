#include "testing/multi_caster.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cctype>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "testing/synthetic_station.h"

// Threads and strands:
//
//   acceptor ──accept──> Connection (own strand): request ─> source table / refusal / 400, close
//                                                         └─> registered with its Mount, streaming
//   timer (one wait at a time) ──each epoch──> per Mount with clients: encode once, post the
//                                              payload to every client's strand ─> write queue
//   API calls (any thread) ──under mu──> mount table, faults, counts; closes are posted to strands
//
// Everything a connection owns (socket, queue, flags) is touched only on its strand, so the loop
// may run on several threads. The mount table, faults and counts are under `mu`; no lock is held
// while a handler is posted or a socket is used.

namespace rtcmscope::testing {
namespace {

using asio::ip::tcp;

constexpr std::size_t kMaxRequestBytes = 8192;
constexpr std::size_t kMaxBacklogBytes = 256 * 1024;
constexpr int kSocketSendBufferBytes = 64 * 1024;
constexpr std::int64_t kGpsEpochUnixMs = 315964800000;  // 1980-01-06 00:00:00 UTC
constexpr std::int64_t kGpsMinusUtcMs = 18000;

constexpr std::string_view kStrTail =
    ";RTCM 3.3;1005(10),1033(10),1077(1),1087(1),1097(1),1127(1);2;GPS+GLO+GAL+BDS;SIM;XXX;30.50;114.40;0;0;sim;"
    "none;B;N;9600;\r\n";
constexpr std::string_view kStreamHeadV2 =
    "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\nTransfer-Encoding: "
    "chunked\r\nConnection: close\r\n\r\n";
constexpr std::string_view kStreamHeadV1 = "ICY 200 OK\r\n";
constexpr std::string_view kRefusalV2 =
    "HTTP/1.1 401 Unauthorized\r\nNtrip-Version: Ntrip/2.0\r\nWWW-Authenticate: Basic realm=\"NTRIP\"\r\n"
    "Content-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kRefusalV1 = "ERROR - Bad Password\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string Base64Of(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<std::uint8_t>(text[i + 1]) << 8;
    if (i + 2 < text.size()) v |= static_cast<std::uint8_t>(text[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < text.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// FNV-1a: a station's seed from its mount name, the same in every run.
std::uint64_t SeedOf(std::string_view name) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

/// A request head (request line and header lines, without the empty line) as the caster needs it.
struct Request {
  bool ok = false;
  std::string mount;  // the path without its '/'; empty for "/"
  bool v2 = false;    // "Ntrip-Version: Ntrip/2.0"
  std::string authorization;
};

Request ParseRequest(std::string_view head) {
  Request r;
  std::size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return r;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method != "GET" || path.empty() || path[0] != '/' || (version != "HTTP/1.0" && version != "HTTP/1.1")) return r;
  r.mount = std::string(path.substr(1));
  while (eol != std::string_view::npos) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view header = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(header.substr(0, colon));
    const std::string_view value = Trim(header.substr(colon + 1));
    if (SameName(name, "Ntrip-Version")) r.v2 = value == "Ntrip/2.0";
    if (SameName(name, "Authorization")) r.authorization = std::string(value);
  }
  r.ok = true;
  return r;
}

/// One epoch of one mount point as its clients get it, shared by all of them.
struct Payload {
  std::vector<std::uint8_t> raw;      // the frames (or a response head)
  std::vector<std::uint8_t> chunked;  // the frames as one chunk, for version 2 clients
  bool counted = true;                // frames of the stream (false: a response head)
  std::uint64_t frames = 0;
  std::vector<std::pair<int, std::uint64_t>> by_msg;

  const std::vector<std::uint8_t>& Wire(bool v2) const { return v2 && counted ? chunked : raw; }
};

// The frames of `epoch` without those of `drop_msg`, counted by message number; `chunked` makes
// the version 2 form too.
std::shared_ptr<const Payload> BuildPayload(const std::vector<std::uint8_t>& epoch, int drop_msg, bool chunked) {
  auto p = std::make_shared<Payload>();
  p->raw.reserve(epoch.size());
  std::size_t pos = 0;
  while (pos + 6 <= epoch.size()) {
    const std::size_t total = ((std::size_t{epoch[pos + 1]} & 3) << 8 | epoch[pos + 2]) + 6;
    const int msg = epoch[pos + 3] << 4 | epoch[pos + 4] >> 4;
    if (msg != drop_msg) {
      p->raw.insert(p->raw.end(), epoch.begin() + static_cast<std::ptrdiff_t>(pos),
                    epoch.begin() + static_cast<std::ptrdiff_t>(pos + total));
      ++p->frames;
      auto it = std::find_if(p->by_msg.begin(), p->by_msg.end(), [msg](const auto& e) { return e.first == msg; });
      if (it == p->by_msg.end()) {
        p->by_msg.emplace_back(msg, 1);
      } else {
        ++it->second;
      }
    }
    pos += total;
  }
  if (chunked) {
    char size[24];
    const int n = std::snprintf(size, sizeof size, "%zX\r\n", p->raw.size());
    p->chunked.reserve(p->raw.size() + static_cast<std::size_t>(n) + 2);
    p->chunked.assign(size, size + n);
    p->chunked.insert(p->chunked.end(), p->raw.begin(), p->raw.end());
    p->chunked.push_back('\r');
    p->chunked.push_back('\n');
  }
  return p;
}

std::shared_ptr<const Payload> HeadPayload(std::string_view text) {
  auto p = std::make_shared<Payload>();
  p->raw.assign(text.begin(), text.end());
  p->counted = false;
  return p;
}

}  // namespace

struct MultiMountCaster::Impl {
  class Connection;
  struct Mount {
    Mount(std::string n, int station_id) : name(std::move(n)), station(station_id, SeedOf(name)) {}
    const std::string name;
    SyntheticStation station;                       // used by the tick only
    std::set<std::shared_ptr<Connection>> clients;  // under mu
  };

  explicit Impl(Options o);
  ~Impl();

  void Accept();
  void ScheduleTick(std::int64_t gps_ms);
  void Tick(std::int64_t gps_ms);
  void SetMounts(std::vector<std::string> names);
  // Closes `clients` on their strands.
  static void PostClose(const std::vector<std::shared_ptr<Connection>>& clients);

  const Options options;
  const std::string expected_auth;  // "Basic " + Base64(user:pass), or empty for no check
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  asio::system_timer timer{io};
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::vector<std::string> order;                        // the source table's order
  std::map<std::string, std::shared_ptr<Mount>> mounts;  // served now
  std::map<std::string, MountFault> faults;
  std::map<std::string, MountCounts> counts;
  std::string source_table;  // the body
  std::uint64_t source_table_requests = 0;

  std::vector<std::jthread> threads;
};

class MultiMountCaster::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& owner, tcp::socket socket) : owner_(owner), socket_(std::move(socket)) {}

  asio::any_io_executor executor() { return socket_.get_executor(); }
  bool v2() const { return v2_; }  // fixed before the connection is registered

  // The methods below run on the connection's strand.
  void Start() { ReadRequest(); }

  void Enqueue(std::shared_ptr<const Payload> payload) {
    if (closed_) return;
    const std::size_t n = payload->Wire(v2_).size();
    if (queued_bytes_ + n > kMaxBacklogBytes) {  // a client that does not read
      Close();
      return;
    }
    queued_bytes_ += n;
    queue_.push_back(std::move(payload));
    if (!writing_) WriteNext();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    if (mount_) {
      std::lock_guard lock(owner_.mu);
      mount_->clients.erase(shared_from_this());
      --owner_.counts[mount_->name].clients;
    }
    queue_.clear();
    asio::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  void ReadRequest() {
    socket_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](asio::error_code ec, std::size_t n) {
      if (ec || self->closed_) return self->Close();
      const std::size_t from = self->head_.size() < 3 ? 0 : self->head_.size() - 3;
      self->head_.append(self->rbuf_.data(), n);
      const std::size_t end = self->head_.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        if (self->head_.size() > kMaxRequestBytes) return self->Reply(std::string(kBadRequest));
        return self->ReadRequest();
      }
      if (end + 4 > kMaxRequestBytes) return self->Reply(std::string(kBadRequest));
      self->OnRequest(ParseRequest(std::string_view(self->head_).substr(0, end)));
    });
  }

  void OnRequest(const Request& req) {
    if (!req.ok) return Reply(std::string(kBadRequest));
    std::unique_lock lock(owner_.mu);
    const auto it = owner_.mounts.find(req.mount);
    if (it == owner_.mounts.end()) {
      ++owner_.source_table_requests;
      const std::string& body = owner_.source_table;
      std::string text =
          req.v2 ? "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/sourcetable\r\n"
                   "Content-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"
                 : "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n";
      text += body;
      lock.unlock();
      return Reply(std::move(text));
    }
    MountCounts& c = owner_.counts[req.mount];
    ++c.requests;
    const auto fault = owner_.faults.find(req.mount);
    if ((fault != owner_.faults.end() && fault->second.refuse) ||
        (!owner_.expected_auth.empty() && req.authorization != owner_.expected_auth)) {
      ++c.refusals;
      lock.unlock();
      return Reply(std::string(req.v2 ? kRefusalV2 : kRefusalV1));
    }
    ++c.connections;
    ++c.clients;
    v2_ = req.v2;
    mount_ = it->second;
    mount_->clients.insert(shared_from_this());
    lock.unlock();
    Enqueue(HeadPayload(v2_ ? kStreamHeadV2 : kStreamHeadV1));
    Drain();
  }

  // Whatever a streaming client sends (a position, say) is read and dropped; its end closes.
  void Drain() {
    socket_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
      if (ec || self->closed_) return self->Close();
      self->Drain();
    });
  }

  // Writes `text` and ends the connection: the answers that are not a stream. The sending side is
  // shut first and what the client still sends is read away (up to kMaxRequestBytes more), since
  // closing with unread bytes would reset the connection and could destroy the answer in flight.
  void Reply(std::string text) {
    auto held = std::make_shared<std::string>(std::move(text));
    asio::async_write(socket_, asio::buffer(*held),
                      [self = shared_from_this(), held](asio::error_code ec, std::size_t) {
                        if (ec || self->closed_) return self->Close();
                        asio::error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->Linger(kMaxRequestBytes);
                      });
  }

  void Linger(std::size_t budget) {
    socket_.async_read_some(asio::buffer(rbuf_),
                            [self = shared_from_this(), budget](asio::error_code ec, std::size_t n) {
                              if (ec || self->closed_ || n >= budget) return self->Close();
                              self->Linger(budget - n);
                            });
  }

  void WriteNext() {
    if (queue_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    const std::shared_ptr<const Payload> p = queue_.front();
    asio::async_write(socket_, asio::buffer(p->Wire(v2_)),
                      [self = shared_from_this(), p](asio::error_code ec, std::size_t) {
                        if (ec || self->closed_) return self->Close();
                        self->queued_bytes_ -= p->Wire(self->v2_).size();
                        self->queue_.pop_front();
                        if (p->counted) {
                          std::lock_guard lock(self->owner_.mu);
                          MountCounts& c = self->owner_.counts[self->mount_->name];
                          c.frames += p->frames;
                          c.bytes += p->raw.size();
                          for (const auto& [msg, n] : p->by_msg) c.frames_by_msg[msg] += n;
                        }
                        self->WriteNext();
                      });
  }

  Impl& owner_;
  tcp::socket socket_;
  std::array<char, 4096> rbuf_{};
  std::string head_;
  bool v2_ = false;
  std::shared_ptr<Mount> mount_;  // set once streaming
  std::deque<std::shared_ptr<const Payload>> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

MultiMountCaster::Impl::Impl(Options o)
    : options(std::move(o)),
      expected_auth(options.user.empty() ? "" : "Basic " + Base64Of(options.user + ":" + options.pass)) {
  SetMounts(options.mounts);
  asio::error_code ec;
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), options.port);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) port = acceptor.local_endpoint(ec).port();
  if (ec) {
    std::fprintf(stderr, "multi-mount caster: cannot listen on 127.0.0.1:%u: %s\n", options.port, ec.message().c_str());
    port = 0;
    return;
  }
  Accept();
  const std::int64_t period_ms = std::max<std::int64_t>(options.period.count(), 1);
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      kGpsEpochUnixMs + kGpsMinusUtcMs;
  ScheduleTick((now_ms / period_ms + 1) * period_ms);
  for (unsigned i = 0; i < std::max(1u, options.threads); ++i) {
    threads.emplace_back([this] {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {  // a handler's fault ends that handler, not the caster
          std::fprintf(stderr, "multi-mount caster: %s\n", e.what());
        }
      }
    });
  }
}

MultiMountCaster::Impl::~Impl() {
  io.stop();
  for (auto& t : threads) t.join();
  // Mounts and their clients hold each other: break the ring so both go with the loop's handlers.
  std::lock_guard lock(mu);
  for (auto& [name, mount] : mounts) mount->clients.clear();
  mounts.clear();
}

void MultiMountCaster::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(io), [this](asio::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {  // out of descriptors, say: try again shortly instead of spinning
      accept_retry.expires_after(std::chrono::milliseconds(20));
      accept_retry.async_wait([this](asio::error_code wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    // A fixed send buffer: the kernel would otherwise grow it to megabytes for a client that does
    // not read, and the backlog bound would only act long after.
    asio::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(kSocketSendBufferBytes), ignored);
    auto c = std::make_shared<Connection>(*this, std::move(socket));
    asio::dispatch(c->executor(), [c] { c->Start(); });
    Accept();
  });
}

void MultiMountCaster::Impl::ScheduleTick(std::int64_t gps_ms) {
  timer.expires_at(
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(gps_ms + kGpsEpochUnixMs - kGpsMinusUtcMs))));
  timer.async_wait([this, gps_ms](asio::error_code ec) {
    if (ec) return;
    Tick(gps_ms);
    const std::int64_t period_ms = std::max<std::int64_t>(options.period.count(), 1);
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        kGpsEpochUnixMs + kGpsMinusUtcMs;
    // Behind by more than a period (a loaded machine, a clock step): skip to the next epoch due
    // rather than sending a burst of old ones.
    std::int64_t next = gps_ms + period_ms;
    if (next <= now_ms - period_ms || next > now_ms + 2 * period_ms) next = (now_ms / period_ms + 1) * period_ms;
    ScheduleTick(next);
  });
}

void MultiMountCaster::Impl::Tick(std::int64_t gps_ms) {
  struct Job {
    std::shared_ptr<Mount> mount;
    int drop_msg = 0;
    bool chunked = false;
    std::vector<std::shared_ptr<Connection>> clients;
  };
  std::vector<Job> jobs;
  {
    std::lock_guard lock(mu);
    for (const auto& name : order) {
      const auto it = mounts.find(name);
      if (it == mounts.end() || it->second->clients.empty()) continue;
      const auto fault = faults.find(name);
      if (fault != faults.end() && fault->second.stall) continue;
      Job job;
      job.mount = it->second;
      job.drop_msg = fault != faults.end() ? fault->second.drop_msg : 0;
      job.clients.assign(it->second->clients.begin(), it->second->clients.end());
      job.chunked = std::any_of(job.clients.begin(), job.clients.end(), [](const auto& c) { return c->v2(); });
      jobs.push_back(std::move(job));
    }
  }
  for (const Job& job : jobs) {
    const auto payload = BuildPayload(job.mount->station.Epoch(gps_ms), job.drop_msg, job.chunked);
    for (const auto& c : job.clients) asio::post(c->executor(), [c, payload] { c->Enqueue(payload); });
  }
}

void MultiMountCaster::Impl::SetMounts(std::vector<std::string> names) {
  std::vector<std::shared_ptr<Connection>> gone;
  {
    std::lock_guard lock(mu);
    std::map<std::string, std::shared_ptr<Mount>> next;
    std::vector<std::string> unique;  // a name given twice is served and listed once
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (next.count(names[i]) != 0) continue;
      const auto it = mounts.find(names[i]);
      next[names[i]] = it != mounts.end() ? it->second : std::make_shared<Mount>(names[i], static_cast<int>(i + 1));
      unique.push_back(names[i]);
    }
    for (const auto& [name, mount] : mounts) {
      if (next.count(name) == 0) gone.insert(gone.end(), mount->clients.begin(), mount->clients.end());
    }
    mounts = std::move(next);
    source_table.clear();
    for (const auto& name : unique) source_table.append("STR;").append(name).append(";").append(name).append(kStrTail);
    source_table += "ENDSOURCETABLE\r\n";
    order = std::move(unique);
  }
  PostClose(gone);
}

void MultiMountCaster::Impl::PostClose(const std::vector<std::shared_ptr<Connection>>& clients) {
  for (const auto& c : clients) asio::post(c->executor(), [c] { c->Close(); });
}

MultiMountCaster::MultiMountCaster(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

MultiMountCaster::~MultiMountCaster() = default;

std::uint16_t MultiMountCaster::port() const { return impl_->port; }

void MultiMountCaster::SetMounts(std::vector<std::string> mounts) { impl_->SetMounts(std::move(mounts)); }

void MultiMountCaster::SetFault(const std::string& mount, MountFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[mount] = fault;
}

void MultiMountCaster::CloseClients(const std::string& mount) {
  std::vector<std::shared_ptr<Impl::Connection>> clients;
  {
    std::lock_guard lock(impl_->mu);
    const auto it = impl_->mounts.find(mount);
    if (it != impl_->mounts.end()) clients.assign(it->second->clients.begin(), it->second->clients.end());
  }
  Impl::PostClose(clients);
}

MultiMountCaster::MountCounts MultiMountCaster::Counts(const std::string& mount) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->counts.find(mount);
  return it != impl_->counts.end() ? it->second : MountCounts{};
}

MultiMountCaster::MountCounts MultiMountCaster::Totals() const {
  std::lock_guard lock(impl_->mu);
  MountCounts t;
  for (const auto& [name, c] : impl_->counts) {
    t.requests += c.requests;
    t.connections += c.connections;
    t.refusals += c.refusals;
    t.clients += c.clients;
    t.frames += c.frames;
    t.bytes += c.bytes;
    for (const auto& [msg, n] : c.frames_by_msg) t.frames_by_msg[msg] += n;
  }
  return t;
}

std::uint64_t MultiMountCaster::SourceTableRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->source_table_requests;
}

}  // namespace rtcmscope::testing
