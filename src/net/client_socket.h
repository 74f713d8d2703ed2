#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace rtcmscope::net {

/// The descriptor of a client's current connection, shared by its receive thread, its writers and
/// whoever breaks the connection. The descriptor is replaced or closed only under both locks
/// (the write lock first); a shutdown takes only the descriptor lock, so it can wake a writer
/// that is blocked while holding the write lock. The owner closes only from its receive thread,
/// or after joining it, so a pending read never sees its descriptor closed (and reused) under it.
class ClientSocket {
 public:
  ClientSocket() = default;
  ~ClientSocket() { Close(); }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  /// Takes over a connected descriptor.
  void Attach(int fd);
  /// The current descriptor, or -1.
  int Get() const;
  /// Shuts the connection down in both directions: blocked reads and writes return.
  void Shutdown() noexcept;
  /// Shuts down only when a descriptor is attached and `allow()` holds; `allow` runs under the
  /// descriptor lock, so the decision and the shutdown see the same connection.
  template <class Allow>
  bool ShutdownIf(Allow&& allow) {
    std::lock_guard lock(fd_mu_);
    if (fd_ < 0 || !allow()) return false;
    ShutdownLocked();
    return true;
  }
  /// Shuts down, waits for a write in progress, then closes and forgets the descriptor.
  void Close() noexcept;

  struct WriteOutcome {
    bool had_socket = false;  ///< false: nothing was attached, nothing written
    int written = 0;          ///< bytes written
    std::string error;        ///< why the write stopped short; empty when all went out
  };
  /// Writes all of `data` while holding the write lock, so buffers of two writers never interleave.
  WriteOutcome WriteAll(std::span<const std::uint8_t> data);

 private:
  void ShutdownLocked() noexcept;

  std::mutex write_mu_;
  mutable std::mutex fd_mu_;
  int fd_ = -1;
};

}  // namespace rtcmscope::net
