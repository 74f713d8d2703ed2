// The status page built into the program: every file of web/ byte for byte, at its path and with
// its content type, and pages the service's Content-Security-Policy lets run.
#include "monitor/web_assets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "testing/testing.h"

namespace rtcmscope::monitor {
namespace {

std::filesystem::path WebDir() {
  const char* source = std::getenv("RS_SOURCE_DIR");
  return source ? std::filesystem::path(source) / "web" : std::filesystem::path();
}

std::string Extension(const std::filesystem::path& p) { return p.extension().string(); }

TEST(WebAssetsTest, ServesEveryFileOfTheFolderUnchanged) {
  const auto dir = WebDir();
  if (dir.empty() || !std::filesystem::is_directory(dir)) GTEST_SKIP() << "RS_SOURCE_DIR/web not found";
  const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                    {".js", "text/javascript; charset=utf-8"},
                                                    {".css", "text/css; charset=utf-8"}};
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const auto asset = FindWebAsset("/" + name);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->body, testing::ReadText(entry.path()));
    if (types.contains(Extension(entry.path()))) {
      EXPECT_EQ(asset->content_type, types.at(Extension(entry.path())));
    }
    ++files;
  }
  EXPECT_GE(files, 4);
  const auto root = FindWebAsset("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->body, testing::ReadText(dir / "index.html"));
  EXPECT_EQ(root->content_type, "text/html; charset=utf-8");
}

TEST(WebAssetsTest, KnowsNoOtherPath) {
  for (const char* path : {"", "index.html", "/index", "/INDEX.HTML", "/web/index.html", "/index.html?x=1",
                           "/../index.html", "//index.html", "/api/v1/streams", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(FindWebAsset(path).has_value());
  }
}

// The service sends "default-src 'self'; img-src 'self' data:; style-src 'self'": an inline script
// or style, or markup built from text, would be blocked or unsafe. Every script and style sheet a
// page names must be one of the assets.
TEST(WebAssetsTest, PagesNameOnlyAssetsAndRunUnderThePolicy) {
  for (const char* page : {"/index.html", "/stream.html"}) {
    SCOPED_TRACE(page);
    const auto asset = FindWebAsset(page);
    ASSERT_TRUE(asset.has_value());
    const std::string html(asset->body);
    EXPECT_EQ(html.find(" style="), std::string::npos);
    EXPECT_EQ(html.find("<style"), std::string::npos);
    const std::regex script("<script([^>]*)>");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
      EXPECT_NE((*it)[1].str().find(" src="), std::string::npos) << "an inline script: " << (*it)[0];
    }
    const std::regex ref("(?:src|href)=\"([^\"]*)\"");
    int refs = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1];
      if (target.starts_with("data:")) continue;
      EXPECT_TRUE(FindWebAsset(target.starts_with("/") ? target : "/" + target).has_value()) << target;
      ++refs;
    }
    EXPECT_GE(refs, 3);
  }
  for (const char* script : {"/common.js", "/app.js", "/stream.js"}) {
    SCOPED_TRACE(script);
    const auto asset = FindWebAsset(script);
    ASSERT_TRUE(asset.has_value());
    for (const char* banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "eval(", "new Function",
                               "document.write", "setAttribute('style'", ".style."}) {
      EXPECT_EQ(asset->body.find(banned), std::string_view::npos) << banned;
    }
  }
}

}  // namespace
}  // namespace rtcmscope::monitor
