// The libFuzzer program of one target, chosen at build time (RS_FUZZ_TARGET): the entry point
// checks its properties, and a violated one ends the run like a crash, so that libFuzzer keeps
// the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_entries.h"

namespace {
const rtcmscope::fuzz::Entry kEntry = rtcmscope::fuzz::EntryOf(RS_FUZZ_TARGET);
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  rtcmscope::fuzz::PrepareFuzzProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = kEntry({data, size});
  if (!fault.empty()) {
    std::fprintf(stderr, "property violated: %s\n", fault.c_str());
    std::fflush(stderr);
    __builtin_trap();
  }
  return 0;
}
