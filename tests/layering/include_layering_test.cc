// The libraries under src/ stack in one direction: each may include only the libraries below it,
// the codecs know no sockets or endpoints, and the program's own library does no socket I/O. This
// test reads every source file's includes and fails on one that crosses the stack, naming it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path SourceDir() {
  const char* dir = std::getenv("RS_SOURCE_DIR");
  return dir != nullptr ? fs::path(dir) / "src" : fs::path();
}

// What each library may include besides itself. The endpoint contract (endpoint/i_comm.h) is the
// one endpoint header the stream library may use.
const std::map<std::string, std::set<std::string>>& AllowedIncludes() {
  static const std::map<std::string, std::set<std::string>> kAllowed = {
      {"support", {}},
      {"log", {"support"}},
      {"rtcm", {"support", "log"}},
      {"gnss", {"support", "log", "rtcm"}},
      {"gis", {"support", "log"}},
      {"net", {"support", "log"}},
      {"endpoint", {"support", "log", "net", "gis"}},
      {"stream", {"support", "log", "rtcm", "gnss"}},
      {"health", {"support", "log", "rtcm", "gnss", "gis", "stream"}},
      {"pipeline", {"support", "log", "rtcm", "gnss", "gis", "stream", "endpoint", "health"}},
      {"monitor", {"support", "log", "rtcm", "gnss", "gis", "net", "stream", "endpoint", "health", "pipeline"}},
      {"app", {"support", "log", "rtcm", "gnss", "gis", "net", "stream", "endpoint", "health", "pipeline", "monitor"}},
  };
  return kAllowed;
}

// System headers of sockets and transports: only the transport and the endpoints use them.
bool IsSocketHeader(const std::string& header) {
  static const std::regex kSocket(
      R"(^(sys/socket\.h|netinet/.*|arpa/inet\.h|netdb\.h|sys/un\.h|asio.*|openssl/ssl\.h)$)");
  return std::regex_match(header, kSocket);
}

struct Violation {
  std::string file;
  int line = 0;
  std::string text;
};

std::vector<Violation> FindViolations() {
  static const std::regex kInclude(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  std::vector<Violation> found;
  const auto& allowed = AllowedIncludes();
  for (const auto& entry : fs::recursive_directory_iterator(SourceDir())) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cc") continue;
    const std::string rel = fs::relative(entry.path(), SourceDir()).generic_string();
    const std::string lib = rel.substr(0, rel.find('/'));
    const auto rules = allowed.find(lib);
    if (rules == allowed.end()) {
      found.push_back({rel, 0, "a library the layering table does not know: add it to the table"});
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      std::smatch m;
      if (!std::regex_search(line, m, kInclude)) continue;
      const std::string header = m[2];
      if (m[1] == "<") {
        const bool may_use_sockets = lib == "net" || lib == "endpoint";
        if (IsSocketHeader(header) && !may_use_sockets) found.push_back({rel, number, "socket header " + header});
        continue;
      }
      const auto slash = header.find('/');
      if (slash == std::string::npos) continue;
      const std::string target = header.substr(0, slash);
      if (target == lib || rules->second.contains(target)) continue;
      if (lib == "stream" && header == "endpoint/i_comm.h") continue;
      found.push_back({rel, number, "includes " + header});
    }
  }
  return found;
}

TEST(IncludeLayeringTest, NoLibraryIncludesOneAboveItOrSocketsOutsideTheTransport) {
  if (SourceDir().empty() || !fs::is_directory(SourceDir())) GTEST_SKIP() << "RS_SOURCE_DIR is not set";
  for (const Violation& v : FindViolations()) ADD_FAILURE() << v.file << ":" << v.line << ": " << v.text;
}

// The rules themselves: every library stands above all it may include, so the table has no cycle.
TEST(IncludeLayeringTest, TheTableStacksWithoutCycles) {
  const std::vector<std::string> bottom_up = {"support",  "log",    "rtcm",   "gnss",     "gis",     "net",
                                              "endpoint", "stream", "health", "pipeline", "monitor", "app"};
  const auto& allowed = AllowedIncludes();
  ASSERT_EQ(allowed.size(), bottom_up.size());
  const auto rank = [&](const std::string& lib) {
    return std::find(bottom_up.begin(), bottom_up.end(), lib) - bottom_up.begin();
  };
  for (const auto& [lib, deps] : allowed) {
    for (const std::string& dep : deps) {
      SCOPED_TRACE(lib + " -> " + dep);
      EXPECT_LT(rank(dep), rank(lib));
    }
  }
  EXPECT_TRUE(IsSocketHeader("sys/socket.h"));
  EXPECT_TRUE(IsSocketHeader("asio/ip/tcp.hpp"));
  EXPECT_FALSE(IsSocketHeader("sys/stat.h"));
}

}  // namespace
