#include "core/process_runner.h"

#include <fmt/format.h>

namespace kav::process {

std::string seconds_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
  return fmt::format("{}s", static_cast<double>(duration.count()) / 1000.0);
}

}  // namespace kav::process
