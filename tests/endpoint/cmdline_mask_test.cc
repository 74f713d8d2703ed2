#include "endpoint/cmdline_mask.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "endpoint/url_escape.h"

namespace rtcmscope::endpoint {
namespace {

TEST(CmdLineMaskTest, MasksTheSecretsOfEverySchemeForm) {
  struct Case {
    const char* in;
    const char* out;  // null: unchanged
  };
  const Case cases[] = {
      // Schemes without credentials in their grammar.
      {"tcp://10.0.0.1:2101", nullptr},
      {"tcp://10.0.0.1:2101/$GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,*76", nullptr},
      {"tcp://u:pw1@10.0.0.1:2101", "tcp://u:***@10.0.0.1:2101"},
      {"tcpsvr://0.0.0.0:2101/10/60/yes", nullptr},
      {"tcpsvr2://:2101/0/30", nullptr},
      {"com://COM3:9600/anything", nullptr},
      {"filew://1/D:\\rtcm\\$yyyy$$mm$$dd$\\$hh$.rtcm", nullptr},
      {"fileREW://0/C:\\a@b:c\\latest.bin", nullptr},
      {"filewEx://%7B%22isutc%22%3A0%2C%22bufsize%22%3A65536%7D/data_$yyyy$.bin", nullptr},
      // NTRIP server, version 1: password@ up to the first '@' (and any '@' left in the address).
      {"ntripsvr://s3cret@10.0.0.2:2101/MP/60", "ntripsvr://***@10.0.0.2:2101/MP/60"},
      {"ntripsvr://p@ss@10.0.0.2:2101/MP", "ntripsvr://***@10.0.0.2:2101/MP"},
      {"ntripsvr://p/w@10.0.0.2:2101/MP", "ntripsvr://***@10.0.0.2:2101/MP"},
      {"ntripsvr://@10.0.0.2:2101/MP", "ntripsvr://***@10.0.0.2:2101/MP"},
      {"ntripsvr://10.0.0.2:2101/MP", nullptr},
      // NTRIP server, version 2: user:password@ up to the last '@' of the rest.
      {"ntrip2svr://user:pw@10.0.0.2:2101/A/B", "ntrip2svr://user:***@10.0.0.2:2101/A/B"},
      {"ntrip2svr://user:p:w@x@10.0.0.2:2101/MP", "ntrip2svr://user:***@10.0.0.2:2101/MP"},
      {"ntrip2svr://user@10.0.0.2:2101/MP", nullptr},
      {"ntrip2svr://10.0.0.2:2101/MP", nullptr},
      // NTRIP clients: credentials in the first field; the configuration may carry URLs.
      {"ntripclt://user:pw@caster:2101/MP", "ntripclt://user:***@caster:2101/MP"},
      {"ntripclt://user:@caster:2101/MP", "ntripclt://user:***@caster:2101/MP"},
      {"ntripclt://us:p@ss@caster:2101/MP/114.5,30.5", "ntripclt://us:***@caster:2101/MP/114.5,30.5"},
      {"ntripclt://user@caster:2101/MP", nullptr},
      {"ntripclt://caster:2101/MP/114.5,30.5", nullptr},
      {"ntripcltex://u:pw@h:1/MP//%7B%22rand%22%3A5%7D", "ntripcltex://u:***@h:1/MP//%7B%22rand%22%3A5%7D"},
      {"ntripclt://h:1/MP//%7B%22gen-path%22%3A%22https%3A%2F%2Fa%3Ab%40t.example%2Ftrack.txt%22%7D",
       "ntripclt://h:1/MP//%7B%22gen-path%22%3A%22https%3A%2F%2Fa%3A***%40t.example%2Ftrack.txt%22%7D"},
      {R"(ntripclt://h:1/MP//{"gen-path":"http://a:b@x/t"})", R"(ntripclt://h:1/MP//{"gen-path":"http://a:***@x/t"})"},
      // RSA wrappers: the private key goes, the public key stays; inner command lines are masked.
      {"rsa-en-pub://MIGfMA0GCSqGSIb3%2Bx%2Fy%3D/0/tcp://10.0.0.7:5017", nullptr},
      {"rsa-de-pri://MIICXAIBAAKBgQC%2Bx%2Fy%3D/1/tcp://10.0.0.7:5017", "rsa-de-pri://***/1/tcp://10.0.0.7:5017"},
      {"rsa-de-pri://MIIC+ab/cd/ef==/0/tcp://h:1", "rsa-de-pri://***/0/tcp://h:1"},  // key with raw '/'
      {"rsa-de-pri://KEY/tcp://h:1", "rsa-de-pri://***/tcp://h:1"},
      {"rsa-de-pri://KEY/1", "rsa-de-pri://***"},
      {"rsa-de-pri://KEY", "rsa-de-pri://***"},
      {"rsa-de-pri://", nullptr},
      {"rsa-de-pri://KEY/0/ntripclt://u:pw@h:1/MP", "rsa-de-pri://***/0/ntripclt://u:***@h:1/MP"},
      {"rsa-en-pub://PUB/0/rsa-de-pri://PRI/0/tcp://h:1", "rsa-en-pub://PUB/0/rsa-de-pri://***/0/tcp://h:1"},
      {"rsa-en-pub://PUB/1/ntrip2svr://u:pw@h:1/MP", "rsa-en-pub://PUB/1/ntrip2svr://u:***@h:1/MP"},
      // Other wrappers.
      {"nmeagetter://ntripclt://u:pw@h:1/MP", "nmeagetter://ntripclt://u:***@h:1/MP"},
      {"nmeagetter://com://COM3:9600", nullptr},
      {"tasksender://1000/hex:B5 62/ntripsvr://pw@h:1/MP", "tasksender://1000/hex:B5 62/ntripsvr://***@h:1/MP"},
      {"tasksender://5000/%24PASHQ%2CPRT%0D%0A/tcp://10.0.0.7:5017", nullptr},
      {"tasksender://1000/hello", nullptr},
      // Percent-escaped inner command lines, and a whole escaped command line.
      {"tasksender://1000/x/ntripclt%3A%2F%2Fu%3Apw%40h%3A1%2FMP",
       "tasksender://1000/x/ntripclt%3A%2F%2Fu%3A***%40h%3A1%2FMP"},
      {"rsa-de-pri://KEY/0/ntrip2svr%3a%2f%2fu%3apw%40h%3a1%2fMP",
       "rsa-de-pri://***/0/ntrip2svr%3A%2F%2Fu%3A***%40h%3A1%2FMP"},
      {"ntripsvr%3A%2F%2Fpw%40h%3A1%2FMP", "ntripsvr%3A%2F%2F***%40h%3A1%2FMP"},
      {"tasksender://1000/x/tcp%3A%2F%2Fh%3A1", nullptr},
      // Multi-channel: command lines inside the JSON, JSON escapes included.
      {R"(multichannel://{"caption":"base","list":[{"cmdline":"ntripclt://u:pw@h:1/MP","caption":"主站"},{"cmdline":"tcp://10.0.0.6:9000","caption":"backup"}]})",
       R"(multichannel://{"caption":"base","list":[{"cmdline":"ntripclt://u:***@h:1/MP","caption":"主站"},{"cmdline":"tcp://10.0.0.6:9000","caption":"backup"}]})"},
      {R"(multichannel://{"list":[{"cmdline":"rsa-de-pri:\/\/KEY\/0\/tcp:\/\/h:1","cmdconf":{"gen-path":"http://a:b@x"}}]})",
       R"(multichannel://{"list":[{"cmdline":"rsa-de-pri://***/0/tcp://h:1","cmdconf":{"gen-path":"http://a:***@x"}}]})"},
      {R"(multichannel://{"list":[{"cmdline":"ntripclt://u:pw\u0040h:1/\"MP\u4e3b"}]})",
       R"(multichannel://{"list":[{"cmdline":"ntripclt://u:***@h:1/\"MP主"}]})"},
      {R"(multichannel://{"list":[{"cmdline":"ntrip2svr://u:pw@h:1/MP)",
       R"(multichannel://{"list":[{"cmdline":"ntrip2svr://u:***@h:1/MP)"},
      // Texts of no known scheme: conservative.
      {"foo://user:secret@host/x", "foo://user:***@host/x"},
      {"NTRIPCLT://u:pw@h:1/MP", "NTRIPCLT://u:***@h:1/MP"},
      {"http://a:b@c:d@e/f", "http://a:***@e/f"},
      {"foo://host:1/x", nullptr},
      {"abc", nullptr},
      {"", nullptr},
      {"50%", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskCmdLine(c.in), c.out != nullptr ? c.out : c.in);
  }
}

// Wraps `inner` in one randomly chosen wrapper form; a private key added on the way goes into
// `secrets`.
std::string Wrap(const std::string& inner, std::mt19937& rng, std::vector<std::string>& secrets) {
  const auto json_quote = [](const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  };
  switch (std::uniform_int_distribution<int>(0, 6)(rng)) {
    case 0: return "nmeagetter://" + inner;
    case 1: return "tasksender://1000/hex:01/" + inner;
    case 2: return "tasksender://1000/hex:01/" + QueryEscapeUrl(inner);
    case 3: return "rsa-en-pub://PUBKEY%2B/0/" + inner;
    case 4: {
      secrets.push_back("PrivKey" + std::to_string(secrets.size()));
      return "rsa-de-pri://" + secrets.back() + "%2Fz/1/" + inner;
    }
    case 5: return R"(multichannel://{"caption":"c","list":[{"sn":1,"cmdline":)" + json_quote(inner) + "}]}";
    default: return "ntripclt://h:1/MP//" + QueryEscapeUrl(R"({"gen-path":)" + json_quote(inner) + "}");
  }
}

TEST(CmdLineMaskTest, NoSecretSurvivesRandomNesting) {
  const char* const leaves[] = {
      "ntripclt://user:Secret0@h:2101/MP",   "ntripcltex://user:Secret0@h:2101/MP/1,2",
      "ntrip2svr://user:Secret0@h:2101/MP",  "ntripsvr://Secret0@h:2101/MP/60",
      "rsa-de-pri://Secret0/0/tcp://h:2101", "https://user:Secret0@h/track.txt",
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::vector<std::string> secrets = {"Secret0"};
    std::string cmd = leaves[static_cast<std::size_t>(i) % std::size(leaves)];
    const int depth = std::uniform_int_distribution<int>(1, 5)(rng);
    for (int d = 0; d < depth; ++d) cmd = Wrap(cmd, rng, secrets);
    const std::string masked = MaskCmdLine(cmd);
    SCOPED_TRACE(cmd);
    for (const std::string& secret : secrets) EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
    EXPECT_NE(masked.find("***"), std::string::npos) << masked;
  }
}

TEST(CmdLineMaskTest, DeepNestingAndHostileTextNeverLeakOrThrow) {
  std::string deep = "ntripclt://u:Secret0@h:1/MP";
  for (int i = 0; i < 2000; ++i) deep = "nmeagetter://" + deep;
  const std::string masked = MaskCmdLine(deep);
  EXPECT_EQ(masked.find("Secret0"), std::string::npos);
  EXPECT_NE(masked.find("***"), std::string::npos);

  std::string brackets(100000, '[');
  EXPECT_EQ(MaskCmdLine(brackets), brackets);

  // Random splices of scheme fragments and separators: masking returns, whatever it is given.
  const char* const parts[] = {"rsa-de-pri://",
                               "ntripclt://",
                               "multichannel://",
                               "tasksender://",
                               "nmeagetter://",
                               "/",
                               "@",
                               ":",
                               "%",
                               "%3A%2F%2F",
                               "\"",
                               "\\u",
                               "{",
                               "[",
                               "}",
                               "a",
                               "\\"};
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int k = 0; k < n; ++k) text += parts[std::uniform_int_distribution<std::size_t>(0, std::size(parts) - 1)(rng)];
    (void)MaskCmdLine(text);
  }
}

}  // namespace
}  // namespace rtcmscope::endpoint
