/*
 * Runs arbitrary input bytes through the program's stream channel, codecs, text parsers and NTRIP
 * reply parsers, and checks that properties hold which need no expected output. Each entry point
 * spends its first byte or two on choosing a mode, a message number or a cut, hands the rest to
 * one checker, and returns an empty string when all holds or a text naming the first broken
 * property. Most checkers convert the input, convert it back and compare, or run the same bytes
 * whole and in pieces and demand equal results. A counting logger stands in for the process logger
 * during the stream, frame, codec and text entries, so those must not overlap in one process.
 * SeedInputs writes the same selector bytes the entries read, so a change to a selector has to be
 * made on both sides.
 */
#include "fuzz/fuzz_entries.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/report.h"
#include "endpoint/cmdline_mask.h"
#include "endpoint/comm_nmea_getter.h"
#include "endpoint/comm_registry.h"
#include "endpoint/ntrip_client_config.h"
#include "endpoint/ntrip_protocol.h"
#include "endpoint/url_escape.h"
#include "gis/nmea.h"
#include "gnss/raw_msm4.h"
#include "gnss/station.h"
#include "gnss/station_messages.h"
#include "health/stream_stats.h"
#include "log/logger.h"
#include "log/printf_format.h"
#include "log/warn_limiter.h"
#include "rtcm/frame_layout.h"
#include "rtcm/frame_outcome.h"
#include "rtcm/resync_feeder.h"
#include "rtcm/rtcm3_raw_buf.h"
#include "stream/gnss_rtcm_channel.h"
#include "stream/gnss_rtcm_checker.h"
#include "stream/message_table.h"
#include "support/bytes_builder.h"
#include "support/crc24q.h"
#include "support/fault_guard.h"
#include "support/option_set.h"
#include "support/text_helpers.h"
#include "support/time_value.h"

namespace rtcmscope::fuzz {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The output bound of a hostile stream at the default level: the program's own limit, output
// bytes per input byte plus a fixed allowance (the closing statistics and held-back warnings).
constexpr double kMaxOutputPerInputByte = 25.0;
// For an input of 1000 bytes the bound is 25 * 1000 + 65536 = 90536 bytes, so the allowance
// dominates for small inputs and the ratio for large ones.
constexpr std::size_t kOutputAllowance = 64 * 1024;
// A console line adds its date, level and source place to the message: "[2024-06-01 12:00:00]
// [INFO] " and " (report.cc:123)\r\n".
constexpr std::size_t kLineOverhead = 48;
// The longest message body a frame carries (10-bit length).
constexpr std::size_t kMaxBody = 1023;

// Every message number the channel decodes beyond the catch-all (the rows of its message table),
// and one it does not (4094). The order keeps the selectors of the committed inputs and seeds
// meaning the same numbers: the rows other than MSM ascending, 4094, then the MSM rows.
const std::vector<int>& DecodedIds() {
  // Built once, on the first call. FuzzFrame takes its two-byte selector modulo the size of this
  // list, so a selector below the size stands for its own index, and a row added in the middle
  // moves every number behind it to another selector.
  static const std::vector<int> ids = [] {
    const auto is_msm = [](int n) { return n >= 1071 && n <= 1137; };
    std::vector<int> v;
    for (const stream::MessageRow& row : stream::MessageTable()) {
      if (!is_msm(row.number)) v.push_back(row.number);
    }
    v.push_back(4094);
    for (const stream::MessageRow& row : stream::MessageTable()) {
      if (is_msm(row.number)) v.push_back(row.number);
    }
    return v;
  }();
  return ids;
}

// The channels of the fuzz targets make the 1004 lines but do not write them: they would drown
// a fuzzer's output and the replay test's log.
constexpr stream::ChannelOptions kChannelOptions{.rtk1004_lines = false};

// A fixed clock: the run does not depend on the day it is made.
support::Time FixedNow() { return support::Time::FromCivilUtc(2024, 6, 1, 12, 0, 0); }

// Counts what the program would write for each log call (message plus line decoration).
class CountingLogger final : public log::ILogger {
 public:
  void Close() noexcept override {}
  // A plain call counts the text as it is; otherwise the message is formatted just to learn its
  // length. The method is noexcept, so an exception from formatting would end the process: it is
  // caught, and the length of the raw format stands in.
  void Log(const log::LogCall& call) noexcept override {
    std::size_t n = call.plain.size();
    if (call.form != log::LogForm::kPlain) {
      try {
        n = log::SafeVsprintf(call.format, call.args).size();
      } catch (...) {
        n = call.format.size();
      }
    }
    bytes += n + kLineOverhead;
  }
  std::size_t bytes = 0;
};

// Makes a fresh counting logger the process logger for one input, with the warning rate limit
// started afresh so that an input behaves the same whatever ran before it.
class ScopedCountingLogger {
 public:
  // The old logger has to be read before SetLogger puts the sink in its place, otherwise the
  // destructor would put back the sink itself. The initializer list runs before the body, which
  // gives that order.
  ScopedCountingLogger() : sink_(std::make_shared<CountingLogger>()), previous_(log::ProcessLogger()) {
    log::StreamWarnLimiter().Reset();
    log::SetLogger(sink_);
  }
  // Puts back whatever was installed at construction. Nested scopes therefore have to end in
  // reverse order, as block scoping makes them: Masking's capture sits inside the counting logger
  // of FuzzText and hands back to it.
  ~ScopedCountingLogger() { log::SetLogger(previous_); }
  // A copy would restore the old logger a second time, possibly after another one had been
  // installed.
  ScopedCountingLogger(const ScopedCountingLogger&) = delete;
  ScopedCountingLogger& operator=(const ScopedCountingLogger&) = delete;
  std::size_t bytes() const { return sink_->bytes; }

 private:
  std::shared_ptr<CountingLogger> sink_;
  std::shared_ptr<log::ILogger> previous_;
};

// Deterministic piece sizes from one input byte: 0 gives one piece, n gives pieces of 1..n*4.
class Pieces {
 public:
  // Seed 2 gives pieces of 1 to 8 bytes and seed 255 pieces of 1 to 1020. The multiplication wraps
  // in 32 bits and spreads neighbouring seeds apart. The state must not be zero, because the
  // shifts and XORs in ForEach would keep it zero for good.
  explicit Pieces(std::uint8_t seed) : max_(seed == 0 ? 0 : std::size_t{seed} * 4), state_(seed * 2654435761u + 1) {}
  template <class F>
  void ForEach(std::span<const std::uint8_t> data, F&& f) {
    // Uncut data is handed over in exactly one call, even when it is empty. With a nonzero seed,
    // empty data gives no call at all, so a caller cannot rely on its function having run.
    if (max_ == 0) {
      f(data);
      return;
    }
    std::size_t pos = 0;
    while (pos < data.size()) {
      // One xorshift step per piece. The state carries on from call to call, so a second ForEach
      // on the same object cuts differently. That is why the helpers take Pieces by value: each
      // copy starts from the same state and repeats the same cuts.
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      // The size is at least 1, so the loop always moves on, and the last piece is trimmed to what
      // is left. With a maximum of 8, a state whose remainder is 5 gives 6 bytes, or 4 if only 4
      // remain.
      const std::size_t n = std::min<std::size_t>(1 + state_ % max_, data.size() - pos);
      f(data.subspan(pos, n));
      pos += n;
    }
  }

 private:
  std::size_t max_;
  std::uint32_t state_;
};

// Judges a frame independently of the framer under test: preamble 0xD3, six zero bits, a 10-bit
// body length, the body, then three CRC bytes. The encoders' output and the frames the channel
// accepts are both held against it.
bool IsCrcValidFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() < 6 || frame[0] != 0xD3 || (frame[1] & 0xFC) != 0) return false;
  // The two low bits of the second byte are the high bits of the length: D3 00 04 announces 4 body
  // bytes, hence a frame of 10 bytes.
  const std::size_t len = ((frame[1] & 0x03u) << 8) | frame[2];
  // The exact size is demanded before the parity bytes are read, which keeps the index len + 5
  // inside the frame. Trailing bytes make the frame invalid just as missing ones do.
  if (frame.size() != len + 6) return false;
  // The CRC covers the three header bytes and the body but not the parity itself, which follows
  // with its highest byte first.
  const std::uint32_t crc = support::CRC24QBuf(frame.first(len + 3));
  const std::uint32_t parity =
      (std::uint32_t{frame[len + 3]} << 16) | (std::uint32_t{frame[len + 4]} << 8) | frame[len + 5];
  return crc == parity;
}

// The good frames the channel's framing (assembler and resync feeder, without classification)
// finds when fed `data` in the pieces `pieces` makes; `work`, when given, receives the feeder's
// work units.
std::vector<Bytes> FramesOf(std::span<const std::uint8_t> data, Pieces pieces, std::uint64_t* work = nullptr) {
  // Serves as the reference for the channel in FuzzStream and as the frame finder for the seeds.
  // The bytes of each good frame are copied out in the callback, because the raw buffer goes on to
  // take the next frame.
  std::vector<Bytes> frames;
  const auto raw = rtcm::NewRtcm32RawBuf();
  raw->OutputWarning = false;
  rtcm::ResyncFeeder feeder;
  pieces.ForEach(data, [&](std::span<const std::uint8_t> piece) {
    feeder.Feed(*raw, piece, [&](int code) {
      if (code == rtcm::kFrameComplete) frames.emplace_back(raw->GetRawBuf().begin(), raw->GetRawBuf().end());
    });
  });
  // Read after the last piece, so the figure covers the whole input, which FuzzStream compares
  // with a limit per byte.
  if (work != nullptr) *work = feeder.WorkUnits();
  return frames;
}

// Puts message number `id` into the first 12 bits of `body` (grown to 2 bytes if needed).
void SetMessageNumber(Bytes& body, int id) {
  // Number 1005 is 0x3ED: the first byte becomes 3E and the high half of the second becomes D. The
  // low half of the second byte belongs to the next field and keeps the input's bits. A shorter
  // body is filled with zeros so that both bytes exist.
  if (body.size() < 2) body.resize(2, 0);
  body[0] = static_cast<std::uint8_t>(id >> 4);
  body[1] = static_cast<std::uint8_t>(((id & 0x0F) << 4) | (body[1] & 0x0F));
}

// Skipping more than there is gives an empty body instead of an iterator beyond the end. Anything
// past 1023 bytes is dropped, since the length field of a frame could not announce it.
Bytes BodyAfter(std::span<const std::uint8_t> data, std::size_t skip) {
  Bytes body(data.begin() + static_cast<std::ptrdiff_t>(std::min(skip, data.size())), data.end());
  if (body.size() > kMaxBody) body.resize(kMaxBody);
  return body;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Codec round trips

std::string CompareMsm4(const gnss::RtcmRawMsm4& a, const gnss::RtcmRawMsm4& b) {
// Returns from the enclosing function at the first field that differs, with the field's name taken
// from the macro argument. It needs both records to be called a and b, and is undefined again
// below the list.
#define RS_SAME(field)                                                                           \
  if (a.field != b.field) {                                                                      \
    return fmt::format("MSM4 {} changed in the round trip: {} -> {}", #field, a.field, b.field); \
  }
  // The counts and masks are compared ahead of the arrays, so once the loops are reached both
  // records have the same SatN and CellN and a bound taken from one holds for the other.
  RS_SAME(MsgId)
  RS_SAME(StaId)
  RS_SAME(Epoch)
  RS_SAME(LastMsg)
  RS_SAME(IODS)
  RS_SAME(ClkStr)
  RS_SAME(ClkExt)
  RS_SAME(Smooth)
  RS_SAME(SmoothInterval)
  RS_SAME(SatN)
  RS_SAME(SatMask)
  RS_SAME(SigN)
  RS_SAME(SigMask)
  RS_SAME(CellN)
  RS_SAME(CellMask)
#undef RS_SAME
  for (int i = 0; i < a.SatN && i < gnss::kRawMsmMaxSats; ++i) {
    // The loop ends at the decoded count or at kRawMsmMaxSats, whichever comes first, so a count
    // that is too large cannot carry the index past that limit. Entries beyond the count are not
    // compared, because no satellite stands behind them.
    if (a.RoughInt[i] != b.RoughInt[i] || a.RoughMod[i] != b.RoughMod[i]) {
      return fmt::format("MSM4 satellite {} changed in the round trip", i);
    }
  }
  for (int i = 0; i < a.CellN && i < gnss::kRawMsmMaxCells; ++i) {
    // Holds every value of a cell together, so the report names the cell and not which of the five
    // values changed.
    if (a.FinePse[i] != b.FinePse[i] || a.FinePha[i] != b.FinePha[i] || a.LockT[i] != b.LockT[i] ||
        a.Half[i] != b.Half[i] || a.Cnr[i] != b.Cnr[i]) {
      return fmt::format("MSM4 cell {} changed in the round trip", i);
    }
  }
  return {};
}

// Takes arbitrary bytes as an MSM4 body, decodes them, encodes the result and decodes that again.
// The two decoded records are compared, not the two frames, so input bits that do not reach the
// record cannot cause a false report.
std::string RoundTripMsm4(int id, std::span<const std::uint8_t> rest) {
  Bytes body = BodyAfter(rest, 0);
  SetMessageNumber(body, id);
  const Bytes frame = rtcm::MakeFrame(body);
  gnss::RtcmRawMsm4 first{};
  // A refusal is a correct answer to arbitrary bytes, so it ends the check without a fault. Only
  // what the decoder accepts has to survive encoding.
  if (!first.DecodeMsm(frame).ok()) return {};  // refused: nothing to round-trip
  support::BytesBuilder encoded;
  const int bits = first.EncodeMsm(encoded, 0);
  const std::span<const std::uint8_t> again = encoded.Buff(0, encoded.Len());
  if (!IsCrcValidFrame(again)) return "MSM4 encoder wrote a frame with a bad length or CRC: " + Hex(again);
  // EncodeMsm returns the body length in bits, without header and CRC. With 169 bits the body
  // takes (169 + 7) / 8 = 22 bytes and the frame has to be 28 bytes long.
  if (static_cast<std::size_t>((bits + 7) / 8) + 6 != again.size()) {
    return fmt::format("MSM4 encoder returned {} bits for a frame of {} bytes", bits, again.size());
  }
  gnss::RtcmRawMsm4 second{};
  // The encoder's own frame gets no leniency: a refusal here means that encoder and decoder
  // disagree about the format.
  if (const auto st = second.DecodeMsm(again); !st.ok()) {
    return "MSM4 re-decode of the encoded frame failed: " + st.error() + " frame " + Hex(again);
  }
  return CompareMsm4(first, second);
}

// Returns the first difference as text, or an empty string. The height flag is set for 1006 only,
// because a 1005 message carries no antenna height to compare.
std::string CompareStation(const gnss::GnssStation& a, const gnss::GnssStation& b, bool height) {
  if (a.Id != b.Id || a.Itrf != b.Itrf || a.NaviIndicator != b.NaviIndicator ||
      a.OscillatorIndicator != b.OscillatorIndicator || a.Reserved != b.Reserved ||
      a.QuarterCycleIndicator != b.QuarterCycleIndicator) {
    return fmt::format(
        "station fields changed in the round trip: id {}->{} itrf {}->{} ind {}->{} osc {}->{} res {}->{} "
        "qci {}->{}",
        a.Id, b.Id, a.Itrf, b.Itrf, a.NaviIndicator, b.NaviIndicator, a.OscillatorIndicator, b.OscillatorIndicator,
        a.Reserved, b.Reserved, a.QuarterCycleIndicator, b.QuarterCycleIndicator);
  }
  for (int i = 0; i < 3; ++i) {
    // Compared exactly, without a tolerance: a decoded coordinate must come back as the same
    // double after encoding. The report prints six decimals, so a smaller difference would show as
    // two equal numbers.
    if (a.Pos[i] != b.Pos[i])
      return fmt::format("station coordinate {} changed: {:.6f} -> {:.6f}", i, a.Pos[i], b.Pos[i]);
  }
  if (height && a.AntennaHeight != b.AntennaHeight) {
    return fmt::format("antenna height changed: {:.6f} -> {:.6f}", a.AntennaHeight, b.AntennaHeight);
  }
  return {};
}

// The same decode, encode, decode path as for MSM4, for the two station messages. These encoders
// return the size of the whole frame in bytes, whereas EncodeMsm returns bits of the body.
std::string RoundTripStation(int id, std::span<const std::uint8_t> rest) {
  Bytes body = BodyAfter(rest, 0);
  SetMessageNumber(body, id);
  // Rounded up to whole bytes: 152 bits need (152 + 7) / 8 = 19. The decoders are called only with
  // a body at least this long, which is the precondition the channel keeps for them too.
  const auto fixed_bytes = static_cast<std::size_t>(stream::MessageFixedBits(id) + 7) / 8;
  if (body.size() < fixed_bytes) return {};  // the channel counts such a body short
  gnss::GnssStation first;
  const int end = id == 1005 ? gnss::DecodeRtcm1005(first, body, 0) : gnss::DecodeRtcm1006(first, body, 0);
  if (end < 0) return {};
  support::BytesBuilder encoded;
  const int n = id == 1005 ? gnss::EncodeRtcm1005_ALL(first, encoded, 0) : gnss::EncodeRtcm1006_ALL(first, encoded, 0);
  const std::span<const std::uint8_t> again = encoded.Buff(0, encoded.Len());
  // The returned size must equal the bytes written, and the frame must pass the independent check.
  // That check also guarantees at least 6 bytes, so the size of the body taken out below cannot
  // wrap around.
  if (static_cast<std::size_t>(n) != again.size() || !IsCrcValidFrame(again)) {
    return fmt::format("{} encoder wrote a bad frame: {}", id, Hex(again));
  }
  // Drops the three header bytes and the three CRC bytes, because these decoders take the bare
  // body, unlike DecodeMsm, which takes the frame.
  const std::span<const std::uint8_t> body2 = again.subspan(3, again.size() - 6);
  gnss::GnssStation second;
  const int end2 = id == 1005 ? gnss::DecodeRtcm1005(second, body2, 0) : gnss::DecodeRtcm1006(second, body2, 0);
  if (end2 < 0) return fmt::format("{} re-decode of the encoded frame failed: {}", id, Hex(again));
  return CompareStation(first, second, id == 1006);
}

// Differs from the station messages in its variable-length texts: the fixed part is checked here
// beforehand, and a text running past the body is left for the decoder to refuse with a negative
// result.
std::string RoundTrip1033(std::span<const std::uint8_t> rest) {
  Bytes body = BodyAfter(rest, 0);
  SetMessageNumber(body, 1033);
  if (body.size() * 8 < static_cast<std::size_t>(stream::MessageFixedBits(1033))) return {};  // counted short
  gnss::Gnss1033Rec first;
  if (gnss::DecodeRtcm1033(first, body, 0) < 0) return {};
  support::BytesBuilder encoded;
  const int n = gnss::EncodeRtcm1033_ALL(first, encoded, 0);
  const std::span<const std::uint8_t> again = encoded.Buff(0, encoded.Len());
  if (static_cast<std::size_t>(n) != again.size() || !IsCrcValidFrame(again)) {
    return "1033 encoder wrote a bad frame: " + Hex(again);
  }
  gnss::Gnss1033Rec second;
  if (gnss::DecodeRtcm1033(second, again.subspan(3, again.size() - 6), 0) < 0) {
    return "1033 re-decode of the encoded frame failed: " + Hex(again);
  }
  // A counter above 31 is read as it is, but the encoder writes at most 31 bytes.
  const auto cut = [](const std::string& s) { return s.substr(0, gnss::k1033MaxStrLen); };
  // Only the first record is cut. A 40-character descriptor is compared by its first 31
  // characters, while a re-decoded text longer than the limit still counts as a fault.
  if (first.StaId != second.StaId || first.SetupID != second.SetupID ||
      cut(first.AntennaDescriptor) != second.AntennaDescriptor ||
      cut(first.AntennaSerialNumber) != second.AntennaSerialNumber ||
      cut(first.ReceiverTypeDescriptor) != second.ReceiverTypeDescriptor ||
      cut(first.ReceiverFirmwareVersion) != second.ReceiverFirmwareVersion ||
      cut(first.ReceiverSerialNumber) != second.ReceiverSerialNumber) {
    return "1033 fields changed in the round trip: " + support::QuoteText(first.String()) + " -> " +
           support::QuoteText(second.String());
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Texts

std::string UrlRoundTrips(const std::string& text) {
  // Checks each mode in two directions. Any text must survive escaping and unescaping; and where
  // the text itself happens to be a valid escaped form, its plain meaning must survive as well.
  for (const int mode : {0, endpoint::kEscapeQuestionOnly, endpoint::kEscapeAtSlashColon, endpoint::kEscapeQuery,
                         endpoint::kEscapeNoReserved, 9}) {
    const std::string escaped = endpoint::EscapeExUrl(text, mode);
    const auto back = endpoint::UnescapeEx(escaped, mode);
    // The result is dereferenced only after ok() has held, here and in the checks below; the order
    // of the two conditions matters.
    if (!back.ok() || *back != text) {
      return fmt::format("URL escaping in mode {} does not round-trip: {} -> {} -> {}", mode, support::QuoteText(text),
                         support::QuoteText(escaped), back.ok() ? support::QuoteText(*back) : back.error());
    }
    // Whatever unescapes, escapes and unescapes to the same bytes again.
    if (const auto plain = endpoint::UnescapeEx(text, mode); plain.ok()) {
      // Compared with the plain form, not with the original text, since one plain text can have
      // several escaped spellings: %41 and A both stand for A.
      const auto again = endpoint::UnescapeEx(endpoint::EscapeExUrl(*plain, mode), mode);
      if (!again.ok() || *again != *plain) {
        return fmt::format("URL unescape/escape in mode {} does not round-trip: {}", mode, support::QuoteText(text));
      }
    } else if (plain.error().rfind("invalid URL escape ", 0) != 0) {
      return "URL unescape failed with an unexpected text: " + plain.error();
    }
  }
  // The query functions are a separate pair without a mode, so they get their own round trip.
  const auto q = endpoint::QueryUnescape(endpoint::QueryEscapeUrl(text));
  if (!q.ok() || *q != text) return "query escaping does not round-trip: " + support::QuoteText(text);
  return {};
}

// Device and kernel files a setting could name as a track: reading them could block or take long.
bool NamesSpecialFiles(std::string_view text) {
  // A deliberately coarse match on parts of words, ignoring case: a harmless name such as Sysop is
  // skipped too. Losing a few inputs costs less than a run that hangs on a device. The cast to
  // unsigned char is needed because tolower is undefined for negative values.
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view bad : {"dev", "proc", "sys", "fd"}) {
    if (lower.find(bad) != std::string::npos) return true;
  }
  return false;
}

// Has no property to compare and returns an empty text on every path: what it can reveal is a
// crash or a hang in the masking, the parsers or the destructors of the endpoints.
std::string CommandLines(std::span<const std::uint8_t> rest) {
  if (rest.empty()) return {};
  const auto names = endpoint::DefaultCreateFactory().Names();
  // One more choice than there are names: with 20 names, a byte of 20 picks none, and the input
  // then supplies the whole command line including its beginning.
  const std::size_t pick = rest[0] % (names.size() + 1);
  std::string cmd = pick < names.size() ? names[pick] : std::string();
  cmd.append(reinterpret_cast<const char*>(rest.data() + 1), rest.size() - 1);
  // Unescaped twice: a wrapper's inner command line may be escaped once more.
  const auto once = endpoint::QueryUnescape(cmd);
  // If the first unescaping fails there is no second level, and the failed result simply stands
  // for both.
  const auto twice = once.ok() ? endpoint::QueryUnescape(*once) : once;
  // Every level is looked at before anything is created, so a name hidden behind one or two rounds
  // of escaping also stops the input.
  if (NamesSpecialFiles(cmd) || (once.ok() && NamesSpecialFiles(*once)) || (twice.ok() && NamesSpecialFiles(*twice))) {
    return {};
  }
  (void)endpoint::MaskCmdLine(cmd);
  // Made, never started: the parsers run, nothing connects or opens for writing.
  auto comm = endpoint::CreateCommFromCmdLine(cmd);
  // The error text can quote the command line, so it goes through the masking as one more
  // arbitrary text that the function has to cope with.
  if (!comm.ok()) (void)endpoint::MaskCmdLine(comm.error());
  return {};
}

// Keeps every message logged while it is installed as the process logger, formatted.
class CapturingLogger final : public log::ILogger {
 public:
  void Close() noexcept override {}
  // Formats before taking the lock, which keeps the locked part down to one push. Nothing may
  // leave a noexcept method, so a message that cannot be formatted or stored is dropped without
  // trace.
  void Log(const log::LogCall& call) noexcept override {
    try {
      std::string msg =
          call.form == log::LogForm::kPlain ? std::string(call.plain) : log::SafeVsprintf(call.format, call.args);
      std::lock_guard lock(mu_);
      messages_.push_back(std::move(msg));
    } catch (...) {
    }
  }
  // Returns a copy made under the lock, so the caller can walk the list while other threads go on
  // logging.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

// Installs a capturing logger for one scope, with the same order and the same restoring as
// ScopedCountingLogger. The warning limiter is reset as well, as a warning held back because of an
// earlier input would otherwise be missing from the capture.
class ScopedCapture {
 public:
  ScopedCapture() : sink_(std::make_shared<CapturingLogger>()), previous_(log::ProcessLogger()) {
    log::StreamWarnLimiter().Reset();
    log::SetLogger(sink_);
  }
  ~ScopedCapture() { log::SetLogger(previous_); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::vector<std::string> messages() const { return sink_->messages(); }

 private:
  std::shared_ptr<CapturingLogger> sink_;
  std::shared_ptr<log::ILogger> previous_;
};

// Password masking: a command line with user information, wrapped as the input chooses, must not
// show any piece of the password once masked, nor in the reason its creation is refused with, nor
// in any line logged while the endpoint is made and destroyed.
std::string Masking(std::span<const std::uint8_t> rest) {
  // The first byte sets the number of password pieces and the second the command line around it.
  // The bytes from the third on make up the password, and whatever it leaves over selects the
  // wrappers.
  if (rest.size() < 3) return {};
  // The password: pieces that each begin with "Pw", which occurs nowhere else in the command line
  // nor in any text the program writes, joined by runs of the separators a command line gives a
  // meaning to ('/', '@', ':', the JSON and escape marks) and other punctuation, but not the mask's
  // '*'. Any "Pw" in what is shown is a piece of the password showing through.
  static constexpr std::string_view kPieceChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr std::string_view kSeparators = "/@:/@:{}\"%-._~!$&'()+,;= ";
  std::size_t i = 2;
  // Gives zero once the input is used up, so a short input still yields a complete password
  // instead of ending the check.
  const auto next = [&] { return i < rest.size() ? rest[i++] : std::uint8_t{0}; };
  std::string password;
  // One to four pieces: a first byte of 5 gives 1 + 5 % 4 = 2. Between two pieces stand one or two
  // separators, and each piece has up to three further characters behind its mark.
  const std::size_t pieces = 1 + rest[0] % 4;
  for (std::size_t p = 0; p < pieces; ++p) {
    if (p > 0) {
      for (int run = 1 + next() % 2; run > 0; --run) password.push_back(kSeparators[next() % kSeparators.size()]);
    }
    password += "Pw";
    for (int extra = next() % 4; extra > 0; --extra) password.push_back(kPieceChars[next() % kPieceChars.size()]);
  }
  const char* const leaves[] = {"ntripclt://user:{}@h:2101/MP",
                                "ntripcltex://user:{}@h:2101/MP/1,2",
                                "ntrip2svr://user:{}@h:2101/MP",
                                "ntripsvr://{}@h:2101/MP/60",
                                "tcp://user:{}@10.0.0.1:2101",
                                "tcpsvr://user:{}@:2101",
                                "https://user:{}@h/track.txt",
                                "foo://user:{}@host/x",
                                "ntrip2clt://user:{}@h:2101/MP",
                                "ntrip2clts://user:{}@h:2101/MP//%7B%22insecure%22%3A1%7D",
                                "ntripclt://user:{}@h:2101/MP/1,2/%7B%22rand%22%3A1%7D",
                                "tcp://user:{}@10.0.0.1:2101/$GPGGA,1*00"};
  // The template is chosen at run time, so fmt cannot check it while compiling. Each template must
  // hold exactly one pair of braces, for the password; braces that belong to the command line are
  // written as %7B and %7D, because fmt would take bare ones for a field.
  std::string cmd = fmt::format(fmt::runtime(leaves[rest[1] % std::size(leaves)]), password);
  // Escapes only the quote and the backslash. That is enough for valid JSON here, as the command
  // lines built above contain no control characters.
  const auto json_quote = [](const std::string& s) {
    std::string out = "\"";
    for (const char c : s) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  };
  // The remaining bytes choose the wrappers, innermost first.
  for (std::size_t depth = 0; i < rest.size() && depth < 6; ++i, ++depth) {
    // Each byte puts one more layer around the command line built so far: the bytes 0 and 2 give a
    // tasksender whose inner part is the escaped nmeagetter line. The depth stops at six, since
    // escaping an already escaped text makes it grow with every layer.
    switch (rest[i] % 7) {
      case 0: cmd = "nmeagetter://" + cmd; break;
      case 1: cmd = "tasksender://1000/hex:01/" + cmd; break;
      case 2: cmd = "tasksender://1000/hex:01/" + endpoint::QueryEscapeUrl(cmd); break;
      case 3: cmd = "rsa-en-pub://PUBKEY%2B/0/" + cmd; break;
      case 4: cmd = "rsa-de-pri://PRIVKEY%2Fz/1/" + cmd; break;
      case 5: cmd = R"(multichannel://{"caption":"c","list":[{"sn":1,"cmdline":)" + json_quote(cmd) + "}]}"; break;
      default: cmd = "ntripclt://h:1/MP//" + endpoint::QueryEscapeUrl(R"({"gen-path":)" + json_quote(cmd) + "}"); break;
    }
  }
  const auto shows = [](const std::string& text) { return text.find("Pw") != std::string::npos; };
  const std::string masked = endpoint::MaskCmdLine(cmd);
  if (shows(masked)) return "part of the password survives masking: " + cmd + " -> " + masked;
  // Guards the other side of the check above: a masking that returned an empty or cut-off text
  // would show no password either, but would also lack the mask.
  if (masked.find("***") == std::string::npos) return "nothing was masked: " + cmd + " -> " + masked;
  // The plain helper: whatever lies between the first ':' and the last '@' goes.
  if (shows(support::MaskUserInfo("user:" + password + "@host"))) {
    return "MaskUserInfo leaves the password: user:" + password + "@host";
  }
  // Made through the registry (never started: the parsers run, nothing connects), then dropped.
  if (NamesSpecialFiles(cmd)) return {};
  std::string refused;
  // Installed only now, just ahead of the creation, so the list holds the lines of this one
  // endpoint.
  ScopedCapture capture;
  {
    // The inner block destroys the endpoint before the captured lines are read, so what its
    // destructor logs is searched too. The error text is copied out because it ends with the
    // block.
    auto comm = endpoint::CreateCommFromCmdLine(cmd);
    if (!comm.ok()) refused = comm.error();
  }
  if (shows(refused)) return "the refusal shows part of the password: " + cmd + " -> " + refused;
  for (const std::string& line : capture.messages()) {
    if (shows(line)) return "a log line shows part of the password: " + cmd + " -> " + line;
  }
  return {};
}

// The first byte picks the position set beforehand (none, a coordinate pair or a GGA sentence),
// and the rest is the settings text. The text need not be valid: the accessors are called whatever
// became of it.
std::string Settings(std::span<const std::uint8_t> rest) {
  if (rest.empty()) return {};
  const std::string json(reinterpret_cast<const char*>(rest.data() + 1), rest.size() - 1);
  const auto unescaped = endpoint::QueryUnescape(json);
  if (NamesSpecialFiles(json) || (unescaped.ok() && NamesSpecialFiles(*unescaped))) return {};
  endpoint::NtripClientConfig config;
  config.clock = FixedNow;
  // Replaces the random source with the middle of the range, so a run can be repeated: 10 gives 5,
  // and zero or a negative range gives 0.
  config.randn = [](std::int64_t n) { return n > 0 ? n / 2 : 0; };
  config.label = [] { return std::string("fuzz"); };
  // A settings text can name a track to fetch. One second, no redirects and 64 KiB keep such an
  // attempt from dominating the run.
  config.track_limits.connect_timeout_s = 1;
  config.track_limits.total_timeout_s = 1;
  config.track_limits.max_redirects = 0;
  config.track_limits.max_bytes = 64 * 1024;
  const char* const positions[] = {"", "114.5,30.5",
                                   "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"};
  (void)config.SetNMEA(positions[rest[0] % 3]);
  config.SetConfig(json);
  (void)config.Gate();
  (void)config.CheckOnlineOfflineInterval();
  (void)config.settings();
  (void)config.TrackMaxT();
  const auto gga = config.NextGGA();
  // Both directions are faults: a sentence without a position, and a position that gives no
  // sentence.
  if (config.HasNMEA() != gga.has_value()) return "a GGA sentence is composed exactly when a position is set";
  if (gga) {
    // The size is tested first, because on a shorter text size() - 2 would wrap around and substr
    // would throw.
    if (gga->size() < 2 || gga->substr(gga->size() - 2) != "\r\n") return "GGA sentence without its line end";
    gis::NMEA parsed;
    // ParseText reports whether the fields could be read and IsOK whether the checksum fits, so
    // both have to be asked.
    if (parsed.ParseText(*gga) != 0 || !parsed.IsOK) {
      return "the composed GGA sentence does not parse with a good checksum: " + support::QuoteText(*gga);
    }
  }
  return {};
}

// Parses, encodes and parses again. IsOK is not demanded of the first parse, so a sentence with a
// wrong checksum is still carried through; its encoded form has to have the right one.
std::string Gga(const std::string& text) {
  gis::NMEA first;
  if (first.ParseText(text) != 0) return {};
  if (!std::isfinite(first.GetLat()) || !std::isfinite(first.GetLng())) return "a parsed position is not finite";
  const std::string encoded = first.Encode();
  gis::NMEA second;
  if (second.ParseText(encoded) != 0 || !second.IsOK) {
    return "a parsed sentence, encoded again, does not parse with a good checksum: " + support::QuoteText(text) +
           " -> " + support::QuoteText(encoded);
  }
  const auto fields = [](const gis::NMEA& n) {
    // Collects pointers to the field texts, which avoids copies and lets one loop compare all 15.
    // The number in a report is the position in this list: 0 is Type, 4 is L, 14 is SiteNo. The
    // pointers hold only while both parsed objects live.
    return std::array<const std::string*, 15>{
        &n.Type,         &n.UTCStr,      &n.B,     &n.DirB,   &n.L,       &n.DirL,
        &n.Quality,      &n.NumberOfSVs, &n.HDOP,  &n.Height, &n.HeightU, &n.HeightGeoid,
        &n.HeightGeoidU, &n.DGPSAge,     &n.SiteNo};
  };
  const auto a = fields(first);
  const auto b = fields(second);
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (*a[k] != *b[k]) {
      return fmt::format("GGA field {} changed in parse/encode/parse: {} -> {} ({})", k, support::QuoteText(*a[k]),
                         support::QuoteText(*b[k]), support::QuoteText(text));
    }
  }
  return {};
}

// Turns the text into a command line, one argument per line, and parses it with a small set of
// options. Only relations that hold for any input are checked, as there is no expected result.
std::string Options(const std::string& text) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    args.push_back(text.substr(start, at - start));
  }
  // The text after the last line break is always added, even when it is empty: an empty input
  // becomes one empty argument, and a final line break adds one at the end.
  args.push_back(text.substr(start));
  support::OptionSet set("fuzz");
  (void)set.String("rtcmsrc", "", "source");
  // Points at the value the parser fills in. It starts as 0, so the check after Parse can read it
  // even when the option was absent or parsing failed.
  std::int64_t* level = set.Int64("detaillvl", 0, "level");
  (void)set.StringList("out", "outputs");
  (void)set.Int64("msgid", 0, "number");
  const support::ParseStatus st = set.Parse(args);
  if (st.outcome == support::ParseOutcome::kOk) {
    const auto& left = set.Args();
    // The size is compared first, since stepping back by more elements than there are would leave
    // the vector. For the arguments -detaillvl, 3 and rest, the remaining list must be just rest.
    if (left.size() > args.size() || !std::equal(left.begin(), left.end(), args.end() - left.size())) {
      return "the arguments left after the options are not the tail of the command line";
    }
  } else if (st.outcome == support::ParseOutcome::kError && st.error.empty()) {
    return "a parse error without its text";
  }
  // An integer option holds what its text says: printed and read again it is the same number.
  const auto again = support::ParseInt64Text(std::to_string(*level));
  if (!again.ok() || *again != *level) return fmt::format("integer {} does not read back", *level);
  for (const std::string& arg : args) {
    // Covers every spelling the integer reader accepts: if 0x3F5 is read as 1013, then the text
    // 1013 must be read as 1013 too.
    if (const auto v = support::ParseInt64Text(arg); v.ok()) {
      const auto back = support::ParseInt64Text(std::to_string(*v));
      if (!back.ok() || *back != *v) return "integer text does not read back: " + support::QuoteText(arg);
    }
  }
  if (set.Usage().empty()) return "empty option list";
  return {};
}

// Collects what the NMEA splitter passes on.
class SentenceListener final : public endpoint::I_CommListener {
 public:
  void OnConnect(endpoint::I_Comm&) noexcept override {}
  void OnDisconnect(endpoint::I_Comm&) noexcept override {}
  void OnReceive(endpoint::I_Comm&, std::span<const std::uint8_t> data) noexcept override {
    // Copied, because the received bytes are only lent for the duration of the call.
    sentences.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
  }
  std::vector<std::string> sentences;
};

// Feeds the splitter directly, with the splitter itself named as the sender, so no connection is
// needed. The sentences arrive at the listener during these calls.
std::vector<std::string> SplitNmea(std::span<const std::uint8_t> data, Pieces pieces) {
  auto getter = std::make_shared<endpoint::CommNMEAGetter>();
  auto listener = std::make_shared<SentenceListener>();
  getter->AddListener(listener);
  pieces.ForEach(data, [&](std::span<const std::uint8_t> piece) { getter->OnInnerReceive(*getter, piece); });
  getter->RemoveListener(listener);
  // The explicit move is needed: the vector is a member of the listener and not a local variable,
  // so a plain return would copy it.
  return std::move(listener->sentences);
}

// Runs the splitter over the uncut bytes, checks every sentence on its own, and then demands the
// same list for the cut that the first byte selects.
std::string NmeaSplitter(std::span<const std::uint8_t> rest) {
  if (rest.empty()) return {};
  const std::span<const std::uint8_t> data = rest.subspan(1);
  const std::vector<std::string> whole = SplitNmea(data, Pieces(0));
  const std::string_view input(reinterpret_cast<const char*>(data.data()), data.size());
  for (const std::string& s : whole) {
    const std::size_t n = s.size();
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // The shortest form is $*00 with 4 characters. The length is tested first, as the indexes
    // counted from the end would wrap around on a shorter text.
    if (n < 4 || s[0] != '$' || s[n - 3] != '*' || !hex(s[n - 2]) || !hex(s[n - 1])) {
      return "the splitter passed on something that is not a sentence: " + support::QuoteText(s);
    }
    // Both characters are known to be hexadecimal digits by now, so stoul has no reason to throw.
    const unsigned sum = static_cast<unsigned>(std::stoul(s.substr(n - 2), nullptr, 16));
    // The checksum covers what lies between the dollar sign and the star. For $GPRMC,1*00, which
    // has 11 characters, that is 7 characters from index 1: GPRMC,1.
    if (sum != gis::NMEA::CRC(std::string_view(s).substr(1, n - 4))) {
      return "the splitter passed on a sentence with a wrong checksum: " + support::QuoteText(s);
    }
    // The sentence must occur in the input in one run, so pieces joined across dropped bytes are
    // caught here.
    if (input.find(s) == std::string_view::npos) return "the splitter made up a sentence: " + support::QuoteText(s);
  }
  if (SplitNmea(data, Pieces(rest[0])) != whole) return "the sentences found depend on how the bytes were cut";
  return {};
}

// ---------------------------------------------------------------------------------------------
// NTRIP replies

// A text shown to the operator from a caster's bytes carries no control byte of its own.
bool HasControlBytes(std::string_view text) {
  // Bytes from 0x80 up are allowed, which leaves UTF-8 text alone. Without the cast they would be
  // negative where char is signed and would count as control bytes.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// The lengths of the growing prefixes a session judges when the bytes come in the pieces `pieces`
// makes: the end of each piece.
std::vector<std::size_t> PrefixEnds(std::span<const std::uint8_t> bytes, Pieces pieces) {
  // Pieces of 3 and 5 bytes give the ends 3 and 8. Unless the input is empty, the last end is its
  // full size, so the prefixes finish with the whole text.
  std::vector<std::size_t> ends;
  std::size_t end = 0;
  pieces.ForEach(bytes, [&](std::span<const std::uint8_t> piece) { ends.push_back(end += piece.size()); });
  return ends;
}

// Classifies the reply whole, at its end, and as growing prefixes, the way a session sees it
// arrive. The same small check is applied to each verdict, and the verdicts are then compared with
// each other.
std::string CasterReplies(std::string_view text, endpoint::NtripVersion asked, Pieces pieces) {
  const auto check = [&](const endpoint::CasterReply& r, std::string_view got, bool at_end) -> std::string {
    if (r.head_size > got.size()) return fmt::format("caster reply head of {} bytes in {}", r.head_size, got.size());
    // Once the end of the connection is known, a reply that has any bytes must get a verdict, or a
    // session would wait for more that cannot come. An empty reply is exempt.
    if (at_end && !got.empty() && r.kind == endpoint::CasterReplyKind::kNeedMore) {
      return "a caster reply judged at its end still needs more";
    }
    const bool refusal = r.kind == endpoint::CasterReplyKind::kRefused ||
                         r.kind == endpoint::CasterReplyKind::kMalformed ||
                         r.kind == endpoint::CasterReplyKind::kSourceTable;
    // Equal truth values are the fault: either a refusing kind without a text, or a text for a
    // kind that refuses nothing.
    if (refusal == r.Refusal("MP").empty()) return "a caster reply's refusal does not match its kind";
    if (HasControlBytes(r.why) || HasControlBytes(r.status_line) || HasControlBytes(r.Refusal("MP"))) {
      return "a caster's text is shown with its control bytes: " + support::QuoteText(r.why + r.status_line);
    }
    return {};
  };
  const endpoint::CasterReply whole = endpoint::ClassifyCasterReply(text, asked);
  if (auto fault = check(whole, text, false); !fault.empty()) return fault;
  if (auto fault = check(endpoint::ClassifyCasterReply(text, asked, true), text, true); !fault.empty()) return fault;
  // Judged as it comes: the first verdict does not change with more bytes.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (const std::size_t end : PrefixEnds({bytes, text.size()}, pieces)) {
    const endpoint::CasterReply r = endpoint::ClassifyCasterReply(text.substr(0, end), asked);
    if (auto fault = check(r, text.substr(0, end), false); !fault.empty()) return fault;
    if (r.kind == endpoint::CasterReplyKind::kNeedMore) continue;
    // The first prefix that gets a verdict decides, as a session would act on it at once, so it
    // has to agree with the verdict on the whole text. Longer prefixes are not judged after that.
    if (r.kind != whole.kind || r.form != whole.form) {
      return fmt::format("a caster reply judged after {} of its {} bytes is judged otherwise whole", end, text.size());
    }
    break;
  }
  // The header lines after an "ICY 200 OK" line: measured within what came, and the same once complete.
  const endpoint::IcyHeaderLines all = endpoint::MeasureIcyHeaderLines(text);
  if (all.size > text.size()) return "ICY header lines measured beyond the bytes";
  for (const std::size_t end : PrefixEnds({bytes, text.size()}, pieces)) {
    const endpoint::IcyHeaderLines part = endpoint::MeasureIcyHeaderLines(text.substr(0, end));
    if (part.size > end) return "ICY header lines measured beyond the bytes";
    // An end of the header lines once found must not move when more bytes follow. An incomplete
    // prefix only has to stay within its own length.
    if (part.complete && (!all.complete || all.size != part.size)) {
      return "ICY header lines complete in a prefix are measured otherwise whole";
    }
  }
  return {};
}

// Follows the same plan as CasterReplies for the answer to an upload. A refusal here needs words
// to show, and a Retry-After must not be negative, as it stands for a time to wait.
std::string UploadReplies(std::string_view text, endpoint::NtripVersion asked, Pieces pieces) {
  const auto check = [&](const endpoint::UploadReply& r, std::string_view got, bool at_end) -> std::string {
    if (r.head_size > got.size()) return fmt::format("upload reply head of {} bytes in {}", r.head_size, got.size());
    if (at_end && !got.empty() && r.kind == endpoint::UploadReplyKind::kNeedMore) {
      return "an upload reply judged at its end still needs more";
    }
    if (r.kind == endpoint::UploadReplyKind::kRefused && r.words.empty()) return "an upload refusal without words";
    if (HasControlBytes(r.words))
      return "a caster's words are shown with control bytes: " + support::QuoteText(r.words);
    if (r.retry_after && r.retry_after->count() < 0) return "a negative Retry-After";
    return {};
  };
  const endpoint::UploadReply whole = endpoint::ClassifyUploadReply(text, asked);
  if (auto fault = check(whole, text, false); !fault.empty()) return fault;
  if (auto fault = check(endpoint::ClassifyUploadReply(text, asked, true), text, true); !fault.empty()) return fault;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (const std::size_t end : PrefixEnds({bytes, text.size()}, pieces)) {
    const endpoint::UploadReply r = endpoint::ClassifyUploadReply(text.substr(0, end), asked);
    if (auto fault = check(r, text.substr(0, end), false); !fault.empty()) return fault;
    if (r.kind == endpoint::UploadReplyKind::kNeedMore) continue;
    if (r.kind != whole.kind) {
      return fmt::format("an upload reply judged after {} of its {} bytes is judged otherwise whole", end, text.size());
    }
    break;
  }
  return {};
}

struct ChunkedOutcome {
  Bytes data;
  // Starts as true, because an empty body that is cut into pieces gives no piece at all, and then
  // Feed is never called.
  bool ok = true;
  bool done = false;
  std::string error;
  std::string fault;  // a property the decoder broke on its own
};

ChunkedOutcome DecodeChunked(std::span<const std::uint8_t> body, Pieces pieces) {
  endpoint::ChunkedDecoder dec;
  ChunkedOutcome out;
  // Feed stands first so that it runs for every piece, even after a failure. Written the other way
  // round, the short circuit would stop feeding at the first bad piece and hide a decoder that
  // starts accepting again.
  pieces.ForEach(body, [&](std::span<const std::uint8_t> piece) { out.ok = dec.Feed(piece, out.data) && out.ok; });
  out.done = dec.done();
  out.error = dec.error();
  // Equality means a contradiction: a good verdict with an error text, or a failure without one.
  if (out.ok == !out.error.empty()) out.fault = "a chunked body's verdict and error text disagree: " + out.error;
  if (!out.ok) {
    // Once malformed, nothing more is taken.
    const std::size_t before = out.data.size();
    // A well-formed chunk with the single byte z. A decoder that has failed must refuse it and
    // leave the output as long as it was, because its place in the body is lost.
    const std::uint8_t more[] = {'1', '\r', '\n', 'z', '\r', '\n'};
    if (dec.Feed(more, out.data) || out.data.size() != before) out.fault = "a malformed body decoded more bytes";
  }
  return out;
}

// Decodes the same body whole and cut, then goes the other way: frames the body as an upload does
// and decodes that. The Pieces object is passed on by value, so the framing below starts from the
// same state as the cut decoding.
std::string ChunkedBodies(std::span<const std::uint8_t> body, Pieces pieces) {
  const ChunkedOutcome whole = DecodeChunked(body, Pieces(0));
  if (!whole.fault.empty()) return whole.fault;
  // Chunking only adds sizes and line ends around the data, so decoding can never make it longer.
  if (whole.data.size() > body.size()) return "a chunked body decoded to more bytes than it has";
  // The same whatever the reads: data, verdict and reason.
  const ChunkedOutcome cut = DecodeChunked(body, pieces);
  if (!cut.fault.empty()) return cut.fault;
  if (cut.data != whole.data || cut.ok != whole.ok || cut.done != whole.done || cut.error != whole.error) {
    return "a chunked body decodes otherwise in pieces: " + whole.error + " / " + cut.error;
  }
  // The bytes as an upload sends them, one chunk per piece and the last chunk: decoded back whole.
  Bytes framed;
  pieces.ForEach(body, [&](std::span<const std::uint8_t> piece) {
    const Bytes chunk = endpoint::NtripUploadChunk(piece);
    framed.insert(framed.end(), chunk.begin(), chunk.end());
  });
  framed.insert(framed.end(), endpoint::kNtripUploadLastChunk.begin(), endpoint::kNtripUploadLastChunk.end());
  // Pieces of 1 to 28 bytes let size lines and line ends fall across two reads.
  const ChunkedOutcome back = DecodeChunked(framed, Pieces(7));
  // Being done is demanded as well as the data: without it, a last chunk that went unrecognised
  // would pass.
  if (!back.ok || !back.done || !std::equal(back.data.begin(), back.data.end(), body.begin(), body.end())) {
    return "an upload's chunks do not decode back to its bytes: " + back.error;
  }
  return {};
}

std::string RetryAfters(std::span<const std::uint8_t> rest) {
  const auto now = std::chrono::system_clock::from_time_t(1'717'243'200);  // 2024-06-01 12:00:00 UTC
  const std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
  // Arbitrary text may give no value at all; if it gives one, it must be a wait that is not
  // negative.
  if (const auto wait = endpoint::ParseRetryAfter(text, now); wait && wait->count() < 0) {
    return "a negative Retry-After from " + support::QuoteText(text);
  }
  // Delay seconds read as the number they are.
  std::string digits;
  // Maps every byte to a digit, so any input makes a number: the bytes 49 and 65 give 95. Nine
  // digits at most keep it below one thousand million, far from any overflow in stoll.
  for (const std::uint8_t b : rest) digits.push_back(static_cast<char>('0' + b % 10));
  digits = digits.substr(0, 9);
  if (!digits.empty()) {
    // The spaces on both sides have to be ignored, as they may surround the value of a header.
    const auto wait = endpoint::ParseRetryAfter(" " + digits + " ", now);
    if (!wait || wait->count() != std::stoll(digits)) return "Retry-After " + digits + " is read otherwise";
  }
  // An HTTP date up to ten years either side of now: the wait until it, rounded up; zero when past.
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < rest.size() && k < 8; ++k) offset = (offset << 8) | rest[k];
  constexpr std::int64_t kTenYears = 10LL * 366 * 24 * 3600;
  offset = offset % (2 * kTenYears) - kTenYears;
  const std::time_t when = std::chrono::system_clock::to_time_t(now) + static_cast<std::time_t>(offset);
  std::tm tm{};
  if (gmtime_r(&when, &tm) == nullptr) return {};
  char date[64];
  // The weekday and month names come out in English in the C locale a program starts with, which
  // is what an HTTP date requires. An offset of 3600 gives Sat, 01 Jun 2024 13:00:00 GMT.
  if (std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm) == 0) return {};
  const auto wait = endpoint::ParseRetryAfter(date, now);
  // The date is built from the offset, so the expected wait is known exactly: 3600 for the example
  // above and 0 for any date already past.
  if (!wait || wait->count() != std::max<std::int64_t>(offset, 0)) {
    return fmt::format("Retry-After {} is read as {} s, not {} s", date, wait ? wait->count() : -1,
                       std::max<std::int64_t>(offset, 0));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string FuzzNtrip(std::span<const std::uint8_t> data) {
  // The low two bits of the first byte choose the parser and the next bit the protocol version, so
  // 1 is an upload reply in version 1 and 5 the same in version 2. The chunked and Retry-After
  // checks take no version. The second byte sets the cut.
  if (data.size() < 2) return {};
  const std::uint8_t mode = data[0];
  const Pieces pieces(data[1]);
  const std::span<const std::uint8_t> rest = data.subspan(2);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  const auto version = (mode & 0x04) != 0 ? endpoint::NtripVersion::k2 : endpoint::NtripVersion::k1;
  switch (mode % 4) {
    case 0: return CasterReplies(text, version, pieces);
    case 1: return UploadReplies(text, version, pieces);
    case 2: return ChunkedBodies(rest, pieces);
    default: return RetryAfters(rest);
  }
}

// Drives the channel the way a live stream does, with re-framing check, statistics and report
// attached, and then checks the frames found against the input and against a second, uncut
// framing.
std::string FuzzStream(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return {};
  const std::uint8_t mode = data[0];
  const Pieces pieces(data[1]);
  const std::span<const std::uint8_t> bytes = data.subspan(2);

  app::ReportOptions options;
  // The level comes from the whole byte and overlaps with the two flags: 0x41 is 65, hence level
  // 65 % 6 = 5, with quiet set.
  options.detaillvl = mode % 6;  // 0..4, and 5 for any level above
  options.savehex = 1;
  options.obsflag = 1;
  options.quiet = (mode & 0x40) != 0;
  options.reference_time = (mode & 0x80) != 0;

  std::string fault;
  // The callbacks cannot return from this function, so they leave their fault here. Only the first
  // is kept, because later ones may merely follow from it.
  const auto fail = [&fault](std::string text) {
    if (fault.empty()) fault = std::move(text);
  };
  // Declared ahead of the channel and the report, so it is destroyed after them and still receives
  // what they log while going away.
  ScopedCountingLogger output;
  auto channel = stream::NewGnssRtcmChannel(kChannelOptions);
  if (options.reference_time) channel->SetReferenceTime(FixedNow());
  stream::ByteBalance balance;
  auto checker = stream::NewGnssRtcmChecker();
  stream::WireReframingCheck(*channel, *checker, balance);
  app::ReportCallback report(options);
  report.SetClock(FixedNow);
  const health::SteadyTime start{};
  health::StreamStats stats(/*live=*/false, std::chrono::milliseconds(0), start);

  std::vector<Bytes> frames;
  // Wraps the handler that is on the channel at this point, so the re-framing check has to be
  // wired up beforehand. The capture copies that handler before the assignment replaces it;
  // assigning without calling it on would cut the checker off.
  channel->OnDecodeRtcmBuf = [&, reframe = channel->OnDecodeRtcmBuf](rtcm::Rtcm3RawBuf& raw, int code) {
    stats.OnOutcome(raw, code);
    if (code == rtcm::kFrameComplete) {
      const auto frame = raw.GetRawBuf();
      // A good outcome is checked against the independent frame test at the moment it is reported,
      // while the raw buffer still holds that frame.
      if (!IsCrcValidFrame(frame)) fail("the channel accepted a frame with a bad length or CRC: " + Hex(frame));
      frames.emplace_back(frame.begin(), frame.end());
    }
    reframe(raw, code);
    // Looked at only after the wrapped handler has run for this frame, and only for good frames,
    // after which nothing may be left over.
    if (code == rtcm::kFrameComplete && balance.value != 0) {
      fail(fmt::format("the re-framing checker lost bytes of a good frame (balance {})", balance.value));
    }
  };
  channel->OnRtcmRec = [&](std::span<const std::uint8_t> msg, int code, std::shared_ptr<stream::GnssRtcmData> rec) {
    // The statistics take decoded records only, while the report gets every delivery, including
    // those without a record.
    if (code == 0 && rec) stats.OnRecord(*rec, start, FixedNow());
    report(msg, code, rec);
  };
  // ForEach advances the state of its object, so the constant original cannot be used for it.
  Pieces cut = pieces;
  cut.ForEach(bytes, [&](std::span<const std::uint8_t> piece) {
    stats.OnBytes(piece.size(), start);
    channel->Feed(piece);
  });
  // Taken after the last piece and marked final. Both formats are produced for the sake of running
  // them on whatever the input led to; a fault noted earlier is returned only afterwards.
  const auto snapshot = stats.Snapshot({channel->ShortMessages(), 0, {}}, /*final=*/true, start, FixedNow());
  (void)health::FormatStatsTable(snapshot);
  (void)health::FormatStatsJson(snapshot);
  if (!fault.empty()) return fault;

  // Every frame is a piece of the input, in input order, whole.
  std::size_t pos = 0;
  for (const Bytes& f : frames) {
    // The search starts behind the previous frame, so two frames may not share bytes. Taking the
    // earliest match loses nothing: it leaves the most room for the frames that follow.
    const auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end(), f.begin(), f.end());
    if (it == bytes.end()) return "the channel found a frame that is not in the input in order: " + Hex(f);
    pos = static_cast<std::size_t>(it - bytes.begin()) + f.size();
  }
  if (snapshot.frames != frames.size()) return "the statistics count other frames than the channel found";
  // The stream's frames do not depend on how it was cut into blocks.
  std::uint64_t work = 0;
  // Compares two things at once: the cut stream with the uncut one, and the complete channel with
  // the bare framer.
  if (FramesOf(bytes, Pieces(0), &work) != frames) return "the frames found depend on how the bytes were cut";
  // However the bytes try to make the framer work, its work per byte stays bounded.
  if (work > rtcm::ResyncFeeder::kMaxWorkUnitsPerByte * bytes.size()) {
    return fmt::format("framing {} bytes took {} work units", bytes.size(), work);
  }
  // Higher levels print details on purpose and quiet mode suppresses output, so the bound is held
  // only at level 0 without quiet. The size includes the two selector bytes.
  if (options.detaillvl == 0 && !options.quiet &&
      output.bytes() >
          static_cast<std::size_t>(kMaxOutputPerInputByte * static_cast<double>(data.size())) + kOutputAllowance) {
    return fmt::format("{} output bytes for {} input bytes at the default level", output.bytes(), data.size());
  }
  return {};
}

// Wraps the input in a correct header and CRC, so every input gets past the framing and exercises
// the decoder of one chosen message. From a valid frame follows exactly one good outcome and, from
// 3 body bytes on, exactly one record.
std::string FuzzFrame(std::span<const std::uint8_t> data) {
  if (data.size() < 2) return {};
  const auto& ids = DecodedIds();
  // High byte first, as SeedInputs writes it: the bytes 0 and 5 choose entry 5 if the list is
  // longer than that.
  const int id = ids[((std::size_t{data[0]} << 8) | data[1]) % ids.size()];
  Bytes body = BodyAfter(data, 2);
  SetMessageNumber(body, id);
  const Bytes frame = rtcm::MakeFrame(body);

  ScopedCountingLogger output;
  auto channel = stream::NewGnssRtcmChannel(kChannelOptions);
  int complete = 0;
  int other_outcomes = 0;
  Bytes seen;
  channel->OnDecodeRtcmBuf = [&](rtcm::Rtcm3RawBuf& raw, int code) {
    if (code == rtcm::kFrameComplete) {
      ++complete;
      seen.assign(raw.GetRawBuf().begin(), raw.GetRawBuf().end());
    } else {
      ++other_outcomes;
    }
  };
  // Keeps a copy of the message bytes, because the span handed to the callback is not held beyond
  // the call, while the checks run after Feed has returned.
  struct Delivery {
    int code;
    Bytes msg;
    std::shared_ptr<stream::GnssRtcmData> rec;
  };
  std::vector<Delivery> deliveries;
  channel->OnRtcmRec = [&](std::span<const std::uint8_t> msg, int code, std::shared_ptr<stream::GnssRtcmData> rec) {
    deliveries.push_back({code, Bytes(msg.begin(), msg.end()), std::move(rec)});
  };
  channel->Feed(frame);

  // One good outcome, no other, and the same bytes back. A framer that found the frame but also
  // reported noise would fail here.
  if (complete != 1 || other_outcomes != 0 || seen != frame) {
    return fmt::format("a CRC-valid frame of {} gave {} good frames and {} other outcomes", id, complete,
                       other_outcomes);
  }
  const Delivery* record = nullptr;
  for (const Delivery& d : deliveries) {
    if (d.code == 0 && d.rec) {
      if (record != nullptr) return fmt::format("a frame of {} gave more than one record", id);
      // Keeping a pointer into the vector is sound because nothing is fed any more, so it no
      // longer grows.
      record = &d;
    } else if (d.code != -1 || d.rec || record != nullptr) {
      return fmt::format("a frame of {} gave an unexpected delivery (code {})", id, d.code);
    }
  }
  if (record == nullptr) {
    // Only a body of fewer than 3 bytes may give no record (the catch-all needs 3).
    return body.size() < 3 ? std::string()
                           : fmt::format("a frame of {} ({} body bytes) gave no record", id, body.size());
  }
  if (record->rec->MsgId != id) return fmt::format("a frame of {} gave a record of {}", id, record->rec->MsgId);
  // The message is the body without header and CRC, whereas the record's own buffer, compared
  // next, holds the complete frame.
  if (record->msg != body) return fmt::format("the record of {} carries another message body", id);
  if (!std::equal(record->rec->RawBuf.span().begin(), record->rec->RawBuf.span().end(), frame.begin(), frame.end())) {
    return fmt::format("the record of {} carries another frame", id);
  }

  // Every report level, quiet or not, on the record.
  for (int level = 0; level <= 5; ++level) {
    // Six levels, each quiet and not, make twelve reports of the same record. Each gets a fresh
    // callback, so nothing carries over from one to the next.
    for (const bool quiet : {false, true}) {
      app::ReportOptions options;
      options.detaillvl = level;
      options.savehex = 1;
      options.obsflag = 1;
      options.quiet = quiet;
      app::ReportCallback report(options);
      report.SetClock(FixedNow);
      report(record->msg, 0, record->rec);
    }
  }
  // Without any bytes or outcomes counted, the statistics see a record alone, so the formats also
  // have to cope with totals of zero.
  health::StreamStats stats(false, std::chrono::milliseconds(0), health::SteadyTime{});
  stats.OnRecord(*record->rec, health::SteadyTime{}, FixedNow());
  const auto snapshot = stats.Snapshot({}, true, health::SteadyTime{}, FixedNow());
  (void)health::FormatStatsTable(snapshot);
  (void)health::FormatStatsJson(snapshot);
  return {};
}

std::string FuzzCodec(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  ScopedCountingLogger output;  // the decoders' warnings go nowhere
  const std::span<const std::uint8_t> rest = data.subspan(1);
  switch (data[0] % 4) {
    // The quotient by 4 picks one of seven numbers from 1074 to 1134 in steps of 10: a first byte
    // of 8 gives 8 % 4 = 0 and 8 / 4 = 2, hence 1094.
    case 0: return RoundTripMsm4(1074 + 10 * ((data[0] / 4) % 7), rest);
    case 1: return RoundTripStation(1005, rest);
    case 2: return RoundTripStation(1006, rest);
    default: return RoundTrip1033(rest);
  }
}

std::string FuzzText(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  ScopedCountingLogger output;
  const std::span<const std::uint8_t> rest = data.subspan(1);
  const std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
  // The numbers are those SeedInputs puts in front of its texts, so a new case has to go ahead of
  // the default and change the modulus, which gives stored inputs from 7 up another meaning.
  switch (data[0] % 7) {
    case 0: return UrlRoundTrips(text);
    case 1: return CommandLines(rest);
    case 2: return Masking(rest);
    case 3: return Settings(rest);
    case 4: return Gga(text);
    case 5: return Options(text);
    default: return NmeaSplitter(rest);
  }
}

std::vector<std::string> TargetNames() { return {"stream", "frame", "codec", "text", "ntrip"}; }

// Tells whether SeedInputs makes use of the capture for a target. It does not check the name: one
// it does not know gives true.
bool SeedsFromCaptures(std::string_view target) { return target != "text" && target != "ntrip"; }

// Gives null for an unknown name, so a caller has to test the result before calling it. The names
// have to match those in TargetNames and SeedInputs.
Entry EntryOf(std::string_view target) {
  if (target == "stream") return &FuzzStream;
  if (target == "frame") return &FuzzFrame;
  if (target == "codec") return &FuzzCodec;
  if (target == "text") return &FuzzText;
  if (target == "ntrip") return &FuzzNtrip;
  return nullptr;
}

namespace {
// A local static, so the path comes into being on the first call. That call happens before the
// exit handler is registered, and as exit runs in reverse order, the handler still finds the path
// alive.
std::filesystem::path& FuzzDumpDir() {
  static std::filesystem::path dir;
  return dir;
}
void RemoveFuzzDumpDir() {
  // The error code form does not throw for a failed removal; at exit there is nobody left to
  // handle an exception.
  std::error_code ec;
  if (!FuzzDumpDir().empty()) std::filesystem::remove_all(FuzzDumpDir(), ec);
}
}  // namespace

void PrepareFuzzProcess() {
  // Lets an entry driver call this before every input: the directory, the environment and the
  // logger are set up just once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "rtcmscope-fuzz-XXXXXX").string();
    // Without a usable temporary directory the pattern would be a bare relative name, and the
    // directory would be made wherever the process happens to run.
    if (ec) pattern = "/tmp/rtcmscope-fuzz-XXXXXX";
    // mkdtemp replaces the six X in place, which is why it gets the string's own buffer. If it
    // fails, no dump directory is set and no removal is registered, but the remaining setup still
    // takes place.
    if (const char* made = ::mkdtemp(pattern.data()); made != nullptr) {
      FuzzDumpDir() = made;
      support::SetDumpDirectory(FuzzDumpDir());
      std::atexit(RemoveFuzzDumpDir);
    }
    support::SetDumpLimits({/*per_minute=*/5, /*per_run=*/20});
    // Track URLs in settings are fetched over HTTP(S): through a proxy that refuses at once.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::setenv(name, "http://127.0.0.1:9", 1);
    }
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    // Whatever is logged outside an entry point goes nowhere.
    log::SetLogger(std::make_shared<CountingLogger>());
  });
}

// ---------------------------------------------------------------------------------------------
// Seeds

namespace {
// Seeds are kept once each, as texts (g++ 12 warns falsely about comparing byte vectors).
void AddSeed(std::set<std::string>& out, const Bytes& seed) { out.emplace(seed.begin(), seed.end()); }

// The resync paths: the capture's first frames inside floods of preambles and of headers
// announcing the longest message, and a longest frame behind a stray preamble, followed by a
// header whose length runs past the end. Out of line: inlined into SeedInputs, it makes g++ 12
// warn falsely (-Warray-bounds) about the byte vectors there.
[[gnu::noinline]] void AddResyncSeeds(std::set<std::string>& seeds, std::span<const std::uint8_t> capture) {
  const auto head = capture.first(std::min<std::size_t>(capture.size(), 2048));
  // Puts the mode and cut bytes first, then the unit repeated on both sides of the head. The unit
  // must not be empty, as the inner loop advances by its size.
  const auto flood = [&](std::uint8_t mode, std::uint8_t cut, const Bytes& unit, std::size_t bytes) {
    Bytes seed = {mode, cut};
    for (int side = 0; side < 2; ++side) {
      for (std::size_t n = 0; n < bytes; n += unit.size()) seed.insert(seed.end(), unit.begin(), unit.end());
      if (side == 0) seed.insert(seed.end(), head.begin(), head.end());
    }
    AddSeed(seeds, seed);
  };
  const Bytes kLongHeader = {0xD3, 0x03, 0xFF};  // announces the longest message
  flood(0x00, 0, Bytes(1, 0xD3), 3000);
  // Reads as level 5, quiet, in pieces of 1 to 244 bytes. Each side takes 10000 headers, so with a
  // full head the seed is 2 + 30000 + 2048 + 30000 = 62050 bytes long.
  flood(0x41, 61, kLongHeader, 30000);  // long enough for inputs to grow to 64 KiB soon
  Bytes longest;
  for (const Bytes& frame : FramesOf(capture, Pieces(0))) {
    // Stays empty when the capture holds no good frame; the seed below is then still valid, only
    // without that part.
    if (frame.size() > longest.size()) longest = frame;
  }
  const Bytes full = rtcm::MakeFrame(BodyAfter(capture, 0));  // the capture's first 1023 bytes as a message
  // Built with push_back: g++ 12 warns falsely about inserting initializer lists.
  Bytes seed;
  // Level 2, pieces of 1 to 800 bytes, then the stray preamble the framer has to give up before it
  // can find the frame behind it.
  for (const std::uint8_t b : {0x02, 200, 0xD3}) seed.push_back(b);
  seed.insert(seed.end(), longest.begin(), longest.end());
  seed.push_back(0xD3);
  seed.insert(seed.end(), full.begin(), full.end());
  for (const std::uint8_t b : kLongHeader) seed.push_back(b);
  // With a full body the frame has 1029 bytes and its half 514, less than the 1023 the header
  // announces, so the input ends while the framer is still waiting.
  seed.insert(seed.end(), full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2));
  AddSeed(seeds, seed);
}

}  // namespace

// Builds the starting inputs in the layout the entry of the same target reads. The set drops
// duplicates and sorts, so the same capture gives the same list in the same order. A name it does
// not know gives an empty list.
std::vector<std::vector<std::uint8_t>> SeedInputs(std::string_view target, std::span<const std::uint8_t> capture) {
  std::set<std::string> seeds;
  if (target == "stream") {
    // Pieces of the capture, each with its own level and cut.
    // Small pieces keep each run quick: libFuzzer joins and grows them as coverage asks.
    constexpr std::size_t kPiece = 512;
    constexpr std::size_t kMaxPieces = 32;
    // At most 32 pieces of 512 bytes, the first 16 KiB of the capture, with a shorter last piece
    // where the capture ends earlier.
    for (std::size_t k = 0; k < kMaxPieces && k * kPiece < capture.size(); ++k) {
      // The mode byte is read back as FuzzStream reads it: k = 3 gives 0x43, which is quiet with
      // level 67 % 6 = 1, and the cut 21 gives pieces of up to 84 bytes. The largest cut is 31 * 7
      // = 217, so it still fits a byte.
      Bytes seed = {static_cast<std::uint8_t>(k % 6 | (k % 4 == 3 ? 0x40 : 0) | (k % 5 == 4 ? 0x80 : 0)),
                    static_cast<std::uint8_t>(k * 7)};
      const auto piece = capture.subspan(k * kPiece, std::min(kPiece, capture.size() - k * kPiece));
      seed.insert(seed.end(), piece.begin(), piece.end());
      AddSeed(seeds, seed);
    }
    AddResyncSeeds(seeds, capture);
  } else if (target == "frame" || target == "codec") {
    const auto& ids = DecodedIds();
    std::map<int, int> per_id;
    for (const Bytes& frame : FramesOf(capture, Pieces(0))) {
      const Bytes body(frame.begin() + 3, frame.end() - 3);
      // The number takes 12 bits, so a shorter body has none to read.
      if (body.size() < 2) continue;
      // The reverse of SetMessageNumber: the bytes 3E D0 give 1005.
      const int id = (body[0] << 4) | (body[1] >> 4);
      if (++per_id[id] > 3) continue;  // a few of each number
      if (target == "frame") {
        const auto at = std::find(ids.begin(), ids.end(), id);
        // A number outside the list falls back to the last entry. FuzzFrame then overwrites the
        // first 12 bits, so such a body runs as that other message.
        const std::size_t index = at != ids.end() ? static_cast<std::size_t>(at - ids.begin()) : ids.size() - 1;
        Bytes seed = {static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
        seed.insert(seed.end(), body.begin(), body.end());
        AddSeed(seeds, seed);
      } else {
        int selector = -1;
        // The reverse of the choice in FuzzCodec: 1094 gives 4 * 2 = 8. Being a multiple of 4, the
        // selector always leads to the MSM4 case there.
        if (id >= 1074 && id <= 1134 && id % 10 == 4) selector = 4 * ((id - 1074) / 10);
        if (id == 1005) selector = 1;
        if (id == 1006) selector = 2;
        if (id == 1033) selector = 3;
        // The codec target has no round trip for other numbers, so their frames make no seed.
        if (selector < 0) continue;
        Bytes seed = {static_cast<std::uint8_t>(selector)};
        seed.insert(seed.end(), body.begin(), body.end());
        AddSeed(seeds, seed);
      }
    }
  } else if (target == "text") {
    // The number is the case in FuzzText. For the cases 1, 3 and 6, the first byte of the text is
    // in turn a selector: the name, the position or the cut.
    const std::vector<std::pair<int, std::string>> texts = {
        {0, "a b+c%2Fd?e=f&g@h:i/j~"},
        {0, "%E4%B8%BB%20x+y"},
        {1, std::string("\x00", 1) + "127.0.0.1:2101"},
        {1, std::string("\x06", 1) + "user:pw@caster.example:2101/MP/114.5,30.5"},
        {1, std::string("\x07", 1) + "u:pw@h:1/MP//%7B%22rand%22%3A5%7D"},
        {1, std::string("\x0E", 1) + "ntripclt://u:pw@h:1/MP"},
        {1, std::string("\x0F", 1) + R"({"list":[{"cmdline":"tcp://10.0.0.6:9000","caption":"backup"}]})"},
        {1, std::string("\x04", 1) + "pw@h:2101/MP/60"},
        {2, "\x08\x02secretAB\x00\x05\x06"},
        {3, std::string("\x01", 1) + R"({"rand":5,"rand-sec":60,"start":"8h30m","end":"17h","useragent":"x"})"},
        {3, std::string("\x02", 1) + R"({"timesection":"08:00-12:00,14:00-18:00","online-m":10,"offline-m":5})"},
        {4, "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47"},
        {4, "$GNGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,*5B\r\n"},
        {5, "-detaillvl\n3\n-rtcmsrc=tcp://h:1\n--out\nfilew://x\n-msgid=0x3F5\nrest"},
        {5, "-msgid\n-0b1010_1010\n--\n-detaillvl"},
        {6, "\x05junk$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n\xD3\x00$GPRMC,1*00"},
    };
    for (const auto& [sub, t] : texts) {
      Bytes seed = {static_cast<std::uint8_t>(sub)};
      seed.insert(seed.end(), t.begin(), t.end());
      AddSeed(seeds, seed);
    }
  } else if (target == "ntrip") {
    // Mode byte (0 caster reply, 1 upload reply, 2 chunked body, 3 Retry-After; +4 version 2), piece byte.
    const std::vector<std::pair<int, std::string>> texts = {
        {0, "ICY 200 OK\r\n\r\n\xD3\x00\x04\x3E\xD0\x00\x00"},
        {0, "ICY 200 OK\r\nServer: x\r\nContent-Type: gnss/data\r\n\r\n\xD3"},
        {4, "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"},
        {4, "HTTP/1.1 401 Unauthorized\r\nRetry-After: 120\r\n\r\n"},
        {0, "SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\nSTR;MP;;RTCM 3.2;\r\nENDSOURCETABLE\r\n"},
        {0, "ERROR - Bad Password\r\n"},
        {4, "HTTP/1.1 200 OK\r\nContent-Type: gnss/sourcetable\r\n\r\nSTR;X;\r\n"},
        {1, "ICY 200 OK\r\n"},
        {5, "HTTP/1.1 409 Conflict\r\nRetry-After: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n"},
        {5, "OK\r\n"},
        {2, "3;ext=1\r\nabc\r\n1\nd\n0\r\nX-Trailer: 1\r\n\r\n"},
        {2, "5;" + std::string(40, 'x') + "\r\nhello\r\n-5\r\n"},
        {3, "120"},
        {3, "Sun, 06 Nov 1994 08:49:37 GMT"},
    };
    for (const auto& [mode, t] : texts) {
      // The cut follows from the text's length and lies between 0 and 6: the text 120 has 3
      // characters and comes in pieces of 1 to 12 bytes, while a length divisible by 7 leaves the
      // text whole.
      Bytes seed = {static_cast<std::uint8_t>(mode), static_cast<std::uint8_t>(t.size() % 7)};
      seed.insert(seed.end(), t.begin(), t.end());
      AddSeed(seeds, seed);
    }
  }
  std::vector<Bytes> out;
  for (const std::string& s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}

}  // namespace rtcmscope::fuzz
