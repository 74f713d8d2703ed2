#include "pipeline/stream_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/report.h"
#include "testing/log_capture.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::pipeline {
namespace {

using namespace std::chrono_literals;

/// What one pipeline's sink saw, and whether its replay has ended.
struct Seen {
  std::mutex mu;
  std::map<int, int> records;  // message number -> records
  std::atomic<bool> ended{false};
  int count(int id) {
    std::lock_guard lock(mu);
    return records[id];
  }
};

std::map<int, int> HistogramOf(const std::vector<testing::ScannedFrame>& frames) {
  std::map<int, int> out;
  for (const auto& f : frames) ++out[f.msg_id()];
  return out;
}

std::vector<std::uint8_t> Concatenated(const std::vector<testing::ScannedFrame>& frames) {
  std::vector<std::uint8_t> out;
  for (const auto& f : frames) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
  return out;
}

std::unique_ptr<StreamPipeline> Make(PipelineOptions options, app::ReportOptions report_options, Seen& seen) {
  auto report = std::make_shared<app::ReportCallback>(report_options);
  auto made = StreamPipeline::Create(
      std::move(options),
      [report, &seen](std::span<const std::uint8_t> msg, int code, const std::shared_ptr<stream::GnssRtcmData>& rec) {
        if (code == 0 && rec) {
          std::lock_guard lock(seen.mu);
          ++seen.records[rec->MsgId];
        }
        (*report)(msg, code, rec);
      },
      [&seen] { seen.ended = true; });
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? std::move(*made) : nullptr;
}

// Two pipelines in one process, with different sources, report options and outputs, run side by
// side: each counts only its own stream, reports with its own options, and relays its own bytes
// (all of them in one, only the good frames in the other).
TEST(StreamPipelineTest, TwoPipelinesRunSideBySideWithTheirOwnOptionsAndStatistics) {
  RS_CAPTURE_OR_SKIP(file_a, "pyrtcm/pygpsdata-RTCM3.log");
  RS_CAPTURE_OR_SKIP(file_b, "rtklib/GMSD7_20121014.rtcm3");
  const auto bytes_a = testing::ReadFileBytes(file_a);
  const auto bytes_b = testing::ReadFileBytes(file_b);
  const auto frames_a = testing::ReferenceScan(bytes_a);
  const auto frames_b = testing::ReferenceScan(bytes_b);
  ASSERT_EQ(HistogramOf(frames_a)[1005], 1);
  ASSERT_GT(HistogramOf(frames_b)[1007], 0);

  testing::TempDir dir;
  const auto out_a = dir.path() / "a.rtcm3";
  const auto out_b = dir.path() / "b.rtcm3";
  testing::LogCapture log;

  PipelineOptions a;
  a.source = "file://" + file_a.string();
  a.outputs = {"filew://1/" + out_a.string()};
  PipelineOptions b;
  b.source = "file://" + file_b.string();
  b.outputs = {"filew://1/" + out_b.string()};
  b.out_frames = true;
  Seen seen_a, seen_b;
  auto pa = Make(a, {.detaillvl = 0, .msgid = 1005}, seen_a);
  auto pb = Make(b, {.detaillvl = 1, .msgid = 1007}, seen_b);
  ASSERT_TRUE(pa && pb);
  EXPECT_FALSE(pa->live());
  pa->Start();
  pb->Start();
  ASSERT_TRUE(testing::WaitUntil([&] { return seen_a.ended.load() && seen_b.ended.load(); }, 20s));
  pa->Stop();
  pb->Stop();

  const auto snap_a = pa->stats().Snapshot(pa->Counts(), true);
  const auto snap_b = pb->stats().Snapshot(pb->Counts(), true);
  EXPECT_EQ(snap_a.bytes_received, bytes_a.size());
  EXPECT_EQ(snap_b.bytes_received, bytes_b.size());
  EXPECT_EQ(snap_a.frames, frames_a.size());
  EXPECT_EQ(snap_b.frames, frames_b.size());
  EXPECT_EQ(seen_a.records, HistogramOf(frames_a));
  EXPECT_EQ(seen_b.records, HistogramOf(frames_b));
  EXPECT_EQ(pa->balance().value, 0);
  EXPECT_EQ(pb->balance().value, 0);

  // Each report followed its own options: A's one station line, B's hexadecimal 1007 listings.
  int station_lines = 0, hex_1007 = 0, other = 0;
  for (const std::string& m : log.messages()) {
    if (m.starts_with("msgid:1005,")) {
      ++station_lines;
    } else if (m.find("][1007]:") != std::string::npos) {
      ++hex_1007;
    } else if (m.find("][") != std::string::npos && m.find("]:") != std::string::npos) {
      ++other;
    }
  }
  EXPECT_EQ(station_lines, 1);
  EXPECT_EQ(hex_1007, HistogramOf(frames_b)[1007]);
  EXPECT_EQ(other, 0);

  // The outputs: every byte of A as it came, only B's good frames.
  EXPECT_EQ(testing::ReadFileBytes(out_a), bytes_a);
  EXPECT_EQ(testing::ReadFileBytes(out_b), Concatenated(frames_b));
  ASSERT_EQ(pa->relay().outputs().size(), 1u);
  EXPECT_EQ(pa->relay().outputs()[0]->bytes_passed(), bytes_a.size());
}

TEST(StreamPipelineTest, AnEndpointThatCannotBeMadeIsTheErrorAndNothingStarts) {
  struct Case {
    std::string source;
    std::vector<std::string> outputs;
    std::string prefix;
  };
  for (const Case& c : {Case{"tcp://127.0.0.1", {}, "src err: "}, Case{"nosuch://x", {}, "src err: "},
                        Case{"tcp://127.0.0.1:2101", {"tcp://127.0.0.1"}, "out err: "}}) {
    SCOPED_TRACE(c.source);
    PipelineOptions o;
    o.source = c.source;
    o.outputs = c.outputs;
    auto made = StreamPipeline::Create(o, {});
    ASSERT_FALSE(made.ok());
    EXPECT_TRUE(made.error().starts_with(c.prefix)) << made.error();
  }
}

TEST(StreamPipelineTest, StopWithoutStartAndTwiceIsHarmless) {
  RS_CAPTURE_OR_SKIP(file, "pyrtcm/pygpsdata-RTCM3.log");
  PipelineOptions o;
  o.source = "file://" + file.string();
  auto made = StreamPipeline::Create(o, {});
  ASSERT_TRUE(made.ok()) << made.error();
  (*made)->Stop();
  (*made)->Start();
  (*made)->Stop();
  (*made)->Stop();
}

}  // namespace
}  // namespace rtcmscope::pipeline
