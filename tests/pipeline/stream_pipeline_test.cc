#include "pipeline/stream_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/report.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/ntrip_upload_caster.h"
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
  ASSERT_TRUE(pa->Start().ok());
  ASSERT_TRUE(pb->Start().ok());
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

// Every byte the source delivers is accounted for at each output: an output whose peer never
// answers passes nothing and counts everything as dropped while it was down.
TEST(StreamPipelineTest, AnOutputThatIsDownCountsWhatItCouldNotPass) {
  RS_CAPTURE_OR_SKIP(file, "rtklib/GMSD7_20121014.rtcm3");
  const auto bytes = testing::ReadFileBytes(file);
  testing::TempDir dir;
  PipelineOptions o;
  o.source = "file://" + file.string();
  o.outputs = {"tcp://127.0.0.1:" + std::to_string(testing::FreeTcpPort()), "filew://1/" + (dir.path() / "a").string()};
  Seen seen;
  auto made = StreamPipeline::Create(o, {}, [&seen] { seen.ended = true; });
  ASSERT_TRUE(made.ok()) << made.error();
  ASSERT_TRUE((*made)->Start().ok());
  ASSERT_TRUE(testing::WaitUntil([&] { return seen.ended.load(); }, 20s));
  // The unreachable output tells why it is down.
  EXPECT_TRUE(testing::WaitUntil([&] { return (*made)->Counts().outputs[0].state == "failed"; }));
  EXPECT_EQ((*made)->Counts().outputs[0].reason, "cannot connect: connection refused");
  (*made)->Stop();
  const auto counts = (*made)->Counts().outputs;
  ASSERT_EQ(counts.size(), 2u);
  for (const auto& c : counts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.bytes_passed + c.bytes_queue_full + c.bytes_down, bytes.size());
  }
  EXPECT_EQ(counts[0].bytes_passed, 0u);
  EXPECT_EQ(counts[1].bytes_passed, bytes.size());
  EXPECT_NE((*made)->relay().outputs()[0]->SummaryLine().find("output down " + std::to_string(bytes.size())),
            std::string::npos);
}

// An output that cannot start at all (its port is taken) ends the run before the source starts.
TEST(StreamPipelineTest, AnOutputThatCannotStartIsTheErrorAndTheSourceNeverStarts) {
  RS_CAPTURE_OR_SKIP(file, "rtklib/GMSD7_20121014.rtcm3");
  testing::TempDir dir;
  PipelineOptions first;
  first.source = "file://" + file.string();
  // A port another pipeline's server holds.
  const std::uint16_t port = testing::FreeTcpPort();
  PipelineOptions taken_a = first, taken_b = first;
  taken_a.outputs = {"tcpsvr://127.0.0.1:" + std::to_string(port)};
  taken_b.outputs = {"filew://1/" + (dir.path() / "ok").string(), "tcpsvr://127.0.0.1:" + std::to_string(port)};
  auto a = StreamPipeline::Create(taken_a, {});
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE((*a)->Start().ok());
  Seen seen;
  auto b = StreamPipeline::Create(taken_b, {}, [&seen] { seen.ended = true; });
  ASSERT_TRUE(b.ok());
  const auto started = (*b)->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().starts_with("out err: tcpsvr://127.0.0.1:" + std::to_string(port) + ": cannot listen on"))
      << started.error();
  EXPECT_EQ((*b)->stats().bytes_received(), 0u);
  EXPECT_FALSE(seen.ended.load());
  (*b)->Stop();
  (*a)->Stop();
}

// An upload to a caster, in both versions: what arrives before the caster accepts is counted as
// dropped, everything after it reaches the caster byte for byte, and nothing is lost uncounted.
// A refusal leaves the output refused with the caster's words, every byte counted as dropped.
TEST(StreamPipelineTest, UploadsAreAccountedForWhetherTheCasterTakesOrRefusesThem) {
  RS_CAPTURE_OR_SKIP(file, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  const auto bytes = testing::ReadFileBytes(file);
  using Answer = testing::NtripUploadCaster::Answer;
  struct Case {
    std::string scheme;
    Answer answer;
    std::string state;
    std::string reason;
  };
  for (const Case& c :
       {Case{"ntripsvr", Answer::kAccept, "connected", ""}, Case{"ntrip2svr", Answer::kAccept, "connected", ""},
        Case{"ntripsvr", Answer::kBadPassword, "refused", "ERROR - Bad Password"},
        Case{"ntrip2svr", Answer::k404, "refused", "404"}}) {
    SCOPED_TRACE(c.scheme + " " + c.state);
    testing::NtripUploadCaster caster("MP", "s3cret", "u", "p");
    caster.SetAnswer(c.answer);
    testing::LoopbackServer source(bytes);
    source.SetPacing(512, 5ms);
    PipelineOptions o;
    o.source = "tcp://" + source.address();
    o.outputs = {c.scheme == "ntripsvr" ? "ntripsvr://s3cret@" + caster.address() + "/MP"
                                        : "ntrip2svr://u:p@" + caster.address() + "/MP"};
    auto made = StreamPipeline::Create(o, {});
    ASSERT_TRUE(made.ok()) << made.error();
    StreamPipeline& p = **made;
    ASSERT_TRUE(p.Start().ok());
    ASSERT_TRUE(testing::WaitUntil([&] { return p.stats().bytes_received() == bytes.size(); }, 20s));
    EXPECT_TRUE(testing::WaitUntil([&] {
      const auto out = p.Counts().outputs[0];
      return out.state == c.state && out.bytes_passed + out.bytes_queue_full + out.bytes_down == bytes.size();
    }));
    p.Stop();
    const auto out = p.Counts().outputs[0];
    EXPECT_EQ(out.bytes_passed + out.bytes_queue_full + out.bytes_down, bytes.size());
    EXPECT_NE(out.reason.find(c.reason), std::string::npos) << out.reason;
    EXPECT_EQ(caster.early_bytes(), 0u);
    if (c.state == "connected") {
      ASSERT_GT(out.bytes_passed, 0u);
      // What was passed is the stream from the moment the caster took it.
      const std::string tail(bytes.end() - static_cast<std::ptrdiff_t>(out.bytes_passed), bytes.end());
      EXPECT_TRUE(caster.WaitFor([&](const auto& k) { return k.payload().size() >= tail.size(); }));
      EXPECT_EQ(caster.payload(), tail);
    } else {
      EXPECT_EQ(out.bytes_passed, 0u);
      EXPECT_EQ(caster.payload(), "");
    }
  }
}

// A source and an output that dial a port nobody listens on show their links in the statistics:
// waiting after a failed dial, with the time of the next one; an output that does not dial shows
// none, and the end-of-run line of the dialling output counts its dials.
TEST(StreamPipelineTest, DiallingEndpointsShowTheirLinksInTheStatistics) {
  testing::TempDir dir;
  PipelineOptions o;
  o.source = "tcp://127.0.0.1:" + std::to_string(testing::FreeTcpPort());
  o.outputs = {"tcp://127.0.0.1:" + std::to_string(testing::FreeTcpPort()), "filew://1/" + (dir.path() / "a").string()};
  auto made = StreamPipeline::Create(o, {});
  ASSERT_TRUE(made.ok()) << made.error();
  StreamPipeline& p = **made;
  ASSERT_TRUE(p.Start().ok());
  const auto waiting = [](const std::optional<health::LinkStats>& link) {
    return link && link->state == "waiting" && link->dials >= 1 && link->next_in_s && link->next_attempt;
  };
  ASSERT_TRUE(testing::WaitUntil([&] {
    const health::ChannelCounts counts = p.Counts();
    return waiting(counts.source_link) && waiting(counts.outputs[0].link);
  }));
  const health::StatsSnapshot snap = p.stats().Snapshot(p.Counts(), false);
  EXPECT_FALSE(snap.channel.outputs[1].link.has_value());
  for (const auto& link : {*snap.channel.source_link, *snap.channel.outputs[0].link}) {
    EXPECT_EQ(link.refusals, 0u);
    EXPECT_GE(*link.next_in_s, 0.0);
    // The next attempt is the copy's time plus the wait, give or take the moments between readings.
    const double ahead_s = std::chrono::duration<double>(link.next_attempt->Sub(snap.taken)).count();
    EXPECT_NEAR(ahead_s, *link.next_in_s, 1.0);
  }

  const auto table = health::FormatStatsTable(snap);
  const auto has_line = [&](const std::string& start, const std::string& part) {
    return std::any_of(table.begin(), table.end(), [&](const std::string& line) {
      return line.starts_with(start) && line.find(part) != std::string::npos;
    });
  };
  EXPECT_TRUE(has_line("source link: waiting, dials ", ", refusals 0, next attempt in ")) << table.back();
  EXPECT_TRUE(has_line("output " + o.outputs[0] + ": ", ", link waiting, dials ")) << table.back();
  EXPECT_FALSE(has_line("output filew://", "link")) << table.back();
  const auto j = nlohmann::json::parse(health::FormatStatsJson(snap));
  EXPECT_EQ(j["source_link"]["state"], "waiting");
  EXPECT_EQ(j["outputs"][0]["link"]["state"], "waiting");
  EXPECT_TRUE(j["outputs"][0]["link"]["next_attempt"].is_string());
  EXPECT_FALSE(j["outputs"][1].contains("link"));

  p.Stop();
  const std::string summary = p.relay().outputs()[0]->SummaryLine();
  EXPECT_NE(summary.find(", refusals 0, bytes dropped "), std::string::npos) << summary;
  EXPECT_NE(summary.find(", dials "), std::string::npos) << summary;
  EXPECT_EQ(p.relay().outputs()[1]->SummaryLine().find("dials"), std::string::npos);
}

TEST(StreamPipelineTest, StopWithoutStartAndTwiceIsHarmless) {
  RS_CAPTURE_OR_SKIP(file, "pyrtcm/pygpsdata-RTCM3.log");
  PipelineOptions o;
  o.source = "file://" + file.string();
  auto made = StreamPipeline::Create(o, {});
  ASSERT_TRUE(made.ok()) << made.error();
  (*made)->Stop();
  ASSERT_TRUE((*made)->Start().ok());
  (*made)->Stop();
  (*made)->Stop();
}

}  // namespace
}  // namespace rtcmscope::pipeline
