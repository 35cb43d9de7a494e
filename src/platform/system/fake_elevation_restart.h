#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/system/elevation_restart.h"

namespace kav::platform {

// Answers what the test set and counts the launches.
class FakeElevationRestart final : public ElevationRestart {
 public:
  Status launch_elevated() override {
    ++launches;
    std::lock_guard lock(mutex_);
    if (error_) return fail(*error_);
    return {};
  }
  void fail_with(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  std::atomic<int> launches{0};

 private:
  std::mutex mutex_;
  std::optional<Error> error_;
};

}  // namespace kav::platform
