#pragma once

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/blocking_pool.h"
#include "core/settings.h"

namespace kav {

// The asynchronous runtime: one io_context run by a fixed set of threads ("kav-rt-N"),
// plus the pool for blocking jobs. An exception that escapes a handler on a runtime thread
// is a panic.
class Runtime {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // `threads` 0 means one per logical processor.
  explicit Runtime(std::size_t threads = 0,
                   std::chrono::milliseconds blocking_idle = Durations{}.blocking_pool_idle);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // First ends every detached access to the runtime's objects, then stops the threads after
  // their current handler and joins them; tasks still waiting are destroyed with the
  // io_context, after the blocking pool has finished its jobs.
  ~Runtime();

  executor_type get_executor() noexcept { return io_.get_executor(); }
  boost::asio::io_context& context() noexcept { return io_; }
  BlockingPool& blocking() noexcept { return blocking_; }
  std::size_t thread_count() const noexcept { return threads_.size(); }

  // One per logical processor, at least 1.
  static std::size_t default_thread_count();

 private:
  void run_thread(std::size_t index);

  // Declared first so that it is destroyed last: pool jobs and pending handlers may still
  // post to it while the rest goes away.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<executor_type> work_;
  BlockingPool blocking_;
  std::vector<std::thread> threads_;
};

// The process-wide runtime, created by the first call with the default thread count.
// It is never destroyed: its threads run until the process ends, so no task has to be torn
// down at exit and no exit waits for a blocking job.
Runtime& runtime();

}  // namespace kav
