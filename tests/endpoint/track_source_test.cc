#include "endpoint/track_source.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

/// A one-connection-at-a-time HTTP/1.0 server on 127.0.0.1 answering each request path with a
/// fixed raw response; an unknown path gets no answer at all (to exercise time-outs).
class TinyHttpServer {
 public:
  explicit TinyHttpServer(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TinyHttpServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint16_t port() const { return port_; }

 private:
  void Loop() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[2048];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp1 = req.find(' ');
      const auto sp2 = req.find(' ', sp1 + 1);
      const std::string path =
          sp1 == std::string::npos || sp2 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      const auto it = routes_.find(path);
      if (it != routes_.end()) {
        const std::string& r = it->second;
        std::size_t off = 0;
        while (off < r.size()) {
          const ssize_t n = ::send(c, r.data() + off, r.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
      } else {
        // Hold the connection until the client gives up.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    }
  }

  std::map<std::string, std::string> routes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Response(const std::string& status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.0 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string Redirect(const std::string& location) {
  return "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

bool HasWarn(const testing::LogCapture& logs, const std::string& text) {
  for (const auto& e : logs.entries()) {
    if (e.level == log::kLevelWarn && e.msg == text) return true;
  }
  return false;
}

std::string AllMessages(const testing::LogCapture& logs) {
  std::string out;
  for (const auto& m : logs.messages()) out += m + "\n";
  return out;
}

constexpr const char* kTrack = "114.0 30.0;114.01 30.0\n114.01,30.01\n";

TEST(TrackSourceTest, ReadsFilesAndRefusesWhatIsNoFileOrEmpty) {
  testing::LogCapture logs;
  testing::TempDir dir;
  const auto file = dir.path() / "track.txt";
  std::ofstream(file) << kTrack;
  const auto empty = dir.path() / "empty.txt";
  std::ofstream(empty).flush();
  const auto big = dir.path() / "big.txt";
  std::ofstream(big) << std::string(2000, '1');

  EXPECT_EQ(ReadTrackSource(file.string()), std::string(kTrack));
  EXPECT_TRUE(logs.entries().empty()) << AllMessages(logs);

  struct Case {
    std::string path;
    std::string warn;
  };
  TrackSourceLimits small;
  small.max_bytes = 1000;
  const Case cases[] = {
      {(dir.path() / "nope.txt").string(), "gen-path 未知的路径:" + (dir.path() / "nope.txt").string() + ", 读取失败"},
      {"", "gen-path 未知的路径:, 读取失败"},
      {empty.string(), "gen-path 未知的路径:" + empty.string() + ", 读取失败"},
      {dir.path().string(), "gen-path文件(" + dir.path().string() + ")读取异常: Is a directory"},
      {big.string(), "gen-path文件(" + big.string() + ")读取异常: file larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    logs.clear();
    EXPECT_FALSE(ReadTrackSource(c.path, small).has_value());
    EXPECT_TRUE(HasWarn(logs, c.warn)) << AllMessages(logs);
  }
}

TEST(TrackSourceTest, FetchesHttpBodiesWhateverTheStatusAndFollowsRedirects) {
  testing::LogCapture logs;
  TinyHttpServer server({{"/track", Response("200 OK", kTrack)},
                         {"/gone", Response("404 Not Found", "no such track")},
                         {"/moved", Redirect("/track")}});
  EXPECT_EQ(ReadTrackSource(server.url("/track")), std::string(kTrack));
  EXPECT_EQ(ReadTrackSource(server.url("/gone")), std::string("no such track"));
  EXPECT_EQ(ReadTrackSource(server.url("/moved")), std::string(kTrack));
  EXPECT_TRUE(logs.entries().empty()) << AllMessages(logs);
}

TEST(TrackSourceTest, RefusedRequestsAndBodiesAreWarnedWithoutThePassword) {
  testing::LogCapture logs;
  const std::string big(5000, '7');
  TinyHttpServer server({{"/loop", Redirect("/loop")},
                         {"/to-file", Redirect("file:///etc/hostname")},
                         {"/big", Response("200 OK", big)},
                         // No length: the cap is found while the body streams in.
                         {"/big-unsized", "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + big},
                         {"/empty", Response("200 OK", "")}});
  TrackSourceLimits limits;
  limits.max_bytes = 1000;
  limits.total_timeout_s = 1;
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::FreeTcpPort()) + "/t";
  const std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/track";

  struct Case {
    std::string url;
    std::string warn_prefix;  // the whole line, or up to the error text of the HTTP library (ending in ':')
  };
  const Case cases[] = {
      {server.url("/loop"), "gen-path Http读取(" + server.url("/loop") + ")读取异常:"},
      {server.url("/to-file"), "gen-path Http读取(" + server.url("/to-file") + ")读取异常:"},
      {server.url("/silent"), "gen-path Http读取(" + server.url("/silent") + ")读取异常:"},  // time-out
      {refused, "gen-path Http读取(" + refused + ")读取异常:"},
      {https, "gen-path Http读取(" + https + ")读取异常:"},  // no TLS peer there
      {"httpx://127.0.0.1/t", "gen-path Http读取(httpx://127.0.0.1/t)读取异常:"},
      {server.url("/big"), "gen-path Http(" + server.url("/big") + "), 解析Body异常:body larger than 1000 bytes"},
      {server.url("/big-unsized"),
       "gen-path Http(" + server.url("/big-unsized") + "), 解析Body异常:body larger than 1000 bytes"},
      {server.url("/empty"), "gen-path 未知的路径:" + server.url("/empty") + ", 读取失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    logs.clear();
    EXPECT_FALSE(ReadTrackSource(c.url, limits).has_value());
    const auto entries = logs.entries();
    ASSERT_EQ(entries.size(), 1u) << AllMessages(logs);
    EXPECT_EQ(entries[0].level, log::kLevelWarn);
    EXPECT_EQ(entries[0].msg.rfind(c.warn_prefix, 0), 0u) << entries[0].msg;
    if (c.warn_prefix.ends_with(":")) {
      EXPECT_GT(entries[0].msg.size(), c.warn_prefix.size()) << "the error text is missing";
    }
  }

  logs.clear();
  const std::string with_password = "http://rover:s3cret@127.0.0.1:" + refused.substr(refused.rfind(':') + 1);
  EXPECT_FALSE(ReadTrackSource(with_password, limits).has_value());
  const std::string text = AllMessages(logs);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("http://rover:***@127.0.0.1:"), std::string::npos) << text;
}

TEST(TrackSourceTest, MaskUrlPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:p@h:1/x", "http://u:***@h:1/x"},
      {"https://u:p:q@h/x?a=b@c", "https://u:***@h/x?a=b@c"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h/x@y", "http://h/x@y"},
      {"/tmp/a:b@c", "/tmp/a:b@c"},
      {"http://h:8080/x@y", "http://h:8080/x@y"},
      // A raw '/' in the password ends the authority early: hidden up to the last '@' all the same.
      {"https://u:pa/ss@h/track", "https://u:***@h/track"},
      {"HTTP://u:pa/s@s@h:1/track", "HTTP://u:***@h:1/track"},
      // No http(s) URL: masked as a command line, escaped inner ones too.
      {"ntripclt://h:1/MP//%7B%22gen-path%22%3A%22http%3A%2F%2Fu%3Apw%40h%22%7D",
       "ntripclt://h:1/MP//%7B%22gen-path%22%3A%22http%3A%2F%2Fu%3A***%40h%22%7D"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MaskUrlPassword(in), out) << in;
}

}  // namespace
}  // namespace rtcmscope::endpoint
