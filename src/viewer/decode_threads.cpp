#include "viewer/decode_threads.h"

#include <system_error>
#include <utility>

#include "core/thread_name.h"

namespace kav::viewer {

DecodeThreads::~DecodeThreads() {
  for (Thread& t : threads_) {
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else {
      t.thread.join();
    }
  }
}

bool DecodeThreads::start(std::string name, std::move_only_function<void()> body,
                          std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  threads_.reserve(threads_.size() + 1);
  try {
    std::thread thread(
        [self = shared_from_this(), name = std::move(name), body = std::move(body)]() mutable {
          // The OS keeps 15 bytes of it; logs and the panic report use the whole name.
          set_current_thread_name(name);
          body();
          // What the body holds (the viewer among it) goes before the end is told.
          body = nullptr;
          self->ended();
        });
    threads_.push_back({std::move(thread), std::move(wake)});
  } catch (const std::system_error&) {
    return false;
  }
  ++running_;
  return true;
}

void DecodeThreads::ended() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  ended_cv_.notify_all();
  ended_signal_.notify();
}

void DecodeThreads::close() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const Thread& t : threads_) {
      if (t.wake) wakes.push_back(t.wake);
    }
  }
  for (const auto& wake : wakes) wake();
}

void DecodeThreads::join_all() {
  std::vector<Thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // Each has told its end: what is left of it is the return from its body.
  for (Thread& t : threads) {
    if (t.thread.joinable()) t.thread.join();
  }
}

boost::asio::awaitable<void> DecodeThreads::stop() {
  close();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (running_ == 0) break;
    }
    co_await ended_signal_.wait();
  }
  join_all();
}

void DecodeThreads::stop_blocking() {
  close();
  {
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [&] { return running_ == 0; });
  }
  join_all();
}

}  // namespace kav::viewer
