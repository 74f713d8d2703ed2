// Speed of the report formatters alone, over the messages of the shared captures: the observation
// text of level 3 (lines/s, one line per satellite), the observation detail of the summaries, the
// RINEX navigation records of level 4 (records/s), the hex text of frames (MB/s of frames) and the
// console line of a record.
#include <benchmark/benchmark.h>

#include "bench_captures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gnss/rtcm_eph.h"
#include "gnss/rtcm_msm.h"
#include "log/log_record.h"
#include "stream/gnss_rtcm_channel.h"
#include "support/text_append.h"

namespace {

namespace fs = std::filesystem;
using rtcmscope::bench::RtcmDir;

// Observations and ephemerides are kept decoded so that formatters can be timed alone; frames
// holds the raw bytes of each record, whatever its type.
struct Decoded {
  std::vector<std::shared_ptr<rtcmscope::gnss::RtcmMsm>> msm;
  std::vector<std::shared_ptr<rtcmscope::gnss::RtcmEph>> eph;
  std::vector<std::vector<std::uint8_t>> frames;
};

// Every record the channel decodes from the captures, observations assembled.
const Decoded& Records() {
  // Built on the first call and shared by the benchmarks after it. They call Records() before
  // their timed loops, so decoding is not part of a figure.
  static const Decoded decoded = [] {
    Decoded d;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(RtcmDir())) {
      if (e.is_regular_file() && e.path().extension() != ".md") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A new channel for each file, so an unfinished frame at the end of one capture cannot run
      // into the next.
      auto channel = rtcmscope::stream::NewGnssRtcmChannel();
      channel->OnRtcmRec = [&d](std::span<const std::uint8_t>, int,
                                const std::shared_ptr<rtcmscope::stream::GnssRtcmData>& rec) {
        // The callback can come without a record; such calls add nothing, not even a frame.
        if (!rec) return;
        d.frames.emplace_back(rec->RawBuf.span().begin(), rec->RawBuf.span().end());
        // get_if gives null when the variant holds another type, and the shared pointer inside may
        // itself be empty, so both are checked. ProcObs runs here, once for each message, to have
        // the observations assembled before any text is made.
        if (const auto* m = std::get_if<std::shared_ptr<rtcmscope::gnss::RtcmMsm>>(&rec->Data); m && *m) {
          (void)(*m)->ProcObs();
          d.msm.push_back(*m);
        } else if (const auto* e = std::get_if<std::shared_ptr<rtcmscope::gnss::RtcmEph>>(&rec->Data); e && *e) {
          d.eph.push_back(*e);
        }
      };
      channel->Feed(bytes);
    }
    return d;
  }();
  return decoded;
}

// The text `write` makes of every observation message, one line per satellite.
template <class Write>
void ObservationLines(benchmark::State& state, Write write) {
  // Fetched ahead of the loop, as the first call reads and decodes all captures.
  const auto& d = Records();
  std::string out;
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& m : d.msm) {
      // One string is reused for all messages, so after the first few its storage is normally
      // large enough and allocation hardly shows in the result.
      out.clear();
      write(*m, out);
      // Counted from the header's satellite number, not from line breaks in the text.
      lines += m->Header.SatN;
      bytes += static_cast<std::int64_t>(out.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  // lines has been summed over all iterations, so a plain rate is right: the library divides it by
  // the measured time.
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["text MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_ObservationText(benchmark::State& state) {
  ObservationLines(state, [](const rtcmscope::gnss::RtcmMsm& m, std::string& out) { m.AppendText(out); });
}
BENCHMARK(BM_ObservationText)->Unit(benchmark::kMillisecond);

// Header and detail are written into the same string, so the text MB/s figure covers both.
void BM_ObservationDetail(benchmark::State& state) {
  ObservationLines(state, [](const rtcmscope::gnss::RtcmMsm& m, std::string& out) {
    m.Header.AppendText(out);
    m.AppendDetail(out);
  });
}
BENCHMARK(BM_ObservationDetail)->Unit(benchmark::kMillisecond);

// The 14-column observation field alone, over every value the observation text prints, in the
// order the text prints them.
void BM_ObservationField(benchmark::State& state) {
  // The values are gathered before timing, so the loop below measures only the formatting of a
  // field.
  std::vector<double> values;
  for (const auto& m : Records().msm) {
    for (const auto& o : m->ObsV) {
      // Entries of ObsV can be null, so they are passed over.
      if (!o) continue;
      for (std::size_t k = 0; k < o->PseV.size(); ++k) {
        for (const double v : {o->PseV.At(k), o->L.At(k), o->Snr.At(k), o->Doppler.At(k)}) {
          // Zeros are left out, so they do not count in fields/s either.
          if (v != 0) values.push_back(v);
        }
      }
    }
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    {
      // The inner braces end the writer's life before the string is looked at.
      rtcmscope::support::TextWriter w(out);
      for (const double v : values) w.Fixed3Field(v);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // values.size() is the count for one iteration, and this flag multiplies it by the iterations
  // before dividing by time: 1000 values over 50 iterations count as 50000 fields.
  state.counters["fields/s"] =
      benchmark::Counter(static_cast<double>(values.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ObservationField)->Unit(benchmark::kMillisecond);

void BM_RinexNavigationRecord(benchmark::State& state) {
  const auto& d = Records();
  std::int64_t records = 0;
  for (auto _ : state) {
    for (const auto& e : d.eph) {
      // The returned string goes to DoNotOptimize so that building it cannot be dropped.
      benchmark::DoNotOptimize(e->GetRinexStr());
      ++records;
    }
  }
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RinexNavigationRecord)->Unit(benchmark::kMillisecond);

void BM_HexText(benchmark::State& state) {
  const auto& d = Records();
  // Argument 0 runs the bytes together and argument 1 puts a space as separator.
  const char* separator = state.range(0) == 0 ? "" : " ";
  std::string out;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& f : d.frames) {
      out.clear();
      rtcmscope::support::AppendHex(out, f, separator);
      // Counts frame bytes, not characters written: a frame of 100 bytes adds 100, though its hex
      // text has at least 200 digits.
      bytes += static_cast<std::int64_t>(f.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_HexText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One console line per observation text, as the console writer makes it.
void BM_ConsoleLine(benchmark::State& state) {
  const auto& d = Records();
  // The records are complete before the loop, observation text included, so only
  // RecordFormat::Append is timed.
  std::vector<rtcmscope::log::LogRecord> records;
  for (const auto& m : d.msm) {
    rtcmscope::log::LogRecord r;
    r.Created = rtcmscope::support::Time::Now();
    r.Source = "app/ReportCallback::ObservationText:254";
    r.Msg = "[2021-02-05 15:43:21][1077]\r\n";
    // Appends after the heading line already in Msg, so the message is one record of several
    // lines.
    m->AppendText(r.Msg);
    records.push_back(std::move(r));
  }
  // Constructed once, outside the loop, so handling the pattern does not count towards a line.
  const rtcmscope::log::RecordFormat format("[%D %T] [%L] %M (%s)\r\n");
  std::string out;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& r : records) {
      out.clear();
      format.Append(out, r);
      bytes += static_cast<std::int64_t>(out.size());
    }
    benchmark::DoNotOptimize(out.data());
  }
  // The record count is for one pass, so it is multiplied by the iterations here; bytes below is
  // already a sum over all of them.
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * records.size()), benchmark::Counter::kIsRate);
  state.counters["text MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConsoleLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
