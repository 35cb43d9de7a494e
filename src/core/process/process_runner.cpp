#include "core/process/process_runner.h"

#include <fmt/format.h>

namespace kav::process {

std::string seconds_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
  return fmt::format("{}s", static_cast<double>(duration.count()) / 1000.0);
}

void append_tail(std::string& tail, std::string_view bytes, std::size_t limit) {
  if (bytes.size() >= limit) {
    tail.assign(bytes.substr(bytes.size() - limit));
    return;
  }
  tail.append(bytes);
  if (tail.size() > limit) tail.erase(0, tail.size() - limit);
}

}  // namespace kav::process
