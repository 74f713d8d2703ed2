// Every decoded report over every capture at hand: no fault, and one report per message it covers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/report.h"
#include "gnss/rtcm_eph.h"
#include "stream/gnss_rtcm_channel.h"
#include "support/fault_guard.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

// The callback counts the records each level should report, and the captured log lines are then
// counted by their prefixes and compared. A fresh channel, report and log for every level keep
// state from one pass out of the next.
TEST(ReportCapturesTest, EveryLevelReportsEveryMessageItCovers) {
  testing::TempDir dumps;
  support::SetDumpDirectory(dumps.path());  // a fault would leave a dump file here
  for (const auto& cap : testing::ListedCaptures()) {
    SCOPED_TRACE(cap.path);
    const auto data = testing::ReadFileBytes(cap.file);
    for (std::int64_t level : {0, 3, 4}) {
      SCOPED_TRACE(level);
      testing::LogCapture logs;
      auto channel = stream::NewGnssRtcmChannel();
      // The options are detail level, message filter (0 takes all messages), savehex and obsflag.
      ReportCallback report({level, 0, 1, 1});
      std::size_t observations = 0;
      std::size_t observations_but_1084 = 0;
      std::size_t ephemerides = 0;
      std::size_t stations = 0;
      channel->OnRtcmRec = [&](std::span<const std::uint8_t> msg, int code, std::shared_ptr<stream::GnssRtcmData> rec) {
        if (rec && rec->TypeId == stream::kTypeObservation) {
          ++observations;
          // The comparison adds 0 or 1. 1084 is left out because level 3 prints no text for it.
          observations_but_1084 += rec->MsgId != 1084;
        }
        // The type alone is not enough: only records whose variant holds an RtcmEph are counted.
        if (rec && rec->TypeId == stream::kTypeEphemeris &&
            std::holds_alternative<std::shared_ptr<gnss::RtcmEph>>(rec->Data)) {
          ++ephemerides;
        }
        if (rec && (rec->TypeId == stream::kTypeStation || rec->TypeId == stream::kTypeDescriptor)) ++stations;
        report(msg, code, rec);
      };
      channel->Feed(data);
      std::size_t summaries = 0;
      std::size_t texts = 0;
      std::size_t station_hex = 0;
      for (const auto& e : logs.entries()) {
        if (e.level != log::kLevelInfo) continue;  // the channel's own warnings, the clock check
        const std::string& m = e.msg;
        // Station lines start with "msgid:" as well, so the ", t:" field is what marks an
        // observation summary.
        summaries += m.starts_with("msgid:") && m.find(", t:") != std::string::npos;
        texts += m.starts_with("[");
        // This prefix does not match "hex-raw:", so a frame whose re-encoding differs still counts
        // once.
        station_hex += m.starts_with("hex:");
      }
      if (level == 0) {
        EXPECT_EQ(summaries, observations);
        EXPECT_EQ(station_hex, observations + stations);  // one "hex:" per re-encoded frame
      } else if (level == 3) {
        EXPECT_EQ(texts, observations_but_1084);
      } else {
        EXPECT_EQ(texts, ephemerides);
      }
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dumps.path())) << "a decoder faulted";
  // The dump directory is set outside this test's objects, so it is moved off the temporary
  // directory before that goes out of scope.
  support::SetDumpDirectory("log");
}

}  // namespace
}  // namespace rtcmscope::app
