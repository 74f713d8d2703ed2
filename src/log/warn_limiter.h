#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "log/printf_format.h"

namespace rtcmscope::log {

/// Holds back a warning that the stream can repeat at will (CRC failures, resynchronisation, decode
/// faults, time anomalies): of each kind at most one line per period is written. The lines held
/// back are counted; before the next line of that kind goes out, and at the end of a run, one line
/// tells how many there were. Reports the user asked for do not go through here. Thread-safe.
class WarnLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit WarnLimiter(std::chrono::nanoseconds period = std::chrono::seconds(1), Now now = {});

  /// Whether a line of `kind` may be written now. When it may, `held` is the number of lines of
  /// that kind held back since the last one written (their count restarts at 0) and `last` the
  /// text of that last line.
  bool Allow(std::string_view kind, std::uint64_t& held, std::string& last);
  /// Records the text of the line just written for `kind`, for the held-back line to quote.
  void Wrote(std::string_view kind, std::string text);
  /// The last line written of each kind with lines held back and not yet told, with their counts;
  /// the counts restart at 0.
  std::vector<std::pair<std::string, std::uint64_t>> TakeHeld();
  /// Lines held back over the limiter's life.
  std::uint64_t TotalHeld() const;
  /// Forgets every kind and count (a new run, or a test that counts warnings).
  void Reset();

 private:
  struct Kind {
    Clock::time_point last{};
    bool seen = false;
    std::uint64_t held = 0;
    std::string last_text;
  };
  const std::chrono::nanoseconds period_;
  const Now now_;
  mutable std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;
  std::uint64_t total_held_ = 0;
};

/// The limiter for warnings driven by the stream: the one a ScopedWarnLimiter put in place on this
/// thread, else the process's.
WarnLimiter& StreamWarnLimiter();

/// Makes `limiter` the stream warnings' limiter of the calling thread while the object lives, so
/// that each stream's repeated warnings are held back apart from another's. Scopes nest.
class ScopedWarnLimiter {
 public:
  explicit ScopedWarnLimiter(WarnLimiter& limiter) noexcept;
  ~ScopedWarnLimiter();
  ScopedWarnLimiter(const ScopedWarnLimiter&) = delete;
  ScopedWarnLimiter& operator=(const ScopedWarnLimiter&) = delete;

 private:
  WarnLimiter* previous_;
};

/// Bytes of a frame a warning shows in hexadecimal; the whole frame is in the detailed report.
inline constexpr std::size_t kWarnFrameHexBytes = 32;
/// Characters of a warning a held-back line quotes.
inline constexpr std::size_t kHeldBackQuoteChars = 60;

/// A frame as a warning shows it: its first kWarnFrameHexBytes bytes in upper-case hex, each
/// followed by a blank, "… " when more follow, and the length: "D3 00 13 3E … (25 bytes)". A peer
/// that sends long frames thus costs a warning line of bounded length.
std::string WarnFrameHex(std::span<const std::uint8_t> frame);

/// The first words of a warning: its first line, cut after at most `max_chars` characters (UTF-8
/// characters, not bytes) at the last blank when there is one in the second half, else at a
/// character, and then followed by "…". A text that fits is returned unchanged.
std::string ShortWarningText(std::string_view text, std::size_t max_chars = kHeldBackQuoteChars);

/// The line that tells how many lines like `last` were held back; it quotes the first words of
/// `last` only (ShortWarningText), never a whole frame again.
std::string HeldBackText(std::string_view last, std::uint64_t held);

/// Writes what `limiter` (by default StreamWarnLimiter()) still holds back, one Warn line per kind
/// (at the end of a run).
void FlushHeldWarnings();
void FlushHeldWarnings(WarnLimiter& limiter);

namespace detail {
// When StreamWarnLimiter() lets a line of `kind` through: tells how many were held back (a Warn
// line, of `type` when given), writes the line with `write` and keeps its text for the next count.
template <class MakeText, class Write>
void ThroughLimiter(std::string_view kind, std::string_view type, MakeText make_text, Write write) {
  std::uint64_t held = 0;
  std::string last;
  if (!StreamWarnLimiter().Allow(kind, held, last)) return;
  if (held > 0) {
    if (type.empty()) {
      ProcessLogger()->Warn(HeldBackText(last, held));
    } else {
      ProcessLogger()->WarnTypef(type, "%s", HeldBackText(last, held));
    }
  }
  std::string text = make_text();
  write();
  StreamWarnLimiter().Wrote(kind, std::move(text));
}

inline std::string TypedKind(std::string_view type, std::string_view format) {
  std::string kind(type);
  kind += ' ';
  kind += format;
  return kind;
}
}  // namespace detail

/// Warnf through StreamWarnLimiter(), the format text being the kind.
template <class... A>
void LimitedWarnf(FormatLoc f, const A&... a) {
  detail::ThroughLimiter(
      f.format, {}, [&] { return FormatLogMessagef(f.format, a...); }, [&] { ProcessLogger()->Warnf(f, a...); });
}

/// WarnTypef through StreamWarnLimiter(), type and format text together being the kind.
template <class... A>
void LimitedWarnTypef(std::string_view type, FormatLoc f, const A&... a) {
  detail::ThroughLimiter(
      detail::TypedKind(type, f.format), type, [&] { return FormatLogMessagef(f.format, a...); },
      [&] { ProcessLogger()->WarnTypef(type, f, a...); });
}

/// LimitedWarnTypef whose arguments cost something to make (a frame in hexadecimal): `args`
/// returns them as a tuple and is called only when the line goes out.
template <class MakeArgs>
void LimitedWarnTypefWith(std::string_view type, FormatLoc f, MakeArgs args) {
  std::optional<decltype(args())> values;
  detail::ThroughLimiter(
      detail::TypedKind(type, f.format), type,
      [&] {
        values.emplace(args());
        return std::apply([&](const auto&... a) { return FormatLogMessagef(f.format, a...); }, *values);
      },
      [&] { std::apply([&](const auto&... a) { ProcessLogger()->WarnTypef(type, f, a...); }, *values); });
}

/// Err (the plain form: the values joined) through StreamWarnLimiter(), of kind `kind`: decoder
/// faults a stream can repeat at will.
template <class... A>
void LimitedErr(std::string_view kind, const A&... a) {
  std::string text = detail::JoinPlain(a...);
  detail::ThroughLimiter(
      kind, {}, [&] { return text; }, [&] { ProcessLogger()->Err(text); });
}

/// Errf through StreamWarnLimiter(), the format text being the kind.
template <class... A>
void LimitedErrf(FormatLoc f, const A&... a) {
  detail::ThroughLimiter(
      f.format, {}, [&] { return FormatLogMessagef(f.format, a...); }, [&] { ProcessLogger()->Errf(f, a...); });
}

/// ErrTypef through StreamWarnLimiter(), type and format text together being the kind.
template <class... A>
void LimitedErrTypef(std::string_view type, FormatLoc f, const A&... a) {
  detail::ThroughLimiter(
      detail::TypedKind(type, f.format), type, [&] { return FormatLogMessagef(f.format, a...); },
      [&] { ProcessLogger()->ErrTypef(type, f, a...); });
}

}  // namespace rtcmscope::log
