#pragma once

// A scripted duplication for tests. The script is shared, so a test reads what happened
// after the duplicator went to the code under test. Enumerations, open failures and
// capture outcomes are taken from their queues in order; an empty queue repeats the
// default (the default list, a successful open, no new frame).

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/capture/desktop_duplication.h"

namespace kav::platform {

struct FakeDuplicationScript {
  std::mutex mutex;
  std::vector<MonitorInfo> default_displays;
  std::deque<Result<std::vector<MonitorInfo>>> enumerations;
  std::deque<Status> opens;  // the outcome of the open after a successful enumeration
  std::deque<Result<CaptureOutcome>> captures;
  // Recorded.
  std::vector<std::uint64_t> opened;  // index of every successful open
  std::vector<std::chrono::milliseconds> timeouts;
  int capture_calls = 0;
  int duplicators = 0;
};

class FakeDesktopDuplicator final : public DesktopDuplicator {
 public:
  FakeDesktopDuplicator(std::shared_ptr<FakeDuplicationScript> script,
                        std::vector<MonitorInfo> displays, std::chrono::milliseconds timeout)
      : script_(std::move(script)), displays_(std::move(displays)) {
    std::lock_guard lock(script_->mutex);
    ++script_->duplicators;
    script_->timeouts.push_back(timeout);
  }

  const std::vector<MonitorInfo>& displays() const override { return displays_; }
  std::uint64_t current_index() const override { return current_index_; }
  std::uint64_t open_count() const override { return open_count_; }

  Status open_output_duplication(std::uint64_t index) override {
    std::lock_guard lock(script_->mutex);
    Result<std::vector<MonitorInfo>> listed = script_->default_displays;
    if (!script_->enumerations.empty()) {
      listed = std::move(script_->enumerations.front());
      script_->enumerations.pop_front();
    }
    if (!listed) return fail(listed.error());
    if (listed->empty()) return fail("No active desktop outputs found");
    displays_ = std::move(*listed);
    current_index_ = std::min<std::uint64_t>(index, displays_.size() - 1);
    if (!script_->opens.empty()) {
      Status outcome = std::move(script_->opens.front());
      script_->opens.pop_front();
      if (!outcome) return outcome;
    }
    open_ = true;
    ++open_count_;
    script_->opened.push_back(current_index_);
    return {};
  }

  Result<CaptureOutcome> capture_desktop_frame() override {
    if (!open_) {
      if (auto opened = open_output_duplication(current_index_); !opened) {
        return fail(opened.error());
      }
      if (!open_) return fail("Duplication missing");
    }
    Result<CaptureOutcome> outcome = CaptureOutcome(NoNewFrame{});
    {
      std::lock_guard lock(script_->mutex);
      ++script_->capture_calls;
      if (!script_->captures.empty()) {
        outcome = std::move(script_->captures.front());
        script_->captures.pop_front();
      }
    }
    if (outcome && std::holds_alternative<AccessLost>(*outcome)) {
      open_ = false;
      (void)open_output_duplication(current_index_);
    }
    return outcome;
  }

 private:
  std::shared_ptr<FakeDuplicationScript> script_;
  std::vector<MonitorInfo> displays_;
  std::uint64_t current_index_ = 0;
  std::uint64_t open_count_ = 0;
  bool open_ = false;
};

inline DuplicatorFactory fake_duplicator_factory(std::shared_ptr<FakeDuplicationScript> script) {
  return [script](std::vector<MonitorInfo> displays, std::chrono::milliseconds timeout) {
    return std::make_unique<FakeDesktopDuplicator>(script, std::move(displays), timeout);
  };
}

}  // namespace kav::platform
