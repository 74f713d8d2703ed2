/*
 * Compares the whole sentence that GiveUpText makes from a limit in seconds, a source name and a
 * SourceProgress with the expected text for each row of a table.
 */
#include "app/give_up.h"

#include <gtest/gtest.h>

#include <string>

namespace rtcmscope::app {
namespace {

using endpoint::LinkState;

TEST(GiveUpTest, TextTellsWhatTheSourceDidAsFarAsItIsKnown) {
  net::DialStatus two_dials;
  // refusals stays as constructed, and the text expected for it is "2 dials" alone, with no
  // refusal count.
  two_dials.dials = 2;
  net::DialStatus refused;
  refused.dials = 3;
  refused.refusals = 1;
  const struct {
    // In order: a link state with its detail, the dial counts, the bytes received. An empty
    // optional drops its part of the text, and a count of 1 takes the singular, as in "1 byte" and
    // "1 refusal".
    SourceProgress progress;
    std::string text;
  } cases[] = {
      // A source that neither dials nor tells link states (a server nobody connected to).
      {{}, "-giveup 5: no valid frame from SRC within 5 s (no bytes received)"},
      {{std::nullopt, std::nullopt, 1},
       "-giveup 5: no valid frame from SRC within 5 s (1 byte received, none in a "
       "valid frame)"},
      {{LinkWatch::Seen{LinkState::kFailed, "cannot connect: connection refused"}, two_dials, 0},
       "-giveup 5: no valid frame from SRC within 5 s (failed: cannot connect: connection refused; 2 dials; no bytes "
       "received)"},
      {{LinkWatch::Seen{LinkState::kConnected, ""}, refused, 700},
       "-giveup 5: no valid frame from SRC within 5 s (connected; 3 dials, 1 refusal; 700 bytes received, none in a "
       "valid frame)"},
      // A peer's words never reach the console raw.
      {{LinkWatch::Seen{LinkState::kRefused, "ERROR\r\n\x1b[2J"}, std::nullopt, 0},
       "-giveup 5: no valid frame from SRC within 5 s (refused: ERROR\\x0D\\x0A\\x1B[2J; no bytes received)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GiveUpText(5, "SRC", c.progress), c.text);
  }
}

}  // namespace
}  // namespace rtcmscope::app
