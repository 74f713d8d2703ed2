#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/comm_listeners.h"
#include "endpoint/comm_registry.h"
#include "endpoint/i_comm.h"
#include "endpoint/wrapper_forwarder.h"
#include "support/bytes_builder.h"
#include "support/result.h"

namespace rtcmscope::endpoint {

/// An RSA key of one of the two wrappers (public for encryption, private for decryption), held as
/// an OpenSSL key object. Immutable after creation, so any thread may use it at the same time.
/// The cipher is RSAES-PKCS1-v1_5: a piece of at most k - 11 bytes becomes exactly k bytes, k being
/// the modulus length in bytes.
class RsaKey {
 public:
  /// A public key from standard Base64 text of a DER SubjectPublicKeyInfo holding an RSA key.
  /// Fails with the cause (bad Base64, not DER, not RSA, empty).
  static support::Result<std::shared_ptr<const RsaKey>> PublicFromBase64(std::string_view base64);
  /// A private key from standard Base64 text of a DER PKCS #1 RSAPrivateKey. Fails with the cause,
  /// never with the key text.
  static support::Result<std::shared_ptr<const RsaKey>> PrivateFromBase64(std::string_view base64);

  ~RsaKey();
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;

  /// k: the modulus length in bytes (128 for a 1024-bit key, 256 for 2048).
  std::size_t ModulusBytes() const { return modulus_bytes_; }
  /// k - 11: the largest piece one block carries.
  std::size_t MaxPieceBytes() const { return modulus_bytes_ - 11; }

  /// Encrypts every piece of `pieces` (each at most MaxPieceBytes) with random padding and appends
  /// the k-byte blocks to `out` in order. On failure `out` may hold part of the blocks and the
  /// error is OpenSSL's text of the cause; the plaintext is never part of it.
  support::Status Encrypt(std::span<const std::uint8_t> plain, std::size_t piece_bytes,
                          std::vector<std::uint8_t>& out) const;
  /// Decrypts one k-byte block (private keys only) and appends the piece to `out`. A block that is
  /// not a valid encryption under this key fails with OpenSSL's text of the cause.
  support::Status Decrypt(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& out) const;

 private:
  RsaKey(void* pkey, std::size_t modulus_bytes);
  void* pkey_;  // EVP_PKEY*, owned
  std::size_t modulus_bytes_ = 0;
};

/// "rsa-en-pub://key/flag/inner-command": encrypts with a public key on the path through an inner
/// endpoint, made from inner-command by the scheme registry.
///
///   encrpt_flag 0:     Send ── encrypt ──> inner.Send        inner ── unchanged ──> listeners
///   encrpt_flag 1:     Send ── unchanged ──> inner.Send      inner ── encrypt ──> listeners
///   other:             both directions unchanged
///
/// The inner endpoint's connect and disconnect events are not passed on; received data carries
/// this endpoint as its source. Send may run on any thread; received data arrives on the inner
/// endpoint's threads. The wrapper does not hold the inner endpoint's listener slot strongly
/// against itself: a small forwarder with a weak reference is registered instead, so the pair is
/// freed when the application lets go of the wrapper.
class CommRSAEncrptPublic final : public I_Comm, public std::enable_shared_from_this<CommRSAEncrptPublic> {
 public:
  /// An unconfigured endpoint: no key, no inner endpoint. Send then accepts nothing.
  CommRSAEncrptPublic();
  CommRSAEncrptPublic(std::shared_ptr<const RsaKey> key, int flag);
  ~CommRSAEncrptPublic() override;
  CommRSAEncrptPublic(const CommRSAEncrptPublic&) = delete;
  CommRSAEncrptPublic& operator=(const CommRSAEncrptPublic&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  /// Encrypts (flag 0) the first `len` bytes (all when len < 1) in pieces of k - 11 bytes and
  /// sends all blocks with one inner Send; returns the inner Send's result, 0 when encryption
  /// fails (a Warn line of type "RSA" with the length and cause) or nothing is configured.
  int Send(std::span<const std::uint8_t> data, int len) override;
  void Start() override;
  void Stop() noexcept override;

  /// Replaces the inner endpoint: this endpoint leaves the old one's listeners and joins the new
  /// one's. A null endpoint leaves none in place.
  void SetInnerComm(std::shared_ptr<I_Comm> inner);
  std::shared_ptr<I_Comm> InnerComm() const;
  int EncrptFlag() const { return encrpt_flag; }
  /// k - 11 (0 when unconfigured).
  std::size_t BlockSize() const { return blocksize; }

 private:
  friend class WrapperForwarder<CommRSAEncrptPublic>;
  void OnInnerConnect(I_Comm&) noexcept {}
  void OnInnerDisconnect(I_Comm&) noexcept {}
  void OnInnerReceive(I_Comm& sender, std::span<const std::uint8_t> data) noexcept;

  CommListeners listeners;
  int encrpt_flag = 0;
  mutable std::mutex inner_mu_;  // guards inner_data_comm and forwarder_ against SetInnerComm
  std::shared_ptr<I_Comm> inner_data_comm;
  std::size_t blocksize = 0;
  std::shared_ptr<const RsaKey> publicKey;
  std::shared_ptr<WrapperForwarder<CommRSAEncrptPublic>> forwarder_;
};

/// "rsa-de-pri://key/flag/inner-command": decrypts with a private key on the path through an
/// inner endpoint.
///
///   inner ── bytes ──> recvCache ── every whole k-byte block ── decrypt ──> listeners
///   encrpt_flag 0:     Send ── k-byte pieces ── decrypt ──> inner.Send
///   other:             Send ── k-byte pieces, unchanged ──> inner.Send
///
/// Ciphertext has no framing: blocks are counted from the start of each connection, so the cache
/// is emptied at every OnConnect of the inner endpoint. A block is decrypted as soon as its k
/// bytes are present. A block that does not decrypt gives a Warn line of type "RSA" (rate-limited,
/// since a peer can repeat it) and is dropped; the blocks after it still decrypt.
/// Received data is handled under one lock, so the cache stays whole even if the inner endpoint
/// were to deliver from more than one thread; listeners are called under that lock.
class CommRSADecrptPrivate final : public I_Comm, public std::enable_shared_from_this<CommRSADecrptPrivate> {
 public:
  /// An unconfigured endpoint: no key, no inner endpoint.
  CommRSADecrptPrivate();
  CommRSADecrptPrivate(std::shared_ptr<const RsaKey> key, int flag);
  ~CommRSADecrptPrivate() override;
  CommRSADecrptPrivate(const CommRSADecrptPrivate&) = delete;
  CommRSADecrptPrivate& operator=(const CommRSADecrptPrivate&) = delete;

  void AddListener(std::shared_ptr<I_CommListener> listener) override { listeners.AddListener(std::move(listener)); }
  void RemoveListener(const std::shared_ptr<I_CommListener>& listener) override { listeners.RemoveListener(listener); }
  /// Cuts the first `len` bytes (all when len < 1) into k-byte pieces and sends each to the inner
  /// endpoint, decrypted with flag 0 (pieces that fail are logged and dropped), unchanged
  /// otherwise; returns the number of bytes taken.
  int Send(std::span<const std::uint8_t> data, int len) override;
  void Start() override;
  void Stop() noexcept override;

  void SetInnerComm(std::shared_ptr<I_Comm> inner);
  std::shared_ptr<I_Comm> InnerComm() const;
  int EncrptFlag() const { return encrpt_flag; }
  /// k (0 when unconfigured).
  std::size_t BlockSize() const { return blocksize; }
  /// Bytes waiting in the cache for the rest of their block.
  std::size_t CachedBytes() const;

 private:
  friend class WrapperForwarder<CommRSADecrptPrivate>;
  void OnInnerConnect(I_Comm& sender) noexcept;
  void OnInnerDisconnect(I_Comm&) noexcept {}
  void OnInnerReceive(I_Comm& sender, std::span<const std::uint8_t> data) noexcept;
  void DecryptLogged(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& out) const;

  CommListeners listeners;
  mutable std::mutex cache_mu_;
  support::BytesBuilder recvCache;
  int encrpt_flag = 0;
  mutable std::mutex inner_mu_;
  std::shared_ptr<I_Comm> inner_data_comm;
  std::shared_ptr<const RsaKey> privatekey;
  std::size_t blocksize = 0;
  std::shared_ptr<WrapperForwarder<CommRSADecrptPrivate>> forwarder_;
};

/// The endpoint of an "rsa-en-pub://key/flag/inner-command" line, its inner endpoint created with
/// `options`, or its construction error. A text of another scheme gives no endpoint and no error.
CommResult NewCommRSAEncrptPublicFromCmd(std::string_view cmdline, const CommCreateOptions& options = {});
/// The endpoint of an "rsa-de-pri://key/flag/inner-command" line, or its construction error.
CommResult NewCommRSADecrptPrivateFromCmd(std::string_view cmdline, const CommCreateOptions& options = {});

/// Registered creation functions: with no argument an unconfigured endpoint, otherwise the
/// constructor's result for the first argument.
CommResult CreateCommRSAEncrptPublicFunc(const std::vector<std::string>& args, const CommCreateOptions& options);
CommResult CreateCommRSADecrptPrivateFunc(const std::vector<std::string>& args, const CommCreateOptions& options);

}  // namespace rtcmscope::endpoint
