#pragma once

// The decode threads of one viewer. A thread holds its viewer and may drop the viewer's
// last reference, so neither the thread nor the viewer's end can join it. Whoever stops the
// viewer (viewer_close, a viewer_create that replaces it, the registry's end) stops the
// threads: no thread starts after that, each running one is woken so that it sees the
// viewer's `stopped`, and the stop completes once every thread has ended, joined. Nothing a
// thread does (a last log line included) comes after its viewer was stopped.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_signal.h"

namespace kav::viewer {

class DecodeThreads : public std::enable_shared_from_this<DecodeThreads> {
 public:
  DecodeThreads() = default;
  DecodeThreads(const DecodeThreads&) = delete;
  DecodeThreads& operator=(const DecodeThreads&) = delete;
  // Joins the threads that ended; one still running (it holds this object, so only its own
  // last reference can bring us here) is left to end on its own.
  ~DecodeThreads();

  // Runs `body` on a new thread named `name`; `wake` makes a running body look at its stop
  // condition soon. False when the OS refused the thread or the threads were stopped.
  bool start(std::string name, std::move_only_function<void()> body, std::function<void()> wake);

  // Stops the threads (see above) without holding the caller's thread while they end.
  boost::asio::awaitable<void> stop();
  // The same, blocking the caller.
  void stop_blocking();

 private:
  struct Thread {
    std::thread thread;
    std::function<void()> wake;
  };

  // Refuses new threads and wakes the running ones.
  void close();
  void join_all();
  void ended();

  std::mutex mutex_;
  std::condition_variable ended_cv_;
  AsyncSignal ended_signal_;
  std::vector<Thread> threads_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace kav::viewer
