// The metrics as a real Prometheus server sees them: it scrapes the HTTP service every second,
// and its query and alert APIs tell what it understood.

#include <gtest/gtest.h>

#include <chrono>

#include "monitor/http_service.h"
#include "monitor/network_monitor.h"
#include "testing/multi_caster.h"
#include "testing/prometheus_server.h"
#include "testing/wait_until.h"

namespace rtcmscope::monitor {
namespace {

using std::chrono::seconds;
using testing::WaitUntil;

constexpr const char* kRules = R"(groups:
  - name: rtcm
    interval: 1s
    rules:
      - alert: StreamStale
        expr: rtcm_last_frame_age_seconds > 3
        for: 5s
)";

// The streams Prometheus watches, served by a caster of the tests' own and watched by the monitor
// of many streams: "LIVE" sends an epoch (four MSM frames) every 100 ms, "STALL" is stalled from
// the start.
constexpr std::chrono::milliseconds kPeriod{100};
constexpr double kFramesPerS = 4 * 1000.0 / kPeriod.count();

TEST(PrometheusTest, ScrapesCountsRatesAndFiresTheStaleAlert) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a test with a real Prometheus server runs in the release build only";
#endif
  if (!testing::PrometheusServer::Available()) {
    GTEST_SKIP() << testing::PrometheusServer::kProgram << " is not installed (Debian package prometheus)";
  }
  testing::MultiMountCaster::Options served;
  served.mounts = {"LIVE", "STALL"};
  served.period = kPeriod;
  testing::MultiMountCaster caster(served);
  caster.SetFault("STALL", {.stall = true, .drop_msg = 0, .refuse = false});
  auto config = ParseMonitorConfig(
      "stats = \"0s\"\n[[caster]]\nurl = \"ntrip2clt://127.0.0.1:" + std::to_string(caster.port()) + "\"\n", "net.toml",
      [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(config.ok()) << config.error();
  MonitorOptions monitor_options;
  monitor_options.env = [](const std::string&) { return std::nullopt; };
  monitor_options.json_line = [](const std::string&) {};
  NetworkMonitor network(std::move(*config), std::move(monitor_options));
  network.Start();
  HttpOptions options;
  options.listen = "127.0.0.1:0";
  auto http = HttpService::Start(network, options);
  ASSERT_TRUE(http.ok()) << http.error();
  testing::PrometheusServer prometheus((*http)->port(), kRules);
  ASSERT_TRUE(prometheus.ready()) << prometheus.log();

  EXPECT_TRUE(WaitUntil([&] { return prometheus.Query("up{job=\"rtcmscope\"}") == 1.0; }, seconds(20)))
      << prometheus.log();
  EXPECT_EQ(prometheus.Query("rtcm_monitor_streams"), 2.0);
  // The counter grows at the rate fed (measured once the window holds enough samples that the
  // rate is not an extrapolation from the first two).
  EXPECT_TRUE(WaitUntil(
      [&] { return prometheus.Query("count_over_time(rtcm_frames_total{stream=\"LIVE\"}[5s])").value_or(0) >= 4; },
      seconds(20)));
  const std::optional<double> rate = prometheus.Query("rate(rtcm_frames_total{stream=\"LIVE\"}[5s])");
  ASSERT_TRUE(rate);
  EXPECT_NEAR(*rate, kFramesPerS, kFramesPerS * 0.3);
  // The stalled stream grows old and its alert fires; the live one stays quiet.
  EXPECT_TRUE(WaitUntil(
      [&] { return prometheus.Query("rtcm_last_frame_age_seconds{stream=\"STALL\"}").value_or(0) > 3; }, seconds(10)));
  EXPECT_TRUE(WaitUntil([&] { return prometheus.AlertState("StreamStale", "STALL") == "firing"; }, seconds(20)))
      << prometheus.Get("/api/v1/alerts").value_or("no answer");
  EXPECT_EQ(prometheus.AlertState("StreamStale", "LIVE"), std::nullopt);
  EXPECT_LT(prometheus.Query("rtcm_last_frame_age_seconds{stream=\"LIVE\"}").value_or(99), 1);
  http->reset();
  network.Stop();
}

}  // namespace
}  // namespace rtcmscope::monitor
