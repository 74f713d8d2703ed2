/*
 * Checks how DNetInfo counts connections, bytes and I/O calls, tracks the highest number online,
 * and stops counting while statusflag is -1. The single-threaded tests expect exact values; the
 * threaded one expects exact totals but can only bound the peak.
 */
#include "net/dnet_info.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rtcmscope::net {
namespace {

TEST(DNetInfoTest, CountsConnectionsBytesAndThePeak) {
  DNetInfo info;
  info.DoConnect();
  info.DoConnect();
  info.DoRecvBytes(100);
  info.DoRecvBytes(23);
  info.DoSendBytes(7);
  info.DoDisconnect();
  info.DoConnect();
  info.DoDisconnect();
  EXPECT_EQ(info.con_cnt.load(), 3u);
  EXPECT_EQ(info.dis_cnt.load(), 2u);
  EXPECT_EQ(info.online_cnt.load(), 1);
  // The number online runs 1, 2, 1, 2, 1, so the peak stays at 2 while the current value ends at
  // 1.
  EXPECT_EQ(info.max_online_cnt.load(), 2);
  EXPECT_EQ(info.recvbytes.load(), 123u);
  EXPECT_EQ(info.recvIO_cnt.load(), 2u);
  EXPECT_EQ(info.sendbytes.load(), 7u);
  EXPECT_EQ(info.sendIO_cnt.load(), 1u);
}

TEST(DNetInfoTest, StatusFlagMinusOneSwitchesEveryCounterOff) {
  DNetInfo info;
  info.DoConnect();
  info.statusflag = -1;
  info.DoConnect();
  info.DoDisconnect();
  info.DoRecvBytes(5);
  info.DoSendBytes(5);
  EXPECT_EQ(info.con_cnt.load(), 1u);
  EXPECT_EQ(info.dis_cnt.load(), 0u);
  EXPECT_EQ(info.online_cnt.load(), 1);
  EXPECT_EQ(info.recvbytes.load() + info.sendbytes.load() + info.recvIO_cnt.load() + info.sendIO_cnt.load(), 0u);
  info.statusflag = 0;
  // With the flag back at 0 counting resumes. The connection made before the pause is still
  // counted as online, so this takes 1 down to 0.
  info.DoDisconnect();
  EXPECT_EQ(info.online_cnt.load(), 0);
}

TEST(DNetInfoTest, ConcurrentConnectionsKeepExactCountsAndTheirPeak) {
  DNetInfo info;
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        info.DoConnect();  // each thread holds one connection throughout: the peak is at least kThreads
        for (int i = 0; i < kRounds; ++i) {
          info.DoConnect();
          info.DoRecvBytes(3);
          info.DoSendBytes(2);
          info.DoDisconnect();
        }
      });
    }
  }
  // The rounds cancel out, leaving each thread's first connection: 4 online, after 4 * 5001 =
  // 20004 connects.
  EXPECT_EQ(info.online_cnt.load(), kThreads);
  EXPECT_EQ(info.con_cnt.load(), static_cast<std::uint64_t>(kThreads * (kRounds + 1)));
  EXPECT_EQ(info.dis_cnt.load(), static_cast<std::uint64_t>(kThreads * kRounds));
  EXPECT_EQ(info.recvbytes.load(), static_cast<std::uint64_t>(3 * kThreads * kRounds));
  EXPECT_EQ(info.sendIO_cnt.load(), static_cast<std::uint64_t>(kThreads * kRounds));
  EXPECT_GE(info.max_online_cnt.load(), kThreads);
  // A thread holds at most two connections at a time, its lasting one and that of the round, so
  // the peak cannot pass 8.
  EXPECT_LE(info.max_online_cnt.load(), 2 * kThreads);
}

}  // namespace
}  // namespace rtcmscope::net
