#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtcmscope::testing {

/// Bytes from hexadecimal text; blanks and line breaks are ignored ("D3 00 13 ...").
std::vector<std::uint8_t> FromHex(std::string_view hex);

/// The RTCM 3 captures the repository carries (tests/data/rtcm/ of the source tree).
std::filesystem::path RepoRtcmDir();
/// The RTCM 3 captures of the larger collection: RS_DATA_DIR (the environment's, else the build's
/// default) + "/rtcm"; empty when that folder does not exist.
std::filesystem::path CollectionRtcmDir();
/// Where capture `rel` (a path under a capture folder, "swiftnav-gnss-converters/trimble.rtcm")
/// is: the repository's copy first, then the larger collection's; nullopt when neither has it.
std::optional<std::filesystem::path> CapturePath(std::string_view rel);
/// Why a test that needs capture `rel` skips when neither capture folder has it.
std::string NeedsCapture(std::string_view rel);
/// `text` as the name of a parameterized case: letters and digits stay, other runs become one '_'.
std::string TestNameOf(std::string_view text);
/// Reads a whole file; fails the current test when it cannot be read.
std::vector<std::uint8_t> ReadFileBytes(const std::filesystem::path& path);
/// A whole file as text; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);
/// How often `what` occurs in `text` (occurrences do not overlap).
std::size_t CountOccurrences(std::string_view text, std::string_view what);
/// The runs of letters and digits in `secret` (a password between its separators): a leak check
/// looks for each of them, since any one shown gives part of the secret away.
std::vector<std::string> SecretPieces(const std::string& secret);
/// Today's local date as YYYYMMDD, as dump file names carry it.
std::string TodayText();

/// Golden files under tests/golden/.
std::filesystem::path GoldenDir();
/// Compares `actual` with a golden file; RS_UPDATE_GOLDEN=1 rewrites the file instead.
void ExpectGolden(const std::string& name, std::string_view actual);

/// A golden file of "key<TAB>value" lines: Check compares a value with the one recorded for its
/// key. With RS_UPDATE_GOLDEN=1 it records instead, and the file is written when the object goes
/// away (keys not checked in this run, such as those of captures absent here, are kept).
class GoldenTable {
 public:
  explicit GoldenTable(const std::string& name);
  ~GoldenTable();
  GoldenTable(const GoldenTable&) = delete;
  GoldenTable& operator=(const GoldenTable&) = delete;

  void Check(const std::string& key, const std::string& value);
  /// Keys compared so far (0 while recording).
  std::size_t compared() const { return compared_; }

 private:
  std::filesystem::path path_;
  std::map<std::string, std::string> values_;
  bool updating_ = false;
  std::size_t compared_ = 0;
};

/// A fresh empty directory for one test, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace rtcmscope::testing

/// Declares `const std::filesystem::path var`, the file of capture `rel`, or skips the test (from a
/// test body or a fixture's SetUp) when neither capture folder has it.
#define RS_CAPTURE_OR_SKIP(var, rel)                                                                          \
  const std::filesystem::path var = ::rtcmscope::testing::CapturePath(rel).value_or(std::filesystem::path()); \
  if (var.empty()) GTEST_SKIP() << ::rtcmscope::testing::NeedsCapture(rel)

namespace rtcmscope::testing {

/// A whole RTCM 3 frame around `msg`: preamble, length, message, CRC-24Q.
std::vector<std::uint8_t> MakeFrame(const std::vector<std::uint8_t>& msg);

/// A frame found by the reference scan of a byte stream.
struct ScannedFrame {
  std::size_t offset = 0;
  std::vector<std::uint8_t> bytes;
  int msg_id() const;
};

/// The plain reference scan: at each position, a preamble with zero reserved bits, a length that
/// fits and a matching CRC is a frame; anything else advances one byte. Independent of the
/// assembler so tests can hold it against what the channel finds.
std::vector<ScannedFrame> ReferenceScan(const std::vector<std::uint8_t>& data);

/// What a capture README says of one file.
struct CaptureInfo {
  std::string path;            ///< relative to the capture folder
  std::filesystem::path file;  ///< where CapturePath found it
  std::string time_span;       ///< the "time span:" text ("2018-01-02 18:47:39 .. 18:47:59 GPST (20.0 s)")
  std::size_t bytes = 0;
  std::size_t frames = 0;
  std::size_t junk = 0;
  std::vector<std::pair<int, int>> histogram;  ///< message number, count
};

/// Every capture listed in the README of either capture folder whose file one of them has, each
/// once: the repository's in its README's order, then those only the larger collection has.
std::vector<CaptureInfo> ListedCaptures();

}  // namespace rtcmscope::testing

namespace rtcmscope::testing {

/// Points a descriptor (1 or 2) at a temporary file for the life of the object; text() reads what
/// was written so far. Flushes stdio first so earlier output stays where it was.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;
  std::string text() const;

 private:
  int fd_;
  int saved_ = -1;
  std::filesystem::path path_;
};

}  // namespace rtcmscope::testing

namespace rtcmscope::testing {

/// Sets TZ for one test (and calls tzset), restoring the previous setting afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  bool had_old_ = false;
  std::string old_;
};

/// A count that threads raise and tests wait on (at most 5 s).
class Counter {
 public:
  /// Notifies under the lock: a waiter may destroy the counter as soon as it sees the count.
  void Add();
  bool WaitFor(int target);
  int value();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace rtcmscope::testing
