#include <unistd.h>

#include "stream/processor_count.h"

namespace kav::stream {

unsigned logical_processor_count() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

}  // namespace kav::stream
