/*
 * Gathers counters and the latest state of an RTCM stream and renders them as text lines and JSON.
 * OnBytes, OnOutcome and OnRecord feed the state as data arrives; CheckHealth compares it with the
 * time and returns events when something falls silent or comes back; Snapshot copies it for
 * FormatStatsTable and FormatStatsJson, which need no lock. mu_ guards the state except the frame
 * counters, which are atomics written without it. Two kinds of time are kept apart: steady arrival
 * times drive the health checks and ages, while the stream's own epochs drive the grouping into
 * epochs, the latency and, where present, the intervals.
 */
#include "health/stream_stats.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

#include "gis/coordinates.h"
#include "gnss/gnss_consts.h"
#include "gnss/gnss_time.h"
#include "gnss/rtcm_msm.h"
#include "gnss/station.h"
#include "rtcm/frame_outcome.h"
#include "support/text_helpers.h"
#include "support/time_helpers.h"

namespace rtcmscope::health {

namespace {

/// A message number counts as stopped after this many usual intervals without it.
constexpr int kStoppedIntervals = 10;
/// Steps of the stream time this long or longer are not taken as intervals.
constexpr std::int64_t kDatingStepMs = 12 * 3600 * 1000;

double SecondsBetween(SteadyTime from, SteadyTime to) { return std::chrono::duration<double>(to - from).count(); }

// Seconds and nanoseconds are subtracted apart, so the second part may be negative: from 10.9 s to
// 12.1 s gives 2000 - 800 = 1200 ms. The result is negative when `to` is the earlier one.
std::int64_t MillisBetween(const support::Time& from, const support::Time& to) {
  return (to.Unix() - from.Unix()) * 1000 + (to.Nanosecond() - from.Nanosecond()) / 1000000;
}

bool SameInstant(const support::Time& a, const support::Time& b) {
  return a.Unix() == b.Unix() && a.Nanosecond() == b.Nanosecond();
}

std::string StreamTimeText(const support::Time& t) { return t.IsZero() ? "-" : support::DateTimeString2(t); }

// A system without a known name still gets a distinct label, made from its number.
std::string SystemName(int sys) {
  const std::string_view name = gnss::GetNavSysName(sys);
  return name.empty() ? fmt::format("system {}", sys) : std::string(name);
}

// "waiting, dials 3, refusals 0, next attempt in 60 s, at 12:01:00": the clock time in the local
// zone, as the link's warnings in the log give it, with the date when it is not the copy's day.
// The end-of-run copy has no next attempt: the endpoint has stopped.
std::string LinkText(const LinkStats& l, const StatsSnapshot& s) {
  std::string text = fmt::format("{}, dials {}, refusals {}", l.state, l.dials, l.refusals);
  if (!l.next_in_s || !l.next_attempt || s.final) return text;
  const support::CivilTime at = l.next_attempt->Local().Civil();
  const support::CivilTime today = s.taken.Local().Civil();
  text += fmt::format(", next attempt in {} s, at ", std::llround(*l.next_in_s));
  if (at.year != today.year || at.month != today.month || at.day != today.day) {
    text += fmt::format("{:04}-{:02}-{:02} ", at.year, at.month, at.day);
  }
  text += fmt::format("{:02}:{:02}:{:02}", at.hour, at.minute, at.second);
  return text;
}

}  // namespace

// The coarse clock is cheaper to read and counts on the same time line as CLOCK_MONOTONIC, but may
// lag it by up to a kernel tick. A difference against a steady_clock reading taken just before can
// therefore come out slightly negative.
SteadyTime CoarseNow() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::steady_clock::now();
  return SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                     std::chrono::nanoseconds(ts.tv_nsec)));
}

// ---------------------------------------------------------------------------------------------
// IntervalHistogram

void IntervalHistogram::Add(std::int64_t ms) {
  // The count, sum and maximum take in every interval, including those the map below has no room
  // for.
  ++count_;
  sum_ms_ += ms;
  max_ms_ = std::max(max_ms_, ms);
  // Intervals mostly repeat the one before: that entry is kept at hand (map iterators stay valid).
  if (last_ != counts_.end() && last_->first == ms) {
    ++last_->second;
    return;
  }
  // A value already in the map is counted even when the map is full; a new one is added only while
  // there are fewer than kMaxDistinct, which bounds the memory an irregular stream can use.
  if (auto it = counts_.find(ms); it != counts_.end() || counts_.size() < kMaxDistinct) {
    if (it == counts_.end()) it = counts_.emplace(ms, 0).first;
    ++it->second;
    last_ = it;
    return;
  }
  // Full: the usual interval is long established; a further value only counts as a gap or not.
  if (const std::int64_t usual = usual_ms(); usual > 0 && 2 * ms > 3 * usual) ++unkept_gaps_;
}

// The usual interval is the most frequent one. The map runs in ascending order and only a strictly
// higher count replaces the best, so a tie goes to the shorter interval: 1000 ms and 5000 ms seen
// three times each give 1000. An empty map gives 0, which callers take as "not known yet".
std::int64_t IntervalHistogram::usual_ms() const {
  std::int64_t usual = 0;
  std::uint64_t best = 0;
  for (const auto& [ms, n] : counts_) {
    if (n > best) {
      best = n;
      usual = ms;
    }
  }
  return usual;
}

// Counts intervals, not missed messages: with a usual interval of 1000 ms, one of 1500 is no gap,
// one of 1501 is a gap, and one of 5000 is still a single gap. The usual interval is worked out
// anew on each call, so the kept values are judged afresh if it changes.
std::uint64_t IntervalHistogram::gaps() const {
  const std::int64_t usual = usual_ms();
  if (usual <= 0) return 0;
  // Values that found no place in the map were judged on arrival, against the usual interval of
  // that moment.
  std::uint64_t gaps = unkept_gaps_;
  // Above 1.5 times the usual interval, in whole milliseconds: 2 * ms > 3 * usual.
  for (auto it = counts_.upper_bound(usual * 3 / 2); it != counts_.end(); ++it) {
    if (2 * it->first > 3 * usual) gaps += it->second;
  }
  return gaps;
}

// ---------------------------------------------------------------------------------------------
// SystemStats

int SystemStats::latest_sats() const {
  // Each satellite is one bit, so one that appears in several messages of an epoch counts once.
  int n = 0;
  for (std::uint64_t word : sats) n += std::popcount(word);
  return n;
}

int SystemStats::latest_sigs() const { return std::popcount(sigs); }

// The epoch still open counts as one more: closed epochs with 8 and 10 satellites and 12 in the
// open one give 30 / 3 = 10. The divisor is thus at least 1, but an epoch whose messages have not
// all arrived pulls the mean down for a while.
double SystemStats::mean_sats() const {
  return static_cast<double>(closed_sat_sum + latest_sats()) / static_cast<double>(closed_epochs + 1);
}

double SystemStats::mean_sigs() const {
  return static_cast<double>(closed_sig_sum + latest_sigs()) / static_cast<double>(closed_epochs + 1);
}

// ---------------------------------------------------------------------------------------------
// StreamStats

StreamStats::StreamStats(bool live, std::chrono::milliseconds silence, SteadyTime start)
    : live_(live), silence_(silence), start_(start), last_bytes_(start), last_frame_(start) {}

void StreamStats::OnBytes(std::size_t n, SteadyTime now) {
  std::lock_guard lock(mu_);
  // Only the first bytes after a reported silence set the pause, and they must do so before
  // last_bytes_ is overwritten below. CheckHealth turns the pending mark into the event, so later
  // bytes before that check leave the measured pause alone.
  if (reported_silent_ && !resumed_pending_) {
    resumed_pending_ = true;
    resumed_after_s_ = SecondsBetween(last_bytes_, now);
  }
  bytes_received_ += n;
  last_bytes_ = now;
  any_bytes_ = true;
}

// Runs without mu_, so the channel's delivery never waits for a snapshot being copied. Codes other
// than the three below change no counter.
void StreamStats::OnOutcome(const rtcm::Rtcm3RawBuf& raw, int code) {
  // The channel delivers its outcomes one at a time: a plain load and store is enough for the one
  // writer, and the atomics let a snapshot read them from another thread.
  auto add = [](std::atomic<std::uint64_t>& v, std::uint64_t n) {
    v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  };
  switch (code) {
    case rtcm::kFrameComplete:
      add(frames_, 1);
      add(frame_bytes_, raw.GetSize());
      break;
    case rtcm::kFrameCrcFailure: add(crc_failures_, 1); break;
    case rtcm::kFrameBrokenStart: add(broken_starts_, 1); break;
    default: break;
  }
}

// Needs mu_ held. messages_ stays sorted by id for the binary search, and the returned reference
// holds only until the next insertion.
MessageStats& StreamStats::Message(int id) {
  // The last hit is remembered as an index, which stays usable when the vector reallocates. An
  // insertion may shift another entry to that index, hence the comparison of the id.
  if (last_message_ < messages_.size() && messages_[last_message_].id == id) return messages_[last_message_];
  auto it =
      std::lower_bound(messages_.begin(), messages_.end(), id, [](const MessageStats& m, int v) { return m.id < v; });
  if (it == messages_.end() || it->id != id) {
    it = messages_.insert(it, MessageStats{});
    it->id = id;
  }
  last_message_ = static_cast<std::size_t>(it - messages_.begin());
  return *it;
}

// Updates the entry of the message number first, then the part that fits the payload: satellite
// systems and latency for an MSM observation, the station for a position, the descriptor for a
// 1033.
void StreamStats::OnRecord(const stream::GnssRtcmData& rec, SteadyTime now, std::optional<support::Time> clock_utc) {
  std::lock_guard lock(mu_);
  last_frame_ = now;
  any_frame_ = true;
  MessageStats& m = Message(rec.MsgId);
  // The interval between two messages of a number: by the stream's own time when both carry one
  // (a replay arrives all at once), else on a live stream by their arrival. Messages of the same
  // epoch (an observation set split over several messages) are not an interval.
  if (m.count > 0) {
    // -1 stands for "no interval", as for a replayed message without a stream time. Like 0 for two
    // messages of one epoch, it fails the range check below.
    std::int64_t ms = -1;
    if (!rec.RtcmTime.IsZero() && !m.last_stream_time.IsZero()) {
      ms = MillisBetween(m.last_stream_time, rec.RtcmTime);
    } else if (live_) {
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - m.last_arrival).count();
    }
    // A step of half a day or more is a change of the stream's dating (a GLONASS epoch dated before
    // any GPS one), not a pause: a live stream that long silent is told by the silence warning.
    if (ms > 0 && ms < kDatingStepMs) m.intervals.Add(ms);
  }
  ++m.count;
  m.bytes += rec.RawBuf.size();
  // A message without a stream time leaves the last known one in place.
  if (!rec.RtcmTime.IsZero()) m.last_stream_time = rec.RtcmTime;
  if (m.reported_stopped) m.pause_s = SecondsBetween(m.last_arrival, now);
  m.last_arrival = now;

  if (rec.TypeId == stream::kTypeObservation) {
    const auto* msm = std::get_if<std::shared_ptr<gnss::RtcmMsm>>(&rec.Data);
    if (msm != nullptr && *msm) {
      const auto& h = (*msm)->Header;
      // The system named by the message goes first; the record's is used only when the message has
      // 0.
      const int sys = (*msm)->Sys != 0 ? (*msm)->Sys : rec.Sys;
      auto it = std::find_if(systems_.begin(), systems_.end(), [sys](const SystemStats& s) { return s.sys == sys; });
      // Stays true for a system seen for the first time, whose first epoch counts for latency as
      // well.
      bool new_epoch = true;
      if (it == systems_.end()) {
        systems_.push_back(SystemStats{});
        it = std::prev(systems_.end());
        it->sys = sys;
        it->epoch = rec.RtcmTime;
        std::sort(systems_.begin(), systems_.end(),
                  [](const SystemStats& a, const SystemStats& b) { return a.sys < b.sys; });
        // Sorting moves the elements, so the iterator to the new entry may now point at another
        // system and has to be looked up again.
        it = std::find_if(systems_.begin(), systems_.end(), [sys](const SystemStats& s) { return s.sys == sys; });
      } else if (SameInstant(it->epoch, rec.RtcmTime)) {
        // A further message of the same epoch adds its bits to the sets already there, so an epoch
        // split over several messages is counted as one.
        new_epoch = false;
      } else {
        // The old epoch goes into the sums before its sets are emptied; in the other order it
        // would count as an epoch with no satellites.
        it->closed_sat_sum += it->latest_sats();
        it->closed_sig_sum += it->latest_sigs();
        ++it->closed_epochs;
        it->sats = {};
        it->sigs = 0;
        it->epoch = rec.RtcmTime;
      }
      // The announced number is capped by the size of the array, so a larger SatN cannot read past
      // its end.
      for (int i = 0; i < std::min<int>(h.SatN, static_cast<int>(h.Sats.size())); ++i) {
        const int sat = h.Sats[i];
        // Satellite 70 sets bit 6 of word 1 (70 = 64 + 6). Numbers outside 1 to 255 are dropped
        // before they can index a word.
        if (sat > 0 && sat < 256) it->sats[sat / 64] |= std::uint64_t{1} << (sat % 64);
      }
      for (int k = 0; k < std::min<int>(h.SigN, static_cast<int>(h.Sigs.size())); ++k) {
        const int sig = h.Sigs[k];
        // Signals 1 to 32 fill bits 0 to 31; a number outside that range would be an invalid
        // shift.
        if (sig >= 1 && sig <= 32) it->sigs |= std::uint32_t{1} << (sig - 1);
      }
      // Latency of an epoch, at its first message: the clock in GPS time (UTC plus the leap
      // seconds) minus the epoch.
      if (live_ && new_epoch && !rec.RtcmTime.IsZero()) {
        const support::Time clock = clock_utc ? *clock_utc : support::Time::Now().UTC();
        // With an offset of 18 s, an epoch of 12:00:18 GPS time that arrives at 12:00:00.250 UTC
        // gives -17.75 + 18 = 0.25 s. The result is negative when the local clock is behind.
        const double latency =
            static_cast<double>(clock.Sub(rec.RtcmTime).count()) / 1e9 + static_cast<double>(gnss::kGpsUtcOffsetS);
        latency_.last_s = latency;
        latency_.sum_s += latency;
        // The first value is taken as it is: compared with an initial 0, a negative latency would
        // never show as the maximum.
        latency_.max_s = latency_.count == 0 ? latency : std::max(latency_.max_s, latency);
        ++latency_.count;
        // Finds the first bound not below the latency, so a value equal to a bound falls into that
        // bound's bucket. One above all bounds gets the index after the last, which is why there
        // must be one bucket more than bounds.
        const auto bound = std::lower_bound(kLatencyBucketBoundsS.begin(), kLatencyBucketBoundsS.end(), latency);
        ++latency_.buckets[static_cast<std::size_t>(bound - kLatencyBucketBoundsS.begin())];
      }
      if (new_epoch) {
        last_epoch_ = now;
        any_epoch_ = true;
      }
    }
  } else if (const auto* st = std::get_if<std::shared_ptr<gnss::GnssStation>>(&rec.Data); st != nullptr && *st) {
    const auto& s = **st;
    const gis::GeoPos pos = gis::Ecef2Pos(s.Pos[0], s.Pos[1], s.Pos[2]);
    constexpr double kDeg = 180.0 / gis::kPi;
    // The whole entry is replaced, so the antenna height of an earlier 1006 does not linger after
    // a 1005, which carries none.
    station_ = StationInfo{rec.MsgId, s.Id, s.Pos, pos.lat_rad * kDeg, pos.lng_rad * kDeg, pos.height_m, std::nullopt};
    if (rec.MsgId == 1006) station_->antenna_height_m = s.AntennaHeight;
  } else if (const auto* d = std::get_if<std::shared_ptr<gnss::Gnss1033Rec>>(&rec.Data); d != nullptr && *d) {
    const auto& r = **d;
    // The values are matched by position, so their order has to follow the fields of
    // DescriptorInfo.
    descriptor_ = DescriptorInfo{r.StaId,
                                 r.AntennaDescriptor,
                                 r.SetupID,
                                 r.AntennaSerialNumber,
                                 r.ReceiverTypeDescriptor,
                                 r.ReceiverFirmwareVersion,
                                 r.ReceiverSerialNumber};
  }
}

// Each change is returned once: the reported flags remember what was told until the opposite event
// clears them.
std::vector<HealthEvent> StreamStats::CheckHealth(SteadyTime now) {
  std::vector<HealthEvent> events;
  std::lock_guard lock(mu_);
  // A replay has no silences to tell, since its arrival times say nothing about the station.
  if (!live_) return events;
  // Handled before the silence check, so that data which came back and stopped again between two
  // calls yields both events, in order.
  if (reported_silent_ && resumed_pending_) {
    reported_silent_ = false;
    resumed_pending_ = false;
    events.push_back({HealthEvent::Kind::kResumed, 0, resumed_after_s_, 0,
                      fmt::format("data resumed after {:.1f} s", resumed_after_s_)});
  }
  if (silence_.count() > 0 && !reported_silent_) {
    // last_bytes_ begins at the start time, so a source that never sends anything is reported too.
    const double quiet = SecondsBetween(last_bytes_, now);
    const double limit = std::chrono::duration<double>(silence_).count();
    if (quiet >= limit) {
      reported_silent_ = true;
      events.push_back({HealthEvent::Kind::kSilent, 0, quiet, 0,
                        fmt::format("no data for {} s", static_cast<long long>(std::llround(limit)))});
    }
  }
  for (MessageStats& m : messages_) {
    const std::int64_t usual = m.intervals.usual_ms();
    // A number seen only once, or never with a usable interval, has no rhythm to measure against.
    if (usual <= 0) continue;
    const double limit = kStoppedIntervals * static_cast<double>(usual) / 1000.0;
    const double missing = SecondsBetween(m.last_arrival, now);
    // Stopped while the stream goes on: other frames came well after this number's last one.
    const bool others_go_on = SecondsBetween(m.last_arrival, last_frame_) >= limit;
    // With a usual interval of 1 s the limit is 10 s. If the number last came at 100 s and another
    // frame at 111 s, it is told as stopped; if all frames ended at 101 s, it is not, and the
    // silence check covers the outage instead of one event per number.
    if (!m.reported_stopped && missing >= limit && others_go_on) {
      m.reported_stopped = true;
      events.push_back({HealthEvent::Kind::kMessageStopped, m.id, missing, usual / 1000.0,
                        fmt::format("message {} stopped arriving: none for {:.1f} s, usually every {:.1f} s", m.id,
                                    missing, usual / 1000.0)});
    } else if (m.reported_stopped && missing < limit) {
      m.reported_stopped = false;
      events.push_back({HealthEvent::Kind::kMessageResumed, m.id, m.pause_s, usual / 1000.0,
                        fmt::format("message {} arrives again after {:.1f} s", m.id, m.pause_s)});
    }
  }
  return events;
}

std::uint64_t StreamStats::bytes_received() const {
  std::lock_guard lock(mu_);
  return bytes_received_;
}

StatsSnapshot StreamStats::Snapshot(const ChannelCounts& channel, bool final, SteadyTime now,
                                    support::Time clock_utc) const {
  StatsSnapshot s;
  std::lock_guard lock(mu_);
  s.taken = clock_utc;
  s.elapsed_s = SecondsBetween(start_, now);
  s.final = final;
  s.live = live_;
  s.bytes_received = bytes_received_;
  // The counters are read one by one while OnOutcome may be running, so they can differ by a frame
  // from each other and from the state under mu_.
  s.frame_bytes = frame_bytes_.load();
  s.frames = frames_.load();
  s.crc_failures = crc_failures_.load();
  s.broken_starts = broken_starts_.load();
  s.channel = channel;
  s.messages = messages_;
  s.systems = systems_;
  // The age stays unset until a frame has come. It is held at 0 because `now` is taken before the
  // lock, and a frame may be recorded while this call waits for it.
  if (any_frame_) s.last_frame_age_s = std::max(0.0, SecondsBetween(last_frame_, now));
  if (any_epoch_) s.last_epoch_age_s = std::max(0.0, SecondsBetween(last_epoch_, now));
  // A system that stopped while others go on still holds its last epoch's satellites: they are
  // not in view now.
  support::Time newest;
  // The yardstick is the newest epoch of any system, not the clock, so a replay of an old
  // recording is judged like a live stream. Systems without an epoch are left out and never marked
  // silent.
  for (const SystemStats& sys : s.systems) {
    if (!sys.epoch.IsZero() && (newest.IsZero() || sys.epoch > newest)) newest = sys.epoch;
  }
  for (SystemStats& sys : s.systems) {
    sys.silent = !sys.epoch.IsZero() && static_cast<double>(newest.Sub(sys.epoch).count()) / 1e9 > kSilentSystemS;
  }
  s.station = station_;
  s.descriptor = descriptor_;
  s.latency = latency_;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Formatting

std::vector<std::string> FormatStatsTable(const StatsSnapshot& s) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("frame bytes:{}, frames:{}, crc failures:{}, broken starts:{}", s.frame_bytes, s.frames,
                              s.crc_failures, s.broken_starts));
  // Before the first byte the share is given as 0 instead of dividing by zero.
  const double junk_share =
      s.bytes_received == 0 ? 0.0 : 100.0 * static_cast<double>(s.junk_bytes()) / static_cast<double>(s.bytes_received);
  lines.push_back(fmt::format("bytes received:{}, junk bytes:{} ({:.1f}%), short messages:{}, decoder faults:{}",
                              s.bytes_received, s.junk_bytes(), junk_share, s.channel.short_messages,
                              s.channel.guard_faults));
  if (!s.messages.empty()) {
    // The column widths here and in the rows below must be changed together, or the table loses
    // its alignment.
    lines.push_back(fmt::format("{:>7} {:>9} {:>11} {:>9} {:>9} {:>6}  {}", "message", "count", "bytes", "mean s",
                                "max s", "gaps", "latest stream time"));
    for (const MessageStats& m : s.messages) {
      lines.push_back(fmt::format("{:>7} {:>9} {:>11} {:>9.2f} {:>9.2f} {:>6}  {}", m.id, m.count, m.bytes,
                                  m.intervals.mean_s(), m.intervals.max_s(), m.intervals.gaps(),
                                  StreamTimeText(m.last_stream_time)));
    }
  }
  if (!s.systems.empty()) {
    lines.push_back(fmt::format("{:<8} {:>5} {:>8} {:>10} {:>13} {:>8}  {}", "system", "sats", "signals", "mean sats",
                                "mean signals", "epochs", "latest epoch"));
    for (const SystemStats& sys : s.systems) {
      // A silent system shows 0 satellites and signals now but keeps its means. The epochs are the
      // closed ones plus the open one.
      lines.push_back(fmt::format("{:<8} {:>5} {:>8} {:>10.1f} {:>13.1f} {:>8}  {}{}", SystemName(sys.sys),
                                  sys.silent ? 0 : sys.latest_sats(), sys.silent ? 0 : sys.latest_sigs(),
                                  sys.mean_sats(), sys.mean_sigs(), sys.closed_epochs + 1, StreamTimeText(sys.epoch),
                                  sys.silent ? " (silent)" : ""));
    }
  }
  if (s.station) {
    const StationInfo& st = *s.station;
    lines.push_back(
        fmt::format("station ({}): id {}, x, y, z: {:.4f}, {:.4f}, {:.4f} m, lat {:.8f}, lon {:.8f}, height {:.4f} m",
                    st.msg_id, st.id, st.ecef[0], st.ecef[1], st.ecef[2], st.lat_deg, st.lon_deg, st.height_m));
    if (st.antenna_height_m) lines.back() += fmt::format(", antenna height {:.4f} m", *st.antenna_height_m);
  }
  if (s.descriptor) {
    const DescriptorInfo& d = *s.descriptor;
    // Descriptor texts come from the stream: a terminal must not take them as control sequences.
    lines.push_back(fmt::format(
        "descriptors (1033): antenna \"{}\" setup {} serial \"{}\", receiver \"{}\" firmware \"{}\" serial \"{}\"",
        support::EscapeControlBytes(d.antenna), d.setup_id, support::EscapeControlBytes(d.antenna_serial),
        support::EscapeControlBytes(d.receiver), support::EscapeControlBytes(d.firmware),
        support::EscapeControlBytes(d.receiver_serial)));
  }
  if (s.live && s.latency.count > 0) {
    lines.push_back(fmt::format(
        "latency of observation epochs (clock in GPS time, {} leap seconds added, minus the epoch): last {:.3f} s, "
        "mean {:.3f} s, max {:.3f} s",
        gnss::kGpsUtcOffsetS, s.latency.last_s, s.latency.sum_s / static_cast<double>(s.latency.count),
        s.latency.max_s));
  }
  if (s.channel.source_link) lines.push_back("source link: " + LinkText(*s.channel.source_link, s));
  for (const OutputStats& o : s.channel.outputs) {
    lines.push_back(
        fmt::format("output {}: {}{}{}, bytes passed {}, bytes dropped {} (queue full {}, output down {}), connects {}",
                    o.name, o.state, o.reason.empty() ? "" : ": ", support::EscapeControlBytes(o.reason),
                    o.bytes_passed, o.bytes_queue_full + o.bytes_down, o.bytes_queue_full, o.bytes_down, o.connects));
    if (o.link) lines.back() += ", link " + LinkText(*o.link, s);
  }
  return lines;
}

namespace {

nlohmann::ordered_json TimeJson(const support::Time& t) {
  if (t.IsZero()) return nullptr;
  return support::DateTimeString2(t);
}

// The scale sets the decimals: 1.23456 at 1000 becomes 1235 / 1000 = 1.235.
double Round(double v, double scale) { return std::round(v * scale) / scale; }

// ISO 8601 in UTC to the second: "2024-05-01T12:01:00Z".
std::string IsoUtc(const support::Time& t) {
  const support::CivilTime c = t.UTC().Civil();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// As LinkText: null next attempt when there is none, and in the end-of-run copy.
nlohmann::ordered_json LinkJson(const LinkStats& l, bool final) {
  using Json = nlohmann::ordered_json;
  // Both next_attempt keys are filled or null together, so a reader never finds one without the
  // other.
  const bool next = l.next_in_s && l.next_attempt && !final;
  return {{"state", l.state},
          {"dials", l.dials},
          {"refusals", l.refusals},
          {"next_attempt_in_s", next ? Json(Round(*l.next_in_s, 1000)) : Json(nullptr)},
          {"next_attempt", next ? Json(IsoUtc(*l.next_attempt)) : Json(nullptr)}};
}

}  // namespace

std::string FormatStatsJson(const StatsSnapshot& s) {
  nlohmann::ordered_json j;
  j["type"] = "stats";
  j["time"] = IsoUtc(s.taken);
  j["final"] = s.final;
  j["live"] = s.live;
  j["elapsed_s"] = Round(s.elapsed_s, 1000);
  j["bytes_received"] = s.bytes_received;
  j["frame_bytes"] = s.frame_bytes;
  j["junk_bytes"] = s.junk_bytes();
  j["frames"] = s.frames;
  j["crc_failures"] = s.crc_failures;
  j["broken_starts"] = s.broken_starts;
  j["short_messages"] = s.channel.short_messages;
  j["decoder_faults"] = s.channel.guard_faults;
  // `messages` refers into j, and an ordered_json object keeps its keys in a vector that may move
  // when one is added. The array is therefore filled before the next key is set; the same goes for
  // `systems`.
  auto& messages = j["messages"] = nlohmann::ordered_json::array();
  for (const MessageStats& m : s.messages) {
    messages.push_back({{"id", m.id},
                        {"count", m.count},
                        {"bytes", m.bytes},
                        {"interval_mean_s", Round(m.intervals.mean_s(), 1000)},
                        {"interval_max_s", m.intervals.max_s()},
                        {"interval_usual_s", static_cast<double>(m.intervals.usual_ms()) / 1000.0},
                        {"gaps", m.intervals.gaps()},
                        {"latest_stream_time", TimeJson(m.last_stream_time)}});
  }
  auto& systems = j["systems"] = nlohmann::ordered_json::array();
  for (const SystemStats& sys : s.systems) {
    systems.push_back({{"system", SystemName(sys.sys)},
                       {"satellites", sys.silent ? 0 : sys.latest_sats()},
                       {"signals", sys.silent ? 0 : sys.latest_sigs()},
                       {"mean_satellites", Round(sys.mean_sats(), 1000)},
                       {"mean_signals", Round(sys.mean_sigs(), 1000)},
                       {"epochs", sys.closed_epochs + 1},
                       {"latest_epoch", TimeJson(sys.epoch)},
                       {"silent", sys.silent}});
  }
  if (s.station) {
    const StationInfo& st = *s.station;
    j["station"] = {{"message", st.msg_id},
                    {"id", st.id},
                    {"x", st.ecef[0]},
                    {"y", st.ecef[1]},
                    {"z", st.ecef[2]},
                    {"lat_deg", Round(st.lat_deg, 1e9)},
                    {"lon_deg", Round(st.lon_deg, 1e9)},
                    {"height_m", Round(st.height_m, 1e4)},
                    {"antenna_height_m",
                     st.antenna_height_m ? nlohmann::ordered_json(*st.antenna_height_m) : nlohmann::ordered_json()}};
  } else {
    // An absent station is written as null so that the key is present either way, as with the
    // descriptor and latency; source_link, by contrast, is left out when there is no link.
    j["station"] = nullptr;
  }
  if (s.descriptor) {
    const DescriptorInfo& d = *s.descriptor;
    j["descriptor"] = {{"id", d.id},
                       {"antenna", d.antenna},
                       {"setup_id", d.setup_id},
                       {"antenna_serial", d.antenna_serial},
                       {"receiver", d.receiver},
                       {"firmware", d.firmware},
                       {"receiver_serial", d.receiver_serial}};
  } else {
    j["descriptor"] = nullptr;
  }
  if (s.live && s.latency.count > 0) {
    j["latency_s"] = {{"last", Round(s.latency.last_s, 1000)},
                      {"mean", Round(s.latency.sum_s / static_cast<double>(s.latency.count), 1000)},
                      {"max", Round(s.latency.max_s, 1000)}};
  } else {
    j["latency_s"] = nullptr;
  }
  if (s.channel.source_link) j["source_link"] = LinkJson(*s.channel.source_link, s.final);
  nlohmann::ordered_json outputs = nlohmann::ordered_json::array();
  for (const OutputStats& o : s.channel.outputs) {
    outputs.push_back(
        {{"name", o.name},
         {"state", o.state},
         {"reason", o.reason.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(o.reason)},
         {"bytes_passed", o.bytes_passed},
         {"bytes_dropped_queue_full", o.bytes_queue_full},
         {"bytes_dropped_down", o.bytes_down},
         {"connects", o.connects}});
    if (o.link) outputs.back()["link"] = LinkJson(*o.link, s.final);
  }
  j["outputs"] = std::move(outputs);
  // Descriptor texts are the stream's bytes: invalid UTF-8 is replaced, never a failure.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string FormatEventJson(const HealthEvent& e, const support::Time& clock_utc) {
  nlohmann::ordered_json j;
  j["type"] = "event";
  j["time"] = IsoUtc(clock_utc);
  // There is no default case: a new kind needs its own line here, or its object has no "event"
  // key.
  switch (e.kind) {
    case HealthEvent::Kind::kSilent: j["event"] = "silent"; break;
    case HealthEvent::Kind::kResumed: j["event"] = "resumed"; break;
    case HealthEvent::Kind::kMessageStopped: j["event"] = "message_stopped"; break;
    case HealthEvent::Kind::kMessageResumed: j["event"] = "message_resumed"; break;
  }
  // Events about the whole stream have message number 0 and usual interval 0, and both keys are
  // left out for them.
  if (e.msg_id != 0) j["message"] = e.msg_id;
  j["seconds"] = Round(e.seconds, 1000);
  if (e.usual_s > 0) j["usual_interval_s"] = e.usual_s;
  j["text"] = e.text;
  // An indent of -1 keeps the object on one line; the line end is added by the writer.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace rtcmscope::health
