#include "net/dnet_info.h"

namespace rtcmscope::net {

void DNetInfo::DoConnect() {
  if (Off()) return;
  con_cnt.fetch_add(1);
  const std::int32_t now_online = online_cnt.fetch_add(1) + 1;
  // Raised with a compare-and-swap loop, so two connections arriving together cannot lose the peak.
  std::int32_t seen = max_online_cnt.load();
  while (seen < now_online && !max_online_cnt.compare_exchange_weak(seen, now_online)) {
  }
}

void DNetInfo::DoDisconnect() {
  if (Off()) return;
  dis_cnt.fetch_add(1);
  online_cnt.fetch_sub(1);
}

void DNetInfo::DoRecvBytes(std::uint64_t n) {
  if (Off()) return;
  recvbytes.fetch_add(n);
  recvIO_cnt.fetch_add(1);
}

void DNetInfo::DoSendBytes(std::uint64_t n) {
  if (Off()) return;
  sendbytes.fetch_add(n);
  sendIO_cnt.fetch_add(1);
}

}  // namespace rtcmscope::net
