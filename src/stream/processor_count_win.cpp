/*
 * Asks Windows for its processor count anew at each call, keeping nothing.
 */
#include <windows.h>

#include "stream/processor_count.h"

namespace kav::stream {

unsigned logical_processor_count() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return static_cast<unsigned>(info.dwNumberOfProcessors);
}

}  // namespace kav::stream
