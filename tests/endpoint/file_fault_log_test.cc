// How a file writer tells failing writes: the first failure at Err, the repeats of a failure (a
// full disk fails every write) at Debug at most once a second, and the recovery once.
#include <gtest/gtest.h>

#include <string>

#include "endpoint/comm_raw_file_writer.h"
#include "log/logger.h"
#include "testing/log_capture.h"

namespace rtcmscope::endpoint {
namespace {

std::size_t Count(const testing::LogCapture& logs, log::LogLevel level) {
  std::size_t n = 0;
  for (const auto& e : logs.entries()) n += e.level == level ? 1 : 0;
  return n;
}

TEST(FileFaultLogTest, RepeatedFailuresWriteABoundedNumberOfLines) {
  testing::LogCapture logs;
  FileFaultLog fault("filew://");
  const std::string text = "write /data/x.rtcm3: No space left on device";
  EXPECT_TRUE(fault.Failed(text));
  for (int i = 0; i < 10000; ++i) EXPECT_FALSE(fault.Failed(text));
  EXPECT_EQ(Count(logs, log::kLevelErr), 1u);
  // Ten thousand failures in well under a few seconds: one repeat line a second at most.
  EXPECT_LE(Count(logs, log::kLevelDebug), 5u);
  EXPECT_TRUE(fault.Succeeded("/data/x.rtcm3"));
  const auto messages = logs.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "filew:///data/x.rtcm3: written again after 10001 failed attempts");
}

}  // namespace
}  // namespace rtcmscope::endpoint
