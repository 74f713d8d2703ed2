#include "endpoint/ntrip_client_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "gis/coordinates.h"
#include "gis/nmea.h"
#include "support/time_helpers.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

using support::Time;

/// A configuration whose clock, random draws and label are the test's.
struct Fixture {
  Fixture() {
    config.clock = [this] { return now; };
    config.randn = [this](std::int64_t n) { return draw < 0 ? n - 1 : std::min<std::int64_t>(draw, n - 1); };
    config.label = [] { return std::string("[7]rover:***@127.0.0.1:2101/MP"); };
  }
  Time now = Time::FromCivilUtc(2024, 3, 5, 12, 34, 56);
  std::int64_t draw = 0;  // every draw gives this (capped to n-1); negative: always n-1
  NtripClientConfig config;
};

constexpr const char* kLabel = "[7]rover:***@127.0.0.1:2101/MP";

std::vector<std::string> LinesAt(const testing::LogCapture& logs, log::LogLevel level) {
  std::vector<std::string> out;
  for (const auto& e : logs.entries()) {
    if (e.level == level) out.push_back(e.msg);
  }
  return out;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

gis::NMEA Parsed(const std::optional<std::string>& sentence) {
  gis::NMEA n;
  EXPECT_TRUE(sentence.has_value());
  if (!sentence) return n;
  EXPECT_TRUE(sentence->ends_with("\r\n")) << *sentence;
  EXPECT_EQ(n.ParseText(*sentence), 0) << *sentence;
  EXPECT_TRUE(n.IsOK) << *sentence;
  return n;
}

TEST(NtripClientConfigTest, GgaPartAsLngLatSentenceOrNothing) {
  testing::LogCapture logs;
  Fixture f;
  ASSERT_TRUE(f.config.SetNMEA("114.4658837,30.4227859"));
  const auto s = f.config.settings();
  EXPECT_DOUBLE_EQ(s.config_lng_0, 114.4658837);
  EXPECT_DOUBLE_EQ(s.config_lat_0, 30.4227859);
  EXPECT_DOUBLE_EQ(s.config_height_0, 28.743);
  const std::string expected = "$GNGGA,123456,3025.36715400,N,11427.95302200,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129";
  const std::string sentence = expected + "*" + [&] {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", gis::NMEA::CRC(expected.substr(1)));
    return std::string(hex);
  }();
  EXPECT_TRUE(Contains(LinesAt(logs, log::kLevelInfo), std::string("[") + kLabel + "]经纬度转换GGA:" + sentence));

  // Sent later, it carries the time of sending and nothing else changes.
  f.now = Time::FromCivilUtc(2024, 3, 5, 23, 0, 7);
  EXPECT_EQ(
      f.config.NextGGA(), "$GNGGA,230007" + sentence.substr(13, sentence.size() - 13 - 3) + "*" + [&] {
        const std::string body = "GNGGA,230007" + expected.substr(13);
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", gis::NMEA::CRC(body));
        return std::string(hex);
      }() + "\r\n");

  // A whole sentence is kept as given; a non-number in "lng,lat" counts as 0.
  ASSERT_TRUE(f.config.SetNMEA("$GPGGA,010918.00,3025.36715396,S,11427.95302424,W,1,12,0.9,-3.5,M,-13.869,M,,*4F"));
  EXPECT_NEAR(f.config.settings().config_lat_0, -30.422785899, 1e-9);
  EXPECT_NEAR(f.config.settings().config_lng_0, -114.465883737, 1e-9);
  EXPECT_DOUBLE_EQ(f.config.settings().config_height_0, -3.5);
  ASSERT_TRUE(f.config.SetNMEA("abc,30.5"));
  const gis::NMEA n = Parsed(f.config.NextGGA());
  EXPECT_EQ(n.L, "0.00000000");
  EXPECT_EQ(n.B, "3030.00000000");

  ASSERT_TRUE(f.config.SetNMEA(""));
  EXPECT_FALSE(f.config.HasNMEA());
  EXPECT_FALSE(f.config.NextGGA().has_value());
}

TEST(NtripClientConfigTest, TextsThatAreNoJsonObjectConfigureNothing) {
  testing::LogCapture logs;
  struct Case {
    const char* text;
    const char* warn;  // whole line, or its start when it ends in ':'
  };
  const Case cases[] = {
      {"{\"start\":\"8h\",\"end\"", "配置是非法的JSON:"},
      {"[{\"online-m\":20}]", "配置是非法的JSON:"},
      {"42", "配置是非法的JSON:"},
      {"null", "配置是非法的JSON"},
      {"{", nullptr},  // shorter than 2 bytes counts as no configuration
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    logs.clear();
    Fixture f;
    f.config.SetConfig(c.text);
    const auto warns = LinesAt(logs, log::kLevelWarn);
    if (c.warn == nullptr) {
      EXPECT_TRUE(logs.entries().empty());
    } else {
      ASSERT_EQ(warns.size(), 1u);
      const std::string w = c.warn;
      if (w.ends_with(":")) {
        EXPECT_EQ(warns[0].rfind(w, 0), 0u) << warns[0];
        EXPECT_GT(warns[0].size(), w.size());
      } else {
        EXPECT_EQ(warns[0], w);
      }
    }
    EXPECT_FALSE(f.config.HasGate());
    EXPECT_EQ(f.config.settings().config_online_m, 0);
    EXPECT_TRUE(f.config.CheckCanConnect());
  }
}

TEST(NtripClientConfigTest, NumbersMayBeTextsAndUnreadableValuesGiveTheDefaults) {
  testing::LogCapture logs;
  Fixture f;
  f.config.SetConfig(R"({"rand":"2.5","rand-sec":"abc","online-m":"20","offline-m":5.7,"useragent":"NTRIP Test/1"})");
  auto s = f.config.settings();
  EXPECT_DOUBLE_EQ(s.config_rand_m, 2.5);
  EXPECT_EQ(s.config_rand_sec, 600);
  EXPECT_EQ(s.config_online_m, 20);
  EXPECT_EQ(s.config_offline_m, 5);
  EXPECT_EQ(s.useragent, "NTRIP Test/1");
  EXPECT_TRUE(Contains(LinesAt(logs, log::kLevelInfo), std::string("[") + kLabel + "]:online-m:20, offline-m:5"));

  f.config.SetConfig(R"({"rand":"x","rand-sec":30,"online-m":true,"offline-m":"1e3","start":12})");
  s = f.config.settings();
  EXPECT_EQ(s.config_rand_m, 0);
  EXPECT_EQ(s.config_rand_sec, 0);  // read only with "rand"
  EXPECT_EQ(s.config_online_m, 0);
  EXPECT_EQ(s.config_offline_m, 0);
  EXPECT_EQ(s.config_start.count(), 0);
  EXPECT_EQ(s.useragent, "");

  // Huge values are held to a range where the minute cycle cannot overflow.
  f.config.SetConfig(R"({"online-m":9223372036854775807,"offline-m":1e300})");
  (void)f.config.CheckOnlineOfflineInterval();  // under UBSan: no overflow in the cycle length
  EXPECT_EQ(f.config.settings().config_online_m, std::int64_t{1} << 40);
  EXPECT_EQ(f.config.settings().config_offline_m, std::int64_t{1} << 40);
}

TEST(NtripClientConfigTest, DailyWindowIsOpenStrictlyBetweenItsBounds) {
  testing::LogCapture logs;
  testing::ScopedTz tz("CST-8");
  Fixture f;
  f.now = Time::FromCivilLocal(2024, 3, 5, 10, 0, 0);
  f.config.SetConfig(R"({"start":"8h","end":"18h"})");
  ASSERT_TRUE(f.config.HasGate());
  EXPECT_TRUE(Contains(LinesAt(logs, log::kLevelInfo),
                       std::string("[") + kLabel + "]工作时间: 2024-03-05 08:00:00-2024-03-05 18:00:00"));
  struct At {
    int h, m, s;
    bool open;
  };
  for (const At& at : {At{7, 59, 59, false}, At{8, 0, 0, false}, At{8, 0, 1, true}, At{12, 0, 0, true},
                       At{17, 59, 59, true}, At{18, 0, 0, false}, At{23, 0, 0, false}}) {
    SCOPED_TRACE(std::to_string(at.h) + ":" + std::to_string(at.m) + ":" + std::to_string(at.s));
    f.now = Time::FromCivilLocal(2024, 3, 6, at.h, at.m, at.s);  // any day: the window is daily
    EXPECT_EQ(f.config.CheckCanConnect(), at.open);
    logs.clear();
    EXPECT_EQ(f.config.Gate(), at.open);
    EXPECT_EQ(Contains(LinesAt(logs, log::kLevelDebug), std::string("[") + kLabel + "]工作时段, 允许连接!"), at.open);
  }
}

TEST(NtripClientConfigTest, WindowBoundsMoveLaterByTheRandomSpreadOnlyWithRand) {
  testing::LogCapture logs;
  testing::ScopedTz tz("CST-8");
  Fixture f;
  f.now = Time::FromCivilLocal(2024, 3, 5, 10, 0, 0);
  f.draw = -1;  // the largest draw: 599 of 600
  f.config.SetConfig(R"({"start":"8h","end":"18h","rand":5})");
  EXPECT_EQ(f.config.settings().config_start, std::chrono::hours(8) + std::chrono::seconds(599));
  EXPECT_EQ(f.config.settings().config_end, std::chrono::hours(18) + std::chrono::seconds(599));
  EXPECT_TRUE(Contains(LinesAt(logs, log::kLevelInfo),
                       std::string("[") + kLabel + "]工作时间: 2024-03-05 08:09:59-2024-03-05 18:09:59"));
  f.now = Time::FromCivilLocal(2024, 3, 5, 8, 9, 59);
  EXPECT_FALSE(f.config.CheckCanConnect());
  f.now = Time::FromCivilLocal(2024, 3, 5, 18, 9, 58);
  EXPECT_TRUE(f.config.CheckCanConnect());

  f.config.SetConfig(R"({"start":"8h","end":"18h","rand":5,"rand-sec":0})");
  EXPECT_EQ(f.config.settings().config_start, std::chrono::hours(8));

  // A clock form is no duration: no start, no gate. A start after the end never opens.
  f.config.SetConfig(R"({"start":"08:00","end":"18h"})");
  EXPECT_FALSE(f.config.HasGate());
  EXPECT_EQ(f.config.settings().config_start.count(), 0);
  f.config.SetConfig(R"({"start":"18h","end":"8h"})");
  for (int h : {0, 7, 9, 12, 19, 23}) {
    f.now = Time::FromCivilLocal(2024, 3, 5, h, 30, 0);
    EXPECT_FALSE(f.config.CheckCanConnect()) << h;
  }
}

TEST(NtripClientConfigTest, WorkPeriodsGateByLocalMinute) {
  testing::LogCapture logs;
  testing::ScopedTz tz("CST-8");
  Fixture f;
  f.now = Time::FromCivilLocal(2024, 3, 5, 10, 30, 45);
  f.config.SetConfig(R"({"timesection":"08:00-12:00,14:00-18:00"})");
  ASSERT_TRUE(f.config.HasGate());
  EXPECT_EQ(f.config.TimeSectionCount(), 2u);
  EXPECT_TRUE(
      Contains(LinesAt(logs, log::kLevelInfo), "[now:10h30m0s]设定多工作时间段:8h0m0s-12h0m0s,14h0m0s-18h0m0s"));
  struct At {
    int h, m, s;
    bool open;
  };
  for (const At& at : {At{7, 59, 59, false}, At{8, 0, 0, true}, At{12, 0, 59, true}, At{12, 1, 0, false},
                       At{13, 59, 0, false}, At{14, 0, 0, true}, At{18, 1, 0, false}}) {
    f.now = Time::FromCivilLocal(2024, 3, 5, at.h, at.m, at.s);
    EXPECT_EQ(f.config.CheckCanConnect(), at.open) << at.h << ":" << at.m << ":" << at.s;
  }

  // "timesections" stands in for an empty "timesection"; "start" wins over both; rand-sec spreads.
  logs.clear();
  f.config.SetConfig(R"({"timesection":"","timesections":"08:00-12:00","rand":1,"rand-sec":60})");
  const auto info = LinesAt(logs, log::kLevelInfo);
  ASSERT_FALSE(info.empty());
  const std::string& line = info.back();  // both bounds moved by 0 to 59 s
  EXPECT_EQ(line.rfind("[now:18h1m0s]设定多工作时间段:8h0m", 0), 0u) << line;
  EXPECT_NE(line.find("s-12h0m"), std::string::npos) << line;
  EXPECT_EQ(f.config.TimeSectionCount(), 1u);
  f.config.SetConfig(R"({"start":"1h","end":"2h","timesection":"08:00-12:00"})");
  EXPECT_EQ(f.config.TimeSectionCount(), 0u);
  f.now = Time::FromCivilLocal(2024, 3, 5, 1, 30, 0);
  EXPECT_TRUE(f.config.CheckCanConnect());
}

TEST(NtripClientConfigTest, OnOffCycleFollowsWholeUtcMinutes) {
  testing::LogCapture logs;
  struct Case {
    const char* json;
    int minute;  // minute of the hour (UTC)
    bool on;
  };
  const Case cases[] = {
      {R"({"online-m":20})", 0, true},
      {R"({"online-m":20})", 19, true},
      {R"({"online-m":20})", 20, false},
      {R"({"online-m":20})", 59, false},
      {R"({"online-m":2,"offline-m":3})", 0, true},  // cycle of 5 minutes from 1970
      {R"({"online-m":2,"offline-m":3})", 2, false},
      {R"({"online-m":2,"offline-m":3})", 6, true},
      {R"({"online-m":2,"offline-m":3})", 9, false},
      {R"({"online-m":0,"offline-m":3})", 9, true},
      {R"({"online-m":90})", 45, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " minute " + std::to_string(c.minute));
    Fixture f;
    f.config.SetConfig(c.json);
    EXPECT_FALSE(f.config.HasGate());  // a cycle alone installs no gate
    f.now = Time::FromCivilUtc(2024, 3, 5, 7, c.minute, 30);
    EXPECT_EQ(f.config.CheckOnlineOfflineInterval(), c.on);
    EXPECT_EQ(f.config.CheckCanConnect(), c.on);
  }
  Fixture f;
  f.config.SetConfig(R"({"online-m":20})");
  EXPECT_EQ(f.config.settings().config_offline_m, 0);
  (void)f.config.CheckOnlineOfflineInterval();
  EXPECT_EQ(f.config.settings().config_offline_m, 40);
}

TEST(NtripClientConfigTest, CycleAppliesInsideTheWindowToo) {
  testing::LogCapture logs;
  testing::ScopedTz tz("UTC0");
  Fixture f;
  f.config.SetConfig(R"({"start":"8h","end":"18h","online-m":30})");
  f.now = Time::FromCivilUtc(2024, 3, 5, 9, 10, 0);
  EXPECT_TRUE(f.config.CheckCanConnect());
  f.now = Time::FromCivilUtc(2024, 3, 5, 9, 40, 0);
  EXPECT_FALSE(f.config.CheckCanConnect());
  f.now = Time::FromCivilUtc(2024, 3, 5, 19, 10, 0);
  EXPECT_FALSE(f.config.CheckCanConnect());
}

TEST(NtripClientConfigTest, JitteredPositionMovesNorthEastAndIsHeldForARandomTime) {
  testing::LogCapture logs;
  Fixture f;
  ASSERT_TRUE(f.config.SetNMEA("114.4658837,30.4227859"));
  f.config.SetConfig(R"({"rand":10})");

  // The smallest draws: the base position, DGPS age 1, HDOP 0.9, height as given.
  f.draw = 0;
  gis::NMEA n = Parsed(f.config.NextGGA());
  EXPECT_EQ(n.B, "3025.36715400");
  EXPECT_EQ(n.L, "11427.95302200");
  EXPECT_EQ(n.DGPSAge, "1");
  EXPECT_EQ(n.HDOP, "0.9");
  EXPECT_EQ(n.Height, "28.743");
  EXPECT_EQ(n.HeightGeoid, "0.00");
  EXPECT_EQ(n.UTCStr, "123456");
  const auto debug = LinesAt(logs, log::kLevelDebug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(
      debug[0].rfind(std::string("[") + kLabel + "]改变NMEA:114.465884 30.422786, 28.743 M, NMEA:$GNGGA,123456,", 0),
      0u)
      << debug[0];

  // Within the hold time (up to 59.4 s with the largest draw) the position stays.
  f.draw = -1;
  f.now = f.now.AddSeconds(59);
  n = Parsed(f.config.NextGGA());
  EXPECT_EQ(n.B, "3025.36715400");
  EXPECT_EQ(n.UTCStr, "123555");

  // After it, the largest draws: 9.9 m north, 1.98 m east, age 2, HDOP 1.4, height + 0.0495.
  f.now = f.now.AddSeconds(1);
  n = Parsed(f.config.NextGGA());
  gis::NMEA expected;
  expected.SetLat(gis::OffsetLatMetre(30.4227859, 9.9));
  expected.SetLng(gis::OffsetLngMetre(114.4658837, 1.98));
  EXPECT_EQ(n.B, expected.B);
  EXPECT_EQ(n.L, expected.L);
  EXPECT_GT(n.GetLat(), 30.4227859);
  EXPECT_LT(n.GetLat(), 30.4227859 + 10.0 / 111000);
  EXPECT_EQ(n.DGPSAge, "2");
  EXPECT_EQ(n.HDOP, "1.4");
  EXPECT_NEAR(std::stod(n.Height), 28.7925, 0.0006);
}

TEST(NtripClientConfigTest, TrackPositionsAtChosenTimes) {
  testing::LogCapture logs;
  testing::TempDir dir;
  const auto track = dir.path() / "track.txt";
  std::ofstream(track) << "114.0 30.0\n114.01 30.0\n";
  // 0.01 degree of longitude at 30 degrees north is about 964 m: at 100 m/min about 578 s.
  const auto seconds = static_cast<std::uint64_t>(gis::CalcuDis(114.0, 30.0, 114.01, 30.0) / 100 * 60);
  Fixture f;
  ASSERT_TRUE(
      f.config.SetNMEA("$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,M,85.0,0129*71"));
  f.config.SetConfig(R"({"gen-path":")" + track.string() + R"("})");
  ASSERT_TRUE(f.config.HasTrack());
  // Two points make one segment, replayed from the first point every `seconds`.
  EXPECT_EQ(f.config.TrackMaxT(), seconds);
  EXPECT_TRUE(Contains(LinesAt(logs, log::kLevelInfo),
                       "gen-path 路径解析成功, 全程需要:" + support::HumanTimeStr(static_cast<std::int64_t>(seconds))));

  const std::int64_t base = 1'700'000'000 / static_cast<std::int64_t>(seconds) * static_cast<std::int64_t>(seconds);
  struct At {
    std::int64_t offset;
    double lng;
  };
  for (const At& at : {At{0, 114.0},
                       At{static_cast<std::int64_t>(seconds) / 2,
                          114.0 + 0.01 * static_cast<double>(seconds / 2) / static_cast<double>(seconds)},
                       At{static_cast<std::int64_t>(seconds), 114.0}}) {
    f.now = Time::FromUnix(base + at.offset);
    const gis::NMEA n = Parsed(f.config.NextGGA());
    EXPECT_NEAR(n.GetLng(), at.lng, 1e-8) << at.offset;
    EXPECT_NEAR(n.GetLat(), 30.0, 1e-9) << at.offset;
    EXPECT_EQ(n.Height, "28.743");  // no jitter: the configured height to three decimals
    EXPECT_EQ(n.HeightGeoid, "0.00");
    EXPECT_EQ(n.DGPSAge, "85.0");  // quality fields change only with "rand"
  }
}

TEST(NtripClientConfigTest, UnusableTracksLeaveTheConfiguredPosition) {
  testing::LogCapture logs;
  testing::TempDir dir;
  const auto one = dir.path() / "one.txt";
  std::ofstream(one) << "114.0 30.0\n";
  const auto junk = dir.path() / "junk.txt";
  std::ofstream(junk) << "abc 30\nnot a track\n";
  const auto two = dir.path() / "two.txt";
  std::ofstream(two) << "114.0 30.0\n114.01 30.0\n";
  const std::string missing = (dir.path() / "missing.txt").string();

  struct Case {
    std::string json;
    bool kept;         // a track is held (one point: held but never yields a position)
    std::string warn;  // expected Warn line, empty for none
  };
  const Case cases[] = {
      {R"({"gen-path":")" + one.string() + R"("})", true, ""},
      {R"({"gen-path":")" + junk.string() + R"("})", false,
       "gen-path 未知的路径:" + junk.string() + ", 解析路径失败, 无法解析点"},
      {R"({"gen-path":")" + missing + R"("})", false, "gen-path 未知的路径:" + missing + ", 读取失败"},
      {R"({"gen-path":")" + two.string() + R"(","gen-speed":0})", false,
       "gen-path 速度(gen-speed:0)必须大于0, 不使用路径:" + two.string()},
      {R"({"gen-path":")" + two.string() + R"(","gen-speed":"-5"})", false,
       "gen-path 速度(gen-speed:-5)必须大于0, 不使用路径:" + two.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    logs.clear();
    Fixture f;
    ASSERT_TRUE(f.config.SetNMEA("114.4658837,30.4227859"));
    f.config.SetConfig(c.json);
    EXPECT_EQ(f.config.HasTrack(), c.kept);
    const auto warns = LinesAt(logs, log::kLevelWarn);
    if (c.warn.empty()) {
      EXPECT_TRUE(warns.empty());
    } else {
      EXPECT_TRUE(Contains(warns, c.warn)) << (warns.empty() ? "" : warns[0]);
    }
    for (std::int64_t t : {0, 30, 1000}) {
      f.now = Time::FromUnix(1'700'000'000 + t);
      const gis::NMEA n = Parsed(f.config.NextGGA());
      EXPECT_EQ(n.B, "3025.36715400");
      EXPECT_EQ(n.L, "11427.95302200");
    }
  }
}

}  // namespace
}  // namespace rtcmscope::endpoint
