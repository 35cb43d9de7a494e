#pragma once

// Keeps a message that outside input can repeat at will (a broken frame from a remote host,
// a capture error that lasts for hours) from flooding the log: the first one is written,
// the same message again at most once per period, each time with the number that were not
// written since the last one. A different message is written at once and starts afresh.
// Not synchronised: one owner (a loop, a worker) uses it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kav {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration default_period = std::chrono::seconds(5);

  explicit RepeatLimiter(Clock::duration period = default_period) : period_(period) {}

  struct Decision {
    bool write = false;
    // Occurrences of this message not written since it was last written (0 for a new one).
    std::uint64_t not_written = 0;

    // What a written line ends with: nothing, or " ({n} more not written)".
    std::string suffix() const;
  };

  // One occurrence of `message` at `now`.
  Decision check(std::string_view message, Clock::time_point now = Clock::now());

 private:
  Clock::duration period_;
  std::optional<std::string> last_message_;
  Clock::time_point last_written_{};
  std::uint64_t not_written_ = 0;
};

}  // namespace kav
