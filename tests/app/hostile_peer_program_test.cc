// The analyzer fed what a hostile or broken peer could send: whatever the bytes, the output, the
// files written and the memory used stay bounded, and a termination ends the run at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/loopback_server.h"
#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A message body of `size` bytes (at least 2) starting with message number `id`.
Bytes Body(int id, std::size_t size, std::mt19937& rng) {
  Bytes body(size);
  for (auto& b : body) b = static_cast<std::uint8_t>(rng());
  if (size >= 1) body[0] = static_cast<std::uint8_t>(id >> 4);
  if (size >= 2) body[1] = static_cast<std::uint8_t>(((id & 0x0F) << 4) | (body[1] & 0x0F));
  return body;
}

struct HostileCase {
  const char* name;
  std::function<Bytes()> make;
};

std::vector<HostileCase> HostileCases() {
  return {
      {"empty frames",
       [] {
         Bytes out;
         while (out.size() < 600'000) Append(out, testing::MakeFrame({}));
         return out;
       }},
      {"0xD3 runs", [] { return Bytes(200'000, 0xD3); }},
      {"random bytes",
       [] {
         std::mt19937 rng(7);
         Bytes out(1'000'000);
         for (auto& b : out) b = static_cast<std::uint8_t>(rng());
         return out;
       }},
      {"maximal-length frames",
       [] {
         std::mt19937 rng(11);
         const int ids[] = {1005, 1019, 1033, 1077, 1087, 1097, 1127, 1004, 4095, 0};
         Bytes out;
         for (int i = 0; out.size() < 1'000'000; ++i) Append(out, testing::MakeFrame(Body(ids[i % 10], 1023, rng)));
         return out;
       }},
      {"MSM frames with every mask bit set",
       [] {
         Bytes out;
         for (int i = 0; out.size() < 500'000; ++i) {
           const int id = 1074 + 10 * (i % 4) + (i / 4) % 4 * 1;  // MSM4..7 of four systems
           Bytes body(32, 0xFF);
           body[0] = static_cast<std::uint8_t>(id >> 4);
           body[1] = static_cast<std::uint8_t>(((id & 0x0F) << 4) | 0x0F);
           Append(out, testing::MakeFrame(body));
         }
         return out;
       }},
      {"every message number with random bodies",
       [] {
         std::mt19937 rng(13);
         Bytes out;
         for (int round = 0; round < 4; ++round) {
           for (int id = 0; id < 4096; ++id) {
             Append(out, testing::MakeFrame(Body(id, 2 + rng() % 80, rng)));
           }
         }
         return out;
       }},
  };
}

struct Measured {
  int status = -1;
  std::size_t output_bytes = 0;
  std::size_t files = 0;
  double cpu_s = 0;
  long max_rss_kb = 0;
  std::string head;  // the start of the output, for messages
};

// Runs the analyzer on a capture file in its own working directory (guard dumps land there).
Measured AnalyzeFile(const fs::path& capture, const fs::path& workdir) {
  Measured m;
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const std::string cmd =
      "cd " + workdir.string() + " && " + RTCMSCOPE_BIN + " -rtcmsrc file://" + capture.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return m;
  std::array<char, 65536> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    if (m.head.size() < 2000) m.head.append(buf.data(), std::min<std::size_t>(n, 2000 - m.head.size()));
    m.output_bytes += n;
  }
  const int st = ::pclose(p);
  m.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  m.cpu_s = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
  m.max_rss_kb = after.ru_maxrss;  // the largest child so far
  for (const auto& e : fs::recursive_directory_iterator(workdir)) m.files += e.is_regular_file() ? 1 : 0;
  return m;
}

fs::path WriteFile(const fs::path& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  return path;
}

// Output per input byte: no more than valid data gives at the default level (real captures give
// 10 to 22 bytes per byte: a summary and the per-signal detail of every observation message).
// Files: the dump files allowed a minute, however the bytes go.
constexpr double kMaxOutputPerInputByte = 25.0;
constexpr std::size_t kOutputAllowance = 64 * 1024;
constexpr std::size_t kMaxFiles = 10;

TEST(HostilePeerProgramTest, OutputFilesAndMemoryStayBoundedWhateverTheBytes) {
  testing::TempDir dir;
  // The reference: valid data of about the same size, synthetic so it needs no capture.
  Bytes valid;
  const Bytes station =
      testing::MakeFrame(testing::FromHex("3E D0 00 03 8A 2E 2F 36 8C 00 00 8A 4E 45 60 11 F6 D8 B5 0C E3"));  // 1005
  while (valid.size() < 500'000) Append(valid, station);
  const fs::path valid_dir = dir.path() / "valid";
  fs::create_directories(valid_dir);
  const Measured reference = AnalyzeFile(WriteFile(dir.path() / "valid.rtcm3", valid), valid_dir);
  ASSERT_EQ(reference.status, 0) << reference.head;
  const double reference_cpu_per_mb = reference.cpu_s / (static_cast<double>(valid.size()) / 1e6);

  for (const auto& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    const Bytes data = c.make();
    const fs::path work = dir.path() / ("run-" + std::to_string(std::hash<std::string>{}(c.name)));
    fs::create_directories(work);
    const fs::path capture = WriteFile(dir.path() / "hostile.bin", data);
    const Measured m = AnalyzeFile(capture, work);
    EXPECT_EQ(m.status, 0) << m.head;
    EXPECT_LE(m.output_bytes, static_cast<std::size_t>(kMaxOutputPerInputByte * data.size()) + kOutputAllowance)
        << m.head;
    EXPECT_LE(m.files, kMaxFiles) << m.head;
    EXPECT_LE(m.max_rss_kb, 512 * 1024) << "max RSS in kB";
    const double mb = static_cast<double>(data.size()) / 1e6;
    std::printf(
        "[ hostile ] %-40s %8zu bytes in, %9zu bytes out (%.2f/byte), %zu files, %.3f s CPU/MB "
        "(valid data %.3f s/MB)\n",
        c.name, data.size(), m.output_bytes, static_cast<double>(m.output_bytes) / data.size(), m.files, m.cpu_s / mb,
        reference_cpu_per_mb);
  }
}

TEST(HostilePeerProgramTest, ATerminationEndsALiveHostileRunWithinASecond) {
  std::mt19937 rng(17);
  Bytes data;
  for (int id = 0; id < 4096; ++id) Append(data, testing::MakeFrame(Body(id, 2 + rng() % 80, rng)));
  Append(data, Bytes(100'000, 0xD3));
  testing::LoopbackServer server(data);
  server.SetPacing(4096, 1ms);  // a live stream that keeps coming
  testing::TempDir dir;
  testing::ChildProcess program({RTCMSCOPE_BIN, "-rtcmsrc", "tcp://" + server.address()},
                                (dir.path() / "out.txt").string());
  ASSERT_TRUE(server.WaitAccepted(1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(program.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace rtcmscope::app
