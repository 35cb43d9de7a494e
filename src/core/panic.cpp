/*
 * Turns fatal errors into one report followed by an abort. panic builds the description, passes it
 * to the installed hook and aborts; the terminate handler leads uncaught exceptions into the same
 * path. The hook is shared by all threads under a mutex, while the flag that detects a nested
 * panic belongs to each thread.
 */
#include "core/panic.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "core/thread_name.h"

namespace kav {

namespace {

// A panic can come from any thread, also while the process exits and runs static
// destructors: the hook and its lock are never destroyed.
struct HookState {
  std::mutex mutex;
  PanicHook hook = default_panic_hook;
};

HookState& hook_state() {
  alignas(HookState) static unsigned char storage[sizeof(HookState)];
  static HookState* state = ::new (storage) HookState();
  return *state;
}

std::mutex& hook_mutex() {
  return hook_state().mutex;
}

PanicHook& hook_slot() {
  return hook_state().hook;
}

// A panic inside the hook must not recurse forever.
thread_local bool panicking = false;

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex());
  PanicHook previous = std::move(hook_slot());
  hook_slot() = std::move(hook);
  return previous;
}

void default_panic_hook(std::string_view description) {
  std::string text = fmt::format("thread '{}' {}\n", current_thread_name(), description);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string panic_description(std::string_view message, const std::source_location& where) {
  std::string out =
      fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  if (!message.empty()) {
    out += ":\n";
    out += message;
  }
  return out;
}

void panic(std::string_view message, const std::source_location& where) {
  std::string description = panic_description(message, where);
  // A second panic on this thread comes from within the hook, so it bypasses the hook and goes
  // straight to the default report.
  if (!panicking) {
    panicking = true;
    PanicHook hook;
    {
      std::lock_guard lock(hook_mutex());
      // The hook is copied and then called without the lock: a hook that panics or calls
      // set_panic_hook would otherwise deadlock on this mutex.
      hook = hook_slot();
    }
    // An empty hook means no report; the process still aborts.
    if (hook) hook(description);
  } else {
    default_panic_hook(description);
  }
  std::abort();
}

std::string describe_exception(const std::exception_ptr& error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void install_terminate_panic() {
  std::set_terminate([] {
    std::exception_ptr current = std::current_exception();
    // std::terminate also runs without an exception, for example when a joinable std::thread is
    // destroyed.
    if (current) {
      panic(fmt::format("uncaught exception: {}", describe_exception(current)));
    }
    panic("std::terminate called");
  });
}

}  // namespace kav
