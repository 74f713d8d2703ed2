#include "stream/message_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/gnss_rtcm_channel.h"
#include "support/bit_fields.h"
#include "support/fault_guard.h"
#include "testing/log_capture.h"
#include "testing/testing.h"

namespace rtcmscope::stream {
namespace {

using rtcmscope::testing::MakeFrame;

// A body of `bytes` bytes numbered `number`, zero after the number: every decoder reads it as a
// message with empty lists, masks and strings.
std::vector<std::uint8_t> Numbered(int number, std::size_t bytes) {
  std::vector<std::uint8_t> body(bytes, 0);
  if (bytes >= 2) support::SetBitU64(body, 0, 12, static_cast<std::uint64_t>(number));
  return body;
}

// Whether `rec` holds the decoded record a row of `family` gives.
bool HoldsFamilyRecord(const GnssRtcmData& rec, MessageFamily family) {
  switch (family) {
    case MessageFamily::kObservation: return RecordOf<gnss::RtcmMsm>(rec.Data) != nullptr;
    case MessageFamily::kEphemeris: return RecordOf<gnss::RtcmEph>(rec.Data) != nullptr;
    case MessageFamily::kRecord: break;
  }
  return !std::holds_alternative<std::monostate>(rec.Data) && RecordOf<gnss::RtcmMsm>(rec.Data) == nullptr &&
         RecordOf<gnss::RtcmEph>(rec.Data) == nullptr;
}

TEST(MessageTableTest, LookupFindsEveryRowAndNothingElse) {
  const auto table = MessageTable();
  ASSERT_FALSE(table.empty());
  for (int n = -1; n <= 4096; ++n) {
    const MessageRow* want = nullptr;
    for (const MessageRow& row : table) {
      if (row.number == n) want = &row;
    }
    ASSERT_EQ(FindMessage(n), want) << n;
    ASSERT_EQ(MessageFixedBits(n), want != nullptr ? want->fixed_bits : kMessageNumberBits) << n;
  }
  // Observations and ephemerides handle any length themselves; every row has a decoder.
  for (const MessageRow& row : table) {
    SCOPED_TRACE(row.number);
    EXPECT_NE(row.decode, nullptr);
    EXPECT_GE(row.fixed_bits, kMessageNumberBits);
    if (row.family != MessageFamily::kRecord) {
      EXPECT_EQ(row.fixed_bits, kMessageNumberBits);
    }
  }
}

// Each row's decoder takes a body of its own number, with the system the row gives, and refuses
// the bodies of the numbers next to it that another decoder (or none) takes, and of 4094.
TEST(MessageTableTest, EveryRowsDecoderTakesItsNumberAndRefusesItsNeighbours) {
  testing::LogCapture logs;
  for (const MessageRow& row : MessageTable()) {
    SCOPED_TRACE(row.number);
    GnssRtcmData own;
    const int code = row.decode(Numbered(row.number, 300), 0, {}, own);
    ASSERT_TRUE(HoldsFamilyRecord(own, row.family));
    if (const auto* msm = RecordOf<gnss::RtcmMsm>(own.Data)) {
      EXPECT_EQ(msm->Header.MsgId, row.number);
      EXPECT_EQ(msm->Sys, row.sys);
    } else if (const auto* eph = RecordOf<gnss::RtcmEph>(own.Data)) {
      EXPECT_EQ(eph->MsgId, row.number);
      EXPECT_EQ(eph->Sys, row.sys);
      EXPECT_NE(code, -1);
    } else {
      EXPECT_GT(code, kMessageNumberBits);
    }

    for (const int other : {row.number - 1, row.number + 1, 4094}) {
      const MessageRow* other_row = FindMessage(other);
      if (other < 0 || (other_row != nullptr && other_row->decode == row.decode)) continue;  // same decoder
      SCOPED_TRACE("given " + std::to_string(other));
      GnssRtcmData refused;
      const int refused_code = row.decode(Numbered(other, 300), 0, {}, refused);
      if (row.family == MessageFamily::kRecord) {
        EXPECT_EQ(refused_code, -1);
      } else {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(refused.Data));
      }
    }
  }
}

// The channel classifies every number as its row says.
TEST(MessageTableTest, TheChannelGivesEachRowsRecord) {
  testing::LogCapture logs;
  for (const MessageRow& row : MessageTable()) {
    SCOPED_TRACE(row.number);
    auto ch = NewGnssRtcmChannel();
    std::vector<std::shared_ptr<GnssRtcmData>> recs;
    ch->OnRtcmRec = [&](std::span<const std::uint8_t>, int code, std::shared_ptr<GnssRtcmData> rec) {
      if (code == 0) recs.push_back(std::move(rec));
    };
    ch->Feed(MakeFrame(Numbered(row.number, 300)));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]->MsgId, row.number);
    EXPECT_EQ(recs[0]->TypeId, row.type_id);
    EXPECT_EQ(recs[0]->Sys, row.sys);
    EXPECT_TRUE(HoldsFamilyRecord(*recs[0], row.family));
    EXPECT_EQ(ch->ShortMessages(), 0u);
  }
}

// The fixed part of each message, from the table: the longest body that ends inside it is counted
// short and never reaches a guard (no dump); it is read as far as it goes and delivered as a record
// of its kind, as a cut message always was. The shortest body holding it is not short, and its
// decoder reads it without a fault (the fixed part is not longer than the table says).
TEST(MessageTableTest, BodiesShorterThanTheFixedPartAreCountedShort) {
  std::vector<int> numbers = {1000, 1077, 1019};  // fixed part: the message number alone
  for (const MessageRow& row : MessageTable()) {
    if (row.fixed_bits > kMessageNumberBits) numbers.push_back(row.number);
  }
  testing::LogCapture logs;  // the station decoders log their own guard line for a cut body
  for (const int number : numbers) {
    const int fixed = MessageFixedBits(number);
    const MessageRow* row = FindMessage(number);
    for (const bool cut : {true, false}) {
      const auto bytes = static_cast<std::size_t>(cut ? (fixed - 1) / 8 : (fixed + 7) / 8);
      SCOPED_TRACE(std::to_string(number) + " in " + std::to_string(bytes) + " bytes");
      auto ch = NewGnssRtcmChannel();
      std::vector<std::shared_ptr<GnssRtcmData>> recs;
      ch->OnRtcmRec = [&](std::span<const std::uint8_t>, int, std::shared_ptr<GnssRtcmData> rec) {
        recs.push_back(std::move(rec));
      };
      logs.clear();
      const support::DumpCounts before = support::GetDumpCounts();
      ch->Feed(MakeFrame(Numbered(number, bytes)));
      EXPECT_EQ(ch->ShortMessages(), cut ? 1u : 0u);
      const support::DumpCounts after = support::GetDumpCounts();
      EXPECT_EQ(after.written + after.withheld, before.written + before.withheld);
      if (!cut && fixed > kMessageNumberBits) {
        EXPECT_TRUE(logs.entries().empty());
      }
      if (cut) {
        if (fixed == kMessageNumberBits) {
          EXPECT_TRUE(recs.empty());  // not even the number can be read
        } else {
          ASSERT_EQ(recs.size(), 1u);
          EXPECT_EQ(recs[0]->TypeId, row->type_id);
          EXPECT_TRUE(HoldsFamilyRecord(*recs[0], row->family));
        }
      }
    }
  }
}

}  // namespace
}  // namespace rtcmscope::stream
