#include "core/process/process_runner.h"

#include <fmt/format.h>

namespace kav::process {

std::string seconds_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{}s", duration.count() / 1000);
  return fmt::format("{}s", static_cast<double>(duration.count()) / 1000.0);
}

void append_tail(std::string& tail, std::string_view bytes, std::size_t limit) {
  const bool cut = tail.size() + bytes.size() > limit;
  if (bytes.size() >= limit) {
    tail.assign(bytes.substr(bytes.size() - limit));
  } else {
    tail.append(bytes);
    if (tail.size() > limit) tail.erase(0, tail.size() - limit);
  }
  if (!cut) return;
  // A cut inside a UTF-8 character would make the whole tail fail a UTF-8 check: the tail
  // starts at the next character instead.
  std::size_t continuation = 0;
  while (continuation < 3 && continuation < tail.size() &&
         (static_cast<unsigned char>(tail[continuation]) & 0xC0) == 0x80) {
    ++continuation;
  }
  tail.erase(0, continuation);
}

}  // namespace kav::process
