/*
 * Two wrapper endpoints put RSA with PKCS #1 v1.5 padding on the byte stream of an inner endpoint:
 * one encrypts with a public key, the other decrypts with a private key. A command line supplies
 * key, flag and inner command; the key is decoded first, the inner endpoint is made through the
 * registry, and SetInnerComm then hooks a forwarder onto it to bring its events back to the
 * wrapper. For the encrypting side the flag picks the direction that is encrypted; the decrypting
 * side decrypts what it receives whatever the flag, and with flag 0 also what it sends. RSA works
 * on whole blocks of the modulus size, so both sides must count blocks from the same starting
 * byte.
 */
#include "endpoint/comm_rsa.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "endpoint/cmdline_mask.h"
#include "endpoint/scheme_help.h"
#include "endpoint/url_escape.h"
#include "log/logger.h"
#include "log/warn_limiter.h"
#include "support/hex_text.h"

namespace rtcmscope::endpoint {

namespace {

constexpr std::string_view kEncryptScheme = "rsa-en-pub://";
constexpr std::string_view kDecryptScheme = "rsa-de-pri://";
// A 2048-bit key makes blocks of 256 bytes, of which at most 256 - 11 = 245 can be message.
constexpr std::size_t kPkcs1Overhead = 11;  // RSAES-PKCS1-v1_5: 00 02, >= 8 random bytes, 00

// Everything OpenSSL has queued for this thread, the oldest cause first; the queue is left empty
// so that a later failure does not report an earlier one's cause.
std::string TakeOpenSslError() {
  std::string text;
  // ERR_get_error removes the entry it returns and gives 0 once the queue is empty, which ends the
  // loop.
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("unknown OpenSSL failure") : text;
}

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// Standard Base64 with padding, checked strictly before decoding: OpenSSL's decoder skips blanks,
// and a '+' written unescaped in a command line arrives here as a blank, which must be refused
// rather than silently shifting the key bytes.
support::Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  if (text.empty()) return support::Error{"empty key"};
  if (text.size() % 4 != 0) return support::Error{"Base64 text length is not a multiple of 4"};
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // '=' is accepted only in the last two positions, and nothing else may follow it: "AB=C" is
    // refused at offset 3.
    if (c == '=' && i + 2 >= text.size()) {
      ++padding;
    } else if (!alphabet || padding > 0) {
      return support::Error{"illegal Base64 character at offset " + std::to_string(i)};
    }
  }
  // Four characters give three bytes. For "QUI=" the buffer and the decoder's count are 3, and
  // taking off one padding character leaves the 2 real bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The second test keeps the unsigned subtraction below from wrapping round.
  if (n < 0 || static_cast<std::size_t>(n) < padding)
    return support::Error{"Base64 decoding failed: " + TakeOpenSslError()};
  out.resize(static_cast<std::size_t>(n) - padding);  // EVP_DecodeBlock counts the padding as bytes
  if (out.empty()) return support::Error{"empty key"};
  return out;
}

// The three '/'-separated fields after the scheme: key, flag and the inner command (which keeps
// its own '/').
struct RsaCmdLine {
  // These are views into the command line, so they are valid only as long as its text is.
  std::string_view key;
  std::string_view flag;
  std::string_view inner;
};

std::optional<RsaCmdLine> SplitRsaCmdLine(std::string_view rest) {
  const std::size_t first = rest.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = rest.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return RsaCmdLine{rest.substr(0, first), rest.substr(first + 1, second - first - 1), rest.substr(second + 1)};
}

// The whole text must be one decimal integer that fits an int. Empty text, "1x" and an overflowing
// number all give 0, the same as an explicit "0"; "-1" stays -1 and counts as nonzero.
int ParseFlag(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// The inner endpoint of a wrapper, or the construction error naming its (masked) command and why
// it could not be made.
support::Result<std::shared_ptr<I_Comm>> MakeInner(std::string_view scheme, std::string_view inner,
                                                   const CommCreateOptions& options) {
  auto made = DefaultCreateFactory().CreateCommFromCmdLine(inner, options);
  if (made.ok() && *made != nullptr) return std::move(made).value();
  // An empty inner command gets its own wording here, in place of the registry's complaint about a
  // command without "//".
  const std::string why = inner.empty() ? SchemeRefusal(scheme, "the inner endpoint is missing")
                          : made.ok()   ? std::string("the inner endpoint made nothing")
                                        : made.error();
  return support::Error{"缺少INNERCOMM(" + MaskCmdLine(inner) + ")" + ": " + why};
}

// What a line without all its fields lacks (`rest`: the text after the scheme, not empty).
std::string MissingFields(std::string_view scheme, std::string_view rest) {
  // "K" lacks both the flag and the inner endpoint; "K/0" lacks only the inner endpoint.
  return SchemeRefusal(scheme, rest.find('/') == std::string_view::npos ? "the flag and the inner endpoint are missing"
                                                                        : "the inner endpoint is missing");
}

void WarnEncryptFailed(std::size_t n, const std::string& cause) {
  // The plaintext is never logged: the length and OpenSSL's cause say what went wrong.
  log::LimitedWarnTypef("RSA", "加密Buf失败:[%d]%s", static_cast<int>(n), cause);
}

// Only a len from 1 to size - 1 shortens the data. With 10 bytes, len 4 gives the first 4, while
// 0, -1 and 20 all give the full 10.
std::span<const std::uint8_t> Effective(std::span<const std::uint8_t> data, int len) {
  if (len >= 1 && static_cast<std::size_t>(len) < data.size()) return data.first(static_cast<std::size_t>(len));
  return data;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RsaKey

RsaKey::RsaKey(void* pkey, std::size_t modulus_bytes) : pkey_(pkey), modulus_bytes_(modulus_bytes) {}

// The object owns the key handle it was constructed with. The factories below free the handle
// themselves on each refusal that comes before that hand-over.
RsaKey::~RsaKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

support::Result<std::shared_ptr<const RsaKey>> RsaKey::PublicFromBase64(std::string_view base64) {
  auto der = DecodeBase64(base64);
  if (!der.ok()) return support::Error{der.error()};
  // d2i_PUBKEY advances the pointer it is given, so it gets a copy and der keeps its own start.
  const unsigned char* p = der->data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  if (pkey == nullptr) return support::Error{"not a DER SubjectPublicKeyInfo: " + TakeOpenSslError()};
  // A SubjectPublicKeyInfo can carry other kinds of key, such as elliptic curve ones, so parsing
  // alone does not prove this is RSA.
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pkey);
    return support::Error{"not an RSA public key"};
  }
  const int size = EVP_PKEY_get_size(pkey);
  // A block no longer than the padding has no room for message bytes, and a piece size of 0 would
  // keep the loops that step by it from ever advancing.
  if (size <= static_cast<int>(kPkcs1Overhead)) {
    EVP_PKEY_free(pkey);
    return support::Error{"RSA modulus too short"};
  }
  return std::shared_ptr<const RsaKey>(new RsaKey(pkey, static_cast<std::size_t>(size)));
}

support::Result<std::shared_ptr<const RsaKey>> RsaKey::PrivateFromBase64(std::string_view base64) {
  auto der = DecodeBase64(base64);
  if (!der.ok()) return support::Error{der.error()};
  const unsigned char* p = der->data();
  EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size()));
  // The DER bytes held secret material: wipe the copy before it goes back to the heap.
  OPENSSL_cleanse(der->data(), der->size());
  // The check follows the wipe so that the bytes of a refused key are erased as well.
  if (pkey == nullptr) return support::Error{"not a DER PKCS #1 RSAPrivateKey: " + TakeOpenSslError()};
  const int size = EVP_PKEY_get_size(pkey);
  if (size <= static_cast<int>(kPkcs1Overhead)) {
    EVP_PKEY_free(pkey);
    return support::Error{"RSA modulus too short"};
  }
  return std::shared_ptr<const RsaKey>(new RsaKey(pkey, static_cast<std::size_t>(size)));
}

// Appends one modulus-sized block to out for each piece of plain. With a 128-byte modulus and
// pieces of 117, 300 bytes are cut into 117, 117 and 66 and give 3 * 128 = 384 bytes. On failure
// only the failing block is taken back; blocks already appended by this call stay in out, so a
// caller has to look at the status before using it.
support::Status RsaKey::Encrypt(std::span<const std::uint8_t> plain, std::size_t piece_bytes,
                                std::vector<std::uint8_t>& out) const {
  // One context per call: the key is shared between threads, a context is not.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<EVP_PKEY*>(pkey_), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return support::Error{TakeOpenSslError()};
  }
  // A size of 0 means the largest piece, and a larger one is cut down to it, since OpenSSL refuses
  // a message that does not fit the padding.
  if (piece_bytes == 0 || piece_bytes > MaxPieceBytes()) piece_bytes = MaxPieceBytes();
  std::size_t offset = 0;
  // The body runs once even for empty input, so an empty plain is still handed to OpenSSL as one
  // message of length 0.
  do {
    const std::size_t n = std::min(piece_bytes, plain.size() - offset);
    const std::size_t at = out.size();
    out.resize(at + modulus_bytes_);
    // Goes in as the room available and comes back as the bytes produced, so it is set anew for
    // each piece.
    std::size_t written = modulus_bytes_;
    if (EVP_PKEY_encrypt(ctx.get(), out.data() + at, &written, plain.data() + offset, n) <= 0) {
      out.resize(at);
      return support::Error{TakeOpenSslError()};
    }
    out.resize(at + written);
    offset += n;
  } while (offset < plain.size());
  return {};
}

// Decrypts one block and appends its message to out; on failure out gets its former length back.
// An empty message also leaves out unchanged, so only the status tells these two apart.
support::Status RsaKey::Decrypt(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& out) const {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, static_cast<EVP_PKEY*>(pkey_), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return support::Error{TakeOpenSslError()};
  }
  // Newer OpenSSL answers a bad PKCS #1 v1.5 block with a random message instead of an error;
  // this endpoint must tell a wrong block from a good one, so that behaviour is turned off where
  // it exists (older versions ignore the unknown parameter).
  unsigned int implicit_rejection = 0;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicit_rejection),
                               OSSL_PARAM_construct_end()};
  (void)EVP_PKEY_CTX_set_params(ctx.get(), params);
  // Setting a parameter that this OpenSSL does not know may leave an entry in the error queue,
  // which would otherwise be reported as the cause of a failed decryption.
  ERR_clear_error();
  const std::size_t at = out.size();
  // The message is shorter than the modulus, so one modulus of room is enough; the surplus is cut
  // off after success.
  out.resize(at + modulus_bytes_);
  std::size_t written = modulus_bytes_;
  if (EVP_PKEY_decrypt(ctx.get(), out.data() + at, &written, block.data(), block.size()) <= 0) {
    out.resize(at);
    return support::Error{TakeOpenSslError()};
  }
  out.resize(at + written);
  return {};
}

// ---------------------------------------------------------------------------------------------
// CommRSAEncrptPublic

CommRSAEncrptPublic::CommRSAEncrptPublic() = default;

// Members are initialised in declaration order, not in the order written here. blocksize reads
// key, which the move into publicKey empties, so it has to be declared before publicKey.
CommRSAEncrptPublic::CommRSAEncrptPublic(std::shared_ptr<const RsaKey> key, int flag)
    : encrpt_flag(flag), blocksize(key ? key->MaxPieceBytes() : 0), publicKey(std::move(key)) {}

// The inner endpoint is shared and may outlive this object, so the forwarder must not stay in its
// listener list.
CommRSAEncrptPublic::~CommRSAEncrptPublic() {
  if (inner_data_comm && forwarder_) inner_data_comm->RemoveListener(forwarder_);
}

// The old inner endpoint is detached before the new one is stored, so events from only one of them
// arrive. The object must already be owned by a shared_ptr: weak_from_this gives an empty pointer
// inside a constructor, which is why the command line functions call this after make_shared. One
// forwarder serves all later inner endpoints, and a null inner merely detaches.
void CommRSAEncrptPublic::SetInnerComm(std::shared_ptr<I_Comm> inner) {
  std::lock_guard lock(inner_mu_);
  if (inner_data_comm && forwarder_) inner_data_comm->RemoveListener(forwarder_);
  inner_data_comm = std::move(inner);
  if (!forwarder_) forwarder_ = std::make_shared<WrapperForwarder<CommRSAEncrptPublic>>(weak_from_this());
  if (inner_data_comm) inner_data_comm->AddListener(forwarder_);
}

// Returns a counted copy, so callers use the inner endpoint without holding inner_mu_, and it
// stays alive even if SetInnerComm replaces it meanwhile.
std::shared_ptr<I_Comm> CommRSAEncrptPublic::InnerComm() const {
  std::lock_guard lock(inner_mu_);
  return inner_data_comm;
}

int CommRSAEncrptPublic::Send(std::span<const std::uint8_t> data, int len) {
  auto inner = InnerComm();
  if (!inner) return 0;
  // Any nonzero flag sends the bytes on as they are, with len left for the inner endpoint to
  // interpret.
  if (encrpt_flag != 0) return inner->Send(data, len);
  const auto plain = Effective(data, len);
  if (plain.empty()) return 0;
  if (!publicKey) {
    WarnEncryptFailed(plain.size(), "no public key");
    return 0;
  }
  // Every piece is encrypted before anything is sent: a failure sends nothing, so the receiver's
  // block count never sees a partial message.
  std::vector<std::uint8_t> out;
  // An upper bound that spares reallocation: 300 bytes in pieces of 117 give 300 / 117 + 1 = 3
  // blocks, and 234 bytes reserve 3 but fill 2. The key check above has to come first, because
  // without a key blocksize may be 0.
  out.reserve((plain.size() / blocksize + 1) * publicKey->ModulusBytes());
  if (auto st = publicKey->Encrypt(plain, blocksize, out); !st.ok()) {
    WarnEncryptFailed(plain.size(), st.error());
    return 0;
  }
  return inner->Send(out, static_cast<int>(out.size()));
}

void CommRSAEncrptPublic::OnInnerReceive(I_Comm& /*sender*/, std::span<const std::uint8_t> data) noexcept {
  // Only flag 1 encrypts in this direction, while Send encrypts only for flag 0. Another value,
  // such as 2, passes both directions through unchanged.
  if (encrpt_flag != 1 || data.empty()) {
    listeners.RaiseReceive(*this, data);
    return;
  }
  if (!publicKey) {
    WarnEncryptFailed(data.size(), "no public key");
    return;
  }
  std::vector<std::uint8_t> block;
  // Each piece becomes its own event holding one block. Unlike Send, a failing piece is logged and
  // left out while the rest goes on. The buffer is reused, so a listener that keeps the bytes must
  // copy them.
  for (std::size_t offset = 0; offset < data.size(); offset += blocksize) {
    const auto piece = data.subspan(offset, std::min(blocksize, data.size() - offset));
    block.clear();
    if (auto st = publicKey->Encrypt(piece, blocksize, block); !st.ok()) {
      WarnEncryptFailed(piece.size(), st.error());
      continue;
    }
    listeners.RaiseReceive(*this, block);
  }
}

void CommRSAEncrptPublic::Start() {
  // InnerComm has released its lock by the time Start runs, so inner_mu_ is not held during the
  // call. With no inner endpoint nothing happens.
  if (auto inner = InnerComm()) inner->Start();
}

void CommRSAEncrptPublic::Stop() noexcept {
  if (auto inner = InnerComm()) inner->Stop();
}

// ---------------------------------------------------------------------------------------------
// CommRSADecrptPrivate

CommRSADecrptPrivate::CommRSADecrptPrivate() = default;

// Here blocksize reads the member privatekey, since key has been moved from, so privatekey has to
// be declared before blocksize. The step is the full modulus, because the input is ciphertext.
CommRSADecrptPrivate::CommRSADecrptPrivate(std::shared_ptr<const RsaKey> key, int flag)
    : encrpt_flag(flag), privatekey(std::move(key)), blocksize(privatekey ? privatekey->ModulusBytes() : 0) {}

CommRSADecrptPrivate::~CommRSADecrptPrivate() {
  if (inner_data_comm && forwarder_) inner_data_comm->RemoveListener(forwarder_);
}

// Same order and same shared_ptr precondition as on the encrypting side. Bytes cached from the
// former inner endpoint are not dropped here but at the next OnInnerConnect.
void CommRSADecrptPrivate::SetInnerComm(std::shared_ptr<I_Comm> inner) {
  std::lock_guard lock(inner_mu_);
  if (inner_data_comm && forwarder_) inner_data_comm->RemoveListener(forwarder_);
  inner_data_comm = std::move(inner);
  if (!forwarder_) forwarder_ = std::make_shared<WrapperForwarder<CommRSADecrptPrivate>>(weak_from_this());
  if (inner_data_comm) inner_data_comm->AddListener(forwarder_);
}

std::shared_ptr<I_Comm> CommRSADecrptPrivate::InnerComm() const {
  std::lock_guard lock(inner_mu_);
  return inner_data_comm;
}

// Counts the bytes still waiting for the rest of their block. It waits for a running
// OnInnerReceive, which holds the same lock, so the count is never taken halfway through a burst.
std::size_t CommRSADecrptPrivate::CachedBytes() const {
  std::lock_guard lock(cache_mu_);
  return recvCache.Len();
}

// Failure is reported only through the log; out then stays as it was, and callers that pass an
// empty buffer recognise it by that.
void CommRSADecrptPrivate::DecryptLogged(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& out) const {
  auto st = privatekey ? privatekey->Decrypt(block, out) : support::Status(support::Error{"no private key"});
  if (!st.ok()) {
    // The ciphertext is what the peer sent and reveals nothing of the key; a peer can repeat it
    // at will, so the line is rate-limited.
    log::LimitedWarnTypef("RSA", "解密Buf失败:[%d]%s", static_cast<int>(block.size()),
                          support::BufToHexStr(block, 0, " "));
  }
}

void CommRSADecrptPrivate::OnInnerConnect(I_Comm& /*sender*/) noexcept {
  // Blocks are counted from the start of each connection.
  std::lock_guard lock(cache_mu_);
  // Half a block left from a dropped connection would shift each block of the new one, and none of
  // them would decrypt.
  recvCache.Reset();
}

void CommRSADecrptPrivate::OnInnerReceive(I_Comm& /*sender*/, std::span<const std::uint8_t> data) noexcept {
  // Without a key there is no block size, and the loop below would never advance, so the data is
  // dropped.
  if (blocksize == 0 || data.empty()) return;
  // Held until the listeners have returned, so bursts arriving on different threads are cut and
  // delivered one after another.
  std::lock_guard lock(cache_mu_);
  (void)recvCache.Write(data);
  // A block is decrypted as soon as all its k bytes are here, so the last block of a burst is not
  // held back waiting for the next one (and lost if the connection drops meanwhile).
  std::size_t offset = 0;
  std::vector<std::uint8_t> piece;
  // With 128-byte blocks and 300 cached bytes, the blocks at 0 and 128 are handled, offset ends at
  // 256, and 44 bytes wait for the next burst.
  while (offset + blocksize <= recvCache.Len()) {
    piece.clear();
    DecryptLogged(recvCache.Buff(offset, blocksize), piece);
    // Advances after a failed block too: that block is lost, but the following ones stay aligned.
    offset += blocksize;
    if (!piece.empty()) listeners.RaiseReceive(*this, piece);
  }
  // Consumed blocks are removed together after the loop, because offset counts from the front of
  // the unchanged cache.
  recvCache.Delete(offset);
}

// Works on blocks within this one call and, unlike the receiving side, carries nothing over, so
// data should start on a block boundary and contain whole blocks. Flag 0 decrypts each block
// before passing it on; any other flag sends it unchanged, still one block per inner Send. The
// result is the input length and says nothing about single blocks.
int CommRSADecrptPrivate::Send(std::span<const std::uint8_t> data, int len) {
  const auto input = Effective(data, len);
  auto inner = InnerComm();
  if (!inner || blocksize == 0) return 0;
  std::vector<std::uint8_t> piece;
  for (std::size_t offset = 0; offset < input.size(); offset += blocksize) {
    const auto block = input.subspan(offset, std::min(blocksize, input.size() - offset));
    if (encrpt_flag != 0) {
      (void)inner->Send(block, static_cast<int>(block.size()));
      continue;
    }
    piece.clear();
    DecryptLogged(block, piece);
    if (!piece.empty()) (void)inner->Send(piece, static_cast<int>(piece.size()));
  }
  return static_cast<int>(input.size());
}

void CommRSADecrptPrivate::Start() {
  if (auto inner = InnerComm()) inner->Start();
}

void CommRSADecrptPrivate::Stop() noexcept {
  if (auto inner = InnerComm()) inner->Stop();
}

// ---------------------------------------------------------------------------------------------
// Construction from command lines

CommResult NewCommRSAEncrptPublicFromCmd(std::string_view cmdline, const CommCreateOptions& options) {
  // A foreign scheme gives a null endpoint without an error, which the registry turns into its
  // general creation failure.
  if (!cmdline.starts_with(kEncryptScheme)) return std::shared_ptr<I_Comm>();
  const std::string_view rest = cmdline.substr(kEncryptScheme.size());
  if (rest.empty()) {
    return support::Error{"缺少配置参数" + std::string(": ") +
                          SchemeRefusal(kEncryptScheme, "the key, the flag and the inner endpoint are missing")};
  }
  const auto parts = SplitRsaCmdLine(rest);
  if (!parts) {
    return support::Error{"缺少配置参数(" + std::string(rest) + ")" + ": " + MissingFields(kEncryptScheme, rest)};
  }
  // Unescaping comes after the split, so an escaped '/' in the key cannot be taken for a
  // separator.
  auto key_text = QueryUnescape(parts->key);
  const std::string shown = key_text.ok() ? *key_text : std::string(parts->key);
  auto key = key_text.ok() ? RsaKey::PublicFromBase64(*key_text)
                           : support::Result<std::shared_ptr<const RsaKey>>(support::Error{key_text.error()});
  if (!key.ok()) return support::Error{"rsa(" + shown + ") key异常:" + "非法的PublicKey参数:" + key.error()};
  // The inner endpoint is made only once the key has proved usable, so a bad key never brings one
  // into being.
  auto inner = MakeInner(kEncryptScheme, parts->inner, options);
  if (!inner.ok()) return support::Error{inner.error()};
  auto comm = std::make_shared<CommRSAEncrptPublic>(std::move(key).value(), ParseFlag(parts->flag));
  comm->SetInnerComm(std::move(inner).value());
  return std::shared_ptr<I_Comm>(std::move(comm));
}

CommResult NewCommRSADecrptPrivateFromCmd(std::string_view cmdline, const CommCreateOptions& options) {
  if (!cmdline.starts_with(kDecryptScheme)) return std::shared_ptr<I_Comm>();
  const std::string_view rest = cmdline.substr(kDecryptScheme.size());
  if (rest.empty()) {
    return support::Error{"缺少配置参数" + std::string(": ") +
                          SchemeRefusal(kDecryptScheme, "the key, the flag and the inner endpoint are missing")};
  }
  const auto parts = SplitRsaCmdLine(rest);
  if (!parts) {
    // The first field is the private key: it never appears in an error text.
    const std::size_t slash = rest.find('/');
    return support::Error{"缺少配置参数(***" +
                          (slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash))) + ")" +
                          ": " + MissingFields(kDecryptScheme, rest)};
  }
  auto key_text = QueryUnescape(parts->key);
  if (!key_text.ok()) return support::Error{"非法的PrivateKey参数:" + key_text.error()};
  auto key = RsaKey::PrivateFromBase64(*key_text);
  // Wiped before the result is looked at, so the unescaped key text is erased whether or not the
  // key was accepted.
  OPENSSL_cleanse(key_text->data(), key_text->size());
  if (!key.ok()) return support::Error{"非法的PrivateKey参数:" + key.error()};
  auto inner = MakeInner(kDecryptScheme, parts->inner, options);
  if (!inner.ok()) return support::Error{inner.error()};
  auto comm = std::make_shared<CommRSADecrptPrivate>(std::move(key).value(), ParseFlag(parts->flag));
  comm->SetInnerComm(std::move(inner).value());
  return std::shared_ptr<I_Comm>(std::move(comm));
}

// With no argument this gives a bare endpoint, whose Send returns 0 until SetInnerComm supplies an
// inner one.
CommResult CreateCommRSAEncrptPublicFunc(const std::vector<std::string>& args, const CommCreateOptions& options) {
  if (args.empty()) return std::shared_ptr<I_Comm>(std::make_shared<CommRSAEncrptPublic>());
  return NewCommRSAEncrptPublicFromCmd(args.front(), options);
}

CommResult CreateCommRSADecrptPrivateFunc(const std::vector<std::string>& args, const CommCreateOptions& options) {
  // Likewise a bare endpoint, without key or inner endpoint; a command line is needed to get a
  // working one here.
  if (args.empty()) return std::shared_ptr<I_Comm>(std::make_shared<CommRSADecrptPrivate>());
  return NewCommRSADecrptPrivateFromCmd(args.front(), options);
}

}  // namespace rtcmscope::endpoint
