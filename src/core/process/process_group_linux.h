#pragma once

// A child that leads a process group of its own, so that ending it ends whatever it
// started: how such a child is spawned, asked whether it ended and killed with its group.
// Its group is killed before it is reaped: while its zombie stands, its id (and so the
// group's) cannot be reused, so the group can still be signalled safely.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

#include "core/error.h"

namespace kav::process {

// The child gets a group of its own, no blocked signals and every signal at its default.
inline void set_group_spawn(posix_spawnattr_t* attributes) {
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigfillset(&default_signals);
  ::posix_spawnattr_setpgroup(attributes, 0);
  ::posix_spawnattr_setsigmask(attributes, &no_signals);
  ::posix_spawnattr_setsigdefault(attributes, &default_signals);
  ::posix_spawnattr_setflags(
      attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// waitpid, again after an interruption.
inline pid_t wait_for(pid_t pid, int* status, int options) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, options);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Whether the child has ended, without reaping it. An error is the OS error of the query.
inline Result<bool> has_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid;
    }
    if (errno != EINTR) return fail(Error::last_os());
  }
}

// Kills what is left of the group, then reaps the leader; answers whether it was reaped,
// with its wait status in `wait_status`.
inline bool kill_group_and_wait(pid_t pid, int& wait_status) {
  ::kill(-pid, SIGKILL);
  return wait_for(pid, &wait_status, 0) == pid;
}

}  // namespace kav::process
