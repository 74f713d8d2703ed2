// The metrics as a real Prometheus server sees them: it scrapes the HTTP service every second,
// and its query and alert APIs tell what it understood.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "monitor/fake_board.h"
#include "monitor/http_service.h"
#include "testing/prometheus_server.h"
#include "testing/wait_until.h"

namespace rtcmscope::monitor {
namespace {

using std::chrono::seconds;
using testing::WaitUntil;

constexpr double kFramesPerS = 100;
constexpr const char* kRules = R"(groups:
  - name: rtcm
    interval: 1s
    rules:
      - alert: StreamStale
        expr: rtcm_last_frame_age_seconds > 3
        for: 5s
)";

// The streams Prometheus watches: "LIVE" delivers kFramesPerS frames a second, "STALL" has sent
// nothing for a second more than the test has run. Counts follow the clock, not the feeding
// thread's turns, so a loaded machine changes nothing of the rate.
// (With the monitor of many streams as the board: a MultiMountCaster with one mount point that
// flows and one stalled, and the NetworkMonitor watching both.)
class FedBoard {
 public:
  FedBoard() {
    for (const char* name : {"LIVE", "STALL"}) {
      StreamReport r;
      r.name = name;
      r.caster = "127.0.0.1:2101";
      r.silence_s = 30;
      reports.push_back(r);
    }
    Feed();
    board_.Set(reports);
    feeder_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        Feed();
        board_.Set(reports);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  const StreamBoard& board() const { return board_; }

 private:
  void Feed() {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    reports[0].stats.elapsed_s = t;
    reports[0].stats.frames = static_cast<std::uint64_t>(t * kFramesPerS);
    reports[0].stats.bytes_received = reports[0].stats.frames * 300;
    reports[0].last_frame_age_s = 0.01;
    reports[1].stats.elapsed_s = t;
    reports[1].last_frame_age_s = 1 + t;
  }

  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::vector<StreamReport> reports;
  testing::FakeBoard board_;
  std::jthread feeder_;
};

TEST(PrometheusTest, ScrapesCountsRatesAndFiresTheStaleAlert) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a test with a real Prometheus server runs in the release build only";
#endif
  if (!testing::PrometheusServer::Available()) {
    GTEST_SKIP() << testing::PrometheusServer::kProgram << " is not installed (Debian package prometheus)";
  }
  FedBoard fed;
  HttpOptions options;
  options.listen = "127.0.0.1:0";
  auto http = HttpService::Start(fed.board(), options);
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
}

}  // namespace
}  // namespace rtcmscope::monitor
