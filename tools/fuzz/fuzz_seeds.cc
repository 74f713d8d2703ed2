// Writes the seed corpora of the fuzz targets: fuzz_seeds CAPTURE_DIR OUT_DIR writes
// OUT_DIR/<target>/<n> for every target from the captures under CAPTURE_DIR (all files, recursively;
// READMEs and licences skipped). Prints the number of seeds per target.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_entries.h"

namespace fs = std::filesystem;

// Gathers the capture paths once, then for each target turns them into seeds through SeedInputs
// and writes each seed to its own file. PrepareFuzzProcess runs before the other fuzz calls.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CAPTURE_DIR OUT_DIR\n", argv[0]);
    return 2;
  }
  rtcmscope::fuzz::PrepareFuzzProcess();
  std::vector<fs::path> captures;
  for (const auto& e : fs::recursive_directory_iterator(argv[1])) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || e.path().extension() == ".md" || e.path().extension() == ".txt") continue;
    captures.push_back(e.path());
  }
  // Directory iteration order is unspecified; sorting keeps seed numbers stable between runs over
  // the same captures.
  std::sort(captures.begin(), captures.end());
  for (const std::string& target : rtcmscope::fuzz::TargetNames()) {
    const fs::path dir = fs::path(argv[2]) / target;
    fs::create_directories(dir);
    std::size_t n = 0;
    const auto write = [&](const std::vector<std::uint8_t>& seed) {
      // The counter runs on across captures: two yielding 3 and 2 seeds give seed-0 to seed-4. The
      // temporary stream closes at the end of the statement.
      std::ofstream(dir / ("seed-" + std::to_string(n++)), std::ios::binary)
          .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    };
    // Targets that don't draw on captures get one call with empty input, not one per capture.
    if (!rtcmscope::fuzz::SeedsFromCaptures(target)) {
      for (const auto& seed : rtcmscope::fuzz::SeedInputs(target, {})) write(seed);
    } else {
      for (const fs::path& capture : captures) {
        std::ifstream in(capture, std::ios::binary);
        // The extra parentheses stop this from parsing as a function declaration.
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto& seed : rtcmscope::fuzz::SeedInputs(target, bytes)) write(seed);
      }
    }
    std::printf("%s: %zu seeds in %s\n", target.c_str(), n, dir.c_str());
  }
  return 0;
}
