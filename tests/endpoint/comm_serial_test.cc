/*
 * Runs the serial endpoint against pseudo-terminal pairs and against devices that are missing or
 * are no serial line. The endpoint opens end_b, the test writes and reads the opposite side with
 * WriteA and ReadA, and a RecordingListener collects what the endpoint receives. Opening, reading
 * and the watchdog go on in the background, so the tests wait with WaitUntil and use the captured
 * log lines as the record of what happened. Tests that need a quick watchdog shorten its two
 * fields before they call Start.
 */
#include "endpoint/comm_serial.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/comm_registry.h"
#include "testing/log_capture.h"
#include "testing/recording_listener.h"
#include "testing/socat_pty.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rtcmscope::testing::LogCapture;
using rtcmscope::testing::RecordingListener;
using rtcmscope::testing::SocatPty;
using rtcmscope::testing::WaitUntil;

// Gives null when the command line is refused, and also when the registry returns an endpoint of
// another type, because the dynamic cast then fails.
std::shared_ptr<CommSerial> MustCreate(const std::string& cmdline) {
  auto made = CreateCommFromCmdLine(cmdline);
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? std::dynamic_pointer_cast<CommSerial>(*made) : nullptr;
}

int CountLines(const LogCapture& logs, const std::string& line) {
  const auto msgs = logs.messages();
  return static_cast<int>(std::count(msgs.begin(), msgs.end(), line));
}

int CountPrefixed(const LogCapture& logs, const std::string& prefix) {
  const auto msgs = logs.messages();
  return static_cast<int>(
      std::count_if(msgs.begin(), msgs.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
}

std::string Joined(const LogCapture& logs) {
  std::string out;
  for (const auto& m : logs.messages()) out += m + "\n";
  return out;
}

/// The line settings of a tty, read through a descriptor of the test's own.
struct termios2 SettingsOf(const std::string& path) {
  struct termios2 tio {};
  // O_NOCTTY keeps the tty from becoming the test's controlling terminal, and O_NONBLOCK keeps
  // open from waiting for a carrier signal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) {
    // TCGETS2 reports the speeds as plain numbers in c_ispeed and c_ospeed. The older termios
    // calls work with a fixed set of speed codes, which has none for 1234567.
    EXPECT_EQ(::ioctl(fd, TCGETS2, &tio), 0);
    ::close(fd);
  }
  return tio;
}

TEST(CommSerialTest, CommandLinesGiveThePortAndTheSpeed) {
  struct Case {
    std::string cmdline;
    std::string port;
    int speed;
    std::string error_line;  // the Err line logged, if any
  };
  // The port is the text before the colon, and the speed is the text after it up to a '/', so
  // "COM3:/4800" has an empty speed. One sign is accepted, but blanks, a second sign and values
  // beyond the int range are not. A speed that cannot be parsed does not refuse the command line:
  // it logs one error and falls back to 115200.
  const Case cases[] = {
      {"com://COM3:9600", "COM3", 9600, ""},
      {"com://COM3:abc", "COM3", 115200, "str to int erro:parsing \"abc\": invalid syntax"},
      {"com://COM3", "COM3", 115200, "str to int erro:parsing \"\": invalid syntax"},
      {"com://COM3:4800/anything", "COM3", 4800, ""},
      {"com://COM3:/4800", "COM3", 115200, "str to int erro:parsing \"\": invalid syntax"},
      {"com:///dev/ttyUSB0:115200", "/dev/ttyUSB0", 115200, ""},
      {"com://X:99999999999", "X", 115200, "str to int erro:parsing \"99999999999\": value out of range"},
      {"com://X: 9600", "X", 115200, "str to int erro:parsing \" 9600\": invalid syntax"},
      {"com://X:+4800", "X", 4800, ""},
      {"com://X:+-4800", "X", 115200, "str to int erro:parsing \"+-4800\": invalid syntax"},
      {"com://X:-", "X", 115200, "str to int erro:parsing \"-\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    LogCapture logs;
    const auto comm = MustCreate(c.cmdline);
    ASSERT_TRUE(comm);
    EXPECT_EQ(comm->port(), c.port);
    EXPECT_EQ(comm->speed(), c.speed);
    const auto entries = logs.entries();
    if (c.error_line.empty()) {
      EXPECT_TRUE(entries.empty()) << Joined(logs);
    } else {
      ASSERT_EQ(entries.size(), 1u) << Joined(logs);
      EXPECT_EQ(entries[0].level, log::kLevelErr);
      EXPECT_EQ(entries[0].msg, c.error_line);
    }
  }
  // Refusals through the scheme's creation function.
  EXPECT_EQ(CreateInstance("com://", {"tcp://1.2.3.4:5"}).error(), "创建(tcp://1.2.3.4:5)I_COMM失败");
  // "com:/" lacks the second slash and is refused like another scheme's command line, while an
  // empty argument and a missing one have messages of their own.
  EXPECT_EQ(CreateInstance("com://", {"com:/"}).error(), "创建(com:/)I_COMM失败");
  EXPECT_EQ(CreateInstance("com://", {""}).error(), "命令参数非法");
  EXPECT_EQ(CreateInstance("com://", {}).error(), "至少要传入一个参数");
  // Its place in the scheme table: after the TCP server schemes, before the NTRIP client.
  const auto names = DefaultCreateFactory().Names();
  const auto tcpsvr2 = std::find(names.begin(), names.end(), "tcpsvr2://");
  ASSERT_NE(tcpsvr2, names.end());
  ASSERT_NE(tcpsvr2 + 1, names.end());
  EXPECT_EQ(*(tcpsvr2 + 1), "com://");
  // The watchdog's defaults.
  const auto comm = NewCommSerial("COM3", 9600);
  EXPECT_EQ(comm->RecvTimeOutSec, 20);
  EXPECT_EQ(comm->checkInterval, 20s);
}

TEST(CommSerialTest, OpensTheLineRawEightNoneOneAtStandardAndOtherSpeeds) {
  LogCapture logs;
  SocatPty pty;
  ASSERT_TRUE(pty.ok());
  // 250000 and 1234567 have no standard speed code, so they get through only if the endpoint sets
  // the speed as a number.
  for (const int speed : {9600, 4800, 115200, 250000, 921600, 1234567}) {
    SCOPED_TRACE(speed);
    const auto comm = MustCreate("com://" + pty.end_b() + ":" + std::to_string(speed));
    comm->Start();
    ASSERT_TRUE(WaitUntil([&] { return comm->IsOpen(); })) << Joined(logs);
    const struct termios2 tio = SettingsOf(pty.end_b());
    EXPECT_EQ(tio.c_ospeed, static_cast<speed_t>(speed));
    EXPECT_EQ(tio.c_ispeed, static_cast<speed_t>(speed));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // These input flags would damage binary data: ICRNL turns a carriage return into a newline,
    // IXON swallows the XON and XOFF bytes, and ISTRIP clears the eighth bit.
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    // VTIME counts tenths of a second. With VMIN at 0, a read returns as soon as a byte is there,
    // or with no data after 3 s.
    EXPECT_EQ(tio.c_cc[VTIME], 30);
    comm->Stop();
    EXPECT_FALSE(comm->IsOpen());
  }
  EXPECT_EQ(CountLines(logs, "open com(" + pty.end_b() + ") succ"), 6);
}

TEST(CommSerialTest, LinesThatCannotBeOpenedAreReportedWithTheReason) {
  SocatPty pty;
  ASSERT_TRUE(pty.ok());
  struct Case {
    std::string device;
    std::string speed;
    std::string reason;
  };
  // Speeds of 0 and -9600 parse as numbers, so creation succeeds and the refusal comes only when
  // the port is opened. /dev/null can be opened, but it fails at the first terminal ioctl.
  const Case cases[] = {
      {pty.end_b(), "0", "invalid speed 0"},
      {pty.end_b(), "-9600", "invalid speed -9600"},
      {"/dev/null", "9600", "Inappropriate ioctl for device"},  // not a serial line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + ":" + c.speed);
    LogCapture logs;
    const auto comm = MustCreate("com://" + c.device + ":" + c.speed);
    comm->Start();
    const std::string fault = "open com(" + c.device + ") fault:open " + c.device + ": " + c.reason;
    EXPECT_TRUE(WaitUntil([&] { return CountLines(logs, fault) == 1; })) << Joined(logs);
    EXPECT_FALSE(comm->IsOpen());
    comm->Stop();
  }
}

TEST(CommSerialTest, EveryByteOfTheCapturesArrivesInOrder) {
  RS_CAPTURE_OR_SKIP(trimble, "swiftnav-gnss-converters/trimble.rtcm");
  RS_CAPTURE_OR_SKIP(gmsd, "rtklib/GMSD7_20121014.rtcm3");
  LogCapture logs;
  SocatPty pty;
  ASSERT_TRUE(pty.ok());
  const auto comm = MustCreate("com://" + pty.end_b() + ":115200");
  auto rec = std::make_shared<RecordingListener>();
  comm->AddListener(rec);
  comm->Start();
  std::vector<std::uint8_t> sent;
  for (const auto& path : {trimble, gmsd}) {
    SCOPED_TRACE(path.string());
    const auto data = testing::ReadFileBytes(path);
    ASSERT_FALSE(data.empty());
    sent.insert(sent.end(), data.begin(), data.end());
    ASSERT_TRUE(pty.WriteA(data));
    // Waits for the running total, so the second capture is written only after the first has
    // arrived completely.
    ASSERT_TRUE(rec->WaitForBytes(sent.size(), 20s));
  }
  comm->Stop();
  const auto got = rec->record();
  EXPECT_EQ(got.bytes, sent);  // only the counted bytes of each block are data
  EXPECT_LE(got.largest_block, 1024u);
  EXPECT_EQ(got.empty_receives, 0);
  EXPECT_EQ(comm->received(), static_cast<std::int64_t>(sent.size()));
  // The port opened once and was closed by Stop: one connect before the data, one disconnect after.
  EXPECT_EQ(got.events, (std::vector<std::string>{"connect", "data", "disconnect"}));
}

TEST(CommSerialTest, SendWritesTheFirstBytesToTheOtherEnd) {
  LogCapture logs;
  SocatPty pty;
  ASSERT_TRUE(pty.ok());
  const auto comm = MustCreate("com://" + pty.end_b() + ":115200");
  const std::vector<std::uint8_t> abcde = {'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(comm->Send(abcde, 5), 0);  // no port open yet
  comm->Start();
  ASSERT_TRUE(WaitUntil([&] { return comm->IsOpen(); }));
  EXPECT_EQ(comm->Send(abcde, 3), 3);
  EXPECT_EQ(comm->Send(abcde, 0), 0);
  // A len of 0 or below sends nothing here, unlike the RSA endpoints, where it means all of the
  // data.
  EXPECT_EQ(comm->Send(abcde, -1), 0);
  EXPECT_EQ(comm->Send(abcde, 99), 5);  // cut to the data
  // The 8 bytes are "abc" followed by "abcde", which also shows that the two calls in between
  // wrote nothing to the line.
  EXPECT_EQ(pty.ReadA(8), "abcabcde");
  // A block larger than the line buffers goes out whole while the other end reads.
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/trimble.rtcm");
  const auto data = testing::ReadFileBytes(capture);
  std::string got;
  // The other end has to be read while Send runs; otherwise the line buffers would fill up and the
  // write could not finish. The join comes before `got` is used, because the thread writes to it.
  std::thread reader([&] { got = pty.ReadA(data.size(), 10s); });
  EXPECT_EQ(comm->Send(data, static_cast<int>(data.size())), static_cast<int>(data.size()));
  reader.join();
  EXPECT_EQ(got, std::string(data.begin(), data.end()));
  comm->Stop();
  EXPECT_EQ(comm->Send(abcde, 5), 0);  // closed again
}

TEST(CommSerialTest, MissingDeviceIsRetriedEveryTwoSecondsUntilItAppears) {
  LogCapture logs;
  testing::TempDir dir;
  const std::string link = (dir.path() / "ttyX").string();
  const auto comm = MustCreate("com://" + link + ":115200");
  // With a limit of 1 s and a check every 300 ms, the watchdog reports within seconds; its
  // defaults of 20 s each would outlast the test.
  comm->RecvTimeOutSec = 1;
  comm->checkInterval = 300ms;
  comm->Start();
  const std::string fault = "open com(" + link + ") fault:open " + link + ": No such file or directory";
  const auto t0 = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return CountLines(logs, fault) >= 2; })) << Joined(logs);
  // The limit lies below 2 s because t0 is taken after Start, when the first attempt may already
  // have been made.
  EXPECT_GE(Clock::now() - t0, 1500ms);  // the second attempt comes after the 2 s pause
  EXPECT_LE(CountLines(logs, fault), 2) << "no busy retry";
  // The watchdog finds no port to close.
  const std::string nil = "#read com:" + link + "(115200) time out, com is nil\r\n";
  ASSERT_TRUE(WaitUntil([&] { return CountLines(logs, nil) >= 1; })) << Joined(logs);

  SocatPty pty(link);  // the device appears
  ASSERT_TRUE(pty.ok());
  auto rec = std::make_shared<RecordingListener>();
  comm->AddListener(rec);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(logs, "open com(" + link + ") succ") == 1; })) << Joined(logs);
  ASSERT_TRUE(pty.WriteA("$GNGGA,hello\r\n"));
  ASSERT_TRUE(rec->WaitForBytes(14));
  EXPECT_EQ(rec->text(), "$GNGGA,hello\r\n");
  comm->Stop();
}

TEST(CommSerialTest, SilentPortIsReopenedOnceAndResumedDataArrives) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  LogCapture logs;
  SocatPty pty;
  ASSERT_TRUE(pty.ok());
  const auto comm = MustCreate("com://" + pty.end_b() + ":115200");
  comm->RecvTimeOutSec = 2;  // more than 2 whole seconds of silence
  comm->checkInterval = 500ms;
  auto rec = std::make_shared<RecordingListener>();
  comm->AddListener(rec);
  comm->Start();
  ASSERT_TRUE(pty.WriteA("before"));
  ASSERT_TRUE(rec->WaitForBytes(6));
  const std::string reconnect = "#read com:" + pty.end_b() + "(115200) time out, will be reconnect\r\n";
  const std::string succ = "open com(" + pty.end_b() + ") succ";
  // More than 2 whole seconds of silence means about 3 s, and the next check can come 500 ms
  // later, so the line is due after roughly 3.5 s and 6 s leaves room.
  ASSERT_TRUE(WaitUntil([&] { return CountLines(logs, reconnect) == 1; }, 6s)) << Joined(logs);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(logs, succ) == 2; })) << Joined(logs);
  const auto data = testing::ReadFileBytes(capture);
  ASSERT_TRUE(pty.WriteA(data));
  ASSERT_TRUE(rec->WaitForBytes(6 + data.size()));
  comm->Stop();
  EXPECT_EQ(CountLines(logs, reconnect), 1) << Joined(logs);
  EXPECT_EQ(CountLines(logs, succ), 2);
  EXPECT_EQ(CountPrefixed(logs, "close com:"), 0);
  const auto got = rec->record().bytes;
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 6));
}

TEST(CommSerialTest, HungUpLineIsReportedWithoutSpinningAndThenReopened) {
  LogCapture logs;
  testing::TempDir dir;
  const std::string link = (dir.path() / "ttyG").string();
  auto pty = std::make_unique<SocatPty>(link);
  ASSERT_TRUE(pty->ok());
  const auto comm = MustCreate("com://" + link + ":38400");
  comm->RecvTimeOutSec = 1;
  comm->checkInterval = 300ms;
  comm->Start();
  ASSERT_TRUE(WaitUntil([&] { return comm->IsOpen(); }));
  pty->Kill();  // the other side of the line goes away
  const std::string err = "#read com(" + link + ":38400) has err:";
  const std::string reconnect = "#read com:" + link + "(38400) time out, will be reconnect\r\n";
  const std::string fault = "open com(" + link + ") fault:";
  // The three waits follow the course of a hang-up: the read fails, the watchdog finds the silent
  // port and closes it for a reconnect, and the next open fails because the device is gone.
  ASSERT_TRUE(WaitUntil([&] { return CountPrefixed(logs, err) >= 1; })) << Joined(logs);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(logs, reconnect) == 1; })) << Joined(logs);
  ASSERT_TRUE(WaitUntil([&] { return CountPrefixed(logs, fault) >= 1; })) << Joined(logs);
  // A hung-up line reads as "no data" at once; taken as a time-out that would spin. It is an
  // error instead, followed by the 2 s pause.
  EXPECT_LE(CountPrefixed(logs, err), 2) << Joined(logs);
  EXPECT_EQ(CountPrefixed(logs, "#read com(" + link + ":38400) fail n = 0"), 0) << Joined(logs);
  // The device comes back under the same name and the line works again.
  pty = std::make_unique<SocatPty>(link);
  ASSERT_TRUE(pty->ok());
  auto rec = std::make_shared<RecordingListener>();
  comm->AddListener(rec);
  // The count covers the whole test: one open before the hang-up and one after the device is back.
  ASSERT_TRUE(WaitUntil([&] { return CountLines(logs, "open com(" + link + ") succ") == 2; })) << Joined(logs);
  ASSERT_TRUE(pty->WriteA("again"));
  ASSERT_TRUE(rec->WaitForBytes(5));
  comm->Stop();
}

TEST(CommSerialTest, StopWakesTheReceiveThreadAndClosesThePort) {
  SocatPty pty;
  ASSERT_TRUE(pty.ok());
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string device;
    const char* exit_line;  // the line of the loop's exit, before the final one
  };
  // Stop can find the receive thread in a read, which may last 3 s, or in the 2 s pause after a
  // failed open. Both are longer than the 1500 ms allowed below, so Stop has to interrupt them.
  const Case cases[] = {
      {"blocked in a read", pty.end_b(), "CommSerial-ExitCycle-innerStartRecv-1"},
      {"pausing before the next open", (dir.path() / "none").string(), "CommSerial-ExitCycle-innerStartRecv-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto comm = MustCreate("com://" + c.device + ":115200");
    comm->Start();
    ASSERT_TRUE(WaitUntil([&] { return !logs.messages().empty(); }));  // opened, or failed to
    const auto t0 = Clock::now();
    comm->Stop();
    EXPECT_LT(Clock::now() - t0, 1500ms) << "Stop waited out the read time-out or the retry pause";
    EXPECT_FALSE(comm->IsOpen());
    const auto msgs = logs.messages();
    // Four lines are the result of the open and the three that stopping adds. The check also keeps
    // the indexes counted from the end within the vector.
    ASSERT_GE(msgs.size(), 4u) << Joined(logs);
    EXPECT_EQ(msgs[msgs.size() - 3], "CommSerialStop") << Joined(logs);
    EXPECT_EQ(msgs[msgs.size() - 2], c.exit_line);
    EXPECT_EQ(msgs.back(), "CommSerial-ExitCycle-innerStartRecv-1");
    comm->Stop();  // again: nothing more happens
    EXPECT_EQ(logs.messages().size(), msgs.size());
  }
}

TEST(CommSerialTest, StopFromAListenerEndsDeliveryAndTheEndpointCanBeDestroyedLater) {
  LogCapture logs;
  SocatPty pty;
  ASSERT_TRUE(pty.ok());
  auto comm = MustCreate("com://" + pty.end_b() + ":115200");
  auto rec = std::make_shared<RecordingListener>();
  // The callback runs on the receive thread, so Stop cannot wait for that thread to end: it would
  // wait for itself. The join is left to the destructor, which the test runs on its own thread.
  rec->SetOnReceive([](I_Comm& sender) { sender.Stop(); });
  comm->AddListener(rec);
  comm->Start();
  ASSERT_TRUE(WaitUntil([&] { return comm->IsOpen(); }));
  ASSERT_TRUE(pty.WriteA("one"));
  ASSERT_TRUE(rec->WaitForBytes(3));
  ASSERT_TRUE(WaitUntil([&] { return !comm->IsOpen(); }));  // the thread left and closed the port
  // Written after the port is closed, so these bytes must not reach the listener; the counts below
  // are read after the join, when no more deliveries can come.
  ASSERT_TRUE(pty.WriteA("two"));
  comm.reset();  // joins the receive thread
  EXPECT_EQ(rec->receives(), 1);
  EXPECT_EQ(rec->text(), "one");
}

}  // namespace
}  // namespace rtcmscope::endpoint
