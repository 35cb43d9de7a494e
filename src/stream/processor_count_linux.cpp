#include <unistd.h>

#include "stream/processor_count.h"

namespace kav::stream {

unsigned logical_processor_count() {
  // Asked once per process: glibc answers by reading a file in /sys (three system
  // calls, about 10 µs), and the conversion and the encoder ask at every frame.
  static const unsigned count = [] {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 0u;
  }();
  return count;
}

}  // namespace kav::stream
