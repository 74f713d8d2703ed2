#include <string>
#include <utility>
#include <vector>

#include "endpoint/comm_file_source.h"
#include "endpoint/comm_multi_channel.h"
#include "endpoint/comm_nmea_getter.h"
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
// for example {"tcp://", Plain(CreateTcpClientCommFromCmdLineFunc)} or
// {"ntripcltex://", MakeCreateCommLineFunc(NewCommNtripClientCommFromCmd)}.
// Endpoints that take the creation options, or create inner endpoints, are given them.
void RegisterBuiltinSchemes(CreateFactory& factory) {
  // A creation function that needs none of the options.
  const auto Plain = [](CommResult (*fn)(const std::vector<std::string>&)) -> t_createfun {
    return [fn](const std::vector<std::string>& args, const CommCreateOptions&) { return fn(args); };
  };
  const t_createfun ntrip_client = MakeCreateCommLineFunc(NewCommNtripClientCommFromCmd);
  const std::vector<std::pair<std::string, t_createfun>> table = {
      {"tcp://", [](const std::vector<std::string>& args,
                    const CommCreateOptions& options) { return CreateTcpClientCommFromCmdLineFunc(args, options); }},
      {"tcpsvr://", Plain(CreateTcpSvrCommFromCmdLineFunc)},
      {"tcpsvr2://", Plain(CreateASyncTcpSvrCommFromCmdLineFunc)},
      {"com://", MakeCreateCommLineFunc(NewCommSerialFromCmd)},
      {"ntripsvr://", CreateNtripSvrCommFromCmdLineFunc},
      {"ntrip2svr://", CreateNtrip2SvrCommFromCmdLineFunc},
      {"ntripclt://", ntrip_client},
      {"ntripcltex://", ntrip_client},
      {"filew://", Plain(CreateFileWriterCommFromCmdLineFunc)},
      {"filewEx://", Plain(CreateFileWriterCommFromCmdLineFuncEx)},
      {"fileREW://", Plain(CreateFileREWCommFromCmdLineFunc)},
      {"tasksender://", MakeCreateCommLineFunc(NewCommTaskSenderFromCmd)},
      {"rsa-en-pub://", CreateCommRSAEncrptPublicFunc},
      {"rsa-de-pri://", CreateCommRSADecrptPrivateFunc},
      {"nmeagetter://", MakeCreateCommLineFunc(NewCommNMEAGetterFromCmd)},
      {"multichannel://", MakeCreateCommLineFunc([](std::string_view c, const CommCreateOptions& options) {
         return NewCommMultiChannelFromCmdLine(c, DefaultCreateFactory(), options);
       })},
      // Additions of this system after the table above: captured streams as a source.
      {"file://", MakeCreateCommLineFunc(NewCommFileSourceFromCmd)},
      {"ntrip2clt://", ntrip_client},
      {"ntrip2clts://", ntrip_client},
  };
  for (const auto& [name, create] : table) (void)factory.RegisterCreate(name, create);
}

}  // namespace rtcmscope::endpoint
