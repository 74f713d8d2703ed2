#include "net/backoff_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace rtcmscope::net {
namespace {

using namespace std::chrono_literals;
using Clock = BackoffPolicy::Clock;
using Seconds = std::chrono::duration<double>;

// Somewhere far from the clock's epoch, so nothing depends on a zero time point.
const Clock::time_point kStart = Clock::time_point{} + 1000h;

BackoffPolicy::Uniform01 Fixed(double u) {
  return [u] { return u; };
}

BackoffSettings NoJitter() {
  BackoffSettings s;
  s.jitter = 0.0;
  return s;
}

double WaitS(const BackoffPolicy& p) { return Seconds(p.NextDelay()).count(); }

// Redials a dead address at every allowed time; returns the waits in seconds.
std::vector<double> FailedDialWaits(BackoffPolicy& p, int failures) {
  std::vector<double> waits;
  Clock::time_point now = kStart;
  for (int i = 0; i < failures; ++i) {
    p.OnDialFailed(now);
    EXPECT_EQ(p.NextAttempt(), now + p.NextDelay());
    waits.push_back(WaitS(p));
    now = p.NextAttempt();
  }
  return waits;
}

TEST(BackoffPolicyTest, DeadAddressDoublesFromTheBaseUpToTheCeiling) {
  const std::vector<double> expected = {1, 2, 4, 8, 16, 32, 64, 128, 256, 256, 256, 256};
  BackoffPolicy p(NoJitter(), Fixed(0.5));
  EXPECT_EQ(FailedDialWaits(p, 12), expected);
  EXPECT_EQ(p.kind(), BackoffPolicy::Kind::kWaitingAfterFailure);
  EXPECT_EQ(p.dials(), 12u);
  EXPECT_EQ(p.refusals(), 0u);

  // A loss starts at its own, longer base; dial failures after it keep doubling from there.
  BackoffPolicy lost(NoJitter(), Fixed(0.5));
  lost.OnLost(kStart);
  std::vector<double> waits = {WaitS(lost)};
  for (double w : FailedDialWaits(lost, 6)) waits.push_back(w);
  EXPECT_EQ(waits, (std::vector<double>{5, 10, 20, 40, 80, 160, 256}));

  p.Reset();
  EXPECT_EQ(p.kind(), BackoffPolicy::Kind::kIdle);
  EXPECT_EQ(p.NextDelay(), Clock::duration::zero());
  p.OnDialFailed(kStart);
  EXPECT_EQ(WaitS(p), 1.0);
}

TEST(BackoffPolicyTest, JitterSpreadsEveryWaitWithinItsBand) {
  const std::vector<double> nominal = {1, 2, 4, 8, 16, 32, 64, 128, 256, 256, 256, 256};
  // Fixed draws, including ones a broken generator might return: the factor stays in [0.8, 1.2].
  struct Case {
    double u;
    double factor;
  };
  for (const Case& c : {Case{0.0, 0.8}, Case{0.5, 1.0}, Case{1.0, 1.2}, Case{0.75, 1.1}, Case{-3.0, 0.8},
                        Case{7.0, 1.2}, Case{std::numeric_limits<double>::quiet_NaN(), 0.8}}) {
    SCOPED_TRACE("u=" + std::to_string(c.u));
    BackoffPolicy p(BackoffSettings{}, Fixed(c.u));
    const auto waits = FailedDialWaits(p, 12);
    for (std::size_t i = 0; i < waits.size(); ++i) {
      EXPECT_NEAR(waits[i], nominal[i] * c.factor, 1e-6) << "failure " << i;
      EXPECT_LE(waits[i], 256 * 1.2 + 1e-6);
    }
  }

  // The seeded generator: every wait within ±20 % of its nominal value, and seeds differ.
  std::vector<std::vector<double>> by_seed;
  for (std::uint64_t seed : {1u, 2u}) {
    SCOPED_TRACE("seed=" + std::to_string(seed));
    BackoffPolicy p(BackoffSettings{}, seed);
    by_seed.push_back(FailedDialWaits(p, 12));
    for (std::size_t i = 0; i < nominal.size(); ++i) {
      EXPECT_GE(by_seed.back()[i], nominal[i] * 0.8) << "failure " << i;
      EXPECT_LE(by_seed.back()[i], nominal[i] * 1.2) << "failure " << i;
    }
  }
  EXPECT_NE(by_seed[0], by_seed[1]);
  BackoffPolicy again(BackoffSettings{}, std::uint64_t{1});
  EXPECT_EQ(FailedDialWaits(again, 12), by_seed[0]) << "a seed must repeat its sequence";
}

// The most dials an hour of instant refusals can take: every wait at its shortest, (1 - jitter)
// times the doubling from refused_start capped at the ceiling, plus the first dial at the start.
int MostDialsPerHour(const BackoffSettings& s) {
  int dials = 1;
  double t = 0;
  double step = Seconds(s.refused_start).count();
  for (;;) {
    t += step * (1 - s.jitter);
    if (t >= 3600) return dials;
    ++dials;
    step = std::min(2 * step, Seconds(s.ceiling).count());
  }
}

TEST(BackoffPolicyTest, RefusingCasterIsDialledAFewTimesAnHourNotEverySecond) {
  const BackoffSettings settings;
  const int bound = MostDialsPerHour(settings);
  ASSERT_LE(bound, 20);  // 60, 120, 240, then 256 s, each at 80 %

  struct Case {
    std::string name;
    bool seeded;
    bool connected_first;  // the TCP connect succeeded and the refusal came in the answer
  };
  for (const Case& c : {Case{"shortest draws", false, false}, Case{"seeded", true, false},
                        Case{"refused after connect", false, true}}) {
    SCOPED_TRACE(c.name);
    BackoffPolicy p = c.seeded ? BackoffPolicy(settings, std::uint64_t{42}) : BackoffPolicy(settings, Fixed(0.0));
    int attempts = 0;
    for (Clock::time_point now = kStart; now < kStart + 1h; now = p.NextAttempt()) {
      ++attempts;
      if (c.connected_first) p.OnConnected(now);
      p.OnRefused(now);
      ASSERT_GT(p.NextAttempt(), now);
    }
    EXPECT_LE(attempts, bound);
    if (!c.seeded) {
      EXPECT_EQ(attempts, bound);
    }
    EXPECT_EQ(p.dials(), static_cast<std::uint64_t>(attempts));
    EXPECT_EQ(p.refusals(), static_cast<std::uint64_t>(attempts));
    EXPECT_EQ(p.kind(), BackoffPolicy::Kind::kWaitingAfterRefusal);
  }

  // Quick dial failures before the refusal do not shorten it.
  BackoffPolicy p(NoJitter(), Fixed(0.5));
  EXPECT_EQ(FailedDialWaits(p, 3), (std::vector<double>{1, 2, 4}));
  p.OnRefused(p.NextAttempt());
  EXPECT_EQ(WaitS(p), 60);
}

TEST(BackoffPolicyTest, OnlyAConnectionThatServedDataForAMinuteStartsAfresh) {
  struct Case {
    std::string name;
    std::chrono::seconds up;          // from connect to loss
    std::chrono::seconds data_from;   // data every second from here (after the connect) ...
    std::chrono::seconds data_until;  // ... to here; data_from > data_until: no data
    double next_wait_s;
  };
  // Three failed dials (1, 2, 4 s) before each connection: continuing means 8 s, afresh the 5 s base.
  for (const Case& c :
       {Case{"data for 2 minutes", 120s, 0s, 120s, 5}, Case{"data for exactly a minute", 61s, 0s, 60s, 5},
        Case{"drops after 10 s", 10s, 0s, 10s, 8}, Case{"data for 59 s", 59s, 0s, 59s, 8},
        Case{"up 2 minutes, data in the first second only", 120s, 0s, 1s, 8},
        Case{"silent a minute, then data for 10 s", 70s, 60s, 70s, 8},
        Case{"up 2 minutes, no data", 120s, 1s, 0s, 8}}) {
    SCOPED_TRACE(c.name);
    BackoffPolicy p(NoJitter(), Fixed(0.5));
    EXPECT_EQ(FailedDialWaits(p, 3), (std::vector<double>{1, 2, 4}));
    const Clock::time_point up = p.NextAttempt();
    p.OnConnected(up);
    EXPECT_EQ(p.kind(), BackoffPolicy::Kind::kConnected);
    for (auto t = c.data_from; t <= c.data_until; t += 1s) p.OnData(up + t);
    p.OnLost(up + c.up);
    EXPECT_EQ(p.kind(), BackoffPolicy::Kind::kWaitingAfterFailure);
    EXPECT_EQ(WaitS(p), c.next_wait_s);
    EXPECT_EQ(p.NextAttempt(), up + c.up + p.NextDelay());
  }

  // A caster that accepts and closes at once, over and over, is dialled ever more slowly.
  BackoffPolicy p(NoJitter(), Fixed(0.5));
  std::vector<double> waits;
  Clock::time_point now = kStart;
  for (int i = 0; i < 8; ++i) {
    p.OnConnected(now);
    p.OnData(now);
    p.OnLost(now + 1s);
    waits.push_back(WaitS(p));
    now = p.NextAttempt();
  }
  EXPECT_EQ(waits, (std::vector<double>{5, 10, 20, 40, 80, 160, 256, 256}));
}

TEST(BackoffPolicyTest, RetryAfterIsHonouredOnlyWhenLonger) {
  struct Case {
    std::optional<std::chrono::seconds> retry_after;
    double wait_s;
  };
  // refused_start is 60 s.
  for (const Case& c : {Case{std::nullopt, 60}, Case{0s, 60}, Case{30s, 60}, Case{59s, 60}, Case{61s, 61},
                        Case{600s, 600}, Case{48h, 24 * 3600}}) {
    SCOPED_TRACE(c.retry_after ? std::to_string(c.retry_after->count()) + " s" : "none");
    BackoffPolicy p(NoJitter(), Fixed(0.5));
    p.OnRefused(kStart, c.retry_after);
    EXPECT_EQ(WaitS(p), c.wait_s);
    EXPECT_EQ(p.NextAttempt(), kStart + p.NextDelay());
    // The peer's wait is not our step: the next refusal doubles the computed one.
    p.OnRefused(p.NextAttempt());
    EXPECT_EQ(WaitS(p), 120);
  }

  // Compared with the jittered wait: a Retry-After between 48 s and the nominal 60 s counts.
  BackoffPolicy short_draw(BackoffSettings{}, Fixed(0.0));
  short_draw.OnRefused(kStart, 50s);
  EXPECT_EQ(WaitS(short_draw), 50);
}

}  // namespace
}  // namespace rtcmscope::net
