#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/stream_stats.h"
#include "support/result.h"

namespace rtcmscope::health {

/// One message number a stream advertises, with the interval it is said to come at.
struct AdvertisedMessage {
  int msg = 0;                       ///< 1..4095
  std::optional<double> interval_s;  ///< none where the entry gives no interval (or 0)
};

/// What a caster's source-table STR record says its stream carries, as far as it could be read.
struct AdvertisedEntry {
  std::string mountpoint;                   ///< field 1, as given
  std::vector<AdvertisedMessage> messages;  ///< from field 4 (format-details), by message number, each once
  std::vector<int> systems;                 ///< from field 6 (nav-system): gnss::kSys* numbers, ascending
  std::optional<bool> nmea;                 ///< field 11: the caster wants the client's position
  /// Parts of fields 4, 6 and 11 that were not understood, each as "format-details: PBS(10)", with
  /// control bytes escaped and cut to a bounded length; at most kMaxUnparsed of them.
  std::vector<std::string> unparsed;
  std::size_t unparsed_dropped = 0;  ///< further parts not understood, counted only

  static constexpr std::size_t kMaxUnparsed = 16;
};

/// Parses format-details ("1005(10),1006(10),1074(1)", "1004(1),1005/1007(5),PBS(10)"): message
/// numbers, each with an optional interval in seconds in parentheses; in a group "a/b(n)" a number
/// without parentheses takes the next interval given (each of a and b at n s). Groups separated by
/// commas or blanks; a group that does not parse goes to `entry.unparsed`, and so does one whose
/// interval is no number of (0, 86400] s (its numbers are kept, without an interval; 0 means
/// none). A number given twice keeps its first interval.
void ParseFormatDetails(std::string_view text, AdvertisedEntry& entry);

/// Parses nav-system ("GPS+GLO+GAL+BDS+QZS+SBAS+IRNSS", "Glonass", "BeiDou", "+" or ","
/// separated, any case) into `entry.systems`; unknown names go to `entry.unparsed`.
void ParseNavSystems(std::string_view text, AdvertisedEntry& entry);

/// An STR record split into its fields (field 0 "STR", 1 mountpoint, … 4 format-details, 6
/// nav-system, 11 nmea, …). A record with fewer fields gives what its fields hold; an error when
/// field 0 is not "STR".
support::Result<AdvertisedEntry> ParseStrRecord(const std::vector<std::string>& fields);

/// One message of the list a stream's system-parameters message (1013) announces.
struct AnnouncedMessage {
  int msg = 0;
  double interval_s = 0;  ///< 0: no interval announced
};

/// How a stream compares with what is said of it, and why.
struct Verdict {
  enum Level { kPass, kCaution, kFail, kCannotCheck };
  Level level = kCannotCheck;
  std::vector<std::string> reasons;  ///< sentences with their numbers; empty for a plain pass
};

/// "pass", "caution", "fail", "cannot check".
std::string_view LevelName(Verdict::Level level);

struct AdvertisedSettings {
  /// A message's usual interval may differ from the one said by this fraction of it.
  double rate_tolerance = 0.5;
  /// A message said to come every n s counts as not sent once the run is longer than
  /// max(window_factor × n, min_window_s); a system or a message with no interval after
  /// min_window_s.
  double window_factor = 3.0;
  double min_window_s = 60.0;
};

/// Compares what a stream did (its statistics) with what its source-table entry advertises and
/// with what its 1013 announces:
///   - a message said but not sent within its window: fail;
///   - a message sent but not said: caution (station messages too);
///   - a usual interval off the said one by more than the tolerance, or a single message where
///     an interval was said: caution;
///   - a system advertised but not seen (by observations or by any message of the system): fail;
///     seen but not advertised: caution;
///   - the run shorter than a window still open: cannot check yet, with the time needed (a fail
///     already found stands);
///   - no entry (no 1013): cannot check.
/// The run is the snapshot's elapsed_s. Holds no clock and no thread: one caller at a time.
class AdvertisedCheck {
 public:
  explicit AdvertisedCheck(AdvertisedSettings settings = {});

  /// Takes the stream's STR record; an error (and the entry kept as it was) when it is not one.
  support::Status SetSourceTableEntry(const std::vector<std::string>& fields);
  /// Forgets the entry: the caster no longer lists the stream.
  void ClearSourceTableEntry();
  const std::optional<AdvertisedEntry>& entry() const { return entry_; }

  /// The list of the latest 1013 (it replaces the one before).
  void OnAnnouncedMessages(const std::vector<AnnouncedMessage>& list);

  /// The stream against its source-table entry.
  Verdict Check(const StatsSnapshot& actual) const;
  /// The stream against the messages its 1013 announces (1013 itself need not be in the list);
  /// cannot check before a 1013.
  Verdict CheckAnnounced(const StatsSnapshot& actual) const;

 private:
  const AdvertisedSettings settings_;
  std::optional<AdvertisedEntry> entry_;
  std::optional<std::vector<AdvertisedMessage>> announced_;
};

}  // namespace rtcmscope::health
