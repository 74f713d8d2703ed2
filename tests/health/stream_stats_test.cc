#include "health/stream_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gnss/gnss_consts.h"
#include "gnss/rtcm_msm.h"
#include "gnss/station.h"
#include "rtcm/frame_outcome.h"
#include "stream/gnss_rtcm_channel.h"
#include "support/crc24q.h"
#include "testing/testing.h"

namespace rtcmscope::health {
namespace {

using namespace std::chrono_literals;

StatsSnapshot ReplayThroughChannel(const std::vector<std::uint8_t>& data) {
  StreamStats stats(false, 0ms);
  auto channel = stream::NewGnssRtcmChannel();
  channel->OnDecodeRtcmBuf = [&stats](rtcm::Rtcm3RawBuf& raw, int code) { stats.OnOutcome(raw, code); };
  channel->OnRtcmRec = [&stats](std::span<const std::uint8_t>, int code, std::shared_ptr<stream::GnssRtcmData> rec) {
    if (code == 0 && rec) stats.OnRecord(*rec);
  };
  // In uneven pieces, as a live source delivers them.
  for (std::size_t off = 0, piece = 1; off < data.size(); off += piece, piece = piece % 997 + 13) {
    const std::size_t n = std::min(piece, data.size() - off);
    stats.OnBytes(n);
    channel->Feed(std::span(data).subspan(off, n));
  }
  return stats.Snapshot({}, true);
}

// Frames per message number by a scan of its own: preamble, length, CRC-24Q; one byte on after a
// mismatch.
std::map<int, std::uint64_t> IndependentCount(const std::vector<std::uint8_t>& d) {
  std::map<int, std::uint64_t> out;
  std::size_t i = 0;
  while (i + 6 <= d.size()) {
    if (d[i] != 0xD3) {
      ++i;
      continue;
    }
    const std::size_t len = ((d[i + 1] & 0x03u) << 8) | d[i + 2];
    if (i + len + 6 > d.size()) break;
    const std::uint32_t crc = (std::uint32_t{d[i + 3 + len]} << 16) | (d[i + 4 + len] << 8) | d[i + 5 + len];
    if (support::CRC24QBuf(std::span(d).subspan(i, len + 3)) != crc) {
      ++i;
      continue;
    }
    if (len >= 2) ++out[(d[i + 3] << 4) | (d[i + 4] >> 4)];
    i += len + 6;
  }
  return out;
}

class CaptureStatsTest : public ::testing::TestWithParam<testing::CaptureInfo> {};

// Frames, junk bytes and per-message counts agree with the capture README and with a scan of our
// own for every capture at hand.
TEST_P(CaptureStatsTest, CountsMatchTheListAndAnIndependentScan) {
  const testing::CaptureInfo& cap = GetParam();
  const auto data = testing::ReadFileBytes(cap.file);
  const StatsSnapshot s = ReplayThroughChannel(data);
  EXPECT_EQ(s.bytes_received, cap.bytes);
  EXPECT_EQ(s.frames, cap.frames);
  EXPECT_EQ(s.junk_bytes(), cap.junk);
  std::map<int, std::uint64_t> counted;
  std::uint64_t bytes = 0;
  for (const MessageStats& m : s.messages) {
    counted[m.id] = m.count;
    bytes += m.bytes;
  }
  EXPECT_EQ(counted, IndependentCount(data));
  EXPECT_EQ(bytes, s.frame_bytes);
  for (const auto& [id, n] : cap.histogram) EXPECT_EQ(counted[id], static_cast<std::uint64_t>(n)) << "message " << id;
}

std::string CaptureName(const ::testing::TestParamInfo<testing::CaptureInfo>& info) {
  std::string name = info.param.path;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureStatsTest, ::testing::ValuesIn(testing::ListedCaptures()), CaptureName);

// Offsets of the CRC-valid frames of message `id`, by the same scan.
std::vector<std::size_t> FrameOffsets(const std::vector<std::uint8_t>& d, int id) {
  std::vector<std::size_t> out;
  std::size_t i = 0;
  while (i + 6 <= d.size()) {
    const std::size_t len = ((d[i + 1] & 0x03u) << 8) | d[i + 2];
    if (d[i] != 0xD3 || i + len + 6 > d.size() ||
        support::CRC24QBuf(std::span(d).subspan(i, len + 3)) !=
            ((std::uint32_t{d[i + 3 + len]} << 16) | (d[i + 4 + len] << 8) | d[i + 5 + len])) {
      ++i;
      continue;
    }
    if (len >= 2 && ((d[i + 3] << 4) | (d[i + 4] >> 4)) == id) out.push_back(i);
    i += len + 6;
  }
  return out;
}

// A real stream whose only loss is its first GPS message, then the same stream with five epochs cut
// out of its middle: one gap of 6 s where there was none.
TEST(CaptureGapsTest, DropOutsShowAsGapsOfTheirLength) {
  RS_CAPTURE_OR_SKIP(path, "swiftnav-gnss-converters/dropped-packets-STR24.rtcm3");
  const auto data = testing::ReadFileBytes(path);
  auto find = [](const StatsSnapshot& s, int id) {
    for (const auto& m : s.messages) {
      if (m.id == id) return m;
    }
    return MessageStats{};
  };
  const StatsSnapshot whole = ReplayThroughChannel(data);
  EXPECT_EQ(whole.broken_starts, 1u);
  for (int id : {1074, 1084, 1094, 1114, 1124}) {
    SCOPED_TRACE(id);
    const MessageStats m = find(whole, id);
    EXPECT_EQ(m.count, id == 1074 ? 1311u : 1312u);  // the corrupted frame was the first epoch's GPS message
    EXPECT_EQ(m.intervals.usual_ms(), 1000);
    EXPECT_EQ(m.intervals.gaps(), 0u);
    EXPECT_DOUBLE_EQ(m.intervals.max_s(), 1.0);
  }
  EXPECT_EQ(find(whole, 1019).intervals.gaps(), 0u);

  const auto gps = FrameOffsets(data, 1074);
  ASSERT_GT(gps.size(), 505u);
  std::vector<std::uint8_t> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(gps[500]));
  cut.insert(cut.end(), data.begin() + static_cast<std::ptrdiff_t>(gps[505]), data.end());
  const StatsSnapshot gap = ReplayThroughChannel(cut);
  const MessageStats m = find(gap, 1074);
  EXPECT_EQ(m.count, 1306u);
  EXPECT_EQ(m.intervals.gaps(), 1u);
  EXPECT_DOUBLE_EQ(m.intervals.max_s(), 6.0);
  EXPECT_NEAR(m.intervals.mean_s(), 1310.0 / 1305.0, 1e-9);
}

TEST(IntervalHistogramTest, UsualIntervalMeanMaximumAndGaps) {
  const struct {
    const char* name;
    std::vector<std::int64_t> ms;
    std::int64_t usual;
    std::uint64_t gaps;
    double mean_s;
    double max_s;
  } cases[] = {
      {"none", {}, 0, 0, 0.0, 0.0},
      {"steady 1 Hz", {1000, 1000, 1000}, 1000, 0, 1.0, 1.0},
      {"one 5 s gap", {1000, 1000, 5000, 1000}, 1000, 1, 2.0, 5.0},
      // 1.5 times the usual interval is not yet a gap; a millisecond more is.
      {"at and above 1.5x", {200, 200, 200, 300, 301}, 200, 1, 0.2402, 0.301},
      {"tie takes the shorter", {1000, 2000}, 1000, 1, 1.5, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IntervalHistogram h;
    for (std::int64_t ms : c.ms) h.Add(ms);
    EXPECT_EQ(h.count(), c.ms.size());
    EXPECT_EQ(h.usual_ms(), c.usual);
    EXPECT_EQ(h.gaps(), c.gaps);
    EXPECT_DOUBLE_EQ(h.mean_s(), c.mean_s);
    EXPECT_DOUBLE_EQ(h.max_s(), c.max_s);
  }
}

TEST(IntervalHistogramTest, ManyDistinctIntervalsStayBoundedAndCounted) {
  IntervalHistogram h;
  for (int i = 0; i < 100; ++i) h.Add(1000);
  for (std::int64_t ms = 2000; ms < 2000 + 5000; ++ms) h.Add(ms);  // more distinct values than are kept
  EXPECT_EQ(h.count(), 5100u);
  EXPECT_EQ(h.usual_ms(), 1000);
  EXPECT_EQ(h.gaps(), 5000u);  // every long one still counts as a gap
  EXPECT_DOUBLE_EQ(h.max_s(), 6.999);
}

// Records of one observation message number at the given stream seconds, with `sats` satellites.
std::shared_ptr<stream::GnssRtcmData> ObsRecord(int msg_id, int sys, const support::Time& t, int sats, int sigs) {
  auto msm = gnss::NewRtcmMsm();
  msm->SetSystem(static_cast<std::uint8_t>(sys));
  msm->Header.MsgId = static_cast<std::uint16_t>(msg_id);
  msm->Header.SatN = static_cast<std::uint8_t>(sats);
  for (int i = 0; i < sats; ++i) msm->Header.Sats[i] = static_cast<std::uint8_t>(i + 1);
  msm->Header.SigN = static_cast<std::uint8_t>(sigs);
  for (int k = 0; k < sigs; ++k) msm->Header.Sigs[k] = static_cast<std::uint8_t>(2 + k);
  auto rec = stream::NewGnssRtcmData();
  rec->MsgId = msg_id;
  rec->TypeId = stream::kTypeObservation;
  rec->Sys = static_cast<std::uint8_t>(sys);
  rec->Data = msm;
  rec->RtcmTime = t;
  return rec;
}

std::shared_ptr<stream::GnssRtcmData> OtherRecord(int msg_id, const support::Time& t) {
  auto rec = stream::NewGnssRtcmData();
  rec->MsgId = msg_id;
  rec->RtcmTime = t;
  return rec;
}

const support::Time kT0 = support::Time::FromCivilUtc(2018, 7, 12, 23, 37, 28);

// A planned gap in a replayed stream: intervals come from the stream's time, not from arrival.
TEST(StreamStatsTest, ReplayIntervalsGapsAndSatellitesPerEpoch) {
  StreamStats stats(false, 30s);
  const auto arrival = std::chrono::steady_clock::now();  // a replay arrives all at once
  std::vector<int> seconds;
  for (int s = 0; s < 20; ++s) seconds.push_back(s);
  for (int s = 26; s < 30; ++s) seconds.push_back(s);  // 6 s without data after second 19
  for (int s : seconds) {
    const support::Time t = kT0.AddSeconds(s);
    // GPS split over two messages of the same epoch: 6 + 4 satellites, not an interval.
    stats.OnRecord(*ObsRecord(1077, gnss::kSysGps, t, 6, 2), arrival);
    stats.OnRecord(*ObsRecord(1077, gnss::kSysGps, t, s % 2 == 0 ? 10 : 8, 3), arrival);
    stats.OnRecord(*ObsRecord(1087, gnss::kSysGlo, t, 7, 2), arrival);
    if (s % 10 == 0) stats.OnRecord(*OtherRecord(1033, t), arrival);
  }
  const StatsSnapshot snap = stats.Snapshot({3, 2, {}}, true);
  ASSERT_EQ(snap.messages.size(), 3u);
  const MessageStats& gps = snap.messages[1];
  EXPECT_EQ(gps.id, 1077);
  EXPECT_EQ(gps.count, 48u);
  EXPECT_EQ(gps.intervals.count(), 23u);
  EXPECT_EQ(gps.intervals.usual_ms(), 1000);
  EXPECT_EQ(gps.intervals.gaps(), 1u);
  EXPECT_DOUBLE_EQ(gps.intervals.max_s(), 7.0);
  EXPECT_EQ(gps.last_stream_time.Unix(), kT0.AddSeconds(29).Unix());
  EXPECT_EQ(snap.messages[0].id, 1033);
  EXPECT_EQ(snap.messages[0].intervals.usual_ms(), 10000);

  ASSERT_EQ(snap.systems.size(), 2u);
  const SystemStats& g = snap.systems[0];
  EXPECT_EQ(g.sys, gnss::kSysGps);
  EXPECT_EQ(g.latest_sats(), 8);  // epoch 29: the union of satellites 1..6 and 1..8
  EXPECT_EQ(g.latest_sigs(), 3);
  EXPECT_EQ(g.closed_epochs + 1, 24u);
  EXPECT_DOUBLE_EQ(g.mean_sats(), 9.0);  // 10 on even, 8 on odd seconds, 12 of each
  EXPECT_EQ(snap.systems[1].latest_sats(), 7);
  EXPECT_EQ(snap.latency.count, 0u);  // a replay has no latency

  const auto lines = FormatStatsTable(snap);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "frame bytes:0, frames:0, crc failures:0, broken starts:0");
  EXPECT_EQ(lines[1], "bytes received:0, junk bytes:0 (0.0%), short messages:3, decoder faults:2");
  bool found = false;
  for (const auto& l : lines)
    found |= l.starts_with("   1077        48           0      1.26      7.00      1  2018-07-12 23:37:57");
  EXPECT_TRUE(found) << [&] {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }();
}

TEST(StreamStatsTest, StationAndDescriptorAreKeptAndShownEscaped) {
  StreamStats stats(false, 30s);
  auto st = std::make_shared<gnss::GnssStation>();
  st->Id = 7;
  st->Pos = {-3978242.4348, 3382841.1715, 3649902.7667};
  auto rec = stream::NewGnssRtcmData();
  rec->MsgId = 1005;
  rec->TypeId = stream::kTypeStation;
  rec->Data = st;
  stats.OnRecord(*rec);
  auto d = std::make_shared<gnss::Gnss1033Rec>();
  d->AntennaDescriptor = "LEIAR25.R3      NONE";
  d->ReceiverTypeDescriptor = "EVIL\x1b[2J";
  auto drec = stream::NewGnssRtcmData();
  drec->MsgId = 1033;
  drec->TypeId = stream::kTypeDescriptor;
  drec->Data = d;
  stats.OnRecord(*drec);
  const StatsSnapshot snap = stats.Snapshot({}, true);
  ASSERT_TRUE(snap.station);
  EXPECT_EQ(snap.station->id, 7);
  EXPECT_NEAR(snap.station->lat_deg, 35.1, 0.1);
  EXPECT_NEAR(snap.station->lon_deg, 139.6, 0.1);
  const auto lines = FormatStatsTable(snap);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("station (1005): id 7, x, y, z: -3978242.4348, 3382841.1715, 3649902.7667 m"), std::string::npos)
      << all;
  EXPECT_NE(all.find("receiver \"EVIL\\x1B[2J\""), std::string::npos) << all;
  EXPECT_EQ(all.find('\x1b'), std::string::npos);
  EXPECT_EQ(all.find("antenna height"), std::string::npos);

  // A 1006 replaces it, with the antenna height.
  st->AntennaHeight = 1.5;
  rec->MsgId = 1006;
  stats.OnRecord(*rec);
  const auto lines1006 = FormatStatsTable(stats.Snapshot({}, true));
  bool found = false;
  for (const auto& l : lines1006) {
    found |= l.starts_with("station (1006): id 7, ") && l.ends_with(", antenna height 1.5000 m");
  }
  EXPECT_TRUE(found);
}

// Health of a live stream, on an injected clock: silence and its end, a message number that stops
// while the others go on, and nothing for a number when the whole stream is quiet.
TEST(StreamStatsTest, LiveHealthEventsAreToldOncePerChange) {
  const auto t0 = std::chrono::steady_clock::now();
  StreamStats stats(true, 5s, t0);
  auto at = [&](double s) {
    return t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
  };
  auto kinds = [](const std::vector<HealthEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.text);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(kinds(stats.CheckHealth(at(4.9))), V{});
  EXPECT_EQ(kinds(stats.CheckHealth(at(5.0))), V{"no data for 5 s"});
  EXPECT_EQ(kinds(stats.CheckHealth(at(9.0))), V{});
  // 1074 and 1004 every second from t = 10 s; 1074 stops after 20 s.
  for (int s = 10; s <= 40; ++s) {
    stats.OnBytes(100, at(s));
    stats.OnRecord(*OtherRecord(1004, {}), at(s));
    if (s <= 20) stats.OnRecord(*OtherRecord(1074, {}), at(s));
    const auto events = kinds(stats.CheckHealth(at(s + 0.5)));
    if (s == 10) {
      EXPECT_EQ(events, V{"data resumed after 10.0 s"});
    } else if (s == 30) {
      EXPECT_EQ(events, V{"message 1074 stopped arriving: none for 10.5 s, usually every 1.0 s"});
    } else {
      EXPECT_EQ(events, V{}) << s;
    }
  }
  stats.OnRecord(*OtherRecord(1074, {}), at(41));
  EXPECT_EQ(kinds(stats.CheckHealth(at(41.1))), V{"message 1074 arrives again after 21.0 s"});
  // The whole stream goes quiet: one silence warning, no warning per message number.
  EXPECT_EQ(kinds(stats.CheckHealth(at(46.0))), V{"no data for 5 s"});
  EXPECT_EQ(kinds(stats.CheckHealth(at(80.0))), V{});
}

TEST(StreamStatsTest, ReplaysHaveNoHealthEvents) {
  const auto t0 = std::chrono::steady_clock::now();
  StreamStats stats(false, 5s, t0);
  EXPECT_TRUE(stats.CheckHealth(t0 + 60s).empty());
}

// GLONASS stops while GPS goes on: its satellites are no longer in view, though its last epoch
// and its means are kept; a system that keeps up with the newest epoch is not silent.
TEST(StreamStatsTest, ASystemThatStoppedShowsNoSatellitesNow) {
  StreamStats stats(false, 30s);
  const auto arrival = std::chrono::steady_clock::now();
  for (int s = 0; s < 60; ++s) {
    const support::Time t = kT0.AddSeconds(s);
    stats.OnRecord(*ObsRecord(1077, gnss::kSysGps, t, 9, 2), arrival);
    if (s <= 20) stats.OnRecord(*ObsRecord(1087, gnss::kSysGlo, t, 7, 2), arrival);
    if (s <= 29 + 20) stats.OnRecord(*ObsRecord(1127, gnss::kSysBds, t, 5, 1), arrival);
  }
  const StatsSnapshot snap = stats.Snapshot({}, true, arrival, kT0.AddSeconds(60));
  ASSERT_EQ(snap.systems.size(), 3u);
  for (const SystemStats& sys : snap.systems) {
    SCOPED_TRACE(sys.sys);
    EXPECT_EQ(sys.silent, sys.sys == gnss::kSysGlo);  // 39 s behind GPS; BeiDou 10 s behind
  }
  const auto lines = FormatStatsTable(snap);
  const auto glo =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("GLONASS"); });
  ASSERT_NE(glo, lines.end());
  EXPECT_EQ(*glo, "GLONASS      0        0        7.0           2.0       21  2018-07-12 23:37:48 (silent)");
  const auto j = nlohmann::json::parse(FormatStatsJson(snap));
  for (const auto& sys : j["systems"]) {
    SCOPED_TRACE(sys.dump());
    EXPECT_EQ(sys["silent"], sys["system"] == "GLONASS");
    EXPECT_EQ(sys["satellites"], sys["system"] == "GLONASS" ? 0 : sys["system"] == "GPS" ? 9 : 5);
  }
  // The clock time of the copy, in ISO 8601 UTC.
  EXPECT_EQ(j["time"], "2018-07-12T23:38:28Z");
}

TEST(StreamStatsTest, JsonCarriesTheDocumentedFields) {
  const auto t0 = std::chrono::steady_clock::now();
  StreamStats stats(true, 30s, t0);
  stats.OnBytes(1234, t0);
  for (int s = 0; s < 3; ++s) {
    stats.OnRecord(*ObsRecord(1077, gnss::kSysGps, kT0.AddSeconds(s), 9, 2), t0 + std::chrono::seconds(s),
                   kT0.AddSeconds(s + 0.25 - 18));
  }
  auto d = std::make_shared<gnss::Gnss1033Rec>();
  d->ReceiverTypeDescriptor = "bad \xff utf-8";
  auto drec = stream::NewGnssRtcmData();
  drec->MsgId = 1033;
  drec->Data = d;
  stats.OnRecord(*drec, t0);
  ChannelCounts counts{1, 0, {}};
  counts.outputs.push_back({"ntripsvr://***@caster:2101/M", "refused", "ERROR - Bad Password", 10, 20, 30, 2, 4});
  counts.outputs.push_back({"filew://1//x.rtcm3", "started", "", 60, 0, 0, 0, 0});
  const StatsSnapshot with_outputs = stats.Snapshot(counts, false, t0 + 3s);
  const std::string line = FormatStatsJson(with_outputs);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto j = nlohmann::json::parse(line);
  for (const char* key : {"type", "time", "final", "live", "elapsed_s", "bytes_received", "frame_bytes", "junk_bytes",
                          "frames", "crc_failures", "broken_starts", "short_messages", "decoder_faults", "messages",
                          "systems", "station", "descriptor", "latency_s", "outputs"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["type"], "stats");
  EXPECT_EQ(j["final"], false);
  EXPECT_EQ(j["short_messages"], 1);
  EXPECT_EQ(j["bytes_received"], 1234);
  ASSERT_EQ(j["messages"].size(), 2u);
  EXPECT_EQ(j["messages"][1]["id"], 1077);
  EXPECT_EQ(j["messages"][1]["count"], 3);
  EXPECT_EQ(j["messages"][1]["interval_usual_s"], 1.0);
  EXPECT_EQ(j["systems"][0]["system"], "GPS");
  EXPECT_EQ(j["systems"][0]["satellites"], 9);
  EXPECT_DOUBLE_EQ(j["latency_s"]["last"].get<double>(), 0.25);
  EXPECT_TRUE(j["station"].is_null());
  EXPECT_EQ(j["descriptor"]["receiver"], "bad \xEF\xBF\xBD utf-8");
  ASSERT_EQ(j["outputs"].size(), 2u);
  EXPECT_EQ(j["outputs"][0]["state"], "refused");
  EXPECT_EQ(j["outputs"][0]["reason"], "ERROR - Bad Password");
  EXPECT_EQ(j["outputs"][0]["bytes_passed"], 10);
  EXPECT_EQ(j["outputs"][0]["bytes_dropped_queue_full"], 20);
  EXPECT_EQ(j["outputs"][0]["bytes_dropped_down"], 30);
  EXPECT_EQ(j["outputs"][0]["connects"], 4);
  EXPECT_TRUE(j["outputs"][1]["reason"].is_null());
  const auto table = FormatStatsTable(with_outputs);
  EXPECT_NE(std::find(table.begin(), table.end(),
                      "output ntripsvr://***@caster:2101/M: refused: ERROR - Bad Password, bytes passed 10, bytes "
                      "dropped 50 (queue full 20, output down 30), connects 4"),
            table.end());

  const HealthEvent e{HealthEvent::Kind::kMessageStopped, 1074, 10.5, 1.0, "message 1074 stopped"};
  const auto ej = nlohmann::json::parse(FormatEventJson(e, kT0));
  EXPECT_EQ(ej["type"], "event");
  EXPECT_EQ(ej["event"], "message_stopped");
  EXPECT_EQ(ej["message"], 1074);
  EXPECT_EQ(ej["seconds"], 10.5);
}

// A dialling endpoint's link, for the source and an output alike: the table gives the next
// attempt in local time (with the date when it is not the copy's day), the JSON in UTC; without a
// wait or after the run there is no next attempt, and an endpoint that does not dial shows nothing
// of a link.
TEST(StreamStatsTest, LinksOfDiallingEndpointsAreShownInTheTableAndTheJson) {
  const testing::ScopedTz tz("CST-8");
  const support::Time taken = support::Time::FromCivilUtc(2024, 5, 1, 4, 0, 30);   // 12:00:30 here
  const support::Time late = support::Time::FromCivilUtc(2024, 5, 1, 15, 59, 30);  // 23:59:30 here
  struct Case {
    const char* name;
    support::Time taken;
    const char* state;
    int dials, refusals;
    std::optional<double> next_in_s;
    std::optional<support::Time> next_attempt;
    const char* table;  // the words after "source link: " and ", link "
    std::optional<double> json_next_in_s;
    const char* json_next_attempt;  // null: none
    bool final = false;
  };
  const Case cases[] = {
      {"waiting", taken, "waiting", 3, 0, 60.0, taken.AddSeconds(60),
       "waiting, dials 3, refusals 0, next attempt in 60 s, at 12:01:30", 60.0, "2024-05-01T04:01:30Z"},
      {"refused, rounded", taken, "refused", 2, 2, 59.6004, taken.AddSeconds(59.6004),
       "refused, dials 2, refusals 2, next attempt in 60 s, at 12:01:29", 59.6, "2024-05-01T04:01:29Z"},
      // Late in the day: the next attempt is tomorrow here, and still today in UTC.
      {"tomorrow", late, "waiting", 9, 1, 120.0, late.AddSeconds(120),
       "waiting, dials 9, refusals 1, next attempt in 120 s, at 2024-05-02 00:01:30", 120.0, "2024-05-01T16:01:30Z"},
      {"connected", taken, "connected", 1, 0, std::nullopt, std::nullopt, "connected, dials 1, refusals 0",
       std::nullopt, nullptr},
      {"connecting", taken, "connecting", 0, 0, std::nullopt, std::nullopt, "connecting, dials 0, refusals 0",
       std::nullopt, nullptr},
      // The run is over: no next attempt, whatever the endpoint last said.
      {"end of run", taken, "waiting", 4, 0, 60.0, taken.AddSeconds(60), "waiting, dials 4, refusals 0", std::nullopt,
       nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStats link;
    link.state = c.state;
    link.dials = static_cast<std::uint64_t>(c.dials);
    link.refusals = static_cast<std::uint64_t>(c.refusals);
    link.next_in_s = c.next_in_s;
    link.next_attempt = c.next_attempt;
    ChannelCounts counts;
    counts.source_link = link;
    counts.outputs.push_back({"ntripsvr://***@caster:2101/M", "refused", "ERROR - Bad Password", 10, 20, 30, 2, 4});
    counts.outputs.back().link = link;
    counts.outputs.push_back({"filew://1//x.rtcm3", "started", "", 60, 0, 0, 0, 0});
    StatsSnapshot s;
    s.taken = c.taken;
    s.final = c.final;
    s.channel = counts;

    const auto table = FormatStatsTable(s);
    ASSERT_GE(table.size(), 3u);
    EXPECT_EQ(table[table.size() - 3], std::string("source link: ") + c.table);
    EXPECT_EQ(table[table.size() - 2],
              std::string("output ntripsvr://***@caster:2101/M: refused: ERROR - Bad Password, bytes passed 10, bytes "
                          "dropped 50 (queue full 20, output down 30), connects 4, link ") +
                  c.table);
    EXPECT_EQ(table.back(),
              "output filew://1//x.rtcm3: started, bytes passed 60, bytes dropped 0 (queue full 0, output down 0), "
              "connects 0");

    const auto j = nlohmann::json::parse(FormatStatsJson(s));
    const nlohmann::json expected = {
        {"state", c.state},
        {"dials", c.dials},
        {"refusals", c.refusals},
        {"next_attempt_in_s", c.json_next_in_s ? nlohmann::json(*c.json_next_in_s) : nlohmann::json(nullptr)},
        {"next_attempt",
         c.json_next_attempt != nullptr ? nlohmann::json(c.json_next_attempt) : nlohmann::json(nullptr)}};
    EXPECT_EQ(j["source_link"], expected);
    EXPECT_EQ(j["outputs"][0]["link"], expected);
    EXPECT_FALSE(j["outputs"][1].contains("link"));
  }

  // Nothing dials: neither a line nor a key.
  StatsSnapshot none;
  none.taken = taken;
  none.channel.outputs.push_back({"filew://1//x.rtcm3", "started", "", 60, 0, 0, 0, 0});
  for (const std::string& line : FormatStatsTable(none)) EXPECT_EQ(line.find("link"), std::string::npos) << line;
  const auto j = nlohmann::json::parse(FormatStatsJson(none));
  EXPECT_FALSE(j.contains("source_link"));
  EXPECT_FALSE(j["outputs"][0].contains("link"));
}

}  // namespace
}  // namespace rtcmscope::health

#include "health/stream_monitor.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace rtcmscope::health {
namespace {

// The monitor's thread looks at the statistics while the stream feeds them: silence and its end
// are told, and the final table comes after Stop.
TEST(StreamMonitorTest, TellsSilenceWhileTheStreamIsFedAndPrintsTheFinalTable) {
  testing::LogCapture logs;
  StreamStats stats(true, 1s);
  MonitorOptions options;
  options.live = true;
  options.tick = 20ms;
  StreamMonitor monitor(stats, options, [] { return ChannelCounts{}; });
  auto feed = [&stats](int n) {
    for (int i = 0; i < n; ++i) {
      stats.OnBytes(10);
      stats.OnRecord(*OtherRecord(1005, {}));
    }
  };
  auto logged = [&logs](std::string_view text) {
    for (const auto& m : logs.messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  };
  monitor.Start();
  feed(1000);
  EXPECT_TRUE(testing::WaitUntil([&] { return logged("no data for 1 s"); }, 10s));
  feed(1000);
  EXPECT_TRUE(testing::WaitUntil([&] { return logged("data resumed after "); }, 10s));
  monitor.Stop();
  monitor.Final();
  EXPECT_TRUE(logged("frame bytes:0, frames:0, crc failures:0, broken starts:0"));
  EXPECT_TRUE(logged("bytes received:20000, junk bytes:20000 (100.0%)"));
}

}  // namespace
}  // namespace rtcmscope::health

namespace rtcmscope::health {
namespace {

// The ages a stalled stream shows as growing, and the latency histogram's buckets: each epoch in
// the first bucket whose bound is at or above its latency, the last bucket beyond every bound.
TEST(StreamStatsTest, AgesAndLatencyBuckets) {
  const auto t0 = std::chrono::steady_clock::now();
  StreamStats stats(true, 30s, t0);
  const StatsSnapshot before = stats.Snapshot({}, false, t0 + 5s);
  EXPECT_FALSE(before.last_frame_age_s);
  EXPECT_FALSE(before.last_epoch_age_s);
  const double latencies[] = {0.01, 0.04, 0.3, 2.5, 90};
  for (int s = 0; s < 5; ++s) {
    stats.OnRecord(*ObsRecord(1077, gnss::kSysGps, kT0.AddSeconds(s), 9, 2), t0 + std::chrono::seconds(s),
                   kT0.AddSeconds(s + latencies[s] - 18));
  }
  stats.OnRecord(*OtherRecord(1005, kT0), t0 + 6s);
  const StatsSnapshot s = stats.Snapshot({}, false, t0 + 10s);
  ASSERT_TRUE(s.last_frame_age_s && s.last_epoch_age_s);
  EXPECT_NEAR(*s.last_frame_age_s, 4.0, 0.01);  // the 1005 at 6 s
  EXPECT_NEAR(*s.last_epoch_age_s, 6.0, 0.01);  // the epoch at 4 s
  std::array<std::uint64_t, kLatencyBucketBoundsS.size() + 1> expected{};
  expected[0] = 2;                             // 0.01 and 0.05 (a bound is inclusive)
  expected[3] = 1;                             // 0.3: up to 0.5
  expected[6] = 1;                             // 2.5: up to 5
  expected[kLatencyBucketBoundsS.size()] = 1;  // 90: beyond 60
  EXPECT_EQ(s.latency.buckets, expected);
}

}  // namespace
}  // namespace rtcmscope::health
