#pragma once

// An in-memory clipboard for unit tests: holds one text (or none), records every text set,
// and fails either operation on request. Safe to use from several threads at once.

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
    std::lock_guard lock(mutex_);
    ++reads_;
    if (get_error_) return fail(*get_error_);
    return text_;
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
  std::optional<std::string> text_;
  std::vector<std::string> sets_;
  std::optional<std::string> get_error_;
  std::optional<std::string> set_error_;
  int reads_ = 0;
};

}  // namespace kav::platform
