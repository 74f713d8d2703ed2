// Replays the inputs the fuzz targets found (tests/data/fuzz/<target>/) and inputs made from the
// repository's captures through the targets' entry points, so that every preset checks them
// without clang or libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_entries.h"
#include "testing/testing.h"

namespace rtcmscope::fuzz {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path FindingsDir(const std::string& target) { return testing::RepoRtcmDir().parent_path() / "fuzz" / target; }

// Files of a findings folder that are not inputs.
bool IsNote(const fs::path& p) {
  const std::string name = p.filename().string();
  return name == ".gitkeep" || name.ends_with(".md");
}

class FuzzReplayTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() { PrepareFuzzProcess(); }
};

TEST_P(FuzzReplayTest, EveryCommittedFindingPasses) {
  const Entry entry = EntryOf(GetParam());
  ASSERT_NE(entry, nullptr);
  const fs::path dir = FindingsDir(GetParam());
  ASSERT_TRUE(fs::is_directory(dir)) << dir << " is missing: every target keeps its folder";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && !IsNote(e.path())) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    EXPECT_EQ(entry(testing::ReadFileBytes(file)), "");
  }
  std::printf("[ replay ] %s: replayed %zu committed inputs\n", GetParam().c_str(), files.size());
}

// Captures the seeds are made from: a few of different makes, so that every decoder family runs.
const char* const kSeedCaptures[] = {
    "swiftnav-gnss-converters/msm.rtcm",      "swiftnav-gnss-converters/eph.rtcm",
    "swiftnav-gnss-converters/trimble.rtcm",  "rtklib/testglo.rtcm3",
    "pyrtcm/pygpsdata-MIXED-RTCM3BADCRC.log", "qzsl6tool/20221213-010900.rtcm",
};

TEST_P(FuzzReplayTest, SeedsFromCapturesAndTheirMutationsPass) {
  const Entry entry = EntryOf(GetParam());
  ASSERT_NE(entry, nullptr);
  std::vector<Bytes> seeds;
  if (!SeedsFromCaptures(GetParam())) {
    seeds = SeedInputs(GetParam(), {});
  } else {
    for (const char* rel : kSeedCaptures) {
      const auto path = testing::CapturePath(rel);
      if (!path) continue;
      const auto made = SeedInputs(GetParam(), testing::ReadFileBytes(*path));
      seeds.insert(seeds.end(), made.begin(), made.end());
    }
  }
  ASSERT_FALSE(seeds.empty()) << "no seeds for " << GetParam();
  // Each seed as it is, then with bytes flipped and cut short (fixed seed: the same every run).
  std::mt19937 rng(28);
  std::size_t runs = 0;
  for (const Bytes& seed : seeds) {
    EXPECT_EQ(entry(seed), "") << "seed of " << seed.size() << " bytes";
    ++runs;
    for (int m = 0; m < 3 && !seed.empty(); ++m) {
      Bytes mutated = seed;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) mutated[rng() % mutated.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      if (m == 2) mutated.resize(rng() % mutated.size() + 1);
      EXPECT_EQ(entry(mutated), "") << "mutation " << m << " of a seed of " << seed.size() << " bytes";
      ++runs;
    }
  }
  std::printf("[ replay ] %s: %zu seeds, %zu inputs run\n", GetParam().c_str(), seeds.size(), runs);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, ::testing::ValuesIn(TargetNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace rtcmscope::fuzz
