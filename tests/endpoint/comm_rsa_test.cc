#include "endpoint/comm_rsa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "endpoint/comm_listeners.h"
#include "endpoint/comm_registry.h"
#include "log/logger.h"
#include "support/hex_text.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/recording_listener.h"
#include "testing/rsa_test_keys.h"
#include "testing/testing.h"

namespace rtcmscope::endpoint {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::RecordingListener;
using testing::RsaTestKeys;

// An inner endpoint driven by the test: it records what the wrapper sends and raises the events
// the test asks for, on the test's thread.
class FakeComm final : public I_Comm {
 public:
  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  int Send(std::span<const std::uint8_t> data, int len) override {
    // A len from 1 up to one less than the data's size cuts the data; 0, a negative or a larger
    // len leaves it whole.
    if (len >= 1 && static_cast<std::size_t>(len) < data.size()) data = data.first(static_cast<std::size_t>(len));
    std::lock_guard lock(mu_);
    sends_.emplace_back(data.begin(), data.end());
    // The wrapper hands this count on as the result of its own Send, so tests can compare it with
    // the ciphertext size.
    return static_cast<int>(data.size());
  }
  void Start() override { ++starts; }
  void Stop() noexcept override { ++stops; }

  void Connect() { listeners.RaiseConnect(*this); }
  // Tests look at the listener's record as soon as this returns, so the wrapper has to deliver
  // within the call and not later.
  void Deliver(std::span<const std::uint8_t> data) { listeners.RaiseReceive(*this, data); }
  // Returns a copy taken under the lock, so the caller can go through it while further sends are
  // recorded.
  std::vector<Bytes> sends() const {
    std::lock_guard lock(mu_);
    return sends_;
  }
  void ClearSends() {
    std::lock_guard lock(mu_);
    sends_.clear();
  }

  // Public so that tests can count the entries and see whether a wrapper is attached to this
  // endpoint.
  CommListeners listeners;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> sends_;
};

std::shared_ptr<FakeComm>& LastFake() {
  static std::shared_ptr<FakeComm> last;
  return last;
}

// "rsafake://" makes a FakeComm and remembers it, so a wrapper built from a command line can be
// driven from its inner side.
void RegisterFakeScheme() {
  // The initializer of a static runs once per process, however often this function is called. A
  // second registration of the same name would be refused.
  static const bool registered = [] {
    (void)RegisterCreate("rsafake://", [](const std::vector<std::string>&, const CommCreateOptions&) -> CommResult {
      // Each creation replaces the slot. An earlier fake lives on only where a wrapper or a test
      // still holds it.
      LastFake() = std::make_shared<FakeComm>();
      return std::shared_ptr<I_Comm>(LastFake());
    });
    return true;
  }();
  (void)registered;
}

// Key pairs made once per test program: two 1024-bit pairs (the second for "wrong key" cases) and
// one 2048-bit pair.
const RsaTestKeys& Keys(int bits, int which = 0) {
  // Static, so that the key files stay available for as long as tests may pass their paths to
  // openssl.
  static testing::TempDir dir;
  static std::map<std::pair<int, int>, RsaTestKeys> made;
  // Indexing inserts an empty entry for a new pair, and its bits of 0 mark it as not made yet. Map
  // elements do not move when others are inserted, so references returned earlier stay valid.
  auto& keys = made[{bits, which}];
  if (keys.bits == 0) {
    // Each pair gets a directory of its own, for example k1024_1 for the second 1024-bit pair, so
    // the files cannot overwrite each other.
    const auto sub = dir.path() / ("k" + std::to_string(bits) + "_" + std::to_string(which));
    std::filesystem::create_directories(sub);
    keys = testing::MakeRsaTestKeys(bits, sub);
  }
  return keys;
}

// When the creation failed, comm and inner stay null while out is still set, so a test should
// check comm before it uses the rest.
struct Wrapped {
  std::shared_ptr<I_Comm> comm;
  std::shared_ptr<FakeComm> inner;
  std::shared_ptr<RecordingListener> out = std::make_shared<RecordingListener>();
};

// A wrapper made from its command line around a fresh fake inner endpoint, with a recording
// listener attached.
Wrapped Make(const std::string& cmdline) {
  RegisterFakeScheme();
  Wrapped w;
  auto made = CreateCommFromCmdLine(cmdline);
  EXPECT_TRUE(made.ok()) << made.error();
  if (!made.ok()) return w;
  w.comm = *made;
  // Must come right after the creation, before another one replaces the slot.
  w.inner = LastFake();
  w.comm->AddListener(w.out);
  return w;
}

// The key goes in escaped because a '/' in its Base64 text would be taken for the end of the
// field. Flag "0" makes this endpoint encrypt what is sent and leave alone what is received.
std::string Encryptor(const RsaTestKeys& k, const std::string& flag = "0") {
  return "rsa-en-pub://" + k.public_escaped + "/" + flag + "/rsafake://";
}
// With the default flag "0" this endpoint decrypts in both directions.
std::string Decryptor(const RsaTestKeys& k, const std::string& flag = "0") {
  return "rsa-de-pri://" + k.private_escaped + "/" + flag + "/rsafake://";
}

// The generator's sequence is fixed by the standard, so the same size and seed give the same bytes
// on each run; only the low 8 bits of each number are kept.
Bytes Pattern(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Ciphertext of `plain` made by the encrypting endpoint with the public key of `k`.
Bytes Encrypt(const RsaTestKeys& k, const Bytes& plain) {
  auto enc = Make(Encryptor(k));
  (void)enc.comm->Send(plain, 0);
  const auto sends = enc.inner->sends();
  // The encrypter puts all its blocks into one inner Send, so the first entry is the whole
  // ciphertext. If nothing was sent, the caller gets an empty buffer along with the recorded
  // failure.
  EXPECT_EQ(sends.size(), 1u);
  return sends.empty() ? Bytes() : sends[0];
}

// ---------------------------------------------------------------------------------------------

class RsaKeySizeTest : public ::testing::TestWithParam<int> {
 protected:
  const RsaTestKeys& keys() const { return Keys(GetParam()); }
  // The size of one ciphertext block, equal to the key size in bytes: 128 for 1024 bits and 256
  // for 2048 bits.
  std::size_t k() const { return static_cast<std::size_t>(GetParam() / 8); }
};

TEST_P(RsaKeySizeTest, SendCutsIntoPiecesOfKMinus11AndTheDecrypterRestoresThem) {
  const std::size_t k = this->k();
  // PKCS #1 v1.5 padding takes at least 11 bytes of each block, which leaves 117 bytes of
  // plaintext for a 1024-bit key and 245 for a 2048-bit key.
  const std::size_t piece = k - 11;
  auto enc = Make(Encryptor(keys()));
  auto dec = Make(Decryptor(keys()));
  ASSERT_TRUE(enc.comm && dec.comm);
  EXPECT_EQ(std::dynamic_pointer_cast<CommRSAEncrptPublic>(enc.comm)->BlockSize(), piece);
  EXPECT_EQ(std::dynamic_pointer_cast<CommRSADecrptPrivate>(dec.comm)->BlockSize(), k);
  for (const std::size_t n :
       {std::size_t{1}, piece - 1, piece, piece + 1, 2 * piece, 2 * piece + 1, std::size_t{1000}}) {
    SCOPED_TRACE("plaintext bytes " + std::to_string(n));
    enc.inner->ClearSends();
    const Bytes plain = Pattern(n, static_cast<std::uint32_t>(n));
    // Rounds up to whole blocks. With pieces of 117 bytes, 117 bytes give 233 / 117 = 1 block and
    // 118 bytes give 234 / 117 = 2.
    const std::size_t blocks = (n + piece - 1) / piece;
    const int sent = enc.comm->Send(plain, 0);
    const auto sends = enc.inner->sends();
    ASSERT_EQ(sends.size(), 1u) << "all blocks go out in one inner Send";
    EXPECT_EQ(sends[0].size(), blocks * k);
    EXPECT_EQ(sent, static_cast<int>(blocks * k)) << "the inner Send's result";

    // The listener keeps adding to one record over all sizes, so each round looks only at what
    // came after this snapshot.
    const auto before = dec.out->record();
    dec.inner->Deliver(sends[0]);
    const auto after = dec.out->record();
    EXPECT_EQ(after.receives - before.receives, static_cast<int>(blocks)) << "one delivery per block";
    EXPECT_EQ(Bytes(after.bytes.begin() + static_cast<std::ptrdiff_t>(before.bytes.size()), after.bytes.end()), plain);
  }
  // len cuts the data; a len below 1 means all of it.
  enc.inner->ClearSends();
  // With a len of 5 only the first 5 of these 300 bytes are encrypted, which makes a single block.
  const Bytes plain = Pattern(300, 7);
  (void)enc.comm->Send(plain, 5);
  // A new listener starts with an empty record, so the bytes from the sizes above need not be
  // subtracted.
  dec.out = std::make_shared<RecordingListener>();
  dec.comm->AddListener(dec.out);
  dec.inner->Deliver(enc.inner->sends().at(0));
  EXPECT_EQ(dec.out->record().bytes, Bytes(plain.begin(), plain.begin() + 5));
}

TEST_P(RsaKeySizeTest, BlocksAgreeWithTheOpensslCommandBothWays) {
  testing::TempDir dir;
  // Two full pieces, so the ciphertext is exactly two blocks, and the second block starts at byte
  // k.
  const Bytes plain = Pattern(2 * (k() - 11), 99);
  // Ours encrypted, openssl decrypts each block.
  const Bytes cipher = Encrypt(keys(), plain);
  ASSERT_EQ(cipher.size(), 2 * k());
  Bytes recovered;
  // One pkeyutl call decrypts a single RSA block, so the ciphertext is cut up and each half goes
  // through a file of its own.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto blk = dir.path() / ("b" + std::to_string(i));
    {
      // The enclosing block closes the stream, so the bytes are in the file before openssl opens
      // it.
      std::ofstream f(blk, std::ios::binary);
      f.write(reinterpret_cast<const char*>(cipher.data() + i * k()), static_cast<std::streamsize>(k()));
    }
    const auto r = testing::RunCommand("openssl pkeyutl -decrypt -inkey " + keys().private_pem.string() +
                                       " -pkeyopt rsa_padding_mode:pkcs1 -in " + blk.string() + " -out " +
                                       blk.string() + ".out 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    const auto part = testing::ReadFileBytes(blk.string() + ".out");
    recovered.insert(recovered.end(), part.begin(), part.end());
  }
  EXPECT_EQ(recovered, plain);

  // openssl encrypts, ours decrypts.
  const auto in = dir.path() / "plain";
  {
    std::ofstream f(in, std::ios::binary);
    // Writes only the first piece, the most that one RSA operation with this padding can take.
    f.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(k() - 11));
  }
  // A private key file also contains the public numbers, so the same file serves for encrypting.
  const auto r =
      testing::RunCommand("openssl pkeyutl -encrypt -inkey " + keys().private_pem.string() +
                          " -pkeyopt rsa_padding_mode:pkcs1 -in " + in.string() + " -out " + in.string() + ".enc 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  auto dec = Make(Decryptor(keys()));
  dec.inner->Deliver(testing::ReadFileBytes(in.string() + ".enc"));
  EXPECT_EQ(dec.out->record().bytes, Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(k() - 11)));
}

TEST_P(RsaKeySizeTest, DecrypterReassemblesBlocksFromAnyCutOfTheStream) {
  const Bytes plain = Pattern(3000, 5);
  const Bytes cipher = Encrypt(keys(), plain);
  std::mt19937 rng(1234);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new decrypter for each round, so that neither cached bytes nor recorded output carry over.
    auto dec = Make(Decryptor(keys()));
    for (std::size_t off = 0; off < cipher.size();) {
      // Cuts are 1 to 2k bytes long, limited to what is left, so a delivery may end inside a
      // block, complete one, or span several.
      const std::size_t n = std::min<std::size_t>(1 + rng() % (2 * k()), cipher.size() - off);
      dec.inner->Deliver(std::span(cipher).subspan(off, n));
      off += n;
      // Every whole block present has been delivered at once; only a partial block waits.
      EXPECT_EQ(dec.out->size(), std::min(off / k() * (k() - 11), plain.size()));
    }
    EXPECT_EQ(dec.out->record().bytes, plain);
  }
}

INSTANTIATE_TEST_SUITE_P(Bits, RsaKeySizeTest, ::testing::Values(1024, 2048),
                         [](const auto& p) { return std::to_string(p.param); });

// ---------------------------------------------------------------------------------------------

TEST(CommRSADecrptPrivateTest, ExactlyOneBlockDeliversItAndAConnectRestartsTheBlockCount) {
  const auto& keys = Keys(1024);
  // Two full pieces for a 1024-bit key, which become 2 * 128 = 256 bytes of ciphertext.
  const Bytes plain = Pattern(117 * 2, 3);
  const Bytes cipher = Encrypt(keys, plain);
  auto dec = Make(Decryptor(keys));
  auto rsa = std::dynamic_pointer_cast<CommRSADecrptPrivate>(dec.comm);

  // One byte short of a block, so nothing may come out yet.
  dec.inner->Deliver(std::span(cipher).first(127));
  EXPECT_EQ(dec.out->size(), 0u);
  dec.inner->Deliver(std::span(cipher).subspan(127, 1));
  EXPECT_EQ(dec.out->record().bytes, Bytes(plain.begin(), plain.begin() + 117)) << "the 128th byte completes the block";
  EXPECT_EQ(rsa->CachedBytes(), 0u);

  // Half a block, then the connection is replaced: the stale half must not shift the new stream.
  testing::LogCapture logs;
  // The first 60 bytes of the second block, which have to wait in the cache.
  dec.inner->Deliver(std::span(cipher).subspan(128, 60));
  EXPECT_EQ(rsa->CachedBytes(), 60u);
  dec.inner->Connect();
  EXPECT_EQ(rsa->CachedBytes(), 0u);
  // The new connection delivers both blocks from the beginning. With the stale bytes still cached,
  // the first block would have been made of 60 old and 68 new bytes.
  dec.inner->Deliver(cipher);
  const auto got = dec.out->record().bytes;
  // 117 bytes from the single block before the reconnect, then both blocks again.
  ASSERT_EQ(got.size(), 117u + 234u);
  EXPECT_EQ(Bytes(got.begin() + 117, got.end()), plain);
  EXPECT_TRUE(logs.entries().empty());
  EXPECT_EQ(dec.out->connects(), 0) << "the inner endpoint's connects are not passed on";
}

TEST(CommRSADecrptPrivateTest, ABlockOfAnotherKeyIsLoggedAndSkippedAndTheNextStillDecrypts) {
  const Bytes good_plain = Pattern(117, 11);
  // Made with the second 1024-bit pair. Its block is also 128 bytes long, so skipping it leaves
  // the decrypter exactly at the start of the good block.
  const Bytes foreign = Encrypt(Keys(1024, 1), Pattern(50, 12));
  const Bytes good = Encrypt(Keys(1024), good_plain);
  ASSERT_EQ(foreign.size(), 128u);
  Bytes stream = foreign;
  stream.insert(stream.end(), good.begin(), good.end());

  testing::LogCapture logs;
  auto dec = Make(Decryptor(Keys(1024)));
  // Both blocks arrive in one delivery, so the failure of the first must not end the loop over the
  // rest.
  dec.inner->Deliver(stream);
  EXPECT_EQ(dec.out->record().bytes, good_plain);
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::kLevelWarn);
  EXPECT_EQ(entries[0].type, "RSA");
  // The entry gives the length of the failed block and then its bytes as received, in hex with
  // blanks between them.
  EXPECT_EQ(entries[0].msg, "解密Buf失败:[128]" + support::BufToHexStr(foreign, 0, " "));
}

// ---------------------------------------------------------------------------------------------
// Which way each endpoint transforms data, for every flag.

enum class Way { kUnchanged, kEncrypted, kDecrypted };

// One endpoint and flag, with what is expected to happen to data in each direction; the name
// becomes part of the test's name.
struct DirectionCase {
  std::string name;
  bool decrypter;
  std::string flag;
  Way send;
  Way receive;
};

class RsaDirectionTest : public ::testing::TestWithParam<DirectionCase> {};

TEST_P(RsaDirectionTest, SendAndReceiveFollowTheFlag) {
  const auto& c = GetParam();
  const auto& keys = Keys(1024);
  const Bytes plain = Pattern(200, 21);       // two pieces of plaintext
  const Bytes cipher = Encrypt(keys, plain);  // two blocks
  auto w = Make(c.decrypter ? Decryptor(keys, c.flag) : Encryptor(keys, c.flag));
  ASSERT_TRUE(w.comm);

  // Send: plaintext into an encrypter, ciphertext into a decrypter.
  const Bytes& input = c.decrypter ? cipher : plain;
  (void)w.comm->Send(input, 0);
  const auto sends = w.inner->sends();
  Bytes sent;
  // The pieces are joined because the number of inner sends depends on the direction: encrypting
  // makes one for all blocks, decrypting one for each block.
  for (const auto& s : sends) sent.insert(sent.end(), s.begin(), s.end());
  switch (c.send) {
    case Way::kUnchanged: EXPECT_EQ(sent, input); break;
    case Way::kEncrypted: {
      // 200 bytes are cut into 117 and 83, and each becomes a block of 128. The padding is random,
      // so the ciphertext cannot be compared directly; a second endpoint decrypts it.
      ASSERT_EQ(sent.size(), 256u);
      auto dec = Make(Decryptor(keys));
      dec.inner->Deliver(sent);
      EXPECT_EQ(dec.out->record().bytes, plain);
      break;
    }
    case Way::kDecrypted:
      EXPECT_EQ(sent, plain);
      EXPECT_EQ(sends.size(), 2u) << "one inner Send per block";
      break;
  }

  // Receive.
  w.inner->Connect();
  // The same input as for Send: plaintext for an encrypter, ciphertext for a decrypter.
  w.inner->Deliver(input);
  const auto got = w.out->record();
  // The connect raised on the inner endpoint must not reach the wrapper's own listeners, whatever
  // the flag is.
  EXPECT_EQ(got.connects, 0);
  switch (c.receive) {
    case Way::kUnchanged: EXPECT_EQ(got.bytes, input); break;
    case Way::kEncrypted: {
      // Unlike Send, which gathers all blocks into one call, the receiving side hands on each
      // encrypted piece separately.
      EXPECT_EQ(got.receives, 2) << "one delivery per encrypted piece";
      ASSERT_EQ(got.bytes.size(), 256u);
      auto dec = Make(Decryptor(keys));
      dec.inner->Deliver(got.bytes);
      EXPECT_EQ(dec.out->record().bytes, plain);
      break;
    }
    case Way::kDecrypted: EXPECT_EQ(got.bytes, plain); break;
  }
}

// For the encrypter, flag 0 encrypts what is sent, 1 what is received, and 2 neither; "x1" is not
// a number and acts like 0. The decrypter decrypts received data under each flag listed, and sent
// data only under flag 0.
INSTANTIATE_TEST_SUITE_P(
    Flags, RsaDirectionTest,
    ::testing::Values(DirectionCase{"EncrypterFlag0", false, "0", Way::kEncrypted, Way::kUnchanged},
                      DirectionCase{"EncrypterFlag1", false, "1", Way::kUnchanged, Way::kEncrypted},
                      DirectionCase{"EncrypterFlag2", false, "2", Way::kUnchanged, Way::kUnchanged},
                      DirectionCase{"EncrypterFlagNotANumber", false, "x1", Way::kEncrypted, Way::kUnchanged},
                      DirectionCase{"DecrypterFlag0", true, "0", Way::kDecrypted, Way::kDecrypted},
                      DirectionCase{"DecrypterFlag1", true, "1", Way::kUnchanged, Way::kDecrypted},
                      DirectionCase{"DecrypterFlagNegative", true, "-3", Way::kUnchanged, Way::kDecrypted}),
    [](const auto& p) { return p.param.name; });

// ---------------------------------------------------------------------------------------------

TEST(CommRSAEncrptPublicTest, AFailedEncryptionLogsItsLengthAndCauseNeverThePlaintext) {
  testing::LogCapture logs;
  auto inner = std::make_shared<FakeComm>();
  // Built directly with a null key, so the encryption fails with a known cause.
  auto enc = std::make_shared<CommRSAEncrptPublic>(nullptr, 0);
  enc->SetInnerComm(inner);
  const std::string secret = "SECRET-PLAINTEXT";
  // The failed piece is dropped: the result is 0 and the inner endpoint is not sent anything.
  EXPECT_EQ(enc->Send(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), 0), 0);
  EXPECT_TRUE(inner->sends().empty());
  const auto entries = logs.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, "RSA");
  // 16 is the length of the plaintext in bytes.
  EXPECT_EQ(entries[0].msg, "加密Buf失败:[16]no public key");
  // The first four bytes in the hex form that the decrypter's log uses; finding them would mean
  // that the message carries the plaintext.
  const std::string hex = support::BufToHexStr({reinterpret_cast<const std::uint8_t*>(secret.data()), 4}, 0, " ");
  EXPECT_EQ(entries[0].msg.find(hex), std::string::npos);
}

TEST(CommRSAEncrptPublicTest, WrapperForwardsStartStopAndMovesBetweenInnerEndpointsWithoutKeepingItselfAlive) {
  auto w = Make(Encryptor(Keys(1024)));
  auto first = w.inner;
  w.comm->Start();
  w.comm->Stop();
  EXPECT_EQ(first->starts, 1);
  EXPECT_EQ(first->stops, 1);
  // The wrapper listens to its inner endpoint through exactly one entry, and starting and stopping
  // does not change that.
  EXPECT_EQ(first->listeners.Count(), 1u);

  auto second = std::make_shared<FakeComm>();
  // Setting another inner endpoint has to take the listener off the old one as well, or data from
  // both would reach the wrapper's listeners.
  std::dynamic_pointer_cast<CommRSAEncrptPublic>(w.comm)->SetInnerComm(second);
  EXPECT_EQ(first->listeners.Count(), 0u);
  EXPECT_EQ(second->listeners.Count(), 1u);
  // This encrypter has flag 0, so received data passes through unchanged and the raw bytes can be
  // compared; the 9 from the old endpoint must not show up.
  second->Deliver(Bytes{1, 2, 3});
  first->Deliver(Bytes{9});
  EXPECT_EQ(w.out->record().bytes, (Bytes{1, 2, 3}));

  // The inner endpoint's listener list does not hold the wrapper: dropping it frees both.
  std::weak_ptr<I_Comm> weak = w.comm;
  // This is the test's only owning pointer to the wrapper, so the weak pointer expires only if no
  // listener list owns it either.
  w.comm.reset();
  EXPECT_TRUE(weak.expired());
  // The wrapper's entry must go away together with the wrapper, because the inner endpoint lives
  // on and can still raise events.
  EXPECT_EQ(second->listeners.Count(), 0u);
  second->Deliver(Bytes{4});  // nobody left to call
}

// ---------------------------------------------------------------------------------------------

struct ErrorCase {
  std::string cmdline;
  std::string expected;  // the whole error, or its start when `prefix`
  bool prefix = false;
};

// An RSA key's Base64 text with a '+' in it (almost every key has several), escaped except for
// its '+'.
std::string KeyWithPlus(bool private_key) {
  // The keys are newly made for each test program, so a single one might have no '+'; three pairs
  // are tried and the first that fits is taken.
  for (const auto* k : {&Keys(1024), &Keys(2048), &Keys(1024, 1)}) {
    const std::string& text = private_key ? k->private_escaped : k->public_escaped;
    if (text.find("%2B") == std::string::npos) continue;
    std::string raw_plus = text;
    // The search goes on one character after the '+' just put in, since each replacement shortens
    // the text by two.
    for (auto at = raw_plus.find("%2B"); at != std::string::npos; at = raw_plus.find("%2B", at + 1)) {
      raw_plus.replace(at, 3, "+");
    }
    return raw_plus;
  }
  // An empty text means that no key had a '+'; the caller asserts that this did not happen.
  return {};
}

// Escapes only '+', '/' and '=', the characters of Base64 that are neither letters nor digits, so
// it suits Base64 text and not text in general.
std::string Escaped(std::string text) {
  std::string out;
  for (const char c : text) out += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  return out;
}

std::string Base64Of(const std::string& command) {
  const auto r = testing::RunCommand(command + " | openssl base64 -A");
  EXPECT_EQ(r.status, 0) << r.out;
  std::string text = r.out;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(CommRSAConstructionTest, RefusedCommandLinesSayWhyAndNeverShowThePrivateKey) {
  RegisterFakeScheme();
  const auto& keys = Keys(1024);
  const std::string pub = keys.public_escaped;
  const std::string pri = keys.private_escaped;
  const std::string pub_plus = KeyWithPlus(false);
  const std::string pri_plus = KeyWithPlus(true);
  ASSERT_FALSE(pub_plus.empty());
  ASSERT_FALSE(pri_plus.empty());
  std::string pub_plus_as_space;
  // Rebuilds the key as the error message quotes it after unescaping: "a+b%2Fc" becomes "a b/c".
  for (std::size_t i = 0; i < pub_plus.size(); ++i) {
    if (pub_plus.compare(i, 3, "%2F") == 0 || pub_plus.compare(i, 3, "%3D") == 0) {
      // The last letter of the escape tells the two apart, F for '/' and D for '='. Adding 2 here
      // and 1 in the loop header steps over all three characters.
      pub_plus_as_space += pub_plus[i + 2] == 'F' ? '/' : '=';
      i += 2;
    } else {
      pub_plus_as_space += pub_plus[i] == '+' ? ' ' : pub_plus[i];
    }
  }
  // A well-formed public key of another algorithm, which gets past the DER check and has to be
  // refused for not being RSA.
  const std::string ec_pub = Base64Of(
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | openssl pkey -pubout -outform DER");

  const std::string en = " (rsa-en-pub://KEY/FLAG/INNER)";
  const std::string de = " (rsa-de-pri://KEY/FLAG/INNER)";
  // Encrypter errors quote the key field, while decrypter errors put *** in its place or leave it
  // out. Where prefix is true, only the start of the text is fixed here.
  const std::vector<ErrorCase> cases = {
      // A missing field is named, with the grammar; an inner endpoint's refusal is passed on.
      {"rsa-en-pub://", "缺少配置参数: rsa-en-pub://: the key, the flag and the inner endpoint are missing" + en},
      {"rsa-de-pri://", "缺少配置参数: rsa-de-pri://: the key, the flag and the inner endpoint are missing" + de},
      {"rsa-en-pub://" + pub + "/0", "缺少配置参数(" + pub + "/0): rsa-en-pub://: the inner endpoint is missing" + en},
      {"rsa-de-pri://" + pri + "/0", "缺少配置参数(***/0): rsa-de-pri://: the inner endpoint is missing" + de},
      {"rsa-de-pri://" + pri, "缺少配置参数(***): rsa-de-pri://: the flag and the inner endpoint are missing" + de},
      {"rsa-en-pub://" + pub + "/0/nosuch://x", "缺少INNERCOMM(nosuch://x): nosuch:// is not register!; known", true},
      {"rsa-de-pri://" + pri + "/0/nosuch://x", "缺少INNERCOMM(nosuch://x): nosuch:// is not register!; known", true},
      {"rsa-de-pri://" + pri + "/0/", "缺少INNERCOMM(): rsa-de-pri://: the inner endpoint is missing" + de},
      // '+' written unescaped turns into a blank and the key is refused.
      {"rsa-en-pub://" + pub_plus + "/0/rsafake://",
       "rsa(" + pub_plus_as_space + ") key异常:非法的PublicKey参数:", true},
      {"rsa-de-pri://" + pri_plus + "/0/rsafake://", "非法的PrivateKey参数:illegal Base64 character", true},
      {"rsa-en-pub:///0/rsafake://", "rsa() key异常:非法的PublicKey参数:empty key"},
      {"rsa-de-pri:///0/rsafake://", "非法的PrivateKey参数:empty key"},
      {"rsa-en-pub://QUJD/0/rsafake://", "rsa(QUJD) key异常:非法的PublicKey参数:not a DER SubjectPublicKeyInfo", true},
      {"rsa-en-pub://" + Escaped(ec_pub) + "/0/rsafake://",
       "rsa(" + ec_pub + ") key异常:非法的PublicKey参数:not an RSA public key"},
      // Each key in the other's place.
      {"rsa-en-pub://" + pri + "/0/rsafake://", "rsa(" + keys.private_base64 + ") key异常:非法的PublicKey参数:", true},
      {"rsa-de-pri://" + pub + "/0/rsafake://", "非法的PrivateKey参数:not a DER PKCS #1 RSAPrivateKey", true},
      {"rsa-de-pri://%zz/0/rsafake://", "非法的PrivateKey参数:invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline.substr(0, 60));
    const auto made = CreateCommFromCmdLine(c.cmdline);
    ASSERT_FALSE(made.ok());
    if (c.prefix) {
      EXPECT_TRUE(made.error().starts_with(c.expected)) << made.error();
    } else {
      EXPECT_EQ(made.error(), c.expected);
    }
    // The search is made only for decrypter lines, since encrypter errors quote whatever stands in
    // the key field.
    if (c.cmdline.starts_with("rsa-de-pri://")) {
      // All three pairs are tried, because the key with the '+' may have come from any of them. A
      // stretch of 40 characters from the middle is looked for in both the plain and the escaped
      // form, so a partly quoted key that includes it is found too.
      for (const auto* k : {&Keys(1024), &Keys(2048), &Keys(1024, 1)}) {
        EXPECT_EQ(made.error().find(k->private_base64.substr(k->private_base64.size() / 2, 40)), std::string::npos)
            << made.error();
        EXPECT_EQ(made.error().find(k->private_escaped.substr(k->private_escaped.size() / 2, 40)), std::string::npos)
            << made.error();
      }
    }
  }
}

TEST(CommRSAConstructionTest, OtherSchemesNoArgumentAndTheSchemeTable) {
  // A line of another scheme is not an error for these functions: the result is ok and holds a
  // null pointer.
  auto other = NewCommRSAEncrptPublicFromCmd("tcp://127.0.0.1:1");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(*other, nullptr);
  // The sibling RSA scheme counts as another scheme too.
  auto other2 = NewCommRSADecrptPrivateFromCmd("rsa-en-pub://x/0/y");
  ASSERT_TRUE(other2.ok());
  EXPECT_EQ(*other2, nullptr);

  // No argument: an unconfigured endpoint that accepts nothing and fails nowhere.
  for (const char* scheme : {"rsa-en-pub://", "rsa-de-pri://"}) {
    SCOPED_TRACE(scheme);
    // Without arguments there is no command line to parse, so neither a key nor an inner endpoint
    // is set, and the calls below must cope with that.
    auto bare = CreateInstance(scheme, {});
    ASSERT_TRUE(bare.ok()) << bare.error();
    ASSERT_NE(*bare, nullptr);
    (*bare)->Start();
    EXPECT_EQ((*bare)->Send(Bytes{1, 2, 3}, 0), 0);
    (*bare)->Stop();
  }

  const auto names = DefaultCreateFactory().Names();
  // Gives a name's position in order of registration; a name that is not found gives the size of
  // the list.
  const auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(at("rsa-de-pri://"), at("rsa-en-pub://") + 1);
  EXPECT_GT(at("rsa-en-pub://"), at("fileREW://"));
}

}  // namespace
}  // namespace rtcmscope::endpoint
