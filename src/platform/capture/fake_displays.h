#pragma once

// A scripted display backend for tests: answers the list or the error it was given.

#include <utility>
#include <vector>

#include "platform/capture/displays.h"

namespace kav::platform {

class FakeDisplayEnumerator : public DisplayEnumerator {
 public:
  explicit FakeDisplayEnumerator(Result<std::vector<MonitorInfo>> answer)
      : answer_(std::move(answer)) {}

  Result<std::vector<MonitorInfo>> enumerate_displays() override {
    ++calls_;
    return answer_;
  }

  void set_answer(Result<std::vector<MonitorInfo>> answer) { answer_ = std::move(answer); }
  int calls() const { return calls_; }

 private:
  Result<std::vector<MonitorInfo>> answer_;
  int calls_ = 0;
};

}  // namespace kav::platform
