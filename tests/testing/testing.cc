/*
 * Gives tests their shared tools: finding and reading recorded captures, comparing results with
 * golden files, scanning bytes for RTCM frames, and waiting on other threads. A capture's path
 * goes from a README section through the folder lookup, repository first, to a file on disk. Both
 * golden helpers turn from comparing to writing on the same environment variable. The scoped
 * classes change the file system, a descriptor or the time zone in their constructors and undo it
 * in their destructors, so overlapping uses of one descriptor or of TZ must end in reverse order.
 */
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

namespace rtcmscope::testing {

// Digits pair up across whatever is skipped, and hi holds the pending first digit, or -1 when
// there is none. A last digit without a partner is dropped: "D3 0" gives the single byte D3.
std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0' : (std::toupper(c) - 'A' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

std::filesystem::path RepoRtcmDir() { return RS_REPO_CAPTURE_DIR; }

std::filesystem::path CollectionRtcmDir() {
  const char* env = std::getenv("RS_DATA_DIR");
  // An RS_DATA_DIR that is set but empty counts as unset.
  const std::filesystem::path dir =
      std::filesystem::path(env != nullptr && *env != '\0' ? env : RS_DEFAULT_DATA_DIR) / "rtcm";
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec) ? dir : std::filesystem::path();
}

std::optional<std::filesystem::path> CapturePath(std::string_view rel) {
  std::error_code ec;
  for (const auto& dir : {RepoRtcmDir(), CollectionRtcmDir()}) {
    // With an empty folder, dir / rel would be looked up under the current directory.
    if (dir.empty()) continue;
    auto file = dir / rel;
    if (std::filesystem::is_regular_file(file, ec)) return file;
  }
  return std::nullopt;
}

std::string NeedsCapture(std::string_view rel) {
  return "needs capture " + std::string(rel) + " (set RS_DATA_DIR to the larger collection)";
}

// Leading and trailing separators vanish, and an underscore in the text is itself a separator:
// "/a--b.rtcm/" becomes "a_b_rtcm". Text without letters or digits gives an empty name.
std::string TestNameOf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only marks the test as failed; the caller carries on with an empty vector.
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> SecretPieces(const std::string& secret) {
  std::vector<std::string> out;
  std::string piece;
  // The added "/" closes the last run, which would otherwise never be pushed: "ab-12" gives "ab"
  // and "12".
  for (const char c : secret + "/") {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
      piece.push_back(c);
    } else if (!piece.empty()) {
      out.push_back(piece);
      piece.clear();
    }
  }
  return out;
}

std::size_t CountOccurrences(std::string_view text, std::string_view what) {
  // An empty `what` is found at every position without moving on, so the loop below would not end.
  if (what.empty()) return 0;
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

std::string TodayText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &local);
  return buf;
}

std::filesystem::path GoldenDir() { return RS_GOLDEN_DIR; }

void ExpectGolden(const std::string& name, std::string_view actual) {
  const auto path = GoldenDir() / name;
  // Only the exact value "1" turns on rewriting; any other value still compares.
  if (const char* env = std::getenv("RS_UPDATE_GOLDEN"); env != nullptr && std::string_view(env) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // ASSERT leaves this function only, so the calling test continues after a missing file.
  ASSERT_TRUE(in) << "missing golden file " << path << " (RS_UPDATE_GOLDEN=1 writes it)";
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), actual) << "golden file " << path;
}

// Loads the old values even when updating, which is how unchecked keys survive the rewrite. Lines
// split at the first tab, so a value may contain tabs but a key may not. A missing file leaves the
// table empty.
GoldenTable::GoldenTable(const std::string& name) : path_(GoldenDir() / name) {
  const char* env = std::getenv("RS_UPDATE_GOLDEN");
  updating_ = env != nullptr && std::string_view(env) == "1";
  std::ifstream in(path_);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos) values_[line.substr(0, tab)] = line.substr(tab + 1);
  }
}

GoldenTable::~GoldenTable() {
  if (!updating_) return;
  std::ofstream out(path_);
  // The map iterates in key order, so the file's order does not depend on the order of the checks.
  for (const auto& [key, value] : values_) out << key << '\t' << value << '\n';
}

void GoldenTable::Check(const std::string& key, const std::string& value) {
  if (updating_) {
    values_[key] = value;
    return;
  }
  const auto it = values_.find(key);
  ASSERT_NE(it, values_.end()) << key << ": nothing recorded in " << path_ << " (RS_UPDATE_GOLDEN=1 records it)";
  EXPECT_EQ(value, it->second) << key << " in " << path_;
  // Reached after a mismatch too, since EXPECT does not return; a key with no record leaves at the
  // ASSERT and is not counted.
  ++compared_;
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("rtcmscope-test-" + std::to_string(rd()));
    // False means the name is already taken, so another number is drawn; other errors throw.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace rtcmscope::testing

#include <cstdlib>

#include "rtcm/frame_layout.h"
#include "support/crc24q.h"

namespace rtcmscope::testing {

std::vector<std::uint8_t> MakeFrame(const std::vector<std::uint8_t>& msg) { return rtcm::MakeFrame(msg); }

int ScannedFrame::msg_id() const {
  if (bytes.size() < 5) return -1;
  // The number is the first 12 bits after the 3-byte head: 3E D0 gives 0x3E0 + 0xD = 1005.
  return (bytes[3] << 4) | (bytes[4] >> 4);
}

std::vector<ScannedFrame> ReferenceScan(const std::vector<std::uint8_t>& data) {
  std::vector<ScannedFrame> out;
  std::size_t i = 0;
  // Six bytes are the shortest frame, a 3-byte head and 3 bytes of parity, so the head can be read
  // without further checks.
  while (i + 6 <= data.size()) {
    if (data[i] == 0xD3 && (data[i + 1] & 0xFC) == 0) {
      // Ten bits, at most 1023: 00 13 means a 19-byte message and a 25-byte frame.
      const std::size_t len = ((data[i + 1] & 0x03u) << 8) | data[i + 2];
      if (i + len + 6 <= data.size()) {
        // The CRC covers the head as well as the message.
        const std::uint32_t crc = support::CRC24QBuf({data.data() + i, len + 3});
        const std::uint32_t parity =
            (std::uint32_t{data[i + len + 3]} << 16) | (std::uint32_t{data[i + len + 4]} << 8) | data[i + len + 5];
        if (crc == parity) {
          out.push_back({i,
                         {data.begin() + static_cast<std::ptrdiff_t>(i),
                          data.begin() + static_cast<std::ptrdiff_t>(i + len + 6)}});
          // Skips the whole frame, so a preamble value inside its message is not tried as a start.
          i += len + 6;
          continue;
        }
      }
    }
    ++i;
  }
  return out;
}

namespace {
// The number after `key` in `line`, or 0.
std::size_t NumberAfter(const std::string& line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoul(line.c_str() + at + key.size(), nullptr, 10);
}
}  // namespace

namespace {
// The per-file sections of one capture README, in its order.
std::vector<CaptureInfo> ReadmeCaptures(std::istream& in) {
  // A heading opens an entry and the lines after it fill in the latest one; text before the first
  // heading is ignored.
  std::vector<CaptureInfo> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("### `", 0) == 0) {
      out.push_back({});
      out.back().path = line.substr(5, line.find('`', 5) - 5);
    } else if (out.empty()) {
      continue;
    } else if (line.rfind("- time span: ", 0) == 0) {
      out.back().time_span = line.substr(13);
    } else if (line.find("CRC-valid frames:") != std::string::npos) {
      out.back().bytes = NumberAfter(line, "size: ");
      out.back().frames = NumberAfter(line, "CRC-valid frames: ");
      out.back().junk = NumberAfter(line, "bytes outside valid frames: ");
    } else if (const auto h = line.find("message histogram:"); h != std::string::npos) {
      // Entries look like 1004×22 (the sign is the two UTF-8 bytes of U+00D7).
      std::istringstream entries(line.substr(h + std::string_view("message histogram:").size()));
      std::string entry;
      while (entries >> entry) {
        const auto x = entry.find("\xC3\x97");
        if (x == std::string::npos) continue;
        // x + 2 steps over both bytes of the sign. stoi stops at the first non-digit, so
        // "1004×22," still gives 1004 and 22.
        out.back().histogram.emplace_back(std::stoi(entry.substr(0, x)), std::stoi(entry.substr(x + 2)));
      }
    }
  }
  return out;
}
}  // namespace

std::vector<CaptureInfo> ListedCaptures() {
  std::ifstream repo(RepoRtcmDir() / "README.md");
  if (!repo) {
    ADD_FAILURE() << "cannot read the capture README under " << RepoRtcmDir();
    return {};
  }
  std::vector<CaptureInfo> listed = ReadmeCaptures(repo);
  // Entries below this index came from the repository's README, which decides later whether a
  // missing file is a failure.
  const std::size_t carried = listed.size();
  if (carried == 0) ADD_FAILURE() << "the capture README under " << RepoRtcmDir() << " lists no file";
  if (const auto dir = CollectionRtcmDir(); !dir.empty()) {
    std::ifstream collection(dir / "README.md");
    for (auto& cap : ReadmeCaptures(collection)) listed.push_back(std::move(cap));
  }
  std::vector<CaptureInfo> out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    CaptureInfo& cap = listed[i];
    // The first listing of a path wins, so the repository's figures take precedence over the
    // collection's.
    if (!seen.insert(cap.path).second) continue;
    const auto file = CapturePath(cap.path);
    if (!file) {
      // The larger collection may be partial; the repository's own list must be complete.
      if (i < carried) ADD_FAILURE() << "the repository lists capture " << cap.path << " but does not carry it";
      continue;
    }
    cap.file = *file;
    out.push_back(std::move(cap));
  }
  return out;
}

}  // namespace rtcmscope::testing

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace rtcmscope::testing {

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  std::fflush(stdout);
  std::fflush(stderr);
  path_ = std::filesystem::temp_directory_path() / ("rtcmscope-capture-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(fd) + "-" + std::to_string(std::random_device{}()));
  // Close-on-exec applies to this descriptor alone; the copy dup2 makes does not inherit it, so
  // child processes can write to the capture too.
  const int file = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  saved_ = ::dup(fd_);
  ::dup2(file, fd_);
  ::close(file);
}

CaptureFd::~CaptureFd() {
  // Must come before the descriptor is restored, or text still buffered would go to the original
  // output.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

std::string CaptureFd::text() const {
  // Text held in stdio buffers is not in the file yet. Reading through the path opens a separate
  // stream, so the write position stays put.
  std::fflush(stdout);
  std::fflush(stderr);
  return ReadText(path_);
}

}  // namespace rtcmscope::testing

namespace rtcmscope::testing {

ScopedTz::ScopedTz(const char* zone) {
  if (const char* old = std::getenv("TZ")) {
    had_old_ = true;
    // Copied because setenv may invalidate the pointer getenv returned. had_old_ tells a TZ that
    // was empty from one that was not set.
    old_ = old;
  }
  setenv("TZ", zone, 1);
  tzset();
}

ScopedTz::~ScopedTz() {
  if (had_old_) {
    setenv("TZ", old_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

void Counter::Add() {
  std::lock_guard lock(mu_);
  ++n_;
  // Wakes all waiters, as each may be waiting for a different target.
  cv_.notify_all();
}

bool Counter::WaitFor(int target) {
  std::unique_lock lock(mu_);
  // Returns at once if the target is already reached or passed, and false if it is still not
  // reached at the timeout. The lock is released during the wait, so Add can proceed.
  return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return n_ >= target; });
}

int Counter::value() {
  std::lock_guard lock(mu_);
  return n_;
}

}  // namespace rtcmscope::testing
