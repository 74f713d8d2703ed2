/*
 * Feeds connection events to a LinkStateLog and checks which of them come out as warnings, then
 * checks how raw dial and receive errors are put into words. The log tests create a LogCapture
 * first, call the link's methods in the order a connection would, and compare the captured
 * warnings by position. The address tests run CheckDialAddress over tables of strings and look
 * only at the returned status: which addresses are accepted, the exact reason for the others, and
 * that no reason repeats part of a password.
 */
#include "net/link_state_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/tcp_dial.h"
#include "testing/log_capture.h"

namespace rtcmscope::net {
namespace {

// Keeps the logged order, which the tests rely on when they index the result. Entries at other
// levels are left out, so a repeat logged at another level does not count as a warning.
std::vector<std::string> Warnings(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.entries()) {
    if (e.level == log::kLevelWarn) out.push_back(e.msg);
  }
  return out;
}

// Thirteen calls give five warnings: the first failure, the first Up, the first loss, the failure
// after that loss, and the Up that ends it.
TEST(LinkStateLogTest, OneWarningPerChangeOfStateNotPerRetry) {
  testing::LogCapture logs;
  LinkStateLog link("tcp://127.0.0.1:1");
  const std::string refused = "dial tcp 127.0.0.1:1: connect: Connection refused";
  // Only the first call has an empty next-attempt text, so w[0] ends in a plain "; retrying". The
  // four later calls differ in that argument and still add nothing.
  for (int i = 0; i < 5; ++i) link.Failed(refused, i == 0 ? "" : "in 2 s, at 12:00:02");  // redials
  link.Up();
  link.Up();
  link.Lost("the peer closed the connection");
  link.Lost("the peer closed the connection");
  // No Up comes between the loss and this failure, yet it is told, because going from lost to
  // unable to connect is a change of state.
  link.Failed("dial tcp 127.0.0.1:1: lookup nohost: Name or service not known");
  link.Up();
  link.Stopped();
  link.Lost("shutdown");  // an intended end is no loss

  const auto w = Warnings(logs);
  // Stops the test here on a wrong count, since the lines below index up to w[4].
  ASSERT_EQ(w.size(), 5u) << ::testing::PrintToString(w);
  EXPECT_EQ(w[0], "tcp://127.0.0.1:1: cannot connect: connection refused (" + refused + "); retrying");
  // The first connection is no comeback.
  EXPECT_TRUE(w[1].starts_with("tcp://127.0.0.1:1: connected after ")) << w[1];
  // The number of seconds depends on the run, so only the text around it is compared.
  EXPECT_TRUE(w[1].ends_with(" s of failed attempts")) << w[1];
  EXPECT_EQ(w[2], "tcp://127.0.0.1:1: connection lost (the peer closed the connection); reconnecting");
  EXPECT_TRUE(w[3].starts_with("tcp://127.0.0.1:1: cannot connect: host not found (")) << w[3];
  EXPECT_TRUE(w[4].starts_with("tcp://127.0.0.1:1: connected again after ")) << w[4];
  EXPECT_TRUE(w[4].ends_with(" s without a connection")) << w[4];
}

TEST(LinkStateLogTest, ARefusalIsToldOnceAndTheCloseAfterItIsNoSecondWarning) {
  testing::LogCapture logs;
  LinkStateLog link("NTRIP caster");
  link.Up();  // the first connection is no news
  link.Refused("the caster refused the request: HTTP/1.0 401 Unauthorized (bad user name or password)",
               "in 60 s, at 12:01:00");
  // This loss adds no warning and must not make the link forget the refusal either, or the
  // identical one below would be told again.
  link.Lost("the peer closed the connection");
  // The same refusal again, later: not told again, though the next attempt moved.
  link.Refused("the caster refused the request: HTTP/1.0 401 Unauthorized (bad user name or password)",
               "in 120 s, at 12:03:00");
  // A different reason is news even though the link is still refused. Without a second argument
  // the message has no "next attempt" part.
  link.Refused("mount point \"X\" not found: the caster answered with its source table");
  const auto w = Warnings(logs);
  ASSERT_EQ(w.size(), 2u) << ::testing::PrintToString(w);
  EXPECT_EQ(w[0],
            "NTRIP caster: the caster refused the request: HTTP/1.0 401 Unauthorized (bad user name or "
            "password); next attempt in 60 s, at 12:01:00");
  EXPECT_EQ(w[1], "NTRIP caster: mount point \"X\" not found: the caster answered with its source table");
}

TEST(LinkStateLogTest, ReasonsInWords) {
  EXPECT_EQ(LinkStateLog::DialErrorWords("dial tcp h:1: connect: Connection refused"), "connection refused");
  EXPECT_EQ(LinkStateLog::DialErrorWords("dial tcp h:1: lookup h: Name or service not known"), "host not found");
  EXPECT_EQ(LinkStateLog::DialErrorWords("dial tcp h:1: connect: i/o timeout"), "time-out");
  // Text that matches no known cause comes back whole, so an unfamiliar error still reaches the
  // log.
  EXPECT_EQ(LinkStateLog::DialErrorWords("something else"), "something else");
  // The cause is what follows the colon: EOF is reworded as the peer closing, while other causes,
  // as in the next line, pass unchanged.
  EXPECT_EQ(LinkStateLog::LossReason(" 接受数据时出现了异常: EOF"), "the peer closed the connection");
  EXPECT_EQ(LinkStateLog::LossReason("接收数据出现异常:Connection reset by peer"), "Connection reset by peer");
  // The transport's record carries its time first: the reason is the same whatever the time.
  EXPECT_EQ(LinkStateLog::LossReason("[0102 13:19:51]接收数据出现异常:EOF"), "the peer closed the connection");
  EXPECT_EQ(LinkStateLog::LossReason("[0102 13:19:51]the caster ended the stream"), "the caster ended the stream");
  // Only the bracketed time is removed; a text without a cause after a colon stays as it is.
  EXPECT_EQ(LinkStateLog::LossReason("[0102 13:19:52]接收数据超时..."), "接收数据超时...");
}

TEST(CheckDialAddressTest, AddressesThatCanNeverBeDialledAreRefusedWithTheReason) {
  struct Case {
    const char* address;
    const char* error;  // empty: accepted
  };
  // Ports 1 to 65535 pass, so 65535 is accepted while 0 and 99999 are not. An all-digit port is
  // quoted in the reason, but "http" or "-1" is not, and the address is then cut back to its host.
  const Case cases[] = {
      {"127.0.0.1:2101", ""},
      {"caster.example:65535", ""},
      {"[::1]:2101", ""},
      {":2101", ""},  // the local host
      {"127.0.0.1:99999", "address 127.0.0.1:99999: port \"99999\" is not a number from 1 to 65535"},
      {"127.0.0.1:0", "address 127.0.0.1:0: port \"0\" is not a number from 1 to 65535"},
      {"127.0.0.1:1234567", "address 127.0.0.1:1234567: port \"1234567\" is not a number from 1 to 65535"},
      {"127.0.0.1:http", "address 127.0.0.1: the port is not a number from 1 to 65535"},
      {"127.0.0.1:-1", "address 127.0.0.1: the port is not a number from 1 to 65535"},
      {"[::1]:http", "address [::1]: the port is not a number from 1 to 65535"},
      {"127.0.0.1", "address 127.0.0.1: no port"},
      {"127.0.0.1:", "address 127.0.0.1:: no port"},
      {"[::1]", "address [::1]: no port"},
      {"", "address : no port"},
      {"u:secret@127.0.0.1:1", "address ***@127.0.0.1:1: user or password in an address that takes none"},
      {"a:b:2101", "the address is not host:port (an IPv6 address is written [address]:port)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto st = CheckDialAddress(c.address);
    // An accepted address maps to an empty string, so one comparison covers both outcomes and
    // error() is read only after a failure.
    EXPECT_EQ(st.ok() ? std::string() : st.error(), c.error);
  }
}

// Addresses cut out of command lines whose user information held a raw separator: whatever of the
// password ends up in them ("s3cr", "Xt", "9q") is never quoted.
TEST(CheckDialAddressTest, ReasonsNeverQuoteUserInformation) {
  // In the last entry the escape ends after \x01 because 's' is no hexadecimal digit, so "s3cr"
  // stays intact for the search below.
  const char* const addresses[] = {
      "rover:s3cr",           // "rover:s3cr/Xt@host:2101": the password's first piece as the port
      "rover:s3cr:Xt",        // a ':' in it as well
      "rover:s3cr:",          //
      "Xt@127.0.0.1:2101",    // its last piece before the '@'
      "rover:s3cr@Xt@h:1",    // '@' in it
      "rover:\x01s3cr:9q@h",  // control bytes
  };
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    const auto st = CheckDialAddress(address);
    ASSERT_FALSE(st.ok());
    // Looks for all three pieces in each reason, whichever address they came from.
    for (const char* piece : {"s3cr", "Xt", "9q"}) EXPECT_EQ(st.error().find(piece), std::string::npos) << st.error();
  }
}

}  // namespace
}  // namespace rtcmscope::net
