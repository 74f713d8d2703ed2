#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "endpoint/i_comm.h"

namespace rtcmscope::testing {

/// An endpoint listener for tests that records every event: connects and disconnects with their
/// times, the bytes received and how they were cut into blocks. Events come from the endpoint's
/// threads; everything here may be called from any thread, and every wait is bounded.
class RecordingListener final : public endpoint::I_CommListener {
 public:
  using Clock = std::chrono::steady_clock;

  /// What has been recorded.
  struct Record {
    static constexpr std::size_t kKeptBlocks = 4;

    int connects = 0;
    int disconnects = 0;
    int receives = 0;        ///< OnReceive calls
    int empty_receives = 0;  ///< OnReceive calls with no bytes
    std::size_t largest_block = 0;
    std::vector<std::uint8_t> bytes;        ///< everything received, in order
    std::vector<std::string> first_blocks;  ///< the first kKeptBlocks blocks, as text
    /// "connect", "data" (once for consecutive blocks) and "disconnect", in order.
    std::vector<std::string> events;
    std::vector<Clock::time_point> connect_times;
    std::vector<Clock::time_point> disconnect_times;
    /// Per origin (blocks delivered through OnReceiveFrom), the bytes it sent, and the origins
    /// announced closed, in order.
    std::map<std::uint32_t, std::vector<std::uint8_t>> origin_bytes;
    std::vector<std::uint32_t> closed_origins;

    std::string text() const { return {bytes.begin(), bytes.end()}; }
  };

  void OnConnect(endpoint::I_Comm& sender) noexcept override;
  void OnDisconnect(endpoint::I_Comm& sender) noexcept override;
  void OnReceive(endpoint::I_Comm& sender, std::span<const std::uint8_t> data) noexcept override;
  void OnReceiveFrom(endpoint::I_Comm& sender, std::uint32_t origin,
                     std::span<const std::uint8_t> data) noexcept override;
  void OnOriginClosed(endpoint::I_Comm& sender, std::uint32_t origin) noexcept override;

  /// Runs on the endpoint's thread after each block has been recorded, with no lock held (it may
  /// stop the sender). Set it before the endpoint starts.
  void SetOnReceive(std::function<void(endpoint::I_Comm&)> hook) { on_receive_ = std::move(hook); }

  /// A copy of the record as it is now.
  Record record() const;
  int connects() const;
  int disconnects() const;
  int receives() const;
  std::size_t size() const;
  std::string text() const;

  /// Waits until `done` holds for the record (it is called under the record's lock); false when
  /// `limit` passes first.
  bool WaitFor(const std::function<bool(const Record&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool WaitForBytes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool WaitForConnects(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool WaitForDisconnects(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool WaitForReceives(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  std::function<void(endpoint::I_Comm&)> on_receive_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Record record_;
};

}  // namespace rtcmscope::testing
