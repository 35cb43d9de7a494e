#pragma once

// An in-memory clipboard for unit tests: holds one text (or none), records every text set,
// fails either operation on request, and holds reads in progress on request (an owner that
// is slow to answer). Safe to use from several threads at once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clipboard/clipboard.h"

namespace kav::platform {

class FakeClipboard final : public Clipboard {
 public:
  Result<std::optional<std::string>> get_text() override {
    std::unique_lock lock(mutex_);
    ++reads_;
    if (hold_ && !abandoned_) {
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_ || abandoned_; });
      --held_;
    }
    if (abandoned_) return std::optional<std::string>();
    if (get_error_) return fail(*get_error_);
    return text_;
  }

  void abandon_reads() override {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }

  Status set_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    if (set_error_) return fail(*set_error_);
    text_ = std::string(text);
    sets_.emplace_back(text);
    return {};
  }

  // Scripting: what another program put on the clipboard (nullopt: no text, e.g. an image).
  void put(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  void fail_gets(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    get_error_ = std::move(error);
  }
  void fail_sets(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    set_error_ = std::move(error);
  }
  // Reads from now on wait inside get_text until release_reads (or abandon_reads).
  void hold_reads() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release_reads() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  // Whether a read is waiting inside get_text within `within`.
  bool wait_until_read_held(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return held_ > 0; });
  }

  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::vector<std::string> sets() const {
    std::lock_guard lock(mutex_);
    return sets_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  int held_ = 0;
  bool abandoned_ = false;
  std::optional<std::string> text_;
  std::vector<std::string> sets_;
  std::optional<std::string> get_error_;
  std::optional<std::string> set_error_;
  int reads_ = 0;
};

}  // namespace kav::platform
