#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "support/time_value.h"

namespace rtcmscope::net {

/// Connection statistics of a server: connections open, connects and disconnects, bytes and I/O
/// operations in each direction. Every counter may be changed and read from any thread.
/// Setting statusflag to -1 switches all counting off.
///
/// The rate fields are kept for inspection only; nothing computes them (there is no speed task).
struct DNetInfo {
  std::atomic<std::int32_t> online_cnt{0};      ///< connections currently open
  std::atomic<std::int32_t> max_online_cnt{0};  ///< highest online_cnt seen
  std::atomic<std::uint64_t> recvbytes{0};
  std::atomic<std::uint64_t> sendbytes{0};
  std::atomic<std::uint64_t> sendIO_cnt{0};  ///< successful writes
  std::atomic<std::uint64_t> recvIO_cnt{0};  ///< successful reads
  std::atomic<std::uint64_t> dis_cnt{0};
  std::atomic<std::uint64_t> con_cnt{0};

  std::uint64_t last_sendio_cnt = 0;
  std::uint64_t last_send_bytes = 0;
  std::uint64_t last_recvio_cnt = 0;
  std::uint64_t last_recv_bytes = 0;
  std::uint64_t last_speed_recvbytes = 0;
  std::uint64_t last_speed_sendbytes = 0;
  std::uint64_t last_speed_sendio = 0;
  std::uint64_t last_speed_recvio = 0;
  support::Time last_calc_t;
  int calc_task_dna = 0;

  std::atomic<int> statusflag{0};  ///< -1: counting off
  std::string ID;                  ///< name of the statistics

  /// A connection began: con_cnt + 1, online_cnt + 1, max_online_cnt raised to it.
  void DoConnect();
  /// A connection ended: dis_cnt + 1, online_cnt - 1.
  void DoDisconnect();
  /// A read of `n` bytes succeeded.
  void DoRecvBytes(std::uint64_t n);
  /// A write of `n` bytes succeeded.
  void DoSendBytes(std::uint64_t n);

 private:
  bool Off() const { return statusflag.load(std::memory_order_relaxed) == -1; }
};

}  // namespace rtcmscope::net
