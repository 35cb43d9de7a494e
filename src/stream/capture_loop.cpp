#include "stream/capture_loop.h"

namespace kav::stream {

void run_capture_loop(CaptureLoopArgs args) {
  // Not built yet: the streaming issue fills this in.
  (void)args;
}

}  // namespace kav::stream
