// Throughput of the RSA wrappers over a real capture, in plaintext bytes per second: rsa-en-pub://
// encrypting what the application sends (flag 0) and rsa-de-pri:// decrypting what its inner
// endpoint receives, both around an in-memory inner endpoint, in blocks of 1 KB as a socket would
// hand them over, for 1024- and 2048-bit keys. The keys are made at start-up. Run e.g.
//   rsa_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_captures.h"
#include "endpoint/comm_listeners.h"
#include "endpoint/comm_rsa.h"
#include "endpoint/url_escape.h"

namespace {

using rtcmscope::endpoint::CommListeners;
using rtcmscope::endpoint::I_Comm;
using rtcmscope::endpoint::I_CommListener;
using Bytes = std::vector<std::uint8_t>;

// Size of the blocks handed to the wrappers. The last block of a buffer may be shorter: 2500 bytes
// go as 1024, 1024 and 452.
constexpr std::size_t kChunk = 1024;

// The inner endpoint: keeps the last Send (for making the ciphertext once) and hands blocks to the
// wrapper on request.
class MemoryComm final : public I_Comm {
 public:
  void AddListener(std::shared_ptr<I_CommListener> l) override { listeners.AddListener(std::move(l)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& l) override { listeners.RemoveListener(l); }
  // Reports the whole block as taken, so the wrapper never sees a short write. With keep off the
  // data is dropped, which keeps copying out of the encryption figure.
  int Send(std::span<const std::uint8_t> data, int /*len*/) override {
    // Appends, so last holds all that was sent while keep was on, in order, and not just one
    // block.
    if (keep) last.insert(last.end(), data.begin(), data.end());
    return static_cast<int>(data.size());
  }
  void Start() override {}
  void Stop() noexcept override {}
  // Plays the part of incoming data: the wrapper listening on this endpoint receives the block
  // within the call, on the caller's thread.
  void Deliver(std::span<const std::uint8_t> data) { listeners.RaiseReceive(*this, data); }

  CommListeners listeners;
  bool keep = false;
  Bytes last;
};

// Counts plaintext bytes without looking at them; the total at the end shows whether decryption
// gave back the right amount.
class CountingListener final : public I_CommListener {
 public:
  void OnConnect(I_Comm&) noexcept override {}
  void OnDisconnect(I_Comm&) noexcept override {}
  void OnReceive(I_Comm&, std::span<const std::uint8_t> data) noexcept override { bytes += data.size(); }
  std::size_t bytes = 0;
};

std::string Base64(const Bytes& der) {
  // Base64 takes 4 characters for each 3 bytes begun, and EVP_EncodeBlock also writes a closing
  // NUL, hence the + 1. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8, without the NUL,
  // and the resize cuts the string to that.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), der.data(), static_cast<int>(der.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct KeyTexts {
  std::string public_escaped;
  std::string private_escaped;
};

// Makes a key pair the first time a size is asked for and gives the same texts afterwards, so both
// benchmarks use one pair per size. Adding another size later does not invalidate a returned
// reference, as std::map keeps its elements in place.
const KeyTexts& Keys(int bits) {
  static std::map<int, KeyTexts> made;
  // operator[] adds an empty entry for a new size, and the empty public text is the sign that the
  // key has still to be made.
  auto& k = made[bits];
  if (k.public_escaped.empty()) {
    EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
    unsigned char* buf = nullptr;
    int n = i2d_PUBKEY(pkey, &buf);
    const Bytes pub(buf, buf + n);
    OPENSSL_free(buf);
    // Must be null again before the next call: i2d functions allocate a buffer only for a null
    // pointer and otherwise write to where it points.
    buf = nullptr;
    n = i2d_PrivateKey(pkey, &buf);  // an RSA key's own form: PKCS #1 RSAPrivateKey
    const Bytes pri(buf, buf + n);
    OPENSSL_free(buf);
    EVP_PKEY_free(pkey);
    // Base64 text can contain '/', '+' and '='. Escaping keeps a '/' in the key from being read as
    // the one that ends the key in the command line.
    k.public_escaped = rtcmscope::endpoint::QueryEscapeUrl(Base64(pub));
    k.private_escaped = rtcmscope::endpoint::QueryEscapeUrl(Base64(pri));
  }
  return k;
}

const Bytes& Capture() {
  // Read once, so encryption and decryption at both key sizes work on the same bytes.
  static const Bytes data = [] {
    const auto path = rtcmscope::bench::RtcmDir() / "swiftnav-gnss-converters" / "geo++_ASH1.rtcm";
    std::ifstream f(path, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.empty()) b.assign(8192, 0xD3);  // without the capture: bytes of the same amount
    return b;
  }();
  return data;
}

void BM_CommRSAEncrptPublic_Send(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  auto made = rtcmscope::endpoint::NewCommRSAEncrptPublicFromCmd("rsa-en-pub://" + Keys(bits).public_escaped +
                                                                 "/0/tcp://127.0.0.1:1");
  if (!made.ok()) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  // The factory's result is cast to the concrete class to reach SetInnerComm.
  auto enc = std::dynamic_pointer_cast<rtcmscope::endpoint::CommRSAEncrptPublic>(*made);
  auto inner = std::make_shared<MemoryComm>();
  enc->SetInnerComm(inner);
  const Bytes& data = Capture();
  for (auto _ : state) {
    for (std::size_t off = 0; off < data.size(); off += kChunk) {
      benchmark::DoNotOptimize(enc->Send(std::span(data).subspan(off, std::min(kChunk, data.size() - off)), 0));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_CommRSADecrptPrivate_Receive(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  // The ciphertext of the capture, made once by the encrypting endpoint.
  auto made_enc = rtcmscope::endpoint::NewCommRSAEncrptPublicFromCmd("rsa-en-pub://" + Keys(bits).public_escaped +
                                                                     "/0/tcp://127.0.0.1:1");
  auto made_dec = rtcmscope::endpoint::NewCommRSADecrptPrivateFromCmd("rsa-de-pri://" + Keys(bits).private_escaped +
                                                                      "/0/tcp://127.0.0.1:1");
  if (!made_enc.ok() || !made_dec.ok()) {
    state.SkipWithError((made_enc.error() + made_dec.error()).c_str());
    return;
  }
  auto enc = std::dynamic_pointer_cast<rtcmscope::endpoint::CommRSAEncrptPublic>(*made_enc);
  auto sink = std::make_shared<MemoryComm>();
  // Needed before the first Send, or the ciphertext would not be kept.
  sink->keep = true;
  enc->SetInnerComm(sink);
  const Bytes& data = Capture();
  for (std::size_t off = 0; off < data.size(); off += kChunk) {
    (void)enc->Send(std::span(data).subspan(off, std::min(kChunk, data.size() - off)), 0);
  }
  // The ciphertext is made before the timed loop, with the public half of the key whose private
  // half the decrypting endpoint holds.
  const Bytes cipher = sink->last;

  auto dec = std::dynamic_pointer_cast<rtcmscope::endpoint::CommRSADecrptPrivate>(*made_dec);
  auto inner = std::make_shared<MemoryComm>();
  dec->SetInnerComm(inner);
  // The listener hangs on the decrypting endpoint, not on inner, so it sees plaintext.
  auto counter = std::make_shared<CountingListener>();
  dec->AddListener(counter);
  for (auto _ : state) {
    // Feeds the ciphertext in socket-sized blocks through the inner endpoint, the way received
    // data reaches the wrapper.
    for (std::size_t off = 0; off < cipher.size(); off += kChunk) {
      inner->Deliver(std::span(cipher).subspan(off, std::min(kChunk, cipher.size() - off)));
    }
  }
  // The counter runs on over all iterations, so it must equal the capture size times their number.
  // Bytes missing or added in any pass turn the result into an error instead of a figure.
  if (counter->bytes != state.iterations() * data.size()) state.SkipWithError("plaintext lost");
  // Plaintext size, not the size of the ciphertext fed in, so the figure can be set against the
  // one for encryption.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

BENCHMARK(BM_CommRSAEncrptPublic_Send)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommRSADecrptPrivate_Receive)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
