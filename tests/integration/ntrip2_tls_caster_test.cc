// The ntrip2clt:// and ntrip2clts:// sources against casters started for the test: the tests'
// own version 2 caster and a version 1 caster (str2str), plain and behind a TLS front end (socat).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "endpoint/comm_ntrip_client.h"
#include "endpoint/comm_registry.h"
#include "endpoint/url_escape.h"
#include "testing/log_capture.h"
#include "testing/ntrip2_caster.h"
#include "testing/recording_listener.h"
#include "testing/str2str_caster.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;

// Runs the NTRIP version 2 client endpoint, plain and over TLS, against casters started inside
// each test, and checks both the bytes delivered and the log lines written. A fixture reads a
// capture and starts a caster serving it; a test may put a TLS front end before that caster's
// port, builds the endpoint from a command line, attaches a recording listener, starts it, waits
// and stops it. The recorded bytes are then compared with the capture. The log helpers look for
// expected warnings and for the password, which must not appear.
std::string AllLogs(const testing::LogCapture& logs) {
  std::string out;
  for (const auto& m : logs.messages()) out += m + "\n";
  return out;
}

// The level must match exactly, so the same text logged at another level does not count; `needle`
// may stand anywhere in the message.
bool HasWarn(const testing::LogCapture& logs, const std::string& needle) {
  for (const auto& e : logs.entries()) {
    if (e.level == log::kLevelWarn && e.msg.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Returns null after recording a test failure when the command line is refused, so callers must
// check the result. The retry times are shortened before the caller starts the endpoint, which
// keeps repeated dials well inside the tests' timeouts.
std::shared_ptr<CommNtripClient> Make(const std::string& cmdline) {
  auto comm = NewCommNtripClientFromCmd(cmdline);
  EXPECT_TRUE(comm.ok()) << comm.error();
  if (!comm.ok()) return nullptr;
  (*comm)->Client().TcpClient().reconnectInterval = 200ms;
  (*comm)->Client().TcpClient().retryPause = 50ms;
  return *comm;
}

// The received bytes are one unbroken run of `data` (a caster starts its clients mid-stream).
void ExpectContiguousRun(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& got) {
  // The search below reads 256 bytes from `got`, so a shorter result has to end the check here.
  ASSERT_GE(got.size(), 256u);
  const auto head = std::search(data.begin(), data.end(), got.begin(), got.begin() + 256);
  ASSERT_NE(head, data.end()) << "the first bytes received are not in the capture";
  // Keeps std::equal inside `data`: a run found at offset 1000 with 32768 bytes received needs a
  // capture of at least 33768 bytes.
  ASSERT_LE(static_cast<std::size_t>(head - data.begin()) + got.size(), data.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), head)) << "a gap or a foreign byte";
}

class Ntrip2TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RS_CAPTURE_OR_SKIP(capture, "pygnssutils/ntrip_encode_none.bin");
    data_ = testing::ReadFileBytes(capture);
    ASSERT_TRUE(certs_.ok()) << certs_.log();
    caster_.AddMount("MP", {data_, true, false});
    caster_.SetPacing(4096, 1ms);
  }

  std::vector<std::uint8_t> data_;
  testing::TestCertificates certs_;
  testing::Ntrip2Caster caster_{"rover", "s3cret"};
};

TEST_F(Ntrip2TlsTest, VerifiedConnectionStreamsTheCaptureCompletely) {
  testing::LogCapture logs;
  testing::TlsFrontEnd tls(certs_.server(), caster_.port());
  ASSERT_TRUE(tls.ok());
  // With the CA at /tmp/ca.pem this gives {"cafile":"/tmp/ca.pem"}. It is escaped before it joins
  // the URL, since its quotes and slashes would otherwise mix with the URL's own.
  const std::string conf = R"({"cafile":")" + certs_.ca().string() + R"("})";
  auto comm = Make("ntrip2clts://rover:s3cret@" + tls.address() + "/MP/114.4658837,30.4227859/" + QueryEscapeUrl(conf));
  ASSERT_TRUE(comm);
  comm->first_interval = 50ms;
  comm->interval = 100ms;
  auto rec = std::make_shared<testing::RecordingListener>();
  comm->AddListener(rec);
  comm->Start();
  ASSERT_TRUE(rec->WaitForBytes(data_.size(), 15s)) << rec->size() << "\n" << AllLogs(logs);
  // GGA lines cross the TLS connection upstream too.
  ASSERT_TRUE(caster_.WaitUpstream([](const std::string& up) { return up.find("$GNGGA,") != std::string::npos; }));
  comm->Stop();
  // The wait above ends once enough bytes are in; full equality also catches surplus, changed or
  // reordered ones.
  EXPECT_EQ(rec->record().bytes, data_);
  EXPECT_EQ(testing::ReferenceScan(rec->record().bytes).size(), testing::ReferenceScan(data_).size());
  EXPECT_EQ(AllLogs(logs).find("s3cret"), std::string::npos);
}

TEST_F(Ntrip2TlsTest, VerificationFailuresAreToldInWordsAndInsecureStreamsWithAWarning) {
  struct Case {
    const char* name;
    std::filesystem::path cert;
    bool with_ca;
    bool insecure;
    std::string warn;  // the Warn line to expect
    bool streams;
  };
  // The insecure case pairs the wrong-host certificate with no CA file, so it streams only if both
  // the issuer and the host name go unchecked.
  const std::vector<Case> cases = {
      {"no CA file: the self-made CA is unknown", certs_.server(), false, false, "unknown certificate authority",
       false},
      {"certificate for another host", certs_.wrong_host(), true, false, "host name mismatch", false},
      {"expired certificate", certs_.expired(), true, false, "the certificate has expired", false},
      {"insecure", certs_.wrong_host(), false, true, "certificate verification is off (insecure)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a warning from an earlier case cannot satisfy the wait
    // below.
    testing::LogCapture logs;
    testing::TlsFrontEnd tls(c.cert, caster_.port());
    ASSERT_TRUE(tls.ok());
    // No case sets both flags, so at most one member is written and no comma is needed; the first
    // case yields {}.
    std::string conf = "{";
    if (c.with_ca) conf += R"("cafile":")" + certs_.ca().string() + "\"";
    if (c.insecure) conf += R"("insecure":true)";
    conf += "}";
    // The empty segment between the slashes stands where the first test puts a position, keeping
    // the JSON in the same place.
    auto comm = Make("ntrip2clts://rover:s3cret@" + tls.address() + "/MP//" + QueryEscapeUrl(conf));
    ASSERT_TRUE(comm);
    auto rec = std::make_shared<testing::RecordingListener>();
    comm->AddListener(rec);
    comm->Start();
    ASSERT_TRUE(testing::WaitUntil([&] { return HasWarn(logs, c.warn); }, 10s)) << AllLogs(logs);
    if (c.streams) {
      EXPECT_TRUE(rec->WaitForBytes(data_.size(), 15s)) << rec->size();
    }
    comm->Stop();
    if (c.streams) {
      EXPECT_EQ(rec->record().bytes, data_);
    } else {
      // A failed handshake must stay invisible to the listener: neither a byte nor a connect
      // event.
      EXPECT_EQ(rec->size(), 0u);
      EXPECT_EQ(rec->connects(), 0);
      EXPECT_TRUE(HasWarn(logs, "cannot connect: TLS handshake with " + tls.address() + " failed")) << AllLogs(logs);
    }
    EXPECT_EQ(AllLogs(logs).find("s3cret"), std::string::npos);
  }
}

class Ntrip2Version1CasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/week-rollover-STR24.rtcm3");
    data_ = testing::ReadFileBytes(capture);
    caster_ = std::make_unique<testing::Str2strCaster>(data_, "rover", "s3cret", "MOUNT");
    ASSERT_TRUE(caster_->ok()) << caster_->log();
  }
  // Returns a value, so it cannot use the ASSERT macros; a refused command line gives an empty
  // vector, which then fails the 256-byte minimum in ExpectContiguousRun.
  std::vector<std::uint8_t> Receive(const std::string& cmdline) {
    auto comm = Make(cmdline);
    if (!comm) return {};
    auto rec = std::make_shared<testing::RecordingListener>();
    comm->AddListener(rec);
    comm->Start();
    EXPECT_TRUE(rec->WaitForBytes(32 * 1024, 15s));
    comm->Stop();
    // Received bytes alone would not show which protocol version was spoken, so the client itself
    // is asked.
    EXPECT_TRUE(comm->Client().FellBackToVersion1());
    return rec->record().bytes;
  }

  std::vector<std::uint8_t> data_;
  // Held by pointer because the caster is built from `data_`, which is filled only in SetUp.
  std::unique_ptr<testing::Str2strCaster> caster_;
};

TEST_F(Ntrip2Version1CasterTest, PlainAndTlsFallBackToVersion1AndStream) {
  testing::LogCapture logs;
  SCOPED_TRACE("plain");
  ExpectContiguousRun(data_, Receive("ntrip2clt://rover:s3cret@" + caster_->address() + "/MOUNT"));

  testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.log();
  // The front end forwards to the same version 1 caster, so the fallback is now exercised inside a
  // TLS connection.
  testing::TlsFrontEnd tls(certs.server(), caster_->port());
  ASSERT_TRUE(tls.ok());
  SCOPED_TRACE("TLS");
  const std::string conf = R"({"cafile":")" + certs.ca().string() + R"("})";
  ExpectContiguousRun(data_, Receive("ntrip2clts://rover:s3cret@" + tls.address() + "/MOUNT//" + QueryEscapeUrl(conf)));
  EXPECT_EQ(AllLogs(logs).find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace rtcmscope::endpoint
