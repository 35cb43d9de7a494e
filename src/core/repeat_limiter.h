#pragma once

// Keeps a message that outside input can repeat at will (a broken frame from a remote host,
// a capture error that lasts for hours) from flooding the log: the first one is written,
// the same message again at most once per period, each time with the number that were not
// written since it was last written. Each message text is limited on its own, so texts that
// take turns are held back as well; the texts are kept in a small table, from which the one
// seen longest ago makes way for a new one (its held-back count is then lost).
// Not synchronised: one owner (a loop, a worker) uses it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kav {

class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr Clock::duration default_period = std::chrono::seconds(5);
  static constexpr std::size_t default_texts = 16;

  explicit RepeatLimiter(Clock::duration period = default_period, std::size_t texts = default_texts)
      : period_(period), texts_(texts == 0 ? 1 : texts) {}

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
  struct Text {
    std::string message;
    Clock::time_point last_written;
    Clock::time_point last_seen;
    std::uint64_t not_written = 0;
  };

  Clock::duration period_;
  std::size_t texts_;
  std::vector<Text> table_;
};

}  // namespace kav
