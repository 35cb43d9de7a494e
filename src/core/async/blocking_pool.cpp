#include "core/async/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "core/thread_name.h"

namespace kav {

// Every job is matched with a thread when it is submitted: either an idle thread is
// claimed for it (`idle` down, `claims` up) or a new thread is started. A thread that wakes
// takes a claim and runs a job; one that times out without a claim ends. Threads are
// detached and share this state, so the last of them may end after the pool object.
struct BlockingPool::State {
  std::chrono::milliseconds idle_timeout;
  std::string thread_name;

  mutable std::mutex mutex;
  std::condition_variable job_ready;
  std::condition_variable thread_ended;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t claims = 0;
  bool stopping = false;
};

void BlockingPool::work(std::shared_ptr<State> state) {
  set_current_thread_name(state->thread_name);
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->jobs.empty()) {
      auto job = std::move(state->jobs.front());
      state->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the job's captures go before the thread counts as idle
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    bool claimed = state->job_ready.wait_for(lock, state->idle_timeout,
                                             [&] { return state->claims > 0 || state->stopping; });
    if (claimed && state->claims > 0) {
      --state->claims;  // the submitter already took this thread off `idle`
      continue;
    }
    --state->idle;
    if (!state->stopping) break;  // timed out without a job
  }
  --state->threads;
  state->thread_ended.notify_all();
}

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout, std::string thread_name)
    : state_(std::make_shared<State>()) {
  state_->idle_timeout = idle_timeout;
  state_->thread_name = std::move(thread_name);
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->job_ready.notify_all();
  state_->thread_ended.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::spawn(std::move_only_function<void()> job, const std::source_location& where) {
  submit([job = std::move(job), where]() mutable {
    try {
      job();
    } catch (...) {
      panic(describe_exception(std::current_exception()), where);
    }
  });
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    if (state_->idle > 0) {
      --state_->idle;
      ++state_->claims;
      state_->job_ready.notify_one();
      return;
    }
    ++state_->threads;
  }
  try {
    std::thread(work, state_).detach();
  } catch (const std::system_error& e) {
    panic(fmt::format("failed to spawn thread: {}", e.what()));
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

}  // namespace kav
