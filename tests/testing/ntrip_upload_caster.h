#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace rtcmscope::testing {

/// Decodes an HTTP/1.1 chunked body as a strict caster does: a size line of 1 to 8 hex digits
/// (an extension after ';' allowed), CRLF after the size line and after the data, the last chunk
/// "0" followed by trailer lines and an empty line. Anything else is an error, after which Feed
/// returns false. Written apart from the system's own decoder, to check what the system frames.
class StrictChunkReader {
 public:
  /// Appends the data bytes of `in` to `out`; false once the body is malformed.
  bool Feed(std::span<const std::uint8_t> in, std::string& out);
  bool ended() const { return state_ == State::kEnded; }
  const std::string& error() const { return error_; }

 private:
  enum class State { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kTrailerLf, kEnded, kError };
  bool Fail(std::string why);
  State state_ = State::kSize;
  std::uint64_t size_ = 0;
  int digits_ = 0;
  std::size_t trailer_line_ = 0;
  std::string error_;
};

/// An NTRIP caster on 127.0.0.1 (port chosen by the system) that takes uploads of NTRIP servers
/// as standard casters do, for tests of those servers:
///   version 1  "SOURCE password /MOUNT" (or "SOURCE password MOUNT") and a head ending in an empty
///              line; answered "ICY 200 OK\r\n", a wrong password "ERROR - Bad Password\r\n", an
///              unknown mount point "ERROR - Mount Point Taken or Invalid\r\n"; the bytes that
///              follow are the payload as they are
///   version 2  "POST /MOUNT HTTP/1.1" with Host, Ntrip-Version: Ntrip/2.0 and
///              Transfer-Encoding: chunked (each missing one: 400 and a protocol error) and Basic
///              authorisation of user:pass when a user is set (else 401); an unknown mount point
///              404; answered "HTTP/1.1 200 OK" with Ntrip-Version; the body is decoded strictly
///              (a bad chunk is a chunk error, counted, and the connection closed)
///   "GET /MOUNT"  a client: answered "ICY 200 OK\r\n" and sent every payload byte received later
/// SetAnswer makes the caster answer requests it would take with a refusal, a close, or as a
/// version 1 caster ("OK" or "ICY 200 OK" to a POST, raw payload after it). The caster waits
/// SetAnswerDelay after a request head before it answers; every byte a server sends before the
/// answer is counted in early_bytes (and is a protocol error).
///
/// Threads: one accepting, one per connection, all owned and joined by Stop (the destructor calls
/// it). Accessors may be called from any thread.
class NtripUploadCaster {
 public:
  enum class Answer {
    kAccept,       ///< the standard answer of the request's version
    k401,          ///< HTTP/1.1 401 Unauthorized (to version 1 too, as some casters do)
    k404,          ///< HTTP/1.1 404 Not Found
    k409,          ///< HTTP/1.1 409 Conflict (mount point in use)
    k400,          ///< HTTP/1.1 400 Bad Request
    kBadPassword,  ///< ERROR - Bad Password
    kMountTaken,   ///< ERROR - Mount Point Taken or Invalid
    kClose,        ///< close without a word
    kVersion1Ok,   ///< "OK\r\n", then the payload raw (a version 1 caster answering a POST)
    kVersion1Icy,  ///< "ICY 200 OK\r\n", then the payload raw
  };
  /// The bytes the caster writes for `answer` (empty for kClose); `version` picks kAccept's form.
  static std::string AnswerText(Answer answer, int version);

  /// One server connection.
  struct Upload {
    int version = 0;      ///< 1: SOURCE, 2: POST
    std::string request;  ///< the head, without its empty line
    bool accepted = false;
    std::string payload;  ///< what the server uploaded after the answer, chunks decoded
    bool ended = false;   ///< version 2: the last chunk came
    bool closed = false;  ///< the connection has ended
    std::string error;    ///< why the caster refused it or gave up on it
  };

  /// `user` empty: a version 2 upload needs no authorisation.
  NtripUploadCaster(std::string mount, std::string source_password, std::string user = {}, std::string pass = {});
  ~NtripUploadCaster();
  NtripUploadCaster(const NtripUploadCaster&) = delete;
  NtripUploadCaster& operator=(const NtripUploadCaster&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  /// How to answer requests that would be taken, from the next one on.
  void SetAnswer(Answer answer);
  void SetAnswerDelay(std::chrono::milliseconds delay);

  std::vector<Upload> uploads() const;
  /// Payload of every accepted upload, in order of the uploads.
  std::string payload() const;
  int accepted() const;
  int refused() const;
  /// "GET /MOUNT" clients connected now.
  int clients() const;
  /// Bytes servers sent after their request and before the caster's answer.
  std::size_t early_bytes() const;
  int chunk_errors() const;
  /// Requests that broke the protocol (missing fields, early data, bad chunks), in words.
  std::vector<std::string> protocol_errors() const;

  /// Waits until `done` holds (called with no lock held); false after `limit`.
  bool WaitFor(const std::function<bool(const NtripUploadCaster&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  /// Closes the listener and every connection and joins all threads.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Appends `bytes` to upload `index` (decoding chunks when `chunks`); false on a bad chunk.
  bool Take(std::size_t index, StrictChunkReader* chunks, std::span<const std::uint8_t> bytes);
  void ProtocolError(std::size_t index, std::string why);

  const std::string mount_;
  const std::string source_password_;
  const std::string user_;
  const std::string basic_;  // Base64 of user:pass
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;

  mutable std::mutex mu_;
  Answer answer_ = Answer::kAccept;
  std::chrono::milliseconds delay_{0};
  std::vector<Upload> uploads_;
  std::size_t early_bytes_ = 0;
  int chunk_errors_ = 0;
  std::vector<std::string> protocol_errors_;
  std::vector<int> open_fds_;
  std::vector<int> client_fds_;  // GET clients that receive the payload
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace rtcmscope::testing
