#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/system/shell_open.h"

namespace kav::platform {

// Records what it was asked to open and answers what the test set.
class FakeShellOpen final : public ShellOpen {
 public:
  Status answer;

  Status open_url(std::string_view url) const override {
    std::lock_guard lock(mutex_);
    urls_.emplace_back(url);
    return answer;
  }
  Status open_folder(const std::filesystem::path& folder) const override {
    std::lock_guard lock(mutex_);
    folders_.push_back(folder);
    return answer;
  }

  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  std::vector<std::filesystem::path> folders() const {
    std::lock_guard lock(mutex_);
    return folders_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> urls_;
  mutable std::vector<std::filesystem::path> folders_;
};

}  // namespace kav::platform
