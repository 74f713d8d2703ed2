// The RSA wrappers over real sockets: a capture sent through rsa-en-pub:// around a TCP server
// arrives whole through rsa-de-pri:// around a TCP client, and the ciphertext a plain client
// records on the same server decrypts with the openssl command.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "endpoint/comm_registry.h"
#include "endpoint/comm_rsa.h"
#include "endpoint/comm_tcp_svr.h"
#include "testing/child_process.h"
#include "testing/log_capture.h"
#include "testing/recording_listener.h"
#include "testing/rsa_test_keys.h"
#include "testing/testing.h"
#include "testing/wait_until.h"

namespace rtcmscope::endpoint {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using rtcmscope::testing::WaitUntil;

// Reads from a connected socket until `n` bytes arrived, the peer closed or `limit` passed.
Bytes ReadSocket(int fd, std::size_t n, std::chrono::milliseconds limit) {
  // The result can be longer than `n`, since the last recv takes whatever is there, up to 4096
  // bytes. Callers that need an exact count must compare the size themselves.
  Bytes got;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll keeps a silent peer from blocking past the deadline: after each empty wait
    // the loop condition looks at the clock again.
    if (::poll(&p, 1, 100) <= 0) continue;
    std::uint8_t buf[4096];
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

// One block decrypted by the openssl command with the private key of `keys`.
Bytes OpensslDecrypt(const testing::RsaTestKeys& keys, std::span<const std::uint8_t> block,
                     const std::filesystem::path& dir) {
  const auto in = dir / "block.bin";
  const auto out = dir / "block.out";
  {
    // The inner scope closes the stream, and so flushes the block to disk, before openssl opens
    // the file. Both file names are reused by each call, hence the truncation.
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
  // Standard error is joined to standard output so that r.out can explain a failure in the
  // expectation below.
  const auto r =
      testing::RunCommand("openssl pkeyutl -decrypt -inkey " + keys.private_pem.string() +
                          " -pkeyopt rsa_padding_mode:pkcs1 -in " + in.string() + " -out " + out.string() + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.status == 0 ? testing::ReadFileBytes(out) : Bytes();
}

// Runs the whole chain once for each key size: the encrypting server sends the capture, the
// decrypting client must give back the same bytes, and the raw client's ciphertext is checked
// block by block with an independent tool.
TEST(RsaRoundTripTest, CaptureSentEncryptedOverTcpArrivesWholeAndTheBlocksDecryptWithOpenssl) {
  RS_CAPTURE_OR_SKIP(capture, "swiftnav-gnss-converters/geo++_ASH1.rtcm");
  const auto data = testing::ReadFileBytes(capture);
  const auto frames = testing::ReferenceScan(data);
  testing::LogCapture logs;
  testing::TempDir dir;
  for (const int bits : {1024, 2048}) {
    SCOPED_TRACE(std::to_string(bits) + "-bit key");
    const auto keys = testing::MakeRsaTestKeys(bits, dir.path());
    ASSERT_EQ(keys.bits, bits);
    const std::size_t k = static_cast<std::size_t>(bits / 8);
    // PKCS#1 v1.5 padding takes at least 11 bytes of each block. A 1024-bit key has 128-byte
    // blocks that carry up to 117 bytes, a 2048-bit key 256-byte blocks that carry up to 245.
    const std::size_t piece = k - 11;
    const std::uint16_t port = testing::FreeTcpPort();

    auto made_enc = CreateCommFromCmdLine("rsa-en-pub://" + keys.public_escaped +
                                          "/0/tcpsvr://127.0.0.1:" + std::to_string(port) + "/0/0/1");
    ASSERT_TRUE(made_enc.ok()) << made_enc.error();
    auto enc = std::dynamic_pointer_cast<CommRSAEncrptPublic>(*made_enc);
    // The inner server is fetched for its IsListening and OnlineCount, which the test waits on
    // before it connects and before it sends.
    auto svr = std::dynamic_pointer_cast<CommTcpSvr>(enc->InnerComm());
    ASSERT_TRUE(svr);
    enc->Start();
    ASSERT_TRUE(WaitUntil([&] { return svr->IsListening(); }));

    // A plain client records the ciphertext as it travels.
    const int raw = testing::ConnectTcp(port);
    ASSERT_GE(raw, 0);
    auto made_dec =
        CreateCommFromCmdLine("rsa-de-pri://" + keys.private_escaped + "/0/tcp://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(made_dec.ok()) << made_dec.error();
    auto dec = *made_dec;
    auto out = std::make_shared<testing::RecordingListener>();
    dec->AddListener(out);
    dec->Start();
    // Both the raw client and the decrypting one must be connected before the first Send, as each
    // is expected to receive the stream from its first byte.
    ASSERT_TRUE(WaitUntil([&] { return svr->OnlineCount() == 2; }, 10s));

    std::size_t cipher_bytes = 0;
    for (std::size_t off = 0; off < data.size(); off += 1000) {
      const std::size_t n = std::min<std::size_t>(1000, data.size() - off);
      // Rounds up to whole blocks. 1000 bytes with a 117-byte piece give 1116 / 117 = 9 blocks, or
      // 1152 bytes of ciphertext; with a 245-byte piece they give 5 blocks, or 1280 bytes. Send
      // returns this ciphertext length, not the length of the plain data.
      const std::size_t blocks = (n + piece - 1) / piece;
      ASSERT_EQ(enc->Send(std::span(data).subspan(off, n), static_cast<int>(n)), static_cast<int>(blocks * k));
      cipher_bytes += blocks * k;
    }
    EXPECT_TRUE(out->WaitFor([&](const auto& r) { return r.bytes.size() >= data.size(); }, 20s)) << out->size();
    const auto received = out->record().bytes;
    EXPECT_EQ(received, data);
    EXPECT_EQ(testing::ReferenceScan(received).size(), frames.size());

    const Bytes cipher = ReadSocket(raw, cipher_bytes, 20s);
    ::close(raw);
    // The subspans below rely on this exact length: whole blocks of k bytes, with the last one
    // ending at the last byte.
    ASSERT_EQ(cipher.size(), cipher_bytes);
    // The first two blocks carry the first two pieces of the first Send; the last block the tail
    // of the capture.
    for (std::size_t b = 0; b < 2; ++b) {
      SCOPED_TRACE("block " + std::to_string(b));
      EXPECT_EQ(OpensslDecrypt(keys, std::span(cipher).subspan(b * k, k), dir.path()),
                Bytes(data.begin() + static_cast<std::ptrdiff_t>(b * piece),
                      data.begin() + static_cast<std::ptrdiff_t>((b + 1) * piece)));
    }
    // Offset of the last Send. The minus one matters when the size is a multiple of 1000: 3000
    // bytes give 2000, where 3000 / 1000 * 1000 would point past the data. 2500 bytes also give
    // 2000.
    const std::size_t last_chunk = (data.size() - 1) / 1000 * 1000;
    // Length of the plain data in the last block. A last Send of 500 bytes with a 117-byte piece
    // leaves 500 - 4 * 117 = 32. A remainder of zero means that the last block is full, so the
    // piece length is used instead.
    const std::size_t tail = (data.size() - last_chunk) % piece == 0 ? piece : (data.size() - last_chunk) % piece;
    EXPECT_EQ(OpensslDecrypt(keys, std::span(cipher).last(k), dir.path()),
              Bytes(data.end() - static_cast<std::ptrdiff_t>(tail), data.end()));

    dec->Stop();
    enc->Stop();
    for (const auto& e : logs.entries()) {
      // A stretch of 40 characters from the middle of the private key stands for the whole key: no
      // log message may contain it, and no entry may have the type RSA.
      EXPECT_EQ(e.msg.find(keys.private_base64.substr(keys.private_base64.size() / 2, 40)), std::string::npos) << e.msg;
      EXPECT_EQ(e.type == "RSA", false) << e.msg;
    }
  }
}

}  // namespace
}  // namespace rtcmscope::endpoint
