#include "core/async/runtime.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "core/async/detached_access.h"
#include "core/panic.h"
#include "core/thread_name.h"

namespace kav {

namespace {

// Storage whose object is built on first use and never destroyed.
template <class T>
union NeverDestroyed {
  NeverDestroyed() : value() {}
  ~NeverDestroyed() {}
  T value;
};

}  // namespace

Runtime::Runtime(std::size_t threads, std::chrono::milliseconds blocking_idle)
    : io_(static_cast<int>(threads == 0 ? default_thread_count() : threads)),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(blocking_idle) {
  std::size_t count = threads == 0 ? default_thread_count() : threads;
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads_.emplace_back([this, i] { run_thread(i); });
    } catch (const std::system_error& e) {
      panic(fmt::format("failed to spawn thread: {}", e.what()));
    }
  }
}

Runtime::~Runtime() {
  // Before anything of the io_context ends: a thread that answers later touches nothing.
  boost::asio::use_service<DetachedAccesses>(io_).release_all();
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    // A runtime thread that ends the runtime itself cannot wait for itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::size_t Runtime::default_thread_count() {
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

void Runtime::run_thread(std::size_t index) {
  set_current_thread_name(fmt::format("kav-rt-{}", index));
  try {
    io_.run();
  } catch (...) {
    panic(describe_exception(std::current_exception()));
  }
}

Runtime& runtime() {
  static NeverDestroyed<Runtime> instance;
  return instance.value;
}

}  // namespace kav
