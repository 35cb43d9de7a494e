#include <windows.h>

#include <fmt/format.h>

#include "app/context_thread.h"
#include "core/panic.h"
#include "core/process/windows_error.h"

namespace kav::app {

namespace {

DWORD WINAPI thread_main(LPVOID data) {
  (*static_cast<const std::function<void()>*>(data))();
  return 0;
}

}  // namespace

void run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
  // With the reservation flag the size sets the reserved address space; without it, it would set
  // only the memory committed at the start.
  HANDLE thread =
      CreateThread(nullptr, stack_size, &thread_main, const_cast<std::function<void()>*>(&work),
                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) {
    panic(fmt::format("unable to create thread with {}MiB stack: {}", stack_size / (1024 * 1024),
                      last_windows_error().long_form()));
  }
  // The thread uses the caller's function object by pointer, so it must end before this returns.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

}  // namespace kav::app
