#include "endpoint/async_stream_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/ntrip_protocol.h"
#include "endpoint/url_escape.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/ntrip2_caster.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::WaitUntil;

// A caster with a scripted reply on 127.0.0.1: each connection's request head is recorded, then
// its reply pieces are written one by one (each flushed on its own, so the client's reads split
// the reply where the script does), then the connection is closed or held open until the client
// closes it. Bytes a client sends after its head (GGA lines) are recorded.
class ScriptedCaster {
 public:
  struct Reply {
    std::vector<std::string> pieces;
    bool close = false;
  };

  explicit ScriptedCaster(std::function<Reply(int index)> script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedCaster() { Stop(); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(accepts_.size());
  }
  std::vector<Clock::time_point> accept_times() const {
    std::lock_guard lock(mu_);
    return accepts_;
  }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  std::string upstream() const {
    std::lock_guard lock(mu_);
    return upstream_;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    for (auto& t : threads_) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopped_) {
        ::close(fd);
        return;
      }
      const int index = static_cast<int>(accepts_.size());
      accepts_.push_back(Clock::now());
      open_.push_back(fd);
      threads_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
  }

  void Serve(int fd, int index) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string in;
    char buf[4096];
    bool head_done = false;
    const auto read_more = [&] {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      if (!head_done) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          head_done = true;
          std::lock_guard lock(mu_);
          heads_.push_back(in.substr(0, end));
          in.erase(0, end + 4);
        }
      }
      if (head_done && !in.empty()) {
        std::lock_guard lock(mu_);
        upstream_ += in;
        in.clear();
      }
      return true;
    };
    while (!head_done && read_more()) {
    }
    const Reply reply = script_(index);
    for (const std::string& piece : reply.pieces) {
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
      std::this_thread::sleep_for(2ms);  // pacing, so that the pieces arrive as separate reads
    }
    if (reply.close) ::shutdown(fd, SHUT_WR);
    while (read_more()) {
    }
    std::lock_guard lock(mu_);
    std::erase(open_, fd);
    ::close(fd);
  }

  std::function<Reply(int)> script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<Clock::time_point> accepts_;
  std::vector<std::string> heads_;
  std::string upstream_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// Distinct stream bytes starting like an RTCM frame, so a lost, repeated or leaked byte shows.
std::vector<std::uint8_t> Stream(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
  out[0] = 0xD3;
  return out;
}

std::string Text(const std::vector<std::uint8_t>& bytes, std::size_t from = 0, std::size_t n = std::string::npos) {
  return std::string(bytes.begin(), bytes.end()).substr(from, n);
}

// Bytes a source delivered, read safely from the test thread.
class Received {
 public:
  AsyncStreamSource::DataHook Hook() {
    return [this](std::span<const std::uint8_t> b) {
      std::lock_guard lock(mu_);
      bytes_.insert(bytes_.end(), b.begin(), b.end());
    };
  }
  std::vector<std::uint8_t> bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return bytes_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::uint8_t> bytes_;
};

// Quick back-off without jitter, so that the waits can be bounded from below.
AsyncSourceOptions Options(std::string cmdline) {
  AsyncSourceOptions o;
  o.cmdline = std::move(cmdline);
  o.label = "S1";
  o.backoff.jitter = 0;
  o.backoff.dial_failed_first_retry = 50ms;
  o.backoff.lost_first_retry = 50ms;
  o.backoff.refused_start = 100ms;
  o.backoff.ceiling = 10s;
  o.dial_timeout = 5s;
  return o;
}

std::shared_ptr<AsyncStreamSource> Make(EventLoops& loops, AsyncSourceOptions options,
                                        AsyncStreamSource::DataHook hook) {
  auto source = AsyncStreamSource::Create(loops, std::move(options), std::move(hook));
  EXPECT_TRUE(source.ok()) << source.error();
  return source.ok() ? *source : nullptr;
}

int CountWarn(const testing::LogCapture& logs, const std::string& needle) {
  int n = 0;
  for (const auto& e : logs.entries()) {
    if (e.level == log::kLevelWarn && e.msg.find(needle) != std::string::npos) ++n;
  }
  return n;
}

std::string AllLogs(const testing::LogCapture& logs) {
  std::string out;
  for (const auto& m : logs.messages()) out += m + "\n";
  return out;
}

TEST(AsyncStreamSourceTest, ServesItsSchemesAndRefusesOthersMasked) {
  const std::string tls_conf = QueryEscapeUrl(R"({"cafile":"/x/ca.pem","insecure":true})");
  const std::string own_conf = QueryEscapeUrl(R"({"useragent":"X/1","retry-max":30,"retry-refused":90})");
  struct Case {
    std::string line;
    bool served;
  };
  for (const Case& c : std::vector<Case>{
           {"tcp://127.0.0.1:2101", true},
           {"ntripclt://u:p@host:2101/MP", true},
           {"ntrip2clt://host:2101/MP/114.4658837,30.4227859", true},
           {"ntrip2clts://u:p@host:2101/MP//" + tls_conf, true},
           {"ntripclt://host:2101/MP/1,2/" + own_conf, true},
           {"tcp://127.0.0.1:2101/1,2", false},  // a GGA part for a raw TCP peer
           {"ntripclt://host:2101", false},      // no mount point
           {"ntrip2clt://host:2101/MP//" + QueryEscapeUrl(R"({"online-m":20})"), false},
           {"ntrip2clt://host:2101/MP//" + QueryEscapeUrl("[1]"), false},
           {"ntripcltex://host:2101/MP", false},
           {"serial://ttyS0:115200", false},
           {"ntripclt://u:secret@host:0/MP", false},
           {"ntripclt://u:sec/ret@host:2101/MP", false},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(AsyncStreamSource::Serves(c.line), c.served);
  }
  EventLoops loops(1);
  for (const char* bad : {"ntripclt://u:secret@host:0/MP", "ntrip2clt://u:secret@host:2101", "tcp://u:secret@h"}) {
    const auto source = AsyncStreamSource::Create(loops, Options(bad), {});
    ASSERT_FALSE(source.ok()) << bad;
    EXPECT_EQ(source.error().find("secret"), std::string::npos) << source.error();
  }
}

TEST(AsyncStreamSourceTest, Version1DeliversExactlyTheStreamAfterAnySplitOfTheReply) {
  testing::LogCapture logs;
  const auto stream = Stream(3000);
  const std::string s = Text(stream);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"ICY with header lines, split inside the status line and a field",
       {"ICY 200 OK\r", "\nServer: test\r\nContent-", "Type: gnss/data\r\n", "\r\n" + s.substr(0, 1), s.substr(1, 776),
        s.substr(777)}},
      {"ICY without header lines", {"ICY 200 OK\r\n" + s.substr(0, 5), s.substr(5)}},
      {"no status line", {s.substr(0, 2), s.substr(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCaster caster([&](int) { return ScriptedCaster::Reply{c.pieces, false}; });
    EventLoops loops(1);
    Received got;
    auto source = Make(loops, Options("ntripclt://u:p@" + caster.address() + "/MP/114.4658837,30.4227859"), got.Hook());
    ASSERT_TRUE(source);
    source->Start();
    ASSERT_TRUE(WaitUntil([&] { return got.size() >= stream.size(); })) << got.size() << "\n" << AllLogs(logs);
    // The GGA sentence goes out once the caster has answered.
    ASSERT_TRUE(WaitUntil([&] { return caster.upstream().find("\r\n") != std::string::npos; }));
    const AsyncLinkStatus link = source->Link();
    source->Stop();
    EXPECT_EQ(got.bytes(), stream);
    EXPECT_EQ(link.dial.state, net::DialStatus::State::kConnected);
    EXPECT_EQ(link.connects, 1u);
    EXPECT_EQ(link.dial.dials, 1u);
    ASSERT_EQ(caster.heads().size(), 1u);
    EXPECT_TRUE(caster.heads()[0].starts_with("GET /MP HTTP/1.0\r\nUser-Agent:NTRIP ")) << caster.heads()[0];
    EXPECT_NE(caster.heads()[0].find("Authorization: Basic " + NtripBase64("u:p")), std::string::npos);
    EXPECT_TRUE(caster.upstream().starts_with("$G")) << caster.upstream();
    EXPECT_NE(caster.upstream().find("GGA,"), std::string::npos) << caster.upstream();
  }
}

TEST(AsyncStreamSourceTest, Version2DeliversExactlyTheChunkedOrPlainBody) {
  testing::LogCapture logs;
  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "plain");
    testing::Ntrip2Caster caster("us", "secret");
    const auto data = Stream(200 * 1024);
    caster.AddMount("MP", {data, chunked, false});
    caster.SetPacing(8191, 1ms);
    EventLoops loops(1);
    Received got;
    AsyncSourceOptions options = Options("ntrip2clt://us:secret@" + caster.address() + "/MP");
    options.user_agent = "Probe/9";
    auto source = Make(loops, std::move(options), got.Hook());
    ASSERT_TRUE(source);
    source->Start();
    ASSERT_TRUE(WaitUntil([&] { return got.size() >= data.size(); }, 15s)) << got.size() << "\n" << AllLogs(logs);
    source->Stop();
    EXPECT_EQ(got.bytes(), data);
    ASSERT_TRUE(caster.WaitRequests(1));
    const std::string head = caster.requests()[0];
    EXPECT_NE(head.find("GET /MP HTTP/1.1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Ntrip-Version: Ntrip/2.0\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("User-Agent: NTRIP Probe/9\r\n"), std::string::npos) << head;
    EXPECT_EQ(CountWarn(logs, "S1:"), 0) << AllLogs(logs);
  }
}

TEST(AsyncStreamSourceTest, RefusalsAreToldOnceAndRedialledAfterTheRefusedBackoff) {
  struct Case {
    const char* name;
    const char* scheme;
    std::vector<std::string> reply;
    std::string words;
    std::chrono::milliseconds first_wait;
  };
  const std::vector<Case> cases = {
      {"401 head", "ntrip2clt://", {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}, "401", 100ms},
      {"bare status line at close", "ntripclt://", {"HTTP/1.0 401 Unauthorized\r\n"}, "401", 100ms},
      {"error line", "ntripclt://", {"ERROR - Bad Password\r\n"}, "ERROR - Bad Password", 100ms},
      {"source table",
       "ntripclt://",
       {"SOURCETABLE 200 OK\r\nContent-Length: 16\r\n\r\n", "ENDSOURCETABLE\r\n"},
       "source table",
       100ms},
      {"Retry-After", "ntrip2clt://", {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\n\r\n"}, "503", 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    ScriptedCaster caster([&](int) { return ScriptedCaster::Reply{c.reply, true}; });
    EventLoops loops(1);
    Received got;
    auto source = Make(loops, Options(std::string(c.scheme) + "u:p@" + caster.address() + "/MP"), got.Hook());
    ASSERT_TRUE(source);
    source->Start();
    ASSERT_TRUE(WaitUntil([&] { return source->Link().dial.refusals >= 3; }, 10s)) << AllLogs(logs);
    const AsyncLinkStatus link = source->Link();
    source->Stop();
    EXPECT_EQ(got.size(), 0u);
    EXPECT_NE(link.last_refusal.find(c.words), std::string::npos) << link.last_refusal;
    EXPECT_EQ(link.connects, 0u);
    // Told once, at Warn, with the time of the next attempt; the redials stay quiet.
    EXPECT_EQ(CountWarn(logs, "S1: "), 1) << AllLogs(logs);
    EXPECT_EQ(CountWarn(logs, "S1: " + link.last_refusal + "; next attempt in "), 1) << AllLogs(logs);
    const auto at = caster.accept_times();
    ASSERT_GE(at.size(), 3u);
    EXPECT_GE(at[1] - at[0], c.first_wait);
    EXPECT_GE(at[2] - at[1], 200ms);  // the refused wait doubles
  }
}

TEST(AsyncStreamSourceTest, CasterWithoutAReplyIsPacedAsARefusal) {
  struct Case {
    const char* name;
    bool close;
    std::string words;
  };
  for (const Case& c : {Case{"closes at once", true, "the caster closed the connection without a reply"},
                        Case{"never answers", false, "the caster sent no reply within 0.2 s"}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    ScriptedCaster caster([&](int) { return ScriptedCaster::Reply{{}, c.close}; });
    EventLoops loops(1);
    AsyncSourceOptions options = Options("ntrip2clt://" + caster.address() + "/MP");
    options.dial_timeout = 200ms;
    auto source = Make(loops, std::move(options), {});
    ASSERT_TRUE(source);
    source->Start();
    ASSERT_TRUE(WaitUntil([&] { return source->Link().dial.refusals >= 2; }, 10s)) << AllLogs(logs);
    const AsyncLinkStatus link = source->Link();
    source->Stop();
    EXPECT_EQ(link.last_failure, c.words);
    EXPECT_EQ(link.dial.dials, link.dial.refusals);
    EXPECT_EQ(CountWarn(logs, "S1: " + c.words + "; next attempt in "), 1) << AllLogs(logs);
  }
}

TEST(AsyncStreamSourceTest, DialFailuresRetryWithGrowingWaitsAndAreToldOnce) {
  testing::LogCapture logs;
  const std::uint16_t port = testing::FreeTcpPort();  // nobody listens there
  EventLoops loops(1);
  auto source = Make(loops, Options("ntripclt://127.0.0.1:" + std::to_string(port) + "/MP"), {});
  ASSERT_TRUE(source);
  const auto start = Clock::now();
  source->Start();
  ASSERT_TRUE(WaitUntil([&] { return source->Link().dial.dials >= 4; }, 10s)) << AllLogs(logs);
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(WaitUntil([&] { return source->Link().dial.state == net::DialStatus::State::kWaiting; }));
  const AsyncLinkStatus link = source->Link();
  source->Stop();
  EXPECT_GE(elapsed, 50ms + 100ms + 200ms);  // three waits, each twice the one before
  EXPECT_EQ(link.last_failure, "cannot connect: connection refused");
  EXPECT_TRUE(link.dial.next_in.has_value());
  EXPECT_TRUE(link.dial.next_attempt.has_value());
  EXPECT_EQ(CountWarn(logs, "S1: cannot connect: connection refused (dial tcp 127.0.0.1:" + std::to_string(port) +
                                ": connect: Connection refused); retrying in "),
            1)
      << AllLogs(logs);
}

TEST(AsyncStreamSourceTest, StalledConnectionIsRedialled) {
  const auto data = Stream(100);
  testing::LoopbackServer raw(data);
  testing::Ntrip2Caster caster;
  caster.AddMount("MP", {data, true, false});
  for (const std::string& line : {"tcp://" + raw.address(), "ntrip2clt://" + caster.address() + "/MP"}) {
    SCOPED_TRACE(line);
    testing::LogCapture logs;
    EventLoops loops(1);
    Received got;
    AsyncSourceOptions options = Options(line);
    options.stall_timeout = 300ms;
    auto source = Make(loops, std::move(options), got.Hook());
    ASSERT_TRUE(source);
    source->Start();
    // Each connection delivers the data once and then falls silent: only a redial brings it again.
    ASSERT_TRUE(WaitUntil([&] { return got.size() >= 2 * data.size() && source->Link().connects >= 2; }, 10s))
        << got.size() << "\n"
        << AllLogs(logs);
    const AsyncLinkStatus link = source->Link();
    source->Stop();
    EXPECT_EQ(Text(got.bytes(), 0, data.size()), Text(data));
    EXPECT_EQ(Text(got.bytes(), data.size(), data.size()), Text(data));
    EXPECT_GE(CountWarn(logs, "S1: connection lost (no stream data for 0.3 s); reconnecting"), 1) << AllLogs(logs);
    EXPECT_GE(CountWarn(logs, "S1: connected again after "), 1) << AllLogs(logs);
    EXPECT_GE(link.dial.dials, 2u);
  }
}

TEST(AsyncStreamSourceTest, StopIsPromptInEveryStateAndNoHookRunsAfterIt) {
  testing::LoopbackServer silent;  // accepts, never sends: a TLS handshake waits on it
  testing::LoopbackServer flowing(Stream(8 * 1024 * 1024));
  flowing.SetPacing(512, 1ms);
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  struct Case {
    const char* name;
    std::string line;
    bool stop_in_hook = false;
  };
  const std::vector<Case> cases = {
      {"during the TLS handshake", "ntrip2clts://" + silent.address() + "/MP"},
      {"while connected", "tcp://" + flowing.address()},
      {"while waiting to redial", "ntripclt://" + closed + "/MP"},
      {"from its own hook", "tcp://" + flowing.address(), true},
  };
  // One loop for all: the barrier source below runs on it after every stopped source's handlers.
  EventLoops loops(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    struct Seen {
      std::atomic<int> calls{0};
    };
    auto seen = std::make_unique<Seen>();
    std::atomic<bool> returned{false};
    std::atomic<int> late{0};
    std::shared_ptr<AsyncStreamSource> source;
    AsyncSourceOptions options = Options(c.line);
    options.backoff.dial_failed_first_retry = 10s;
    Seen* seen_ptr = seen.get();
    source = Make(loops, std::move(options), [&, seen_ptr, stop = c.stop_in_hook](std::span<const std::uint8_t>) {
      if (returned.load()) ++late;
      ++seen_ptr->calls;  // freed right after Stop: a late call is a use after free
      if (stop) source->Stop();
    });
    ASSERT_TRUE(source);
    const int handshakes = silent.accepted();
    source->Start();
    if (c.line.starts_with("ntrip2clts")) {
      ASSERT_TRUE(silent.WaitAccepted(handshakes + 1));
    } else if (c.line.starts_with("tcp")) {
      ASSERT_TRUE(WaitUntil([&] { return seen->calls.load() >= (c.stop_in_hook ? 1 : 20); }));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return source->Link().dial.state == net::DialStatus::State::kWaiting; }));
    }
    const auto before = Clock::now();
    source->Stop();
    returned = true;
    EXPECT_LT(Clock::now() - before, 2s);
    if (c.stop_in_hook) {
      EXPECT_EQ(seen->calls.load(), 1);
    }
    seen.reset();
    source.reset();
    // Once a later source on the same loop has delivered, every handler queued before it has run.
    Received barrier;
    testing::LoopbackServer peer(Stream(10));
    auto next = Make(loops, Options("tcp://" + peer.address()), barrier.Hook());
    ASSERT_TRUE(next);
    next->Start();
    ASSERT_TRUE(WaitUntil([&] { return barrier.size() >= 10; }));
    next->Stop();
    EXPECT_EQ(late.load(), 0);
  }
}

TEST(AsyncStreamSourceTest, TwoHundredSourcesOnTwoLoopsAllDeliver) {
  const auto data = Stream(1000);
  testing::LoopbackServer server(data);
  EventLoops loops(2);
  constexpr int kSources = 200;
  std::vector<std::atomic<std::size_t>> counts(kSources);
  std::vector<std::shared_ptr<AsyncStreamSource>> sources;
  for (int i = 0; i < kSources; ++i) {
    AsyncSourceOptions options = Options("tcp://" + server.address());
    options.seed = static_cast<std::uint64_t>(i + 1);
    auto& count = counts[static_cast<std::size_t>(i)];
    sources.push_back(
        Make(loops, std::move(options), [&count](std::span<const std::uint8_t> b) { count += b.size(); }));
    ASSERT_TRUE(sources.back());
  }
  // Started a batch at a time: the test server's listen backlog (16) would drop the handshakes of
  // a larger burst, and the kernel retries those only after seconds.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    sources[i]->Start();
    if (i % 10 == 9) {
      ASSERT_TRUE(server.WaitAccepted(static_cast<int>(i + 1), 10s)) << i;
    }
  }
  const auto all = [&] {
    for (const auto& c : counts) {
      if (c.load() < data.size()) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(all, 20s));
  for (auto& s : sources) s->Stop();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(counts[i].load(), data.size()) << i;
    EXPECT_EQ(sources[i]->Link().connects, 1u) << i;
  }
}

TEST(AsyncStreamSourceTest, TlsVerifiesTheCasterAndStreamsThroughIt) {
  if (testing::RunCommand("command -v socat >/dev/null").status != 0) GTEST_SKIP() << "socat is not installed";
  testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.log();
  testing::Ntrip2Caster caster("rover", "s3cret");
  const auto data = Stream(64 * 1024);
  caster.AddMount("MP", {data, true, false});
  struct Case {
    const char* name;
    std::filesystem::path cert;
    std::string conf;
    std::string failure;  // empty: the stream flows
  };
  const std::string with_ca = R"({"cafile":")" + certs.ca().string() + R"("})";
  const std::vector<Case> cases = {
      {"verified", certs.server(), with_ca, ""},
      {"insecure", certs.wrong_host(), R"({"insecure":true})", ""},
      {"wrong host", certs.wrong_host(), with_ca, "host name mismatch"},
      {"unknown authority", certs.server(), "", "unknown certificate authority"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    testing::TlsFrontEnd tls(c.cert, caster.port());
    ASSERT_TRUE(tls.ok());
    EventLoops loops(1);
    Received got;
    auto source = Make(loops, Options("ntrip2clts://rover:s3cret@" + tls.address() + "/MP//" + QueryEscapeUrl(c.conf)),
                       got.Hook());
    ASSERT_TRUE(source);
    source->Start();
    if (c.failure.empty()) {
      ASSERT_TRUE(WaitUntil([&] { return got.size() >= data.size(); }, 15s)) << got.size() << "\n" << AllLogs(logs);
      source->Stop();
      EXPECT_EQ(got.bytes(), data);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return !source->Link().last_failure.empty(); }, 10s)) << AllLogs(logs);
      const AsyncLinkStatus link = source->Link();
      source->Stop();
      EXPECT_NE(link.last_failure.find(c.failure), std::string::npos) << link.last_failure;
      EXPECT_EQ(CountWarn(logs, "S1: cannot connect: TLS handshake with " + tls.address() +
                                    " failed: certificate verification failed: " + c.failure),
                1)
          << AllLogs(logs);
      EXPECT_EQ(got.size(), 0u);
    }
  }
}

}  // namespace
}  // namespace rtcmscope::endpoint
