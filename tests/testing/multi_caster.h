#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rtcmscope::testing {

/// What a mount point does wrong, on purpose.
struct MountFault {
  bool stall = false;   ///< clients stay connected but get no bytes
  int drop_msg = 0;     ///< frames of this message number are not sent (0: none)
  bool refuse = false;  ///< new requests are refused as if the password were wrong, and closed
};

/// An NTRIP caster on 127.0.0.1 serving many mount points on one port, each fed by its own
/// SyntheticStation (station id = index in the mount list + 1), for the tests and the benchmark of
/// the monitor of many streams.
///
/// Requests are "GET /MOUNT HTTP/1.x" with header lines up to the empty line (at most 8 KiB; more,
/// or anything else, gets "400 Bad Request" and is closed). "GET /" or an unknown mount point gets
/// the source table and is closed: version 2 ("Ntrip-Version: Ntrip/2.0" among the headers) as
/// "HTTP/1.1 200 OK" with "Content-Type: gnss/sourcetable", version 1 as "SOURCETABLE 200 OK". A
/// known mount point is answered "HTTP/1.1 200 OK" with "Transfer-Encoding: chunked", one chunk per
/// epoch (version 2), or "ICY 200 OK" and the raw frames (version 1). With Options::user set, a
/// mount request must carry "Authorization: Basic" of user:pass, else it is refused:
/// "HTTP/1.1 401 Unauthorized" (version 2) or "ERROR - Bad Password" (version 1), then closed.
///
/// Every period, at the GPS time of the system clock aligned to the period, each mount point
/// with clients encodes its epoch once and queues it to all of them. A client whose unsent bytes
/// pass 256 KiB is dropped.
///
/// Threads: Options::threads threads run one event loop that serves every connection; each
/// connection's state is touched on its own strand, the tick on another, and the mount table,
/// faults and counts sit under one lock. Every method may be called from any thread.
class MultiMountCaster {
 public:
  struct Options {
    std::vector<std::string> mounts;         ///< served mount points; station id = index + 1
    std::chrono::milliseconds period{1000};  ///< time between two epochs
    std::string user, pass;                  ///< when user is not empty, mount requests need Basic auth
    unsigned threads = 1;                    ///< threads of the event loop (at least 1)
    std::uint16_t port = 0;                  ///< 0: an ephemeral port
  };

  /// Listens on 127.0.0.1 and serves at once. When the port cannot be had, port() is 0 and nothing
  /// is served.
  explicit MultiMountCaster(Options options);
  /// Closes every connection and joins every thread.
  ~MultiMountCaster();
  MultiMountCaster(const MultiMountCaster&) = delete;
  MultiMountCaster& operator=(const MultiMountCaster&) = delete;

  std::uint16_t port() const;

  /// Serves `mounts` from now on (a mount point kept keeps its station and clients); the clients
  /// of mount points no longer served are closed.
  void SetMounts(std::vector<std::string> mounts);
  /// Sets the fault of `mount` (MountFault{} clears it). Takes effect at the next epoch or request.
  void SetFault(const std::string& mount, MountFault fault);
  /// Closes the clients `mount` has now; later requests are served again.
  void CloseClients(const std::string& mount);

  struct MountCounts {
    std::uint64_t requests = 0;     ///< requests for the mount point (served or refused)
    std::uint64_t connections = 0;  ///< requests served with the stream
    std::uint64_t refusals = 0;     ///< requests refused (fault or credentials)
    int clients = 0;                ///< clients connected now
    /// Frames and their bytes (without chunk framing) written to the sockets, over all clients.
    std::uint64_t frames = 0, bytes = 0;
    std::map<int, std::uint64_t> frames_by_msg;  ///< frames written, by message number
  };
  /// The counts of `mount` (zero for a mount point never requested); kept after it is dropped.
  MountCounts Counts(const std::string& mount) const;
  /// The counts of every mount point added up (frames_by_msg included).
  MountCounts Totals() const;
  /// Requests answered with the source table.
  std::uint64_t SourceTableRequests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rtcmscope::testing
