/*
 * Checks where a fault thrown inside a decoding body ends up for the three forms of GuardDecode.
 * With only a handler, every fault tested goes to it as text; with only a label and bytes, every
 * one is dumped to a file. With both, a bit range fault goes to the handler and another fault is
 * dumped. The tests point the dump directory at a temporary one and look at the files, the
 * handler's text and the captured standard output.
 */
#include "support/decoder_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/bit_fields.h"
#include "testing/testing.h"

namespace rtcmscope::support {
namespace {

namespace fs = std::filesystem;

const std::vector<std::uint8_t> kMsg = {0x3E, 0xD0};

enum class Form { kHandler, kDump, kDumpAndHandler };
enum class Fault { kNone, kRange, kOther };

// Each form of the guard, each kind of fault: where the fault must end up.
TEST(DecoderGuardTest, EachFormSendsEachFaultWhereItBelongs) {
  struct Case {
    Form form;
    Fault fault;
    std::optional<std::string> handled;  // the text on_fault receives, if it is called
    bool dumped;
  };
  // The body asks for 12 bits from bit 12 on, but the message has only 16, so the text names the
  // start, the width and the 2-byte buffer.
  const std::string range_text = "bit field [12, +12) outside a buffer of 2 bytes";
  const Case cases[] = {
      {Form::kHandler, Fault::kNone, std::nullopt, false},
      {Form::kHandler, Fault::kRange, range_text, false},
      {Form::kHandler, Fault::kOther, "logic fault", false},
      {Form::kDump, Fault::kNone, std::nullopt, false},
      {Form::kDump, Fault::kRange, std::nullopt, true},
      {Form::kDump, Fault::kOther, std::nullopt, true},
      {Form::kDumpAndHandler, Fault::kNone, std::nullopt, false},
      {Form::kDumpAndHandler, Fault::kRange, range_text, false},
      {Form::kDumpAndHandler, Fault::kOther, std::nullopt, true},
  };
  testing::TempDir dir;
  SetDumpDirectory(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form) * 10 + static_cast<int>(c.fault));
    int read = -1;
    const auto body = [&] {
      // The result is stored through a reference, so 0x3ED, the first 12 bits of 3E D0, must still
      // be there after a later fault unwinds the body.
      read = static_cast<int>(GetBitU(kMsg, 0, 12));  // set before the fault, kept after it
      if (c.fault == Fault::kRange) (void)GetBitU(kMsg, 12, 12);
      if (c.fault == Fault::kOther) throw std::logic_error("logic fault");
    };
    std::optional<std::string> handled;
    const auto on_fault = [&](const std::string& text) { handled = text; };
    // All cases share one directory and dumps pile up in it, so each case compares the count
    // before and after.
    const auto files_before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    ::testing::internal::CaptureStdout();
    bool clean = false;
    switch (c.form) {
      case Form::kHandler: clean = GuardDecode(body, on_fault); break;
      case Form::kDump: clean = GuardDecode({"DecodeTest", kMsg}, body); break;
      case Form::kDumpAndHandler: clean = GuardDecode({"DecodeTest", kMsg}, body, on_fault); break;
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(clean, c.fault == Fault::kNone);
    EXPECT_EQ(read, 0x3ED);
    // One comparison covers both the text and whether the handler ran at all, because handled
    // starts empty in each round.
    EXPECT_EQ(handled, c.handled);
    const auto files_after = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
    EXPECT_EQ(files_after - files_before, c.dumped ? 1 : 0);
    EXPECT_EQ(out.starts_with("存储异常到文件: "), c.dumped) << out;
  }
  // The dump directory outlives the test, so it must not stay pointed at the temporary one.
  SetDumpDirectory("log");
}

// The dump is the one PanicHandlerWithDebugBuf writes: the fault, its trace, label and bytes.
TEST(DecoderGuardTest, DumpCarriesTheLabelAndTheBytes) {
  testing::TempDir dir;
  SetDumpDirectory(dir.path());
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(GuardDecode({"DecodeTest", kMsg}, [] { throw std::logic_error("logic fault"); }));
  ::testing::internal::GetCapturedStdout();
  // Set back before the assertion below, which leaves the test at once when it fails.
  SetDumpDirectory("log");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path())) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1U);
  const std::string content = testing::ReadText(files[0]);
  // Only the start and the end are compared, since the addresses in the trace between them change
  // from run to run.
  EXPECT_TRUE(content.starts_with("logic fault\n========\n#0 0x")) << content;
  EXPECT_TRUE(content.ends_with("\n信息:DecodeTest\n数据:3E D0 ")) << content;
}

}  // namespace
}  // namespace rtcmscope::support
