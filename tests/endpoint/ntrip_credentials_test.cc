// Credentials and addresses of the client command lines: percent-encoded secrets reach the caster
// exactly and are shown nowhere; addresses that can never be dialled are refused at creation.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cctype>
#include <string>
#include <vector>

#include "endpoint/cmdline_mask.h"
#include "endpoint/comm_ntrip_client.h"
#include "endpoint/comm_ntrip_svr.h"
#include "endpoint/comm_registry.h"
#include "endpoint/ntrip_client.h"
#include "testing/log_capture.h"
#include "testing/loopback_server.h"
#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

// Base64 decoded by OpenSSL's block decoder, which counts padding as zero bytes.
std::string Base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "<bad base64>";
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

struct Credentials {
  const char* encoded_user;
  const char* encoded_pass;
  std::string user;
  std::string pass;
};

const Credentials kCredentials[] = {
    {"rover", "pa%2Fss", "rover", "pa/ss"},
    {"rover", "p%40ss%3Aw%25rd", "rover", "p@ss:w%rd"},
    {"ro%20ver", "with%20space", "ro ver", "with space"},
    {"rover", "%C3%BCber%E2%82%AC", "rover",
     "\xc3\xbc"
     "ber\xe2\x82\xac"},
    {"rover", "50%off", "rover", "50%off"},  // not an escape: taken as written
};

TEST(NtripCredentialsTest, PercentEncodedSecretsReachTheCasterExactlyAndAreShownNowhere) {
  for (const auto& c : kCredentials) {
    SCOPED_TRACE(c.encoded_pass);
    testing::LogCapture logs;
    const std::string icy = "ICY 200 OK\r\n";
    testing::LoopbackServer caster(std::vector<std::uint8_t>(icy.begin(), icy.end()));
    const std::string cmdline =
        std::string("ntripclt://") + c.encoded_user + ":" + c.encoded_pass + "@" + caster.address() + "/MP";
    auto comm = CreateCommFromCmdLine(cmdline);
    ASSERT_TRUE(comm.ok()) << comm.error();
    (*comm)->Start();
    ASSERT_TRUE(caster.WaitReceived([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }));
    (*comm)->Stop();

    const std::string request = caster.received();
    const std::string prefix = "Authorization: Basic ";
    const auto at = request.find(prefix);
    ASSERT_NE(at, std::string::npos) << request;
    const auto end = request.find("\r\n", at);
    const std::string b64 = request.substr(at + prefix.size(), end - at - prefix.size());
    EXPECT_EQ(Base64Decode(b64), c.user + ":" + c.pass);

    std::string shown = MaskCmdLine(cmdline) + "\n";
    for (const auto& m : logs.messages()) shown += m + "\n";
    EXPECT_EQ(shown.find(c.pass), std::string::npos) << shown;
    EXPECT_EQ(shown.find(c.encoded_pass), std::string::npos) << shown;
    EXPECT_EQ(shown.find(b64), std::string::npos) << shown;
  }
}

TEST(NtripCredentialsTest, ARawSlashInThePasswordIsRefusedAndStillMasked) {
  const std::string cmdline = "ntripclt://usr:pa/ss@127.0.0.1:2101/MP";
  EXPECT_EQ(MaskCmdLine(cmdline), "ntripclt://usr:***@127.0.0.1:2101/MP");
  EXPECT_EQ(MaskCmdLine("ntripcltex://usr:a/b@c@127.0.0.1:2101/MP/gga"), "ntripcltex://usr:***@127.0.0.1:2101/MP/gga");
  const auto made = CreateCommFromCmdLine(cmdline);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(),
            "非法的命令行参数(ntripclt://usr:***@127.0.0.1:2101/MP): a '/' in a user name or password must be "
            "written as %2F");
}

// Passwords with a raw '/' and '@', ':', '{' or '"' around it; "9431" makes the first piece a
// valid port.
const char* const kRawPasswords[] = {"Pq1/Pq2",      "Pq1/Pq2@Pq3",      "Pq1@Pq2/Pq3", "Pq1:Pq2/Pq3",
                                     "9431/Pq2@Pq3", "Pq1/Pq2/Pq3/{Pq4", "Pq1/\"Pq2"};

struct RawCase {
  const char* line;     // {} stands for the password
  const char* refusal;  // the words of the refusal; empty: the line is read as meant
  bool only_with_at;    // refused only when the password holds an '@'
};
const RawCase kRawCases[] = {
    {"ntripclt://rover:{}@127.0.0.1:2101/MP", "a '/' in a user name or password must be written as %2F", false},
    {"ntripcltex://rover:{}@127.0.0.1:2101/MP/114.5,30.5", "a '/' in a user name or password must be written as %2F",
     false},
    {"ntrip2clt://rover:{}@127.0.0.1:2101/MP", "a '/' in a user name or password must be written as %2F", false},
    {"ntrip2clts://rover:{}@127.0.0.1:2101/MP//%7B%22insecure%22%3A1%7D",
     "a '/' in a user name or password must be written as %2F", false},
    {"tcp://rover:{}@127.0.0.1:2101", "user or password in an address that takes none", false},
    {"ntripsvr://{}@127.0.0.1:2101/MP", "a '@' in the password must be written as %40", true},
    {"ntrip2svr://rover:{}@127.0.0.1:2101/MP", "", false},  // split at the last '@': read as meant
};

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

TEST(NtripCredentialsTest, RawSeparatorsInAPasswordAreReadAsMeantOrRefusedAndNeverShown) {
  for (const RawCase& c : kRawCases) {
    for (const std::string password : kRawPasswords) {
      std::string line = c.line;
      line.replace(line.find("{}"), 2, password);
      SCOPED_TRACE(line);
      const bool refused = c.refusal[0] != '\0' && (!c.only_with_at || password.find('@') != std::string::npos);
      testing::LogCapture logs;
      std::string shown = MaskCmdLine(line) + "\n";
      const auto made = CreateCommFromCmdLine(line);
      EXPECT_EQ(!made.ok(), refused) << (made.ok() ? "made" : made.error());
      if (made.ok()) {
        // Read as meant: the caster's address is the dialled one.
        if (const auto* svr = dynamic_cast<const CommNtripSvr*>(made->get())) {
          EXPECT_EQ(svr->address(), "127.0.0.1:2101");
        }
      } else {
        EXPECT_NE(made.error().find(c.refusal), std::string::npos) << made.error();
        shown += made.error() + "\n";
      }
      // As a channel of a bundle: the inner refusal is a log line of its own.
      const std::string bundle = R"(multichannel://{"list":[{"cmdline":)" + JsonQuoted(line) + "}]}";
      shown += MaskCmdLine(bundle) + "\n";
      const auto made_bundle = CreateCommFromCmdLine(bundle);
      ASSERT_TRUE(made_bundle.ok()) << made_bundle.error();
      std::string logged;
      for (const auto& m : logs.messages()) logged += m + "\n";
      if (refused) {
        EXPECT_NE(logged.find(c.refusal), std::string::npos) << logged;
      }
      shown += logged;
      for (const std::string& piece : testing::SecretPieces(password))
        EXPECT_EQ(shown.find(piece), std::string::npos) << shown;
    }
  }
}

TEST(NtripCredentialsTest, AddressesThatCanNeverBeDialledAreRefusedAtCreation) {
  struct Case {
    std::string cmdline;
    std::string error;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:99999",
       "创建TcpClient失败: 命令参数(tcp://127.0.0.1:99999)非法: address 127.0.0.1:99999: port \"99999\" is not a "
       "number from 1 to 65535"},
      {"tcp://127.0.0.1:abc",
       "创建TcpClient失败: 命令参数(tcp://127.0.0.1:abc)非法: address 127.0.0.1: the port is not a number from 1 to "
       "65535"},
      {"tcp://127.0.0.1", "创建TcpClient失败: 命令参数(tcp://127.0.0.1)非法: address 127.0.0.1: no port"},
      {"tcp://u:secret@127.0.0.1:1",
       "创建TcpClient失败: 命令参数(tcp://u:***@127.0.0.1:1)非法: address ***@127.0.0.1:1: user or password in an "
       "address that takes none"},
      {"ntripclt://u:secret@127.0.0.1:0/MP",
       "非法的命令行参数(ntripclt://u:***@127.0.0.1:0/MP): address 127.0.0.1:0: port \"0\" is not a number from 1 "
       "to 65535"},
      {"ntripcltex://caster.example/MP",
       "非法的命令行参数(ntripcltex://caster.example/MP): address caster.example: no port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    const auto made = CreateCommFromCmdLine(c.cmdline);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error(), c.error);
  }
}

}  // namespace
}  // namespace rtcmscope::endpoint
