#include <malloc.h>

#include "app/entry.h"

int main(int argc, char** argv) {
#ifndef RS_JEMALLOC
  // Reports are made on the decoding thread and freed there in batches once written: the C
  // library's allocator would give the freed memory back to the system after every batch and
  // fault it in again for the next. It keeps up to this much instead (what is in use stays bounded
  // by the log queue).
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  mallopt(M_TOP_PAD, 4 << 20);
#endif
  return rtcmscope::app::RunRtcmScope(argc, argv);
}
