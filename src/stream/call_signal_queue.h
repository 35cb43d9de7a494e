#pragma once

// Incoming call signals on kav-control: which texts are call signals, and the queue in
// which they wait until the UI takes them. The control channel fills the queue it is
// handed; the session owns it.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kav::stream {

// True exactly when the text parses as JSON, is an object, has a member "type" that is a
// string of at least 5 bytes beginning with "call_" (case-sensitive). Any parse failure
// answers false.
bool is_call_signal(std::string_view text);

// Incoming call signals: the opened texts as received, oldest first.
struct CallSignalQueue {
  static constexpr std::size_t capacity = 256;
  std::mutex mutex;
  std::vector<std::string> texts;

  // Appends a copy while fewer than `capacity` wait; otherwise the new text is dropped.
  // Answers whether it was kept.
  bool push(std::string_view text) {
    std::lock_guard lock(mutex);
    if (texts.size() >= capacity) return false;
    texts.emplace_back(text);
    return true;
  }
  std::vector<std::string> take_all() {
    std::lock_guard lock(mutex);
    return std::exchange(texts, {});
  }
};

}  // namespace kav::stream
