#include <string>
#include <utility>
#include <vector>

#include "endpoint/comm_file_source.h"
#include "endpoint/comm_multi_channel.h"
#include "endpoint/comm_nmea_getter.h"
#include "endpoint/comm_ntrip2_client.h"
#include "endpoint/comm_ntrip_client.h"
#include "endpoint/comm_ntrip_svr.h"
#include "endpoint/comm_raw_file_writer.h"
#include "endpoint/comm_registry.h"
#include "endpoint/comm_rsa.h"
#include "endpoint/comm_serial.h"
#include "endpoint/comm_tcp_client.h"
#include "endpoint/comm_tcp_svr.h"

namespace rtcmscope::endpoint {

// The scheme table, registered in this order. Each endpoint kind adds its line in its place:
//   tcp://, tcpsvr://, tcpsvr2://, com://, ntripsvr://, ntrip2svr://, ntripclt://, ntripcltex://,
//   filew://, filewEx://, fileREW://, tasksender://, rsa-en-pub://, rsa-de-pri://, nmeagetter://,
//   multichannel://
// for example {"tcp://", CreateTcpClientCommFromCmdLineFunc} or
// {"ntripcltex://", MakeCreateCommLineFunc(NewCommNtripCltExFromCmd)}.
void RegisterBuiltinSchemes(CreateFactory& factory) {
  const std::vector<std::pair<std::string, t_createfun>> table = {
      {"tcp://", CreateTcpClientCommFromCmdLineFunc},
      {"tcpsvr://", CreateTcpSvrCommFromCmdLineFunc},
      {"tcpsvr2://", CreateASyncTcpSvrCommFromCmdLineFunc},
      {"com://", MakeCreateCommLineFunc(NewCommSerialFromCmd)},
      {"ntripsvr://", CreateNtripSvrCommFromCmdLineFunc},
      {"ntrip2svr://", CreateNtrip2SvrCommFromCmdLineFunc},
      {"ntripclt://", CreateNtripCltCommFromCmdLineFunc},
      {"ntripcltex://", MakeCreateCommLineFunc(NewCommNtripCltExFromCmd)},
      {"filew://", CreateFileWriterCommFromCmdLineFunc},
      {"filewEx://", CreateFileWriterCommFromCmdLineFuncEx},
      {"fileREW://", CreateFileREWCommFromCmdLineFunc},
      {"tasksender://", MakeCreateCommLineFunc(NewCommTaskSenderFromCmd)},
      {"rsa-en-pub://", CreateCommRSAEncrptPublicFunc},
      {"rsa-de-pri://", CreateCommRSADecrptPrivateFunc},
      {"nmeagetter://", MakeCreateCommLineFunc(NewCommNMEAGetterFromCmd)},
      {"multichannel://", MakeCreateCommLineFunc([](std::string_view c) { return NewCommMultiChannelFromCmdLine(c); })},
      // Additions of this system after the table above: captured streams as a source.
      {"file://", MakeCreateCommLineFunc(NewCommFileSourceFromCmd)},
      {"ntrip2clt://", MakeCreateCommLineFunc(NewCommNtrip2ClientCommFromCmd)},
      {"ntrip2clts://", MakeCreateCommLineFunc(NewCommNtrip2ClientCommFromCmd)},
  };
  for (const auto& [name, create] : table) (void)factory.RegisterCreate(name, create);
}

}  // namespace rtcmscope::endpoint
