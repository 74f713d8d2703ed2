// The analyzer on a multichannel:// bundle of two live TCP servers: it keeps analyzing across the
// loss and the return of the primary, and the switches cost no more than the frames they cut.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testing/child_process.h"
#include "testing/loopback_server.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::app {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The valid frames of a capture, `times` over (a capture may end mid-frame: repeating it whole
// would add cuts of its own).
Bytes FramesRepeated(const Bytes& data, int times) {
  const auto frames = testing::ReferenceScan(data);
  Bytes out;
  for (int i = 0; i < times; ++i) {
    for (const auto& f : frames) out.insert(out.end(), f.bytes.begin(), f.bytes.end());
  }
  return out;
}

// A server that streams `payload` at about 10 KB/s to each client, like a live caster.
std::unique_ptr<testing::LoopbackServer> LiveServer(const Bytes& payload, std::uint16_t port = 0) {
  auto server = std::make_unique<testing::LoopbackServer>(payload, port);
  server->SetPacing(200, 20ms);
  return server;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

// The messages of a payload's frames, as hex without spaces.
std::vector<std::string> Messages(const Bytes& payload) {
  std::vector<std::string> out;
  for (const auto& f : testing::ReferenceScan(payload)) {
    out.push_back(Hex(std::span(f.bytes).subspan(3, f.bytes.size() - 6)));
  }
  return out;
}

// The messages of the raw listing (console lines "[clock] [INFO] [time][msgid]:HEX HEX ..."), in order.
std::vector<std::string> ListedMessages(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const std::size_t info = line.find("] [INFO] [");
    const std::size_t colon = line.find("]:", info == std::string_view::npos ? line.size() : info);
    if (colon == std::string_view::npos) continue;
    std::string hex;
    for (const char c : line.substr(colon + 2)) {
      if (c != ' ') hex.push_back(c);
    }
    if (!hex.empty() && hex.find_first_not_of("0123456789ABCDEF") == std::string::npos) out.push_back(hex);
  }
  return out;
}

// Whether `text` holds a listed frame of message `msgid` after position `from`.
bool ListsAfter(const std::string& text, std::size_t from, int msgid) {
  return from != std::string::npos && text.find("][" + std::to_string(msgid) + "]:", from) != std::string::npos;
}

TEST(MultiChannelProgramTest, KeepsAnalyzingAcrossTheLossAndReturnOfThePrimary) {
  // The two casters are told apart by their messages: the primary sends legacy observations
  // (1004), the backup MSM (1077).
  RS_CAPTURE_OR_SKIP(main_capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  RS_CAPTURE_OR_SKIP(backup_capture, "swiftnav-gnss-converters/msm.rtcm");
  const Bytes main_data = FramesRepeated(testing::ReadFileBytes(main_capture), 60);
  const Bytes backup_data = FramesRepeated(testing::ReadFileBytes(backup_capture), 60);
  auto primary = LiveServer(main_data);
  auto backup = LiveServer(backup_data);
  const std::uint16_t primary_port = primary->port();
  const std::uint16_t closed_port = testing::FreeTcpPort();

  // A third channel that never connects carries a password: it must not show anywhere.
  const std::string bundle = R"(multichannel://{"caption":"base","list":[{"cmdline":"tcp://)" + primary->address() +
                             R"(","caption":"main"},{"cmdline":"tcp://)" + backup->address() +
                             R"(","caption":"backup"},{"cmdline":"ntripclt://user:s3cr3tpw@127.0.0.1:)" +
                             std::to_string(closed_port) + R"(/MP","caption":"never"}]})";
  testing::TempDir dir;
  const auto out = dir.path() / "out.txt";
  testing::ChildProcess program({RTCMSCOPE_BIN, "-detaillvl", "1", "-rtcmsrc", bundle}, out.string());
  // Waits until the output logs the switch to `caption` after position `from` and lists a frame of
  // `msgid` after that line; returns the line's position (npos on time-out).
  const auto switched_to = [&](const std::string& caption, int msgid, std::size_t from) {
    std::size_t found = std::string::npos;
    testing::WaitUntil(
        [&] {
          const std::string text = testing::ReadText(out);
          const std::size_t pos = text.find("[base]使用通道[" + caption + "]数据", from);
          if (!ListsAfter(text, pos, msgid)) return false;
          found = pos;
          return true;
        },
        20s);
    return found;
  };

  const std::size_t first = switched_to("main", 1004, 0);
  ASSERT_NE(first, std::string::npos) << testing::ReadText(out);
  primary.reset();  // the primary is lost: the backup takes over
  const std::size_t second = switched_to("backup", 1077, first + 1);
  ASSERT_NE(second, std::string::npos) << testing::ReadText(out);
  primary = LiveServer(main_data, primary_port);  // back on its port: the bundle switches back
  ASSERT_NE(switched_to("main", 1004, second + 1), std::string::npos) << testing::ReadText(out);
  EXPECT_EQ(program.Stop(), 0);

  const std::string text = testing::ReadText(out);
  // Every listed message follows the one before it in one of the two streams, except where the
  // bundle switched: a frame lost or damaged anywhere else would show as one more break.
  std::set<std::pair<std::string, std::string>> successive;
  for (const Bytes* payload : {&main_data, &backup_data}) {
    const auto msgs = Messages(*payload);
    for (std::size_t i = 1; i < msgs.size(); ++i) successive.emplace(msgs[i - 1], msgs[i]);
  }
  const auto listed = ListedMessages(text);
  ASSERT_GT(listed.size(), 100u);
  int breaks = 0;
  for (std::size_t i = 1; i < listed.size(); ++i) breaks += successive.contains({listed[i - 1], listed[i]}) ? 0 : 1;
  // Normally two switches; should the backup have been picked first at start-up, one more.
  std::size_t switches = 0;
  for (std::size_t p = text.find("[base]使用通道["); p != std::string::npos; p = text.find("[base]使用通道[", p + 1)) {
    ++switches;
  }
  EXPECT_GE(breaks, 2);
  EXPECT_LE(breaks + 1, static_cast<int>(switches)) << "listed messages: " << listed.size();

  EXPECT_EQ(text.find("s3cr3tpw"), std::string::npos);
  EXPECT_NE(text.find("ntripclt://user:***@127.0.0.1:"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("frames:"), std::string::npos);  // the summary at the end
}

}  // namespace
}  // namespace rtcmscope::app
