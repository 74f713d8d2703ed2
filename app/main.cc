#include "app/entry.h"

int main(int argc, char** argv) { return rtcmscope::app::RunRtcmScope(argc, argv); }
