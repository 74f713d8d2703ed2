/*
 * Drives a RedialPacer through connections, refusals and losses on a clock that moves only when
 * the test says so, and checks the state and the wait after each step. Restart supplies the
 * settings and the clock, DialDue tells whether to dial, and the event calls report how the
 * attempt went. The second test fills in a DialStatus by hand and checks its wording.
 */
#include "net/redial_pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "testing/jumping_clock.h"

namespace rtcmscope::net {
namespace {

using namespace std::chrono_literals;

// Zero jitter makes every wait exact. The refusal settings keep their defaults, which is where the
// 60 s first refusal wait below comes from.
BackoffSettings Quick() {
  BackoffSettings s;
  s.dial_failed_first_retry = 1s;
  s.lost_first_retry = 5s;
  s.jitter = 0;
  return s;
}

TEST(RedialPacerTest, ARefusalEndsItsConnectionWithoutASecondStepAndStatesFollow) {
  const auto clock = std::make_shared<testing::JumpingClock>(1h);
  RedialPacer pacer;
  pacer.Restart(Quick(), clock);
  EXPECT_TRUE(pacer.DialDue());
  EXPECT_EQ(pacer.Status().state, DialStatus::State::kConnecting);

  pacer.Connected();
  EXPECT_EQ(pacer.Status().state, DialStatus::State::kConnected);
  EXPECT_FALSE(pacer.Status().next_in);
  DialStatus refused = pacer.Refused(std::nullopt);
  EXPECT_EQ(refused.state, DialStatus::State::kRefused);
  // The clock has not moved since the refusal, so the time left is the whole wait.
  EXPECT_EQ(refused.next_in, std::chrono::milliseconds(60s));
  ASSERT_TRUE(refused.next_attempt);
  // The loss that follows the refusal, and the reply judged again at the close: no new step.
  pacer.Lost();
  refused = pacer.Refused(std::nullopt);
  EXPECT_EQ(refused.next_in, std::chrono::milliseconds(60s));
  EXPECT_EQ(refused.dials, 1u);
  EXPECT_EQ(refused.refusals, 1u);
  EXPECT_FALSE(pacer.DialDue());

  // Redialled when due; refused again: the wait doubles. A plain loss later continues from there.
  ASSERT_TRUE(clock->JumpTo(clock->Now() + 60s));
  // The jump is exactly 60 s, so a dial is due at the very moment the wait ends, not only after
  // it.
  EXPECT_TRUE(pacer.DialDue());
  pacer.Connected();
  // The Connected() before it makes this refusal a new one, so the wait goes from 60 to 120 s,
  // unlike the repeated refusal above.
  EXPECT_EQ(pacer.Refused(std::nullopt).next_in, std::chrono::milliseconds(120s));
  pacer.Connected();
  pacer.Lost();
  EXPECT_EQ(pacer.Status().state, DialStatus::State::kWaiting);
  // Twice the 120 s of the refusal, not the 5 s a first loss would get.
  EXPECT_EQ(pacer.Status().next_in, std::chrono::milliseconds(240s));

  // A caster's Retry-After that asks for longer is honoured.
  pacer.Connected();
  EXPECT_EQ(pacer.Refused(std::chrono::seconds(3600)).next_in, std::chrono::milliseconds(3600s));

  // Restart forgets it all.
  pacer.Restart(Quick(), clock);
  // Due at once, although the clock stands still and 3600 s were pending.
  EXPECT_TRUE(pacer.DialDue());
  pacer.DialFailed();
  EXPECT_EQ(pacer.Status().next_in, std::chrono::milliseconds(1s));
}

TEST(RedialPacerTest, NextAttemptInWords) {
  DialStatus s;
  EXPECT_EQ(NextAttemptWords(s), "");
  s.state = DialStatus::State::kRefused;
  // 59.6 s must be rounded to 60; cutting off the fraction would give 59.
  s.next_in = std::chrono::milliseconds(59'600);
  s.next_attempt = std::chrono::system_clock::now() + 59'600ms;
  const std::string today = NextAttemptWords(s);
  EXPECT_TRUE(today.starts_with("in 60 s, at ")) << today;
  EXPECT_EQ(today.size(), std::string("in 60 s, at 12:00:00").size()) << today;
  s.next_in = std::chrono::milliseconds(std::chrono::hours(49));
  // 49 hours are 176400 s and more than two days, so the attempt never falls on today's date.
  s.next_attempt = std::chrono::system_clock::now() + std::chrono::hours(49);
  const std::string later = NextAttemptWords(s);
  EXPECT_TRUE(later.starts_with("in 176400 s, at 20")) << later;  // the date is given
  // The sample date serves only for its length, as the real one depends on when the test runs.
  EXPECT_EQ(later.size(), std::string("in 176400 s, at 2027-01-04 12:00:00").size()) << later;
  EXPECT_EQ(DialStateName(DialStatus::State::kWaiting), "waiting");
}

}  // namespace
}  // namespace rtcmscope::net
