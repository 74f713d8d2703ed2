// The reports of every capture at hand, at every detail level and option that changes them, are
// the same bytes as the ones recorded in tests/golden/report_hashes.txt: a fingerprint of each
// whole report, so that work on the formatters and writers cannot change a single byte unnoticed.
// RS_UPDATE_GOLDEN=1 records the fingerprints of the captures present (keeping the others).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/report.h"
#include "log/logger.h"
#include "log/safe_logger.h"
#include "stream/gnss_rtcm_channel.h"
#include "support/time_value.h"
#include "testing/testing.h"

namespace rtcmscope::app {
namespace {

// FNV-1a over the level and message of every report line; warnings are left out (the stream
// warnings are rate-limited by the wall clock).
class HashingLogger final : public log::ILogger {
 public:
  void Close() noexcept override {}
  void Log(const log::LogCall& call) noexcept override {
    if (call.level != log::kLevelInfo) return;
    const log::LogRecord rec = log::MakeLogRecord(call);
    Add(rec.Typestr);
    Add("|");
    Add(rec.Msg);
    Add("\n");
    ++records_;
    bytes_ += rec.Msg.size();
  }
  std::string Summary() const { return fmt::format("{} {} {:016x}", records_, bytes_, hash_); }

 private:
  void Add(std::string_view s) {
    for (const unsigned char c : s) {
      hash_ ^= c;
      hash_ *= 1099511628211ULL;
    }
  }
  std::uint64_t hash_ = 14695981039346656037ULL;
  std::size_t records_ = 0;
  std::size_t bytes_ = 0;
};

struct Config {
  const char* name;
  ReportOptions options;
};
// Levels 1-4 and the summaries, with the options that add to each.
const Config kConfigs[] = {
    {"lvl0", {0, 0, 0, 1}}, {"lvl0-savehex", {0, 0, 1, 1}}, {"lvl0-obsflag0", {0, 0, 0, 0}},
    {"lvl1", {1, 0, 0, 1}}, {"lvl1-savehex", {1, 0, 1, 1}}, {"lvl2", {2, 0, 0, 1}},
    {"lvl3", {3, 0, 0, 1}}, {"lvl3-savehex", {3, 0, 1, 1}}, {"lvl4", {4, 0, 0, 1}},
};

// The capture's first epoch as its README gives it ("2018-01-02 18:47:39 .. "), else a fixed day:
// every run dates the stream alike, whatever today is.
support::Time ReferenceOf(const testing::CaptureInfo& cap) {
  int y = 2020, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  (void)std::sscanf(cap.time_span.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  return support::Time::FromCivilUtc(y, mo, d, h, mi, s);
}

std::string ReportFingerprint(const testing::CaptureInfo& cap, const std::vector<std::uint8_t>& data,
                              const Config& config) {
  auto hashing = std::make_shared<HashingLogger>();
  const auto previous = log::ProcessLogger();
  log::SetLogger(hashing);
  const support::Time reference = ReferenceOf(cap);
  auto channel = stream::NewGnssRtcmChannel();
  channel->SetReferenceTime(reference);
  ReportOptions options = config.options;
  options.reference_time = true;
  ReportCallback report(options);
  report.SetClock([reference] { return reference.Add(std::chrono::seconds(10)); });
  channel->OnRtcmRec = [&](std::span<const std::uint8_t> msg, int code, std::shared_ptr<stream::GnssRtcmData> rec) {
    report(msg, code, rec);
  };
  // In pieces, as a source delivers them.
  for (std::size_t at = 0; at < data.size(); at += 4096) {
    channel->Feed(std::span(data).subspan(at, std::min<std::size_t>(4096, data.size() - at)));
  }
  log::SetLogger(previous);
  return hashing->Summary();
}

TEST(ReportHashTest, EveryReportIsTheRecordedBytes) {
  testing::GoldenTable recorded("report_hashes.txt");  // records, bytes, hash of each
  for (const auto& cap : testing::ListedCaptures()) {
    const auto data = testing::ReadFileBytes(cap.file);
    for (const auto& config : kConfigs) {
      recorded.Check(cap.path + " " + config.name, ReportFingerprint(cap, data, config));
    }
  }
  if (std::getenv("RS_UPDATE_GOLDEN") == nullptr) {
    EXPECT_GT(recorded.compared(), 0u);
  }
}

}  // namespace
}  // namespace rtcmscope::app
