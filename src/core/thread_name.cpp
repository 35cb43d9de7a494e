/*
 * Keeps the name in thread-local storage, so a thread reads only its own and no lock is needed.
 */
#include "core/thread_name.h"

#include <optional>

#if defined(__linux__)
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace kav {

namespace {
thread_local std::optional<std::string> own_name;
}

void set_current_thread_name(const std::string& name) {
  own_name = name;
#if defined(__linux__)
  // A longer name would be refused whole, not shortened.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

std::string current_thread_name() {
  if (own_name) return *own_name;
#if defined(__linux__)
  // On Linux the first thread's id equals the process id.
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
#endif
  return "unnamed";
}

}  // namespace kav
