#pragma once

// Jobs that must run one at a time in the order they were posted, on the blocking pool
// (hashing, file writes), so that the thread that posts them is never held. At most one
// pool thread works for a queue at a time; it drains the queue and lets go when it is empty.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "core/async/blocking_pool.h"

namespace kav {

class SerialJobs : public std::enable_shared_from_this<SerialJobs> {
 public:
  // The pool must outlive every job posted here.
  explicit SerialJobs(BlockingPool& pool) : pool_(pool) {}

  void post(std::move_only_function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (running_) return;
      running_ = true;
    }
    pool_.spawn([self = shared_from_this()] { self->drain(); });
  }

 private:
  void drain() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) {
          running_ = false;
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  BlockingPool& pool_;
  std::mutex mutex_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool running_ = false;
};

}  // namespace kav
