#include "core/repeat_limiter.h"

#include <algorithm>
#include <string>
#include <utility>

namespace kav {

RepeatLimiter::Decision RepeatLimiter::check(std::string_view message, Clock::time_point now) {
  auto it = std::find_if(table_.begin(), table_.end(),
                         [&](const Text& text) { return text.message == message; });
  if (it == table_.end()) {
    Text text{std::string(message), now, now, 0};
    if (table_.size() < texts_) {
      table_.push_back(std::move(text));
    } else {
      *std::min_element(table_.begin(), table_.end(), [](const Text& a, const Text& b) {
        return a.last_seen < b.last_seen;
      }) = std::move(text);
    }
    return {.write = true, .not_written = 0};
  }
  it->last_seen = now;
  if (now - it->last_written < period_) {
    ++it->not_written;
    return {.write = false, .not_written = it->not_written};
  }
  it->last_written = now;
  return {.write = true, .not_written = std::exchange(it->not_written, 0)};
}

std::string RepeatLimiter::Decision::suffix() const {
  if (not_written == 0) return {};
  return " (" + std::to_string(not_written) + " more not written)";
}

}  // namespace kav
