#include "core/repeat_limiter.h"

#include <string>
#include <utility>

namespace kav {

RepeatLimiter::Decision RepeatLimiter::check(std::string_view message, Clock::time_point now) {
  if (!last_message_ || *last_message_ != message) {
    last_message_ = std::string(message);
    last_written_ = now;
    not_written_ = 0;
    return {.write = true, .not_written = 0};
  }
  if (now - last_written_ < period_) {
    ++not_written_;
    return {.write = false, .not_written = not_written_};
  }
  last_written_ = now;
  return {.write = true, .not_written = std::exchange(not_written_, 0)};
}

std::string RepeatLimiter::Decision::suffix() const {
  if (not_written == 0) return {};
  return " (" + std::to_string(not_written) + " more not written)";
}

}  // namespace kav
