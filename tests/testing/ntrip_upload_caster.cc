/*
 * Plays a caster that checks NTRIP servers strictly: it judges each upload request, answers as
 * told, and keeps a record of the payload and of breaches of the protocol. AcceptLoop starts one
 * Serve thread per connection; Serve reads the head, chooses the answer, adds an entry to uploads_
 * and passes the payload to Take, which decodes it through a StrictChunkReader when the upload is
 * chunked and copies it to the GET clients. The settings, records and descriptor lists are shared
 * under mu_, whereas the chunk reader belongs to its Serve thread alone. SetAnswer and
 * SetAnswerDelay affect requests whose head is completed afterwards.
 */
#include "testing/ntrip_upload_caster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "testing/ntrip_caster.h"  // Base64, WriteText
#include "testing/wait_until.h"

namespace rtcmscope::testing {
namespace {

int HexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The value of header `name` in a request head, trimmed; found: whether the header is there.
std::string HeaderValue(const std::string& head, std::string_view name, bool& found) {
  found = false;
  // Starting at the first CRLF skips the request line, so only header lines are compared.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 <= head.size()) {
    const std::size_t begin = pos + 2;
    // The head is passed without its closing empty line, so the last header has no CRLF and ends
    // at head.size().
    const std::size_t end = std::min(head.find("\r\n", begin), head.size());
    const std::string_view line = std::string_view(head).substr(begin, end - begin);
    const auto colon = line.find(':');
    // Names are compared without regard to case, and the first matching line wins.
    if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == Lower(name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      found = true;
      return std::string(value);
    }
    if (end >= head.size()) break;
    pos = end;
  }
  return {};
}

// A view without a copy: the string must outlive the span and stay unchanged while it is used.
std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The error state is final: later calls of Feed return false and the first reason stays in error_.
bool StrictChunkReader::Fail(std::string why) {
  state_ = State::kError;
  error_ = std::move(why);
  return false;
}

// Decodes one byte at a time outside the data, and all position is kept in members, so a chunk may
// be split between calls at any point. Data decoded before an error has already been appended to
// `out`.
bool StrictChunkReader::Feed(std::span<const std::uint8_t> in, std::string& out) {
  for (std::size_t i = 0; i < in.size();) {
    const std::uint8_t c = in[i];
    switch (state_) {
      // Input after the last chunk is left unread and is no error here; Serve looks for it on
      // later reads.
      case State::kEnded: return true;
      case State::kError: return false;
      case State::kSize:
        if (const int v = HexDigit(c); v >= 0) {
          // Eight hex digits, leading zeros included, keep the size within 32 bits, so the 64-bit
          // size_ cannot overflow. For "1A" it goes from 1 to 1 * 16 + 10 = 26.
          if (++digits_ > 8) return Fail("chunk size of more than 8 digits");
          size_ = size_ * 16 + static_cast<std::uint64_t>(v);
        } else if (digits_ == 0) {
          return Fail("chunk size line without a size");
        } else if (c == ';') {
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else {
          return Fail("bad byte in a chunk size line");
        }
        ++i;
        break;
      case State::kExtension:
        // Anything up to the CR is skipped, so "5;x=1" counts as a chunk of 5 bytes.
        if (c == '\r') state_ = State::kSizeLf;
        ++i;
        break;
      case State::kSizeLf:
        if (c != '\n') return Fail("chunk size line not ended by CRLF");
        // A size of zero marks the last chunk, which has no data and is followed by trailer lines.
        state_ = size_ == 0 ? State::kTrailer : State::kData;
        trailer_line_ = 0;
        ++i;
        break;
      case State::kData: {
        // Takes what is left of the chunk or of the input, whichever is shorter. Both are above
        // zero here, so the loop moves forward.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size_, in.size() - i));
        out.append(reinterpret_cast<const char*>(in.data() + i), n);
        size_ -= n;
        i += n;
        if (size_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
        // Exactly size_ bytes have been taken by now, so any byte but CR means the chunk runs
        // over: "3" followed by "abcd" fails at the "d".
        if (c != '\r') return Fail("chunk data longer than its size");
        state_ = State::kDataLf;
        ++i;
        break;
      case State::kDataLf:
        if (c != '\n') return Fail("chunk data not followed by CRLF");
        state_ = State::kSize;
        // Only the digit count needs a reset, as size_ was counted down to zero by the data.
        digits_ = 0;
        ++i;
        break;
      case State::kTrailer:
        if (c == '\r')
          state_ = State::kTrailerLf;
        else
          ++trailer_line_;
        ++i;
        break;
      case State::kTrailerLf:
        if (c != '\n') return Fail("trailer line not ended by CRLF");
        // An empty line ends the body; a line with content leads to another. After the zero chunk,
        // "A: b" counts 4 bytes and reading goes on until a line with none.
        state_ = trailer_line_ == 0 ? State::kEnded : State::kTrailer;
        trailer_line_ = 0;
        ++i;
        break;
    }
  }
  return state_ != State::kError;
}

// The version matters only for kAccept; the other answers have one fixed text each. kClose gives
// an empty string, for which Serve writes nothing before closing.
std::string NtripUploadCaster::AnswerText(Answer answer, int version) {
  const auto http = [](std::string_view status) {
    return "HTTP/1.1 " + std::string(status) + "\r\nNtrip-Version: Ntrip/2.0\r\nServer: NTRIP UploadCaster/2.0\r\n" +
           "Connection: close\r\n\r\n";
  };
  switch (answer) {
    case Answer::kAccept: return version == 1 ? "ICY 200 OK\r\n" : http("200 OK");
    case Answer::k401: return http("401 Unauthorized");
    case Answer::k404: return http("404 Not Found");
    case Answer::k409: return http("409 Conflict");
    case Answer::k400: return http("400 Bad Request");
    case Answer::kBadPassword: return "ERROR - Bad Password\r\n";
    case Answer::kMountTaken: return "ERROR - Mount Point Taken or Invalid\r\n";
    case Answer::kClose: return {};
    case Answer::kVersion1Ok: return "OK\r\n";
    case Answer::kVersion1Icy: return "ICY 200 OK\r\n";
  }
  return {};
}

// `user` is copied into user_ rather than moved, because basic_ is still built from it. When the
// socket cannot be bound, no accept thread is started.
NtripUploadCaster::NtripUploadCaster(std::string mount, std::string source_password, std::string user, std::string pass)
    : mount_(std::move(mount)),
      source_password_(std::move(source_password)),
      user_(user),
      basic_(Base64(user + ":" + pass)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Set before the thread starts, since AcceptLoop reads listen_fd_.
  listen_fd_ = fd;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

NtripUploadCaster::~NtripUploadCaster() { Stop(); }

void NtripUploadCaster::Stop() {
  // Same order as the lifetime of the threads demands: wake and join the accept thread, then close
  // its socket, then shut the connections down under the lock and join their threads without it,
  // since Serve locks mu_ on its way out.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void NtripUploadCaster::SetAnswer(Answer answer) {
  std::lock_guard lock(mu_);
  answer_ = answer;
}

void NtripUploadCaster::SetAnswerDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

std::vector<NtripUploadCaster::Upload> NtripUploadCaster::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::string NtripUploadCaster::payload() const {
  std::lock_guard lock(mu_);
  std::string out;
  // Joined in the order the uploads were recorded, not in the order their bytes arrived, so
  // parallel uploads are not interleaved.
  for (const auto& u : uploads_) out += u.payload;
  return out;
}

int NtripUploadCaster::accepted() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(uploads_.begin(), uploads_.end(), [](const Upload& u) { return u.accepted; }));
}

// An accepted upload that later breaks the chunk framing also has an error, but stays counted as
// accepted and not as refused.
int NtripUploadCaster::refused() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(
      std::count_if(uploads_.begin(), uploads_.end(), [](const Upload& u) { return !u.accepted && !u.error.empty(); }));
}

int NtripUploadCaster::clients() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(client_fds_.size());
}

std::size_t NtripUploadCaster::early_bytes() const {
  std::lock_guard lock(mu_);
  return early_bytes_;
}

int NtripUploadCaster::chunk_errors() const {
  std::lock_guard lock(mu_);
  return chunk_errors_;
}

std::vector<std::string> NtripUploadCaster::protocol_errors() const {
  std::lock_guard lock(mu_);
  return protocol_errors_;
}

bool NtripUploadCaster::WaitFor(const std::function<bool(const NtripUploadCaster&)>& done,
                                std::chrono::milliseconds limit) const {
  // `done` runs without mu_ held here, as the accessors it calls take that lock.
  return WaitUntil([&] { return done(*this); }, limit);
}

void NtripUploadCaster::AcceptLoop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Locks mu_ itself, so it must not be called with the lock held; Take and the header check in
// Serve add to protocol_errors_ directly for that reason.
void NtripUploadCaster::ProtocolError(std::size_t index, std::string why) {
  std::lock_guard lock(mu_);
  protocol_errors_.push_back("upload " + std::to_string(index) + ": " + why);
}

// Stores one read's worth of payload for upload `index` and passes it on to the clients, without
// chunk framing. A null `chunks` means a raw upload. False means broken framing, on which Serve
// closes the connection.
bool NtripUploadCaster::Take(std::size_t index, StrictChunkReader* chunks, std::span<const std::uint8_t> bytes) {
  std::string data;
  bool ok = true;
  if (chunks) {
    ok = chunks->Feed(bytes, data);
  } else {
    data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::lock_guard lock(mu_);
  // Looked up by index under the lock every time: another connection may add to uploads_ and move
  // its elements, but entries are not removed, so the index stays valid.
  Upload& u = uploads_[index];
  // Also done when Feed failed, so the bytes decoded before the error are kept and relayed.
  u.payload += data;
  if (chunks) u.ended = chunks->ended();
  for (int client : client_fds_) (void)WriteText(client, data);
  if (!ok) {
    ++chunk_errors_;
    u.error = chunks->error();
    protocol_errors_.push_back("upload " + std::to_string(index) + ": " + chunks->error());
  }
  return ok;
}

void NtripUploadCaster::Serve(int fd) {
  std::string head;
  char buf[16384];
  std::size_t index = 0;
  bool is_upload = false;
  bool is_client = false;
  std::unique_ptr<StrictChunkReader> chunks;
  bool serving = true;
  // The request head.
  while (serving) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      serving = false;
      break;
    }
    head.append(buf, static_cast<std::size_t>(n));
    if (head.find("\r\n\r\n") != std::string::npos) break;
    // A head that grows past this size without an empty line is dropped without an answer or an
    // upload record.
    if (head.size() > 65536) serving = false;
  }
  if (serving) {
    const auto end = head.find("\r\n\r\n");
    const std::string request = head.substr(0, end);
    std::string rest = head.substr(end + 4);
    const std::string first_line = request.substr(0, request.find("\r\n"));
    Upload upload;
    upload.request = request;
    std::string answer;
    std::string refusal;  // why the request is refused; empty: taken
    Answer forced = Answer::kAccept;
    std::chrono::milliseconds delay{0};
    {
      // Copied once, so a change of the settings during this request cannot mix two answers.
      std::lock_guard lock(mu_);
      forced = answer_;
      delay = delay_;
    }
    if (first_line.starts_with("SOURCE ")) {
      upload.version = 1;
      // For "SOURCE pw /AB" this is "pw /AB", which splits into the password "pw" and the mount
      // "AB". Without a second space the mount is empty. The password is judged first, so it
      // decides the answer when both are wrong.
      const std::string rest_of_line = first_line.substr(7);
      const auto sp = rest_of_line.find(' ');
      const std::string password = rest_of_line.substr(0, sp);
      std::string mount = sp == std::string::npos ? std::string() : rest_of_line.substr(sp + 1);
      if (mount.starts_with('/')) mount.erase(0, 1);
      if (password != source_password_) {
        answer = AnswerText(Answer::kBadPassword, 1);
        refusal = "bad password";
      } else if (mount != mount_) {
        answer = AnswerText(Answer::kMountTaken, 1);
        refusal = "unknown mount point";
      }
    } else if (first_line.starts_with("POST ")) {
      upload.version = 2;
      bool has_host = false;
      bool has_version = false;
      bool has_te = false;
      bool has_auth = false;
      (void)HeaderValue(request, "Host", has_host);
      const std::string version = HeaderValue(request, "Ntrip-Version", has_version);
      const std::string te = Lower(HeaderValue(request, "Transfer-Encoding", has_te));
      const std::string auth = HeaderValue(request, "Authorization", has_auth);
      const bool chunked = te == "chunked";
      // With a version 1 answer forced, the POST passes whatever its headers, path or credentials,
      // and its payload is taken raw.
      if (forced == Answer::kVersion1Ok || forced == Answer::kVersion1Icy) {
        // A version 1 caster reads the POST line and the password only.
      } else if (!has_host || version != "Ntrip/2.0" || !chunked) {
        answer = AnswerText(Answer::k400, 2);
        // Names the first problem in this order: Host, chunking, version. Host only has to be
        // present; its value is not compared.
        refusal = !has_host ? "no Host" : !chunked ? "not chunked" : "no Ntrip-Version: Ntrip/2.0";
        std::lock_guard lock(mu_);
        protocol_errors_.push_back("request: " + refusal);
      } else if (first_line != "POST /" + mount_ + " HTTP/1.1") {
        // The whole request line must match, so another HTTP version is also answered as an
        // unknown mount point.
        answer = AnswerText(Answer::k404, 2);
        refusal = "unknown mount point";
      } else if (!user_.empty() && auth != "Basic " + basic_) {
        answer = AnswerText(Answer::k401, 2);
        refusal = "bad credentials";
      }
      // SOURCE uploads and POSTs answered in the version 1 way keep `chunks` null, which makes
      // Take store their bytes as they come.
      if (refusal.empty() && forced != Answer::kVersion1Ok && forced != Answer::kVersion1Icy) {
        chunks = std::make_unique<StrictChunkReader>();
      }
    } else if (first_line.starts_with("GET /" + mount_ + " ")) {
      is_client = true;
    } else {
      // A GET for another mount point ends up here too, and is recorded as a refused upload.
      answer = AnswerText(Answer::k400, 2);
      refusal = "not a request of an NTRIP server";
    }

    if (is_client) {
      std::lock_guard lock(mu_);
      (void)WriteText(fd, "ICY 200 OK\r\n");  // under the lock: no payload byte overtakes the answer
      client_fds_.push_back(fd);
    } else {
      is_upload = true;
      // A forced answer applies only to a request that passed the checks; a real fault keeps its
      // own answer. The two version 1 forms are acceptances, the rest refuse. For kClose the
      // refusal text also keeps the next step from filling the empty answer with an acceptance.
      if (refusal.empty() && forced != Answer::kAccept) {
        answer = AnswerText(forced, upload.version);
        if (forced != Answer::kVersion1Ok && forced != Answer::kVersion1Icy) refusal = "told to refuse";
      }
      if (refusal.empty() && answer.empty()) answer = AnswerText(Answer::kAccept, upload.version);
      upload.accepted = refusal.empty();
      upload.error = refusal;
      {
        // Recorded before the answer is written, so a server that has its answer already has an
        // entry in uploads().
        std::lock_guard lock(mu_);
        index = uploads_.size();
        uploads_.push_back(upload);
      }
      // Whatever the server sends before the answer (after the delay, what is there to read).
      if (delay.count() > 0) {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(delay.count()));
      }
      // Empties the socket without blocking. `rest` may already hold bytes that came with the
      // head, and those count as early too.
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        rest.append(buf, static_cast<std::size_t>(n));
      }
      if (!rest.empty()) {
        // Called before the lock below is taken, since it locks mu_ itself.
        ProtocolError(index, std::to_string(rest.size()) + " bytes before the caster's answer");
        std::lock_guard lock(mu_);
        early_bytes_ += rest.size();
      }
      if (!answer.empty()) (void)WriteText(fd, answer);
      serving = upload.accepted;
      // Early bytes are reported as a breach but still belong to the payload of an accepted
      // upload, so they go through Take first, ahead of later reads.
      if (serving && !rest.empty()) serving = Take(index, chunks.get(), AsBytes(rest));
    }
  }
  // The payload (or a client's upstream bytes, which are not used).
  while (serving) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A client's bytes are read and dropped; reading goes on so that its closing is noticed.
    if (is_upload) {
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n));
      // After the last chunk the connection stays open until the peer closes it, and any further
      // read with data is a breach that ends it.
      if (chunks && chunks->ended()) {
        ProtocolError(index, "bytes after the last chunk");
        break;
      }
      if (!Take(index, chunks.get(), bytes)) break;
    }
  }
  std::lock_guard lock(mu_);
  // Without this test, a connection that ended before its head was complete would mark entry 0,
  // which belongs to another upload or does not exist.
  if (is_upload) uploads_[index].closed = true;
  // Removed from both lists before the close, all under the lock, so neither Take nor Stop can act
  // on a number the system has given to a new connection.
  client_fds_.erase(std::remove(client_fds_.begin(), client_fds_.end(), fd), client_fds_.end());
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace rtcmscope::testing
