#include "log/safe_logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <string>
#include <vector>

#include "log/log_record.h"
#include "testing/testing.h"

namespace rtcmscope::log {
namespace {

using rtcmscope::testing::ScopedTz;

/// Keeps what it is given; may hold the writer thread on a gate.
class MemoryWriter final : public ILogWriter {
 public:
  void LogWrite(const std::shared_ptr<const LogRecord>& record) noexcept override {
    if (gate) {
      if (!entered_once.exchange(true)) entered.set_value();
      gate->wait();
    }
    std::lock_guard lock(mu);
    records.push_back(record);
  }
  void Close() noexcept override {
    std::lock_guard lock(mu);
    closed_after = records.size();
    ++closes;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r->Msg);
    return out;
  }

  std::shared_future<void>* gate = nullptr;
  std::promise<void> entered;  // set when the writer thread first reaches the gate
  std::atomic<bool> entered_once{false};
  std::mutex mu;
  std::vector<std::shared_ptr<const LogRecord>> records;
  std::size_t closed_after = 0;
  int closes = 0;
};

LogRecord RecordAt(std::int64_t unix_s) {
  LogRecord r;
  r.Level = kLevelWarn;
  r.Created = support::Time::FromUnix(unix_s, 0, true);
  r.Source = "stream/GnssRtcmChannel::OnResult:87";
  r.Typestr = "GNSS-WARN";
  r.Msg = "hello";
  return r;
}

TEST(FormatLogRecordTest, Codes) {
  ScopedTz tz("CST-8");  // 2024-03-05 01:07:02 UTC is 09:07:02 here
  const LogRecord r = RecordAt(1709600822);
  struct Case {
    const char* format;
    std::string want;
  };
  const Case cases[] = {
      {"%d %t", "24-03-05 09:07"},
      {"%D", "2024-03-05"},
      {"%E", "20240305"},
      {"%e", "240305"},
      {"%T", "09:07:02 CST"},
      // Lines end in a line feed alone, even where the format asks for a carriage return too.
      {"[%D %T] [%L] %M (%s)\r\n", "[2024-03-05 09:07:02 CST] [WARN] hello (GnssRtcmChannel::OnResult:87)\n"},
      {"%P|%S", "GNSS-WARN|stream/GnssRtcmChannel::OnResult:87"},
      {"50%% done", "50done"},
      {"%x%Mx", "hellox"},
      {"trailing %", "trailing "},
      {"no codes", "no codes"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatLogRecord(c.format, &r), c.want);
  }
  EXPECT_EQ(FormatLogRecord("%M", nullptr), "");
  LogRecord lines = r;
  lines.Msg = "header\r\nbody\r\nlone\r cr\r";
  EXPECT_EQ(FormatLogRecord("%M\r\n", &lines), "header\nbody\nlone\r cr\n");
  // Runs of carriage returns before a line feed go, across the message's borders too; others stay.
  const struct {
    const char* msg;
    const char* format;
    const char* want;
  } ends[] = {
      {"a\r\r", "%M\r\n", "a\n"},
      {"a\r", "%M", "a\r"},
      {"\r\r\ry", "%M\n", "\r\r\ry\n"},
      {"\r", "x\r%M\n", "x\n"},
      {"a\r\r\n\r", "%M", "a\n\r"},
      {"a", "\r%M\r\r", "\ra\r\r"},
      {"\n", "\r\r%M", "\n"},
      {"a\r", "%M%L\n", "a\rWARN\n"},
      // The format's own text: its carriage returns are settled by what comes after it.
      {"\nz", "x\r\r%M", "x\nz"},
      {"y", "%M\r\r\nx\r", "y\nx\r"},
      {"y", "a\rb%M\r%L", "a\rby\rWARN"},
      {"", "a\r%M\nb", "a\nb"},
  };
  for (const auto& e : ends) {
    LogRecord rec = r;
    rec.Msg = e.msg;
    EXPECT_EQ(FormatLogRecord(e.format, &rec), e.want)
        << ::testing::PrintToString(std::string(e.msg)) << " in " << ::testing::PrintToString(std::string(e.format));
  }
  // Consecutive records of different seconds each show their own time.
  EXPECT_EQ(FormatLogRecord("%T", &r), "09:07:02 CST");
  const LogRecord next = RecordAt(1709600823);
  EXPECT_EQ(FormatLogRecord("%T", &next), "09:07:03 CST");
  // A format taken apart once serves record after record, as the writers use it.
  const RecordFormat kept("%T|%M\r");
  std::string both;
  kept.Append(both, r);
  kept.Append(both, next);
  EXPECT_EQ(both, "09:07:02 CST|hello\r09:07:03 CST|hello\r");
  LogRecord plain = r;
  plain.Source = "NoSlash:3";
  EXPECT_EQ(FormatLogRecord("%s", &plain), "NoSlash:3");
  plain.Source.clear();
  EXPECT_EQ(FormatLogRecord("(%s)", &plain), "()");
  plain.Level = kLevelErr;
  EXPECT_EQ(FormatLogRecord("%L", &plain), "EROR");
}

// Lines carry no empty " ()" where a record has no source, and a block of lines that ends its own
// line is not followed by an empty one (or one holding only the format's line end).
TEST(FormatLogRecordTest, NoEmptySourceAndNoSecondLineEnd) {
  ScopedTz tz("CST-8");
  const struct {
    const char* format;
    const char* source;
    const char* msg;
    const char* want;
  } cases[] = {
      {"[%L] %M (%s)\r\n", "", "hello", "[WARN] hello\n"},
      {"[%L] %M (%s)\r\n", "stream/F:1", "hello", "[WARN] hello (F:1)\n"},
      {"%M (%S)", "", "hello", "hello"},
      {"%M (%S)", "stream/F:1", "hello", "hello (stream/F:1)"},
      {"%M (%s)", "stream/", "hello", "hello"},  // nothing after the last '/'
      {" (%s)", "", "", ""},                     // the first piece can lose its " (" too
      {"%M (%s) end\r\n", "", "hello", "hello end\n"},
      {"%M (%s)\r\r", "", "a", "a\r\r"},
      // Only the blank-and-parentheses form goes: other brackets are the format's own text.
      {"(%s)", "", "hello", "()"},
      {"%M [%s]", "", "hello", "hello []"},
      {"%M(%s)", "", "hello", "hello()"},
      // A block ending in a line feed gets no second one, whatever the source does.
      {"[%L] %M\r\n", "", "head\r\nline 1\r\n", "[WARN] head\nline 1\n"},
      {"[%L] %M (%s)\r\n", "", "head\nline 1\n", "[WARN] head\nline 1\n"},
      {"[%L] %M (%s)\r\n", "stream/F:1", "head\nline 1\n", "[WARN] head\nline 1\n (F:1)\n"},
      {"%M\n\n", "", "a\n", "a\n\n"},  // one line end is taken, not every one
      {"%M%L\n", "", "a\n", "a\nWARN\n"},
      {"%M\n", "", "a\r", "a\n"},  // a carriage return alone does not end a line
  };
  for (const auto& c : cases) {
    LogRecord r = RecordAt(1709600822);
    r.Source = c.source;
    r.Msg = c.msg;
    SCOPED_TRACE(::testing::PrintToString(std::string(c.format)) + " with " +
                 ::testing::PrintToString(std::string(c.msg)) + " from \"" + c.source + "\"");
    EXPECT_EQ(FormatLogRecord(c.format, &r), c.want);
    // The writers' taken-apart form says the same, record after record.
    const RecordFormat kept(c.format);
    std::string twice;
    kept.Append(twice, r);
    kept.Append(twice, r);
    EXPECT_EQ(twice, std::string(c.want) + c.want);
  }
}

TEST(FormatLogRecordTest, ResultDoesNotDependOnTheZoneForUtcTimes) {
  ScopedTz tz("CST-8");
  LogRecord r = RecordAt(1709600822);
  r.Created = r.Created.UTC();
  EXPECT_EQ(FormatLogRecord("%D %T", &r), "2024-03-05 01:07:02 UTC");
}

TEST(SafeLoggerTest, MessagesAndCallSites) {
  auto logger = NewSafeLogger(16);
  auto w = std::make_shared<MemoryWriter>();
  logger->AddWriter(w);
  logger->Infof("100%");       // no arguments: the format as it is
  logger->Infof("%d%%", 100);  // with arguments: formatted
  logger->InfoTypef("", "typed %s", "x");
  logger->Warn("a", 1, 2);
  const int line = __LINE__ + 1;
  logger->Errf("here");
  logger->Close();
  ASSERT_EQ(w->messages(), (std::vector<std::string>{"100%", "100%", "typed x", "a1 2", "here"}));
  EXPECT_EQ(w->records[2]->Typestr, "");
  EXPECT_EQ(w->records[3]->Level, kLevelWarn);
  EXPECT_TRUE(w->records[3]->Source.empty());  // the plain forms carry no call site
  const std::string& src = w->records[4]->Source;
  EXPECT_TRUE(src.starts_with("log/")) << src;
  EXPECT_TRUE(src.ends_with("TestBody:" + std::to_string(line))) << src;
  EXPECT_EQ(FormatLogRecord("%s", w->records[4].get()).find('/'), std::string::npos);
}

// A caption "[%s]" given no text is left out, brackets and all; every other text stays as formatted.
TEST(SafeLoggerTest, AnEmptyCaptionIsLeftOut) {
  auto logger = NewSafeLogger(16);
  auto w = std::make_shared<MemoryWriter>();
  logger->AddWriter(w);
  const std::string empty;
  logger->Warnf("[%s]CRC校验失败", "");
  logger->Warnf("[%s]RTCM解码异常", empty);
  logger->WarnTypef("GNSS", "[%s]x:%d", "", 5);
  logger->Warnf("[%s]CRC校验失败", "base");
  logger->Warnf("[%s][%s]y", "", "");  // only the leading caption
  logger->Warnf("[%d]z", 0);
  logger->Warnf("a[%s]b", "");
  logger->Warnf("[%s]");  // no argument: the format as it is
  logger->Close();
  EXPECT_EQ(w->messages(), (std::vector<std::string>{"CRC校验失败", "RTCM解码异常", "x:5", "[base]CRC校验失败", "[]y",
                                                     "[0]z", "a[]b", "[%s]"}));
  LogCall call;
  call.form = LogForm::kFormat;
  call.format = "[%s]CRC校验失败";
  const auto args = fmt::make_printf_args("");
  call.args = args;
  call.arg_count = 1;
  EXPECT_EQ(DefaultLogger::FormatLine(call), "[info]CRC校验失败\n");
}

// The queue is full at its capacity in records, or at SafeLogger::kMaxQueuedBytes of records
// however few: large reports cannot pile up in memory behind a slow writer.
TEST(SafeLoggerTest, FullQueueHoldsTheCallerBackAndLosesNothing) {
  const struct {
    const char* name;
    std::size_t capacity;
    std::size_t message_bytes;
    std::size_t queued_when_full;
  } cases[] = {
      {"records", 4, 1, 4},
      {"bytes", 1000, SafeLogger::kMaxQueuedBytes / 3 + 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = NewSafeLogger(c.capacity);
    auto w = std::make_shared<MemoryWriter>();
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    w->gate = &gate;
    logger->AddWriter(w);
    const auto message = [&](int i) { return std::to_string(i) + std::string(c.message_bytes - 1, 'x'); };

    auto at_gate = w->entered.get_future();
    logger->InfoText(message(0));  // taken by the writer thread, which then waits at the gate
    ASSERT_EQ(at_gate.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const int full = static_cast<int>(c.queued_when_full);
    for (int i = 1; i <= full; ++i) logger->InfoText(message(i));
    ASSERT_EQ(logger->queued(), c.queued_when_full);

    auto blocked = std::async(std::launch::async, [&] { logger->InfoText(message(full + 1)); });
    EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    open.set_value();
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    logger->Close();
    std::vector<std::string> want;
    for (int i = 0; i <= full + 1; ++i) want.push_back(message(i));
    EXPECT_EQ(w->messages(), want);
  }
}

TEST(SafeLoggerTest, CloseWritesEverythingAcceptedThenClosesTheWriters) {
  auto logger = NewSafeLogger(1024);
  auto first = std::make_shared<MemoryWriter>();
  auto second = std::make_shared<MemoryWriter>();
  logger->AddWriter(first);
  logger->AddWriter(second);
  std::vector<std::jthread> producers;
  for (int t = 0; t < 3; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) logger->Debugf("%d-%d", t, i);
    });
  }
  producers.clear();
  logger->Close();
  logger->Close();  // a second Close changes nothing
  for (auto* w : {first.get(), second.get()}) {
    EXPECT_EQ(w->records.size(), 6000u);
    EXPECT_EQ(w->closed_after, 6000u);
    EXPECT_EQ(w->closes, 1);
  }
  // Per producer, records keep their order.
  std::vector<int> next(3, 0);
  for (const auto& m : first->messages()) {
    const int t = m[0] - '0';
    EXPECT_EQ(std::stoi(m.substr(2)), next[t]++);
  }
  // Logging after Close goes to standard error and does not block.
  logger->Infof("after close");
  EXPECT_EQ(first->records.size(), 6000u);
}

TEST(SafeLoggerTest, WithoutWritersRecordsAreDiscarded) {
  auto logger = NewSafeLogger(2);
  for (int i = 0; i < 100; ++i) logger->Infof("%d", i);
  logger->Close();
  EXPECT_EQ(logger->queued(), 0u);
}

TEST(LogFilterTest, Operators) {
  struct Case {
    LogOp op;
    LogLevel level;
    std::vector<bool> passes;  // for levels 2 (DEBG), 4 (INFO), 5 (WARN), 6 (EROR)
  };
  const Case cases[] = {
      {kLogOpNone, 4, {true, true, true, true}},
      {kLogOpEqual, 5, {false, false, true, false}},
      {kLogOpAtLeast, 4, {false, true, true, true}},
      {kLogOpAtMost, 4, {true, true, false, false}},
      {9, 4, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    const LogLevel levels[] = {2, 4, 5, 6};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(IsFilter(levels[i], c.level, c.op), c.passes[static_cast<std::size_t>(i)]);
  }
}

}  // namespace
}  // namespace rtcmscope::log
