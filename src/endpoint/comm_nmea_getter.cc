/*
 * Wraps an inner endpoint in two ways: one wrapper filters its received bytes down to
 * checksum-valid sentences, the other sends it a fixed payload on a timer. Both factories strip
 * the scheme, create the inner endpoint from the rest of the line and attach to it through a
 * forwarder built on a weak pointer. Received data then goes from the inner endpoint through the
 * forwarder to OnInnerReceive and on to the wrapper's own listeners, while Send goes straight
 * down. In the filter, mu_ guards the splitter and replay state; in the sender, it guards the
 * connection flag and the next due time shared with the timer thread.
 */
#include "endpoint/comm_nmea_getter.h"

#include <algorithm>
#include <utility>

#include "endpoint/scheme_help.h"
#include "endpoint/url_escape.h"
#include "gis/nmea.h"
#include "log/logger.h"
#include "support/text_helpers.h"

namespace rtcmscope::endpoint {
namespace {

bool IsHexDigit(std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A sentence "$...*hh" whose two hex digits match the exclusive-or of the bytes between '$' and
// '*'. Any sentence type counts, whatever its number of fields.
bool ChecksumMatches(std::span<const std::uint8_t> sentence) {
  // The length test comes first, since size() - 3 would wrap round on a shorter span. Four bytes
  // is the least that holds '$', '*' and two digits.
  if (sentence.size() < 4 || sentence.front() != '$' || sentence[sentence.size() - 3] != '*') return false;
  const std::uint8_t hi = sentence[sentence.size() - 2];
  const std::uint8_t lo = sentence[sentence.size() - 1];
  if (!IsHexDigit(hi) || !IsHexDigit(lo)) return false;
  // The four bytes left out are '$', '*' and the digits: "$GPGGA*56" has 9 bytes, so the body is
  // the 5 bytes "GPGGA", whose exclusive-or is 0x56.
  const std::string_view body(reinterpret_cast<const char*>(sentence.data()) + 1, sentence.size() - 4);
  const std::string digits{static_cast<char>(hi), static_cast<char>(lo)};
  return gis::NMEA::CRC(body) == static_cast<std::uint8_t>(support::HexToInt(digits));
}

// Creates the inner endpoint of the wrapper `scheme`; when there is none, why (the inner
// endpoint's own refusal included, already masked).
support::Result<std::shared_ptr<I_Comm>> CreateInner(std::string_view scheme, std::string_view cmdline,
                                                     const CommCreateOptions& options) {
  if (cmdline.empty()) return support::Error{SchemeRefusal(scheme, "the inner endpoint is missing")};
  auto inner = CreateCommFromCmdLine(std::string(cmdline), options);
  if (!inner) return support::Error{std::string(scheme) + ": the inner endpoint is refused: " + inner.error()};
  return *inner;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// nmeagetter://

CommNMEAGetter::CommNMEAGetter() {
  // The splitter's end mark is '*', not a line end, so the digits behind it are collected
  // separately through pending_digits_.
  static constexpr std::uint8_t kStart[] = {'$'};
  static constexpr std::uint8_t kEnd[] = {'*'};
  nmeaPack.SetSEBuf(kStart, kEnd);
}

CommNMEAGetter::~CommNMEAGetter() {
  if (inner_data_comm) {
    inner_data_comm->Stop();
    inner_data_comm->RemoveListener(forwarder_);
  }
}

// The object must already be owned by a shared_ptr, or weak_from_this gives the forwarder an empty
// pointer; hence no call from the constructor. Null detaches the current inner endpoint.
void CommNMEAGetter::SetInnerDataComm(std::shared_ptr<I_Comm> comm) {
  if (comm == inner_data_comm) return;
  if (!forwarder_) forwarder_ = std::make_shared<WrapperForwarder<CommNMEAGetter>>(weak_from_this());
  if (inner_data_comm) inner_data_comm->RemoveListener(forwarder_);
  inner_data_comm = std::move(comm);
  if (inner_data_comm) inner_data_comm->AddListener(forwarder_);
}

int CommNMEAGetter::Send(std::span<const std::uint8_t> data, int len) {
  return inner_data_comm ? inner_data_comm->Send(data, len) : 0;
}

void CommNMEAGetter::Start() {
  if (inner_data_comm) inner_data_comm->Start();
}

void CommNMEAGetter::Stop() noexcept {
  if (inner_data_comm) inner_data_comm->Stop();
}

void CommNMEAGetter::Retry() {
  // The candidate's bytes after its '$' come again, before anything not yet looked at.
  const std::span<const std::uint8_t> raw = nmeaPack.GetRawBuf();
  // Built aside because both sources, the splitter's buffer and replay_ itself, must stay intact
  // until copied. A raw buffer "$GP$GPGGA*56" with a wrong checksum leaves "GP$GPGGA*56", in which
  // the second '$' can start a valid sentence. Dropping one '$' per retry makes sure the
  // rescanning ends.
  std::vector<std::uint8_t> next;
  if (raw.size() > 1) next.assign(raw.begin() + 1, raw.end());
  next.insert(next.end(), replay_.begin() + static_cast<std::ptrdiff_t>(replay_pos_), replay_.end());
  replay_.swap(next);
  replay_pos_ = 0;
  nmeaPack.Reset();
  pending_digits_ = 0;
}

void CommNMEAGetter::OnInnerReceive(I_Comm& /*sender*/, std::span<const std::uint8_t> data) noexcept {
  // An inner endpoint that delivers from several threads (a server's clients) takes turns here.
  const std::lock_guard lock(mu_);
  std::size_t pos = 0;
  for (;;) {
    // Bytes of a rejected candidate are looked at again first, then the rest of the block.
    const bool replaying = replay_pos_ < replay_.size();
    const std::span<const std::uint8_t> input =
        replaying ? std::span<const std::uint8_t>(replay_).subspan(replay_pos_) : data.subspan(pos);
    // Reached only when the replay is used up and the block is consumed. An unfinished candidate
    // stays in the splitter, and pending_digits_ with it, for the next call.
    if (input.empty()) break;
    std::size_t used = 0;
    if (pending_digits_ > 0) {
      // The two checksum digits after the '*', wherever the block boundaries fall.
      const int took = nmeaPack.ForceAppend(input, pending_digits_);
      used = static_cast<std::size_t>(took);
      // If a block ends in "*5", one digit is taken and the count stays at 1 until the next block
      // brings the other.
      pending_digits_ -= took;
      if (took == 0) {
        Retry();  // the packet is full: no room for its digits
      } else if (pending_digits_ == 0) {
        if (ChecksumMatches(nmeaPack.GetRawBuf())) {
          // The span points into the splitter's buffer, so Reset has to follow the call. Listeners
          // run with mu_ held and must not feed data back into this endpoint on the same thread.
          listeners.RaiseReceive(*this, nmeaPack.GetRawBuf());
          nmeaPack.Reset();
        } else {
          (replaying ? replay_pos_ : pos) += used;
          // The position has to be advanced before this call: Retry copies what lies beyond
          // replay_pos_, and bytes already in the candidate would otherwise come twice. The
          // continue then skips the common advance, which would wrongly apply to the new replay.
          Retry();
          continue;
        }
      }
    } else {
      const int result = nmeaPack.InputBuf(input);
      used = static_cast<std::size_t>(nmeaPack.GetDecodeL());
      if (result == support::SEBufPack::kComplete) {
        pending_digits_ = 2;
      } else if (result == support::SEBufPack::kNotAStart) {
        nmeaPack.Reset();  // one byte that starts nothing
      } else if (result == support::SEBufPack::kTooLong) {
        (replaying ? replay_pos_ : pos) += used;
        Retry();
        continue;
      }
    }
    (replaying ? replay_pos_ : pos) += used;
    if (replay_pos_ >= replay_.size() && !replay_.empty()) {
      replay_.clear();
      replay_pos_ = 0;
    }
  }
}

CommResult NewCommNMEAGetterFromCmd(std::string_view cmdline, const CommCreateOptions& options) {
  constexpr std::string_view kScheme = "nmeagetter://";
  // A line of another scheme gets an error without text, unlike the worded refusals below.
  if (!cmdline.starts_with(kScheme)) return support::Error{};
  auto inner = CreateInner(kScheme, cmdline.substr(kScheme.size()), options);
  if (!inner) return CreateFailedBecause(cmdline, inner.error());
  auto getter = std::make_shared<CommNMEAGetter>();
  getter->SetInnerDataComm(*inner);
  return std::shared_ptr<I_Comm>(std::move(getter));
}

// ---------------------------------------------------------------------------------------------
// tasksender://

CommTaskSender::CommTaskSender(std::chrono::milliseconds interval, std::vector<std::uint8_t> payload)
    : interval_(interval), buff(std::move(payload)) {}

CommTaskSender::~CommTaskSender() {
  // The timer thread works on a raw `this`, so it is stopped before the inner endpoint is let go.
  Stop();
  if (inner_data_comm) inner_data_comm->RemoveListener(forwarder_);
}

// The timer thread reads inner_data_comm without mu_, so change the inner endpoint only while the
// timer is not running.
void CommTaskSender::SetInnerDataComm(std::shared_ptr<I_Comm> comm) {
  if (comm == inner_data_comm) return;
  if (!forwarder_) forwarder_ = std::make_shared<WrapperForwarder<CommTaskSender>>(weak_from_this());
  if (inner_data_comm) inner_data_comm->RemoveListener(forwarder_);
  inner_data_comm = std::move(comm);
  if (inner_data_comm) inner_data_comm->AddListener(forwarder_);
}

int CommTaskSender::Send(std::span<const std::uint8_t> data, int len) {
  return inner_data_comm ? inner_data_comm->Send(data, len) : 0;
}

void CommTaskSender::Start() {
  (void)timer_.Start("task-sender", [this](std::stop_token stop) { TimerLoop(stop); });  // refused while running
  if (inner_data_comm) inner_data_comm->Start();
}

void CommTaskSender::Stop() noexcept {
  // Stopped before the inner endpoint, so that the cycle does not go on sending into a stopped
  // one.
  timer_.Stop();  // its waits take the stop token
  if (inner_data_comm) inner_data_comm->Stop();
}

void CommTaskSender::SendPack() {
  log::ProcessLogger()->Debugf("send:[%s]", support::EscapeControlBytes(std::string_view(
                                                reinterpret_cast<const char*>(buff.data()), buff.size())));
  if (inner_data_comm) (void)inner_data_comm->Send(buff, static_cast<int>(buff.size()));
}

void CommTaskSender::OnInnerConnect(I_Comm& /*sender*/) noexcept {
  {
    const std::lock_guard lock(mu_);
    connected_ = true;
    // Moves the due time on a reconnect: with 1000 ms, a connect at 0 makes 1000 due, and a
    // reconnect at 500 makes it 1500.
    next_send_ = std::chrono::steady_clock::now() + interval_;
  }
  cv_.notify_all();
  SendPack();  // at once on every connect; the timer thread goes on from here
}

void CommTaskSender::OnInnerDisconnect(I_Comm& /*sender*/) noexcept {
  {
    const std::lock_guard lock(mu_);
    connected_ = false;
  }
  cv_.notify_all();
}

void CommTaskSender::OnInnerReceive(I_Comm& /*sender*/, std::span<const std::uint8_t> data) noexcept {
  listeners.RaiseReceive(*this, data);
}

void CommTaskSender::TimerLoop(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!connected_) {
      cv_.wait(lock, stop, [this] { return connected_; });
      continue;
    }
    // This copy lets the wait below notice that a reconnect has changed next_send_, even if
    // connected_ is true again by then.
    const auto due = next_send_;
    // True means the connection state or the due time changed, so the loop starts over without
    // sending. False means the time has come or a stop was requested, which the next line tells
    // apart.
    if (cv_.wait_until(lock, stop, due, [this, due] { return !connected_ || next_send_ != due; })) continue;
    if (stop.stop_requested()) break;
    // Counted from the due time, not from now, so send durations do not add up as drift; after a
    // long send, overdue ones follow without a wait. Set before unlocking, so a reconnect during
    // the send can still replace it.
    next_send_ = due + interval_;
    // SendPack runs unlocked because an inner endpoint may raise a connect or disconnect from
    // within Send, and those handlers take mu_.
    lock.unlock();
    SendPack();
    lock.lock();
  }
}

CommResult NewCommTaskSenderFromCmd(std::string_view cmdline, const CommCreateOptions& options) {
  constexpr std::string_view kScheme = "tasksender://";
  if (!cmdline.starts_with(kScheme)) return support::Error{};
  std::string_view rest = cmdline.substr(kScheme.size());
  const auto first = rest.find('/');
  if (first == std::string_view::npos) {
    return CreateFailedBecause(cmdline, SchemeRefusal(kScheme, "the payload and the inner endpoint are missing"));
  }
  // Only the first two slashes split the line, so the inner endpoint keeps its own. In
  // "1000/hex:0D0A/INNER" they are at 4 and 13, which gives a payload text of 13 - 4 - 1 = 8
  // characters.
  const auto second = rest.find('/', first + 1);
  if (second == std::string_view::npos) {
    return CreateFailedBecause(cmdline, SchemeRefusal(kScheme, "the inner endpoint is missing"));
  }
  const std::string_view interval_text = rest.substr(0, first);
  const std::string_view payload_text = rest.substr(first + 1, second - first - 1);
  auto inner = CreateInner(kScheme, rest.substr(second + 1), options);
  if (!inner) return CreateFailedBecause(cmdline, inner.error());

  // Text that is not a number falls back to 1000 ms instead of refusing the line.
  const int interval_ms = support::StrToIntDef(interval_text, 1000);
  std::vector<std::uint8_t> payload;
  if (payload_text.starts_with("hex:")) {
    payload = support::HexStrToBuf(payload_text.substr(4));
  } else {
    auto decoded = QueryUnescape(payload_text);
    // A payload with broken escapes is sent as written, not refused.
    const std::string text = decoded ? *decoded : std::string(payload_text);
    log::ProcessLogger()->Infof("tasksender:[%s]", support::EscapeControlBytes(text));
    payload.assign(text.begin(), text.end());
  }
  // A period of 0 or less would send without pause: one millisecond at least.
  auto sender =
      std::make_shared<CommTaskSender>(std::chrono::milliseconds(std::max(interval_ms, 1)), std::move(payload));
  sender->SetInnerDataComm(*inner);
  return std::shared_ptr<I_Comm>(std::move(sender));
}

}  // namespace rtcmscope::endpoint
