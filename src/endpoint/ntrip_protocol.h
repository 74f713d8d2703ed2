#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtcmscope::endpoint {

// The NTRIP protocol without a socket: the texts clients and servers send, the meaning of what a
// caster answers, and the parts of a client command line. The sessions and the source table fetch
// own the connections and feed this module bytes.

/// Which NTRIP request a connection speaks: version 1 (HTTP/1.0-like, "ICY 200 OK" answers) or
/// version 2 (HTTP/1.1, chunked bodies).
enum class NtripVersion { k1 = 1, k2 = 2 };

/// A user name and password as sent (already decoded from the command line).
struct NtripCredentials {
  std::string user;
  std::string pass;
};

/// Base64 (standard alphabet, with padding) of `text`.
std::string NtripBase64(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Requests

/// The request of a client for `mount_point` (without its leading "/"; empty asks for the source
/// table). Version 1:
///   GET /MP HTTP/1.0 \r\n User-Agent:NTRIP agent \r\n [Authorization: Basic b64 \r\n] \r\n
/// Version 2:
///   GET /MP HTTP/1.1 \r\n Host: host \r\n Ntrip-Version: Ntrip/2.0 \r\n User-Agent: NTRIP agent \r\n
///   [Authorization: Basic b64 \r\n] Connection: close \r\n \r\n
/// The Authorization line is there exactly when `credentials` are given. `host` is used by version
/// 2 only.
std::string NtripClientRequest(NtripVersion version, std::string_view host, std::string_view mount_point,
                               std::string_view user_agent, const std::optional<NtripCredentials>& credentials);

/// The source table request ("GET /"): credentials are sent only with a user name.
std::string NtripSourceTableRequest(NtripVersion version, std::string_view host, std::string_view user_agent,
                                    const NtripCredentials& credentials);

/// The request of a server that uploads to `mount_point`. Version 1 sends only the password:
///   SOURCE password /MP \r\n User-Agent:NTRIP agent \r\n \r\n
/// Version 2 (`host` is the caster's host:port):
///   POST /MP HTTP/1.1 \r\n Host: host \r\n Ntrip-Version: Ntrip/2.0 \r\n [Authorization: Basic b64 \r\n]
///   User-Agent: NTRIP agent \r\n Connection: close \r\n Transfer-Encoding: chunked \r\n \r\n
/// The Authorization line is there when a user name or a password is given. The body that follows
/// is chunked: see NtripUploadChunk.
std::string NtripServerRequest(NtripVersion version, std::string_view host, std::string_view mount_point,
                               std::string_view user_agent, const NtripCredentials& credentials);

/// One block of a version 2 upload framed as one chunk: "<size in hex>\r\n<bytes>\r\n". Empty for
/// an empty block (a chunk of size 0 would end the body).
std::vector<std::uint8_t> NtripUploadChunk(std::span<const std::uint8_t> block);
/// The last chunk, which ends a version 2 upload in order.
inline constexpr std::string_view kNtripUploadLastChunk = "0\r\n\r\n";

/// What a caster answered to an upload request.
enum class UploadReplyKind {
  kNeedMore,  ///< the answer is not complete yet: call again with more bytes
  kAccepted,  ///< the caster takes the upload in the version asked
  kVersion1,  ///< a version 1 answer ("ICY 200 OK", "OK") to a version 2 request: upload raw bytes
  kRefused,   ///< any other answer
};

/// A caster's answer to an upload request, classified (see ClassifyUploadReply).
struct UploadReply {
  UploadReplyKind kind = UploadReplyKind::kNeedMore;
  /// Bytes of the answer (status line, header fields and empty line); what follows is the caster's.
  std::size_t head_size = 0;
  /// The caster's words: its status line or text line, control bytes and line ends escaped.
  std::string words;
  /// kRefused in HTTP: the wait the caster's "Retry-After" asks for.
  std::optional<std::chrono::seconds> retry_after;
};

/// Classifies what a caster sent so far after an upload request of version `asked`. With
/// `at_end` the bytes are all there will be (the caster closed): never kNeedMore but for no bytes.
///   "HTTP/1.x 200" ... empty line   kAccepted (also to a version 1 request)
///   "HTTP/1.x NNN" ... empty line   kRefused (401, 404, 409, 400, ...), as is a head that does not
///                                   parse or grows beyond kMaxCasterReplyHead
///   "ICY 200 OK" or "OK" line       kAccepted to version 1, kVersion1 to version 2
///   any other line                  kRefused ("ERROR - Bad Password", ...); a line is judged once
///                                   whole, or once kMaxCasterStatusLine bytes came without its end
/// Unlike a client, an uploading server never takes a reply without a status for the stream.
UploadReply ClassifyUploadReply(std::string_view received, NtripVersion asked, bool at_end = false);

/// `request` with the credential after "Authorization: Basic " replaced by "***", for log lines.
std::string MaskRequestCredential(std::string_view request);

// ---------------------------------------------------------------------------------------------
// Replies

/// Decodes an HTTP/1.1 "Transfer-Encoding: chunked" body incrementally: bytes may be split across
/// Feed calls at any point (inside a size line, an extension, the data or a line end).
///
///   [size hex] --';'--> [extension] --CR?LF--> [data n bytes] --CRLF--> [size hex] ...
///        \ size 0 --CR?LF--> [trailer lines] --empty line--> done
///
/// A malformed body (no hex digit, a size beyond 2^40, data not followed by CRLF, a size line with
/// its extensions longer than kMaxChunkSizeLine, a trailer longer than kMaxCasterReplyHead) stops
/// decoding: error() says why and Feed returns false from then on. The bounds keep a caster that
/// sends an endless extension or trailer from holding a connection that delivers nothing.
class ChunkedDecoder {
 public:
  /// Appends the data bytes found in `in` to `out`; false once the body is malformed.
  bool Feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  /// The last (zero-size) chunk and its trailer have been read; later bytes are ignored.
  bool done() const { return state_ == State::kDone; }
  const std::string& error() const { return error_; }
  void Reset() { *this = ChunkedDecoder(); }

 private:
  enum class State { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kTrailerLf, kDone, kError };
  bool Fail(std::string why);

  State state_ = State::kSize;
  std::uint64_t size_ = 0;
  int digits_ = 0;
  std::size_t size_line_ = 0;     // bytes of the current size line, its extensions included
  std::size_t trailer_line_ = 0;  // bytes in the current trailer line
  std::size_t trailer_ = 0;       // bytes of the trailer so far
  std::string error_;
};

/// Longest chunk size line, extensions included, that a chunked body may carry (line end not
/// counted).
inline constexpr std::size_t kMaxChunkSizeLine = 1024;

/// The status line and header fields of an HTTP/1.x reply.
struct HttpReplyHead {
  std::string version;  ///< "HTTP/1.1"
  int status = 0;
  std::string reason;  ///< text after the status code, may be empty
  std::vector<std::pair<std::string, std::string>> headers;

  /// The value of the first header named `name` (case-insensitive), trimmed; empty when absent.
  std::string Header(std::string_view name) const;
  /// "Transfer-Encoding" lists "chunked".
  bool Chunked() const;
  /// The status line as received ("HTTP/1.1 401 Unauthorized"), control bytes escaped.
  std::string StatusLine() const;
  /// The wait the "Retry-After" header asks for, measured from `now`; none when absent or malformed.
  std::optional<std::chrono::seconds> RetryAfter(std::chrono::system_clock::time_point now) const;
};

/// A "Retry-After" value: delay seconds ("120") or an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"),
/// as the wait from `now` (zero for a date already past); none for anything else.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now);

/// Parses the head of a reply (everything before the empty line); none when it does not begin
/// with "HTTP/1." and a three-digit status code.
std::optional<HttpReplyHead> ParseHttpReplyHead(std::string_view head);

/// What a caster's reply means for the request that was sent.
enum class CasterReplyKind {
  kNeedMore,     ///< the head is not complete yet: call again with more bytes
  kStream,       ///< the caster serves the stream; its bytes begin at head_size
  kVersion1,     ///< a version 1 answer to a version 2 request, served as version 1: data at head_size
  kSourceTable,  ///< the caster answered with its source table (the mount point is unknown to it)
  kRefused,      ///< a status other than 200 or an error line
  kMalformed,    ///< an HTTP head that does not parse, or one longer than kMaxCasterReplyHead
};

/// How the reply begins.
enum class CasterReplyForm {
  kNone,         ///< no status line: the stream itself (some casters send it at once)
  kIcy,          ///< "ICY 200 OK"
  kSourceTable,  ///< "SOURCETABLE 200 OK"
  kHttp,         ///< "HTTP/1.x NNN ..."
  kError,        ///< "ERROR ..." or another "HTTP/" line
};

/// A caster's reply classified (see ClassifyCasterReply).
struct CasterReply {
  CasterReplyKind kind = CasterReplyKind::kNeedMore;
  CasterReplyForm form = CasterReplyForm::kNone;
  /// Bytes of the head: the status line and, for HTTP and source table heads, the header fields
  /// and the empty line; for "ICY 200 OK" the line ends that follow it. Body bytes come after.
  std::size_t head_size = 0;
  /// The parsed head of an HTTP reply.
  std::optional<HttpReplyHead> http;
  /// The status line, control bytes escaped (for HTTP replies as parsed).
  std::string status_line;
  /// kRefused and kMalformed: the reason in words.
  std::string why;

  /// HTTP status; 0 without an HTTP head.
  int status() const { return http ? http->status : 0; }
  /// What the reply means for a client of `mount_point`: empty when it serves the stream (or
  /// when more bytes are needed), else the reason in words.
  std::string Refusal(std::string_view mount_point) const;
};

/// Longest reply head accepted (bytes up to and with the empty line), however it is read.
inline constexpr std::size_t kMaxCasterReplyHead = 16 * 1024;
/// Bytes of a reply without "HTTP/1." and without a line end after which it is judged anyway.
inline constexpr std::size_t kMaxCasterStatusLine = 256;

/// Classifies the bytes a caster sent so far (from the first byte after the request) for a
/// request of `asked`. With `at_end` the bytes are all the head there will be (a version 1 client
/// judges the first block it receives; a fetch whose connection ended) and the answer is never
/// kNeedMore, except for no bytes at all.
///   "HTTP/1.x" ... empty line   judged on the parsed head: 200 is the stream (or the source table
///                               with a "sourcetable" content type), anything else refused
///   "ICY 200 OK", no status     the stream (kVersion1 to a version 2 request), judged once the
///                               first line is whole or kMaxCasterStatusLine bytes came; bytes
///                               that cannot begin a status line (0xD3) are judged at once
///   "SOURCETABLE 200"           kSourceTable;  "ERROR", other "HTTP/"  kRefused
CasterReply ClassifyCasterReply(std::string_view received, NtripVersion asked, bool at_end = false);

/// The header block some casters add after "ICY 200 OK" (see MeasureIcyHeaderLines).
struct IcyHeaderLines {
  std::size_t size = 0;   ///< bytes of whole field lines (and the empty line, when complete)
  bool complete = false;  ///< the block has ended: the stream begins at `size`
};

/// Measures `rest`, the bytes after the line end of an "ICY 200 OK" line, as "Name: value" lines
/// ended by an empty line:
///   empty line                        complete, the empty line included
///   byte that cannot begin a name     complete before it (0xD3 of an RTCM frame: no block at all)
///   a field line                      counted, then the next line is looked at
///   a piece of a line, or nothing     not complete: call again with all the bytes so far
IcyHeaderLines MeasureIcyHeaderLines(std::string_view rest);

/// For a client that keeps the bytes after an "ICY 200 OK" line in `pending`: once the header
/// block can be told (complete, or grown beyond kMaxCasterReplyHead, which makes it no header block
/// but the stream), the stream's bytes that follow it, `pending` emptied; none while it may go on.
std::optional<std::string> TakeStreamAfterIcyHeaderLines(std::string& pending);
/// The bytes of `received` after a reply head of `head_size` bytes, `received` emptied (its memory
/// returned: a head is read once per connection).
std::string TakeStreamAfterHead(std::string& received, std::size_t head_size);

// ---------------------------------------------------------------------------------------------
// Command lines

/// A user name or password as written in a command line: percent-escapes decoded ("%2F" for
/// '/', "%40" for '@', "%3A" for ':', "%25" for '%'); a text that is not a well-formed escape is
/// taken as it is.
std::string DecodeCredential(std::string_view text);

/// "[user[:password]@]host:port" split at the last '@', then at the first ':' of the credentials.
struct NtripConnectString {
  NtripCredentials credentials;
  std::string address;  ///< host:port
};
/// Splits a connect string; `decode` applies DecodeCredential to user and password.
NtripConnectString SplitNtripConnectString(std::string_view text, bool decode);

/// The parts of an NTRIP client command line after the scheme:
///   [user[:password]@]host:port/mountpoint[/GGA sentence or lng,lat[/escaped JSON]]
struct NtripClientCmdParts {
  std::string user;  ///< percent-escapes decoded
  std::string pass;
  std::string address;  ///< host:port
  std::string mount_point;
  std::string gga;
  std::string config;  ///< unescaped JSON; empty when absent or ill-escaped
};
/// Splits `rest` (the command line without its scheme); none with fewer than two '/'-parts. The
/// configuration, the last part, keeps any further '/'.
std::optional<NtripClientCmdParts> SplitNtripClientCmd(std::string_view rest);

}  // namespace rtcmscope::endpoint
