#pragma once

#include <atomic>

#include "platform/capture/secure_desktop.h"

namespace kav::platform {

// Answers what the test set; counts the questions.
class FakeSecureDesktop final : public SecureDesktop {
 public:
  bool is_secure_desktop_active() const override {
    calls_.fetch_add(1);
    return active_.load();
  }
  void set(bool active) { active_.store(active); }
  int calls() const { return calls_.load(); }

 private:
  std::atomic<bool> active_{false};
  mutable std::atomic<int> calls_{0};
};

}  // namespace kav::platform
