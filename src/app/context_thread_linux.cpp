/*
 * Runs a function on a POSIX thread with a chosen stack size and blocks until it returns. Any
 * failure on the way to a running thread ends in a panic that names the size and the system error.
 */
#include <pthread.h>

#include <fmt/format.h>

#include "app/context_thread.h"
#include "core/error.h"
#include "core/panic.h"

namespace kav::app {

namespace {

void* thread_main(void* data) {
  (*static_cast<const std::function<void()>*>(data))();
  return nullptr;
}

// std::thread cannot set a stack size, so the thread is made with pthread attributes.
struct Attributes {
  Attributes() { initialised = pthread_attr_init(&attr) == 0; }
  ~Attributes() {
    if (initialised) pthread_attr_destroy(&attr);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  pthread_attr_t attr{};
  bool initialised = false;
};

}  // namespace

void run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
  auto cannot = [&](int code) {
    panic(fmt::format("unable to create thread with {}MiB stack: {}", stack_size / (1024 * 1024),
                      Error::os(code).long_form()));
  };
  Attributes attributes;
  // Only success or failure of the attribute set-up is kept, so EAGAIN stands for its error code.
  if (!attributes.initialised) cannot(EAGAIN);
  if (int rc = pthread_attr_setstacksize(&attributes.attr, stack_size); rc != 0) cannot(rc);
  pthread_t thread{};
  if (int rc = pthread_create(&thread, &attributes.attr, &thread_main,
                              const_cast<std::function<void()>*>(&work));
      rc != 0) {
    cannot(rc);
  }
  // The thread works through a pointer to the caller's function object, so returning before it
  // ends would leave that pointer dangling.
  pthread_join(thread, nullptr);
}

}  // namespace kav::app
