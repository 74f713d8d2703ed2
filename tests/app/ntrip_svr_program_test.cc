// The analyzer with an NTRIP server endpoint as its source: what the caster sends back to the
// uploading station reaches the analysis.
#include <gtest/gtest.h>

#include <string>

#include "testing/child_process.h"
#include "testing/ntrip_caster.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

using namespace std::chrono_literals;
using rtcmscope::testing::NtripCaster;

TEST(NtripSvrProgramTest, WhatTheCasterSendsBackIsAnalyzedAndThePasswordIsShownNowhere) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");  // 66 frames
  const auto data = testing::ReadFileBytes(capture);
  for (const std::string source : {"ntripsvr://s3cret@", "ntrip2svr://user:s3cret@"}) {
    SCOPED_TRACE(source);
    NtripCaster caster("MP", "s3cret", "user", "s3cret");
    testing::TempDir dir;
    const auto out = dir.path() / "out.txt";
    testing::ChildProcess program({RTCMSCOPE_BIN, "-rtcmsrc", source + caster.address() + "/MP"}, out.string());
    ASSERT_TRUE(caster.WaitFor([](const NtripCaster& c) { return c.sources_accepted() == 1; }))
        << testing::ReadText(out);
    caster.SendToSources(std::string(data.begin(), data.end()));
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return testing::CountOccurrences(testing::ReadText(out), "header:msgid:1004") == 21; }, 10s));
    EXPECT_EQ(program.Stop(), 0);
    const std::string text = testing::ReadText(out);
    // The caster's answer to the request comes first and is junk to the framer; every frame counts.
    EXPECT_NE(text.find("frames:66, crc failures:0"), std::string::npos)
        << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace rtcmscope::app
