#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/result.h"

namespace rtcmscope::net {

/// How a TLS peer is trusted.
struct TlsOptions {
  /// PEM file of the trusted certificate authorities; empty: the system's CA store.
  std::string cafile;
  /// No certificate or host-name verification at all (logged once at Warn level per dialer).
  bool insecure = false;
};

/// Opens TLS client connections and hands each one on as a plain descriptor, so the reconnecting
/// TCP clients (which read and write descriptors) carry TLS without knowing it:
///
///   Dial: TCP dial ─> TLS handshake (chain + host name checked) ─> socketpair
///                                                                   │ returned end: plaintext
///   relay thread (one per connection):  TLS socket <══ decrypt/encrypt ══> kept end
///
/// A relay ends when either side closes: the TLS peer's close reaches the plaintext end as EOF,
/// and closing the plaintext end closes the TLS connection. Cancel wakes a dial in progress and
/// ends every relay (joined before it returns); Resume allows dialling again. The dialer owns the
/// relay threads; the destructor cancels. Dial, Cancel and Resume may be called from any thread.
class TlsDialer {
 public:
  explicit TlsDialer(TlsOptions options);
  ~TlsDialer();
  TlsDialer(const TlsDialer&) = delete;
  TlsDialer& operator=(const TlsDialer&) = delete;

  /// Connects to host:port and completes the TLS handshake within `timeout`; the plaintext
  /// descriptor (close-on-exec, blocking) or the failure in words: a refused or unreachable
  /// address as DialTcp says it, a certificate that fails verification with the reason
  /// ("the certificate has expired", "unknown certificate authority", "host name mismatch").
  support::Result<int> Dial(std::string_view address, std::chrono::milliseconds timeout);
  /// Ends a dial in progress and every relay; no new dial succeeds until Resume.
  void Cancel() noexcept;
  void Resume();

  const TlsOptions& options() const { return options_; }

 private:
  struct Relay;
  void PruneRelays(bool all);

  TlsOptions options_;
  void* ctx_ = nullptr;  // SSL_CTX*, shared by all connections
  std::string ctx_error_;
  int wake_fd_ = -1;  // eventfd: readable while cancelled
  std::atomic<bool> cancelled_{false};
  std::once_flag insecure_warned_;
  std::mutex relays_mu_;
  std::vector<std::unique_ptr<Relay>> relays_;
};

/// A certificate verification result (X509_V_*) in words.
std::string TlsVerifyWords(long verify_result);

}  // namespace rtcmscope::net
