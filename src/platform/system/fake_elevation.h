#pragma once

#include <atomic>

#include "platform/system/elevation.h"

namespace kav::platform {

// Answers what the test set.
class FakeElevation final : public Elevation {
 public:
  explicit FakeElevation(bool elevated = false) : elevated_(elevated) {}
  bool is_process_elevated() const override { return elevated_.load(); }
  void set(bool elevated) { elevated_.store(elevated); }

 private:
  std::atomic<bool> elevated_;
};

}  // namespace kav::platform
