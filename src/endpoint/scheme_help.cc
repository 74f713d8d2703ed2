#include "endpoint/scheme_help.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace rtcmscope::endpoint {
namespace {

using Item = SchemeHelpItem;

// ---- parts and settings shared by several schemes ------------------------------------------

constexpr std::string_view kCredentials =
    "the caster's user name and password (HTTP Basic authorisation); a '/', '@', ':' or '%' in them is written "
    "%2F, %40, %3A or %25 (any byte as %XX)";

constexpr Item kTcpServerParts[] = {
    {"[HOST]:PORT",
     "the address to listen on: without a host every interface; port 0 takes a free port, which the log names"},
    {"LIMIT",
     "the most clients at once, up to 127: a client that comes when the limit is reached makes the oldest ones "
     "go; 0 or absent: no limit"},
    {"IDLE", "seconds: a client with no traffic for longer is dropped; 0 or absent: never"},
    {"QUEUED",
     "1, true or yes: every client is written from a send queue of its own, so that a slow client holds back "
     "nobody; anything else or absent: every block is written to one client after the other"},
};

constexpr Item kNtripClientParts[] = {
    {"USER, PASSWORD", kCredentials},
    {"HOST:PORT", "the caster"},
    {"MOUNT", "the mount point"},
    {"GGA",
     "an NMEA GGA sentence, or LONGITUDE,LATITUDE in decimal degrees (put into a sentence of its own), sent to the "
     "caster every 10 s once it has answered; empty or absent: no position is sent"},
    {"SETTINGS",
     "a URL-escaped JSON object with the settings below; GGA may be left empty before it (MOUNT//SETTINGS)"},
};

// The keys NtripClientConfig::SetConfig and the endpoint read.
constexpr Item kNtripClientSettings[] = {
    {"useragent",
     "text: the User-Agent of the request (default: -useragent when it is given, else one of the program's own)"},
    {"rand", "metres: the largest northward jitter of the GGA position; 0 or absent: none"},
    {"rand-sec", "seconds: a random spread added to the work window or periods (only with rand; default 600)"},
    {"start, end",
     "the daily work window since local midnight, as durations such as \"8h30m\": outside it the client does not "
     "connect (and disconnects)"},
    {"timesection, timesections",
     "work periods of the day such as \"08:00-12:00,14:00-18:00\", used when start is not set"},
    {"online-m, offline-m",
     "minutes connected and minutes away in a repeating cycle (offline-m below 1: 60 minus online-m)"},
    {"retry-max", "seconds: the longest pause between two redials"},
    {"retry-refused", "seconds: the first pause after the caster refused the request"},
    {"gen-path", "a track file or an http(s) URL of \"LONGITUDE LATITUDE\" lines: the GGA position moves along it"},
    {"gen-speed", "metres per minute along gen-path (default 100)"},
};

constexpr Item kNtripTlsSettings[] = {
    {"useragent",
     "text: the User-Agent of the request (default: -useragent when it is given, else one of the program's own)"},
    {"cafile", "a PEM file of the trusted certificate authorities, used instead of the system's store"},
    {"insecure", "true: the caster's certificate and name are not checked (warned about once)"},
    {"rand", "metres: the largest northward jitter of the GGA position; 0 or absent: none"},
    {"rand-sec", "seconds: a random spread added to the work window or periods (only with rand; default 600)"},
    {"start, end",
     "the daily work window since local midnight, as durations such as \"8h30m\": outside it the client does not "
     "connect (and disconnects)"},
    {"timesection, timesections",
     "work periods of the day such as \"08:00-12:00,14:00-18:00\", used when start is not set"},
    {"online-m, offline-m",
     "minutes connected and minutes away in a repeating cycle (offline-m below 1: 60 minus online-m)"},
    {"retry-max", "seconds: the longest pause between two redials"},
    {"retry-refused", "seconds: the first pause after the caster refused the request"},
    {"gen-path", "a track file or an http(s) URL of \"LONGITUDE LATITUDE\" lines: the GGA position moves along it"},
    {"gen-speed", "metres per minute along gen-path (default 100)"},
};

constexpr std::string_view kNtripClientSettingsWhere = "SETTINGS: a URL-escaped JSON object";

constexpr std::string_view kNtripClientNotes =
    "A connection that delivers nothing for 30 s is dropped and dialled again. A refusal (a bad password, an "
    "unknown mount point, a source table instead of the stream) is told once at Warn level with the caster's "
    "words, and redials wait longer after each failure.";

constexpr std::string_view kFilePattern =
    "the file name: $yyyy$ $yy$ $mm$ $dd$ $hh$ $mi$ $ss$, $doy$ (day of the year), $qu$ (the quarter hour's "
    "minute: 00, 15, 30 or 45), $hc$ (the hour as a letter, a to x) and $timeid$ (hhmmss) become the time of the "
    "block (#yyyy# and so on too); missing folders are made";

constexpr std::string_view kFileFlag =
    "1, empty or not a number: the names follow UTC; any other number: local time. Without it (filew:///data/x) "
    "everything after the scheme is the name, so an absolute path is written with three slashes and a relative "
    "one needs the flag (filew://1/x)";

constexpr std::string_view kInner = "any endpoint command line: the rest of the line, its own '/' included";

// ---- the schemes, in the registry's order ---------------------------------------------------

constexpr Item kTcpParts[] = {
    {"HOST:PORT",
     "the server: a host name, an IPv4 address or an IPv6 address in brackets, and a port from 1 to 65535"},
    {"GGA",
     "an NMEA GGA sentence sent every 10 s while connected, with its time set to the current UTC time; absent: "
     "nothing is sent"},
};
constexpr Item kTcpExamples[] = {
    {"-rtcmsrc tcp://192.168.1.20:2101", "analyze the stream a receiver serves on port 2101"},
    {"-rtcmsrc 'tcp://10.0.0.5:2101/$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,2,12,0.9,28.743,M,-13.869,"
     "M,85.0,0129*71'",
     "the same from a server that wants a position first"},
    {"-rtcmsrc com:///dev/ttyUSB0:115200 -out tcp://10.0.0.5:9000", "pass a receiver's stream on to a TCP server"},
};

constexpr Item kTcpSvrExamples[] = {
    {"-out tcpsvr://:2102/0/0/1", "serve the analyzed stream to rovers on port 2102, each from a queue of its own"},
    {"-rtcmsrc tcpsvr://:2102", "analyze what a receiver pushes to port 2102"},
    {"-out tcpsvr://127.0.0.1:2102/4/60", "at most 4 local clients; a client silent for 60 s is dropped"},
};

constexpr Item kTcpSvr2Parts[] = {kTcpServerParts[0], kTcpServerParts[1], kTcpServerParts[2]};
constexpr Item kTcpSvr2Examples[] = {
    {"-out tcpsvr2://:2102", "serve the analyzed stream to rovers on port 2102"},
    {"-out tcpsvr2://:2102/10/120", "at most 10 clients; a client silent for 120 s is dropped"},
};

constexpr Item kComParts[] = {
    {"DEVICE", "the device path, such as /dev/ttyUSB0 (so that the command line has three slashes)"},
    {"SPEED", "bits per second; 115200 when absent or not a number (which is logged). Anything after a '/' is ignored"},
};
constexpr Item kComExamples[] = {
    {"-rtcmsrc com:///dev/ttyUSB0:115200", "analyze a receiver on a USB serial adapter"},
    {"-rtcmsrc com:///dev/ttyACM0:460800 -out tcpsvr://:2102/0/0/1", "serve a receiver's stream to rovers"},
    {"-rtcmsrc tcp://10.0.0.5:2101 -out com:///dev/ttyUSB1:38400", "feed corrections to a rover's serial port"},
};

constexpr Item kNtripSvrParts[] = {
    {"PASSWORD",
     "the mount point's upload password; a '/', '@', ':' or '%' in it is written %2F, %40, %3A or %25 (any byte as "
     "%XX)"},
    {"HOST:PORT", "the caster"},
    {"MOUNT", "the mount point"},
    {"RECV_TIMEOUT",
     "seconds: a connection on which the caster sent nothing for longer is closed and dialled again; 0 or "
     "absent: never"},
};
constexpr Item kNtripSvrExamples[] = {
    {"-rtcmsrc com:///dev/ttyUSB0:115200 -outframes 1 -out ntripsvr://PASSWORD@caster.example:2101/MOUNT",
     "upload a receiver's CRC-valid frames to a caster"},
    {"-rtcmsrc tcp://10.0.0.5:2101 -out ntripsvr://pa%40ss@caster.example:2101/MOUNT/120",
     "the password pa@ss; a caster silent for 120 s is dialled again"},
};

constexpr Item kNtrip2SvrParts[] = {
    {"USER, PASSWORD", kCredentials},
    {"HOST:PORT", "the caster, also the Host of the request"},
    {"MOUNT", "the mount point"},
};
constexpr Item kNtrip2SvrExamples[] = {
    {"-rtcmsrc com:///dev/ttyUSB0:115200 -outframes 1 -out ntrip2svr://user:pass@caster.example:2101/MOUNT",
     "upload a receiver's CRC-valid frames to a caster"},
    {"-rtcmsrc tcp://10.0.0.5:2101 -out ntrip2svr://caster.example:2101/MOUNT", "upload without credentials"},
};

constexpr Item kNtripCltExamples[] = {
    {"-rtcmsrc ntripclt://user:pass@caster.example:2101/MOUNT", "analyze a caster's mount point"},
    {"-rtcmsrc ntripclt://user:pass@caster.example:2101/MOUNT/114.4658837,30.4227859",
     "the same, sending a position (as a network mount point wants)"},
    {"-rtcmsrc 'ntripclt://user:pass@caster.example:2101/MOUNT//%7B%22start%22%3A%228h%22%2C%22end%22%3A%2218h%22%7D'",
     "connected only from 08:00 to 18:00 local time: the settings {\"start\":\"8h\",\"end\":\"18h\"}"},
};

constexpr Item kNtripCltExExamples[] = {
    {"-rtcmsrc ntripcltex://user:pass@caster.example:2101/MOUNT", "analyze a caster's mount point"},
    {"-rtcmsrc ntripcltex://user:pass@caster.example:2101/MOUNT/114.4658837,30.4227859",
     "the same, sending a position"},
};

constexpr Item kFilewParts[] = {{"FLAG", kFileFlag}, {"PATTERN", kFilePattern}};
constexpr Item kFilewExamples[] = {
    {"-out 'filew://1//data/$yyyy$$mm$$dd$/$hh$.rtcm3'", "one file an hour in a folder a day, named in UTC"},
    {"-out 'filew://0/base-$yyyy$$mm$$dd$.rtcm3'", "one file a day in the working directory, named in local time"},
    {"-out filew:///data/capture.rtcm3", "everything into one file"},
};

constexpr Item kFilewExParts[] = {
    {"SETTINGS",
     "a URL-escaped JSON object (see below; its '/' written %2F); empty: the defaults. Without it "
     "(filewEx:///data/x) everything after the scheme is the name"},
    {"PATTERN", kFilePattern},
};
constexpr Item kFilewExSettings[] = {
    {"isutc", "1: the names follow UTC; anything else or absent: local time"},
    {"bufsize", "bytes gathered before they are written (default 4096, at most 64 MiB)"},
};
constexpr Item kFilewExExamples[] = {
    {"-out 'filewEx://%7B%22isutc%22%3A1%2C%22bufsize%22%3A65536%7D//data/$yyyy$$mm$$dd$.rtcm3'",
     "one file a day, named in UTC, written 64 KiB at a time: the settings {\"isutc\":1,\"bufsize\":65536}"},
    {"-out filewEx:///data/capture.rtcm3", "everything into one file with the defaults"},
};

constexpr Item kFileRewParts[] = {{"FLAG", kFileFlag}, {"PATTERN", kFilePattern}};
constexpr Item kFileRewExamples[] = {
    {"-out fileREW:///run/rtcmscope/latest.bin", "a file that always holds the latest block"},
    {"-out 'fileREW://1//data/latest-$hh$.bin'", "the latest block of each hour, named in UTC"},
};

constexpr Item kTaskSenderParts[] = {
    {"INTERVAL", "milliseconds between two sends (1000 when not a number, at least 1)"},
    {"PAYLOAD",
     "what is sent: hex: followed by hexadecimal bytes, or URL-escaped text (a '/' written %2F, a line end "
     "%0D%0A)"},
    {"INNER", kInner},
};
constexpr Item kTaskSenderExamples[] = {
    {"-rtcmsrc 'tasksender://1000/%24PASHQ%2CPRT%0D%0A/tcp://10.0.0.7:5017'",
     "ask a receiver for its data every second and analyze the answers"},
    {"-rtcmsrc tasksender://10000/hex:0D0A/tcp://10.0.0.7:5017", "a line end every 10 s to a server"},
};

constexpr Item kRsaEnParts[] = {
    {"KEY",
     "the public key: standard Base64 of a DER SubjectPublicKeyInfo holding an RSA key, URL-escaped ('+', '/' and "
     "'=' written %2B, %2F and %3D)"},
    {"FLAG",
     "0: what is sent is encrypted on its way to INNER and what INNER receives passes unchanged; 1: the other way "
     "round; any other number: both unchanged"},
    {"INNER", kInner},
};
constexpr Item kRsaEnExamples[] = {
    {"-rtcmsrc com:///dev/ttyUSB0:115200 -out rsa-en-pub://KEY/0/tcp://10.0.0.5:9000",
     "send a receiver's stream encrypted to a TCP server"},
    {"-rtcmsrc tcp://10.0.0.5:2101 -out rsa-en-pub://KEY/0/tcpsvr://:9000",
     "serve the stream encrypted to the clients of port 9000"},
};

constexpr Item kRsaDeParts[] = {
    {"KEY",
     "the private key: standard Base64 of a DER PKCS #1 RSAPrivateKey, URL-escaped ('+', '/' and '=' written %2B, "
     "%2F and %3D); never shown (masked as ***)"},
    {"FLAG", "0: what is sent to INNER is decrypted as well; any other number: sent unchanged"},
    {"INNER", kInner},
};
constexpr Item kRsaDeExamples[] = {
    {"-rtcmsrc rsa-de-pri://KEY/0/tcp://10.0.0.5:9000", "analyze an encrypted stream served on port 9000"},
    {"-rtcmsrc rsa-de-pri://KEY/0/tcpsvr://:9000", "analyze encrypted streams pushed to port 9000"},
};

constexpr Item kNmeaGetterParts[] = {{"INNER", kInner}};
constexpr Item kNmeaGetterExamples[] = {
    {"-rtcmsrc nmeagetter://com:///dev/ttyUSB0:115200", "the NMEA sentences of a receiver that mixes protocols"},
    {"-rtcmsrc nmeagetter://tcp://10.0.0.5:2101", "the same from a TCP server"},
};

constexpr Item kMultiChannelParts[] = {
    {"JSON", "a JSON object, not escaped (quote the whole command line in the shell), with the members below"},
};
constexpr Item kMultiChannelSettings[] = {
    {"caption", "text: the name of the bundle in log lines"},
    {"list", "an array of channels, each an object with the members below"},
    {"list[].cmdline", "the channel's endpoint command line"},
    {"list[].cmdconf",
     "text or a JSON object, appended URL-escaped to cmdline as its last '/' field (the settings of an NTRIP "
     "client whose cmdline ends in MOUNT/)"},
    {"list[].caption", "the channel's name in log lines (default: its place in the list, 00, 01, ...)"},
    {"list[].sn", "number: the usable channel with the lowest one is used (default: its place in the list)"},
    {"list[].filterfirstrecv",
     "1 or absent: the channel's first block after start-up, often a partial one, is dropped; 0: kept"},
};
constexpr Item kMultiChannelExamples[] = {
    {"-rtcmsrc 'multichannel://{\"caption\":\"base\",\"list\":[{\"cmdline\":\"tcp://10.0.0.5:2101\",\"caption\":"
     "\"main\"},{\"cmdline\":\"tcp://10.0.0.6:2101\",\"caption\":\"backup\"}]}'",
     "a main source and a backup, switching to the backup while the main one is silent or down"},
    {"-rtcmsrc 'multichannel://{\"list\":[{\"cmdline\":\"ntripclt://u:p@caster.example:2101/MOUNT/\",\"cmdconf\":"
     "{\"start\":\"8h\",\"end\":\"18h\"}},{\"cmdline\":\"tcp://10.0.0.6:2101\"}]}'",
     "a caster by day, a TCP server otherwise"},
};

constexpr Item kFileParts[] = {
    {"PATH", "the file: relative to the working directory, or absolute (file:///data/x.rtcm3)"},
};
constexpr Item kFileExamples[] = {
    {"-rtcmsrc file://capture.rtcm3 -detaillvl 1", "list every message of a capture in hexadecimal"},
    {"-rtcmsrc file:///data/capture.rtcm3 -reftime \"2024/01/01 12:00:00\"",
     "analyze an old capture, dating its epochs around the given time"},
    {"-rtcmsrc file://capture.rtcm3 -quiet 1 -format json", "only the stream statistics, as JSON"},
};

constexpr Item kNtrip2CltExamples[] = {
    {"-rtcmsrc ntrip2clt://user:pass@caster.example:2101/MOUNT", "analyze a caster's mount point (NTRIP 2)"},
    {"-rtcmsrc ntrip2clt://user:pass@caster.example:2101/MOUNT/114.4658837,30.4227859",
     "the same, sending a position (as a network mount point wants)"},
    {"-sourcetable ntrip2clt://caster.example:2101", "print the caster's source table"},
};

constexpr Item kNtrip2CltsExamples[] = {
    {"-rtcmsrc ntrip2clts://user:pass@caster.example:443/MOUNT/114.4658837,30.4227859",
     "analyze a mount point over TLS, sending a position"},
    {"-rtcmsrc 'ntrip2clts://user:pass@10.0.0.9:2102/MOUNT//%7B%22cafile%22%3A%22%2Fetc%2Fcaster-ca.pem%22%7D'",
     "trust the caster's own authority: the settings {\"cafile\":\"/etc/caster-ca.pem\"}"},
    {"-sourcetable ntrip2clts://caster.example:443", "print the caster's source table"},
};

constexpr SchemeHelp kTable[] = {
    {"tcp://",
     "source or output",
     "TCP client: reads from (and sends to) a TCP server, redialling when it fails",
     "tcp://HOST:PORT[/GGA]",
     "-rtcmsrc tcp://192.168.1.20:2101",
     kTcpParts,
     {},
     {},
     "A connection idle in both directions for 30 s is closed and dialled again; failed dials and lost "
     "connections are retried with growing pauses.",
     kTcpExamples},
    {"tcpsvr://",
     "source or output",
     "TCP server: what its clients send is the source, what it is given goes to every client",
     "tcpsvr://[HOST]:PORT[/LIMIT[/IDLE[/QUEUED]]]",
     "-out tcpsvr://:2102/0/0/1",
     kTcpServerParts,
     {},
     {},
     "A port that cannot be listened on (in use, not allowed) ends the run at its start.",
     kTcpSvrExamples},
    {"tcpsvr2://",
     "source or output",
     "TCP server as tcpsvr://, always writing each client from a queue of its own",
     "tcpsvr2://[HOST]:PORT[/LIMIT[/IDLE]]",
     "-out tcpsvr2://:2102",
     kTcpSvr2Parts,
     {},
     {},
     "A port that cannot be listened on (in use, not allowed) ends the run at its start.",
     kTcpSvr2Examples},
    {"com://",
     "source or output",
     "serial port: 8 data bits, no parity, 1 stop bit, raw",
     "com://DEVICE[:SPEED]",
     "-rtcmsrc com:///dev/ttyUSB0:115200",
     kComParts,
     {},
     {},
     "A port that cannot be opened is tried again every 2 s; a port silent for more than 20 s is closed and "
     "opened again.",
     kComExamples},
    {"ntripsvr://",
     "output",
     "NTRIP 1 server: uploads the stream to a caster's mount point",
     "ntripsvr://PASSWORD@HOST:PORT/MOUNT[/RECV_TIMEOUT]",
     "-out ntripsvr://PASSWORD@caster.example:2101/MOUNT",
     kNtripSvrParts,
     {},
     {},
     "Data goes out only once the caster has accepted the upload (ICY 200 OK or OK); the request carries the "
     "-useragent agent. A refusal or an unreachable caster is told once at Warn level and tried again after a "
     "pause. As a source it delivers what the caster sends back.",
     kNtripSvrExamples},
    {"ntrip2svr://",
     "output",
     "NTRIP 2 server: uploads the stream to a caster's mount point (HTTP/1.1 POST, chunked)",
     "ntrip2svr://[USER[:PASSWORD]@]HOST:PORT/MOUNT",
     "-out ntrip2svr://user:pass@caster.example:2101/MOUNT",
     kNtrip2SvrParts,
     {},
     {},
     "Data goes out only once the caster has answered 200 (a version 1 caster answering OK is sent the bytes as "
     "they are). A refusal or an unreachable caster is told once at Warn level and tried again after a pause. As "
     "a source it delivers what the caster sends back.",
     kNtrip2SvrExamples},
    {"ntripclt://", "source", "NTRIP 1 client: reads a caster's mount point",
     "ntripclt://[USER[:PASSWORD]@]HOST:PORT/MOUNT[/GGA[/SETTINGS]]",
     "-rtcmsrc ntripclt://user:pass@caster.example:2101/MOUNT", kNtripClientParts, kNtripClientSettingsWhere,
     kNtripClientSettings, kNtripClientNotes, kNtripCltExamples},
    {"ntripcltex://", "source", "NTRIP 1 client as ntripclt:// (kept for existing command lines)",
     "ntripcltex://[USER[:PASSWORD]@]HOST:PORT/MOUNT[/GGA[/SETTINGS]]",
     "-rtcmsrc ntripcltex://user:pass@caster.example:2101/MOUNT/114.4658837,30.4227859", kNtripClientParts,
     kNtripClientSettingsWhere, kNtripClientSettings, kNtripClientNotes, kNtripCltExExamples},
    {"filew://",
     "output",
     "file writer: appends the stream to files named by the time (one an hour, a day, ...)",
     "filew://[FLAG]/PATTERN",
     "-out 'filew://1//data/$yyyy$$mm$$dd$/$hh$.rtcm3'",
     kFilewParts,
     {},
     {},
     "The first time a name comes up, an existing file of that name is renamed NAME.1 (NAME.2, ...). What "
     "arrives is in the file within a second.",
     kFilewExamples},
    {"filewEx://", "output", "file writer as filew://, with JSON settings", "filewEx://[SETTINGS]/PATTERN",
     "-out filewEx:///data/capture.rtcm3", kFilewExParts, "SETTINGS: a URL-escaped JSON object", kFilewExSettings,
     "As filew://, but the names follow local time unless isutc says otherwise.", kFilewExExamples},
    {"fileREW://",
     "output",
     "file re-writer: each block replaces the whole file, which holds the latest block",
     "fileREW://[FLAG]/PATTERN",
     "-out fileREW:///run/rtcmscope/latest.bin",
     kFileRewParts,
     {},
     {},
     "Each block is written to a temporary file beside the target and renamed over it: a reader never sees a "
     "partial file.",
     kFileRewExamples},
    {"tasksender://",
     "source or output",
     "periodic sender: sends a fixed payload to an inner endpoint on every connect and every INTERVAL ms",
     "tasksender://INTERVAL/PAYLOAD/INNER",
     "-rtcmsrc 'tasksender://1000/%24PASHQ%2CPRT%0D%0A/tcp://10.0.0.7:5017'",
     kTaskSenderParts,
     {},
     {},
     "What the inner endpoint receives is passed on unchanged; what is sent to this endpoint goes to the inner one.",
     kTaskSenderExamples},
    {"rsa-en-pub://",
     "output",
     "RSA encryption with a public key around an inner endpoint",
     "rsa-en-pub://KEY/FLAG/INNER",
     "-out rsa-en-pub://KEY/0/tcp://10.0.0.5:9000",
     kRsaEnParts,
     {},
     {},
     "RSAES-PKCS1-v1_5: pieces of at most k - 11 bytes become blocks of k bytes, k being the key's modulus "
     "length in bytes.",
     kRsaEnExamples},
    {"rsa-de-pri://",
     "source",
     "RSA decryption with a private key around an inner endpoint",
     "rsa-de-pri://KEY/FLAG/INNER",
     "-rtcmsrc rsa-de-pri://KEY/0/tcp://10.0.0.5:9000",
     kRsaDeParts,
     {},
     {},
     "Blocks of k bytes are counted from the start of each connection; a block that does not decrypt is logged "
     "(type RSA) and dropped, and the blocks after it still decrypt.",
     kRsaDeExamples},
    {"nmeagetter://",
     "source",
     "NMEA extraction: passes on only the valid NMEA sentences of an inner endpoint",
     "nmeagetter://INNER",
     "-rtcmsrc nmeagetter://com:///dev/ttyUSB0:115200",
     kNmeaGetterParts,
     {},
     {},
     "One sentence ('$' through its checksum, no line end) per block; RTCM and any other bytes are dropped.",
     kNmeaGetterExamples},
    {"multichannel://", "source",
     "several sources of the same data: passes on the usable one with the lowest number, switching on silence "
     "or loss",
     "multichannel://JSON",
     "-rtcmsrc 'multichannel://{\"list\":[{\"cmdline\":\"tcp://10.0.0.5:2101\"},{\"cmdline\":\"tcp://"
     "10.0.0.6:2101\"}]}'",
     kMultiChannelParts, "JSON: the members of the object", kMultiChannelSettings,
     "A channel is usable while it is connected and has delivered within the last 5 s. A channel whose command "
     "line is refused is logged at Warn level and left out.",
     kMultiChannelExamples},
    {"file://",
     "source",
     "a captured stream file, replayed as fast as it can be read; the run ends at its end",
     "file://PATH",
     "-rtcmsrc file://capture.rtcm3",
     kFileParts,
     {},
     {},
     {},
     kFileExamples},
    {"ntrip2clt://", "source", "NTRIP 2 client: reads a caster's mount point (HTTP/1.1; a chunked body is decoded)",
     "ntrip2clt://[USER[:PASSWORD]@]HOST:PORT/MOUNT[/GGA[/SETTINGS]]",
     "-rtcmsrc ntrip2clt://user:pass@caster.example:2101/MOUNT", kNtripClientParts, kNtripClientSettingsWhere,
     kNtripClientSettings,
     "The GGA sentences go up as plain lines on the same connection. A caster that answers as version 1 does "
     "(ICY 200 OK) is read as one. Without MOUNT the same command line serves -sourcetable. A connection that "
     "delivers nothing for 30 s is dropped and dialled again; a refusal is told once at Warn level with the "
     "caster's words.",
     kNtrip2CltExamples},
    {"ntrip2clts://", "source", "NTRIP 2 client over TLS",
     "ntrip2clts://[USER[:PASSWORD]@]HOST:PORT/MOUNT[/GGA[/SETTINGS]]",
     "-rtcmsrc ntrip2clts://user:pass@caster.example:443/MOUNT", kNtripClientParts, kNtripClientSettingsWhere,
     kNtripTlsSettings,
     "The caster's certificate chain is checked against the system's CA store (or cafile) and its host name or "
     "address against the certificate; a failed check is told in words and the dial is tried again. Otherwise "
     "as ntrip2clt://.",
     kNtrip2CltsExamples},
};

std::string_view WithoutScheme(std::string_view name) {
  if (name.ends_with("://")) name.remove_suffix(3);
  return name;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void AppendItems(std::string& out, std::string_view heading, std::span<const Item> items, std::string_view prefix) {
  if (items.empty()) return;
  out += "\n";
  out += heading;
  out += ":\n";
  for (const Item& item : items) {
    out += "  ";
    out += prefix;
    out += item.name;
    out += "\n";
    out += WrapHelpText(item.text, 100, "      ");
  }
}

}  // namespace

std::span<const SchemeHelp> SchemeHelpTable() { return kTable; }

const SchemeHelp* FindSchemeHelp(std::string_view name) {
  const std::string_view bare = WithoutScheme(name);
  const SchemeHelp* folded = nullptr;
  int folded_count = 0;
  for (const SchemeHelp& h : kTable) {
    const std::string_view own = WithoutScheme(h.scheme);
    if (own == bare) return &h;
    if (SameIgnoringCase(own, bare)) {
      folded = &h;
      ++folded_count;
    }
  }
  return folded_count == 1 ? folded : nullptr;
}

std::string SchemeRefusal(std::string_view scheme, std::string_view reason) {
  std::string out = std::string(scheme) + ": " + std::string(reason);
  for (const SchemeHelp& h : kTable) {
    if (h.scheme == scheme) return out + " (" + std::string(h.grammar) + ")";
  }
  return out;
}

std::string WrapHelpText(std::string_view text, std::size_t width, std::string_view indent) {
  std::string out;
  std::string line;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t blank = text.find(' ', pos);
    const std::string_view word = text.substr(pos, blank == std::string_view::npos ? text.npos : blank - pos);
    pos = blank == std::string_view::npos ? text.size() : blank + 1;
    if (word.empty()) continue;
    if (!line.empty() && indent.size() + line.size() + 1 + word.size() > width) {
      out += std::string(indent) + line + "\n";
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) out += std::string(indent) + line + "\n";
  return out;
}

std::string SchemeListText() {
  std::string out;
  for (const SchemeHelp& h : kTable) {
    out += "  " + std::string(h.grammar) + "\n";
    out += "    \t[" + std::string(h.use) + "] " + std::string(h.summary) + "\n";
    out += "    \te.g. " + std::string(h.example) + "\n";
  }
  return out;
}

std::string SchemeLongText(const SchemeHelp& help, std::string_view program) {
  std::string out = std::string(help.scheme) + " - " + std::string(help.summary) + " [" + std::string(help.use) +
                    "]\n\n  " + std::string(help.grammar) + "\n";
  AppendItems(out, "Parts", help.parts, "");
  if (!help.settings.empty()) {
    AppendItems(out, "Settings (" + std::string(help.settings_where) + ")", help.settings, "");
  }
  if (!help.notes.empty()) out += "\n" + WrapHelpText(help.notes, 100, "");
  std::string prefix = std::string(program) + " ";
  AppendItems(out, "Examples", help.examples, prefix);
  return out;
}

}  // namespace rtcmscope::endpoint
