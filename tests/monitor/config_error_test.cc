/*
 * Pins the text of a configuration error: file, line and message, with the line left out when it
 * is 0.
 */
#include <gtest/gtest.h>

#include "monitor/monitor_config.h"

namespace rtcmscope::monitor {
namespace {

TEST(ConfigErrorTest, NamesFileAndLine) {
  EXPECT_EQ((ConfigError{"net.toml", 7, "no source", ""}).Text(), "net.toml:7: no source");
  EXPECT_EQ((ConfigError{"net.toml", 0, "cannot be read", ""}).Text(), "net.toml: cannot be read");
}

}  // namespace
}  // namespace rtcmscope::monitor
