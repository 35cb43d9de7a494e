// Outside programs on Linux: posix_spawn for runs (the child leads a process group of its
// own, so a time-out can kill everything it started), a double fork for detached starts (the
// grandchild is adopted by init, so nothing has to reap it).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/process/process_group_linux.h"
#include "core/process/process_runner.h"

// Resolves a program name, starts it and, except for a detached start, watches it until it ends or
// its time runs out. run and run_tool share one pattern: ask whether the child has ended, check
// the deadline, poll the open pipes together with a pidfd, then drain what is readable. They
// differ at a normal end: run reaps the child at once and leaves surviving descendants alone,
// while run_tool looks without reaping, kills the group and only then reaps. Fd objects close the
// pipes on early returns, but a started child has to be ended explicitly on the error paths.
extern char** environ;

namespace kav::process {

namespace {

// Sole owner of a descriptor, with -1 for none. Moving goes through release(), which leaves -1
// behind, so no descriptor is closed twice. The tests are `>= 0` because 0 is a valid descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  // Close-on-exec keeps a program started at the same time by another thread from holding these
  // ends open, and lets a successful exec in start_detached close the report pipe.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail(Error::last_os());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The argument vector for exec: the program's path as its own name, then the arguments.
// The strings must outlive the vector.
std::vector<char*> exec_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Result<std::string> resolve(const std::filesystem::path& program) {
  auto found = find_program(program);
  if (!found) return fail(found.error());
  return found->string();
}

ExitStatus exit_status_of(int wait_status) {
  // Expects the status of a child that has ended: exit(3) gives {exited, 3}, a death by SIGKILL
  // gives {signalled, 9}.
  if (WIFSIGNALED(wait_status)) {
    return {ExitStatus::Kind::signalled, static_cast<std::uint32_t>(WTERMSIG(wait_status))};
  }
  return {ExitStatus::Kind::exited, static_cast<std::uint32_t>(WEXITSTATUS(wait_status))};
}

// Reads what the pipe holds now. Answers false once the pipe has reached its end (or
// failed), true while it may still deliver.
bool read_available(int fd, std::string& sink) {
  std::array<char, 16384> buffer{};
  for (;;) {
    // The descriptor must be non-blocking: the loop runs until a read finds nothing, and on a
    // blocking pipe that last read could hang past the time-out.
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      sink.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// A descriptor that becomes readable when the process ends; absent on kernels without
// pidfd_open, which then fall back to a short poll period.
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Called before the child is reaped, so the pid cannot yet belong to another process. A failure
  // gives an invalid Fd, which the callers take as the sign to poll in short steps.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#endif
  (void)pid;
  return Fd();
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Kills what is left of the group, then reaps the leader.
ExitStatus kill_group_and_reap(pid_t pid) {
  int wait_status = 0;
  kill_group_and_wait(pid, wait_status);
  return exit_status_of(wait_status);
}

// Drains a non-blocking pipe into a bounded tail. False once the pipe has ended.
bool read_tail(int fd, std::string& tail, std::size_t limit) {
  std::array<char, 16384> buffer{};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      // Trimmed after each block, so memory stays bounded however much is written: with a limit of
      // 65536 bytes the tail never holds more than 65536 + 16384, even for a moment.
      append_tail(tail, std::string_view(buffer.data(), static_cast<std::size_t>(n)), limit);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

Result<std::filesystem::path> find_program(const std::filesystem::path& name) {
  const std::string& text = name.native();
  if (text.empty()) return fail(Error::os(ENOENT));
  if (text.find('/') != std::string::npos) return name;
  std::string search = env::raw("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  // For "/a:/b" the entries start at 0 and 3; the last one ends at 5, so start becomes 6 and the
  // loop stops. An empty PATH yields one empty entry, which is skipped, and the answer is ENOENT.
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string folder = search.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    struct stat info {};
    // A folder can pass the X_OK test too, so the regular-file test is what keeps it out.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return fail(Error::os(ENOENT));
}

Status start_detached(const Command& command) {
  auto program = resolve(command.program);
  if (!program) return fail(program.error());
  // Built before the fork: the forked process must not allocate, as another thread could have held
  // the heap's lock at that moment.
  std::vector<char*> argv = exec_argv(*program, command.args);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  auto report = make_pipe();
  if (!report) return fail(report.error());

  pid_t middle = ::fork();
  if (middle < 0) return fail(Error::last_os());
  if (middle == 0) {
    // Only async-signal-safe calls from here on: this process has one thread.
    pid_t child = ::fork();
    if (child == 0) {
      ::execve(program->c_str(), argv.data(), environ);
    }
    // Three ways lead here: the middle process after a good second fork (it exits 0 at once), the
    // same after a failed one, and the grandchild whose exec returned. The last two send errno,
    // saved before another call can change it.
    int error = errno;
    if (child > 0) ::_exit(0);
    [[maybe_unused]] ssize_t n = ::write(report->write.get(), &error, sizeof error);
    ::_exit(127);
  }
  // While this process holds a write end, the read below could never see the end of the pipe that
  // stands for success.
  report->write.reset();

  int status = 0;
  wait_for(middle, &status, 0);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  // No bytes means that exec closed the pipe and the program runs; a whole int is the errno of the
  // failed fork or exec. A write this small reaches a pipe in one piece.
  if (n == static_cast<ssize_t>(sizeof error)) return fail(Error::os(error));
  return {};
}

Result<Output> run(const Command& command, std::chrono::milliseconds timeout) {
  auto program = resolve(command.program);
  if (!program) return fail(program.error());
  std::vector<char*> argv = exec_argv(*program, command.args);

  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());

  // The order counts: the pipe ends are first duplicated onto 1 and 2, which drops close-on-exec
  // from the copies, and only then is everything from 3 up closed, the originals included.
  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  SpawnAttributes attributes;
  set_group_spawn(attributes.get());

  pid_t pid = 0;
  int rc =
      ::posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return fail(Error::os(rc));
  out_pipe->write.reset();
  err_pipe->write.reset();
  ::fcntl(out_pipe->read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_pipe->read.get(), F_SETFL, O_NONBLOCK);

  Fd pidfd = open_pidfd(pid);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Output output;
  std::array<Fd*, 2> streams{&out_pipe->read, &err_pipe->read};
  std::array<std::string*, 2> sinks{&output.out, &output.err};

  for (;;) {
    int wait_status = 0;
    // Asked before the deadline is checked, so a program that has ended by now gives its result
    // even when the time is up.
    pid_t reaped = wait_for(pid, &wait_status, WNOHANG);
    if (reaped == pid) {
      // What the program wrote before it ended is in the pipes; descendants that keep them
      // open are not waited for.
      for (std::size_t i = 0; i < streams.size(); ++i) {
        if (streams[i]->valid()) read_available(streams[i]->get(), *sinks[i]);
      }
      output.status = exit_status_of(wait_status);
      return output;
    }
    if (reaped < 0) {
      Error error = Error::last_os();
      ::kill(-pid, SIGKILL);
      return fail(error);
    }

    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      wait_for(pid, &wait_status, 0);
      return fail("timed out after " + seconds_text(timeout));
    }
    // Rounded up: with 0.4 ms left, poll gets 1 ms; rounding down would give 0 and spin until the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();

    std::array<pollfd, 3> fds{};
    // Maps poll slots to streams, since a closed stream takes no slot: with standard output
    // closed, slot 0 is standard error (1) and slot 1 the pidfd (-1).
    std::array<int, 3> which{};
    nfds_t count = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i]->valid()) continue;
      fds[count] = {streams[i]->get(), POLLIN, 0};
      which[count] = static_cast<int>(i);
      ++count;
    }
    int poll_ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
    if (pidfd.valid()) {
      fds[count] = {pidfd.get(), POLLIN, 0};
      which[count] = -1;
      ++count;
    } else {
      poll_ms = std::min(poll_ms, 10);
    }
    int ready = ::poll(fds.data(), count, poll_ms);
    if (ready < 0 && errno != EINTR) {
      Error error = Error::last_os();
      ::kill(-pid, SIGKILL);
      wait_for(pid, &wait_status, 0);
      return fail(error);
    }
    // After an interrupted poll the revents cannot be relied on, hence `ready > 0`. The pidfd slot
    // needs no work: the next pass reaps.
    for (nfds_t k = 0; ready > 0 && k < count; ++k) {
      if (which[k] < 0 || fds[k].revents == 0) continue;
      auto index = static_cast<std::size_t>(which[k]);
      // A pipe at its end stays ready in poll, so keeping it would make the loop spin; once
      // closed, it is left out of the next poll.
      if (!read_available(streams[index]->get(), *sinks[index])) streams[index]->reset();
    }
  }
}

std::expected<ToolOutcome, ToolFailure> run_tool(const Command& command,
                                                 const ToolRunOptions& options) {
  using Kind = ToolFailure::Kind;
  auto program = resolve(command.program);
  if (!program) return std::unexpected(ToolFailure{Kind::start, program.error()});
  std::vector<char*> argv = exec_argv(*program, command.args);

  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(ToolFailure{Kind::start, err_pipe.error()});

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  SpawnAttributes attributes;
  set_group_spawn(attributes.get());

  pid_t pid = 0;
  int rc =
      ::posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(ToolFailure{Kind::start, Error::os(rc)});
  err_pipe->write.reset();
  ::fcntl(err_pipe->read.get(), F_SETFL, O_NONBLOCK);

  Fd pidfd = open_pidfd(pid);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  ToolOutcome outcome;
  Fd& err = err_pipe->read;
  for (;;) {
    // Leaves the zombie in place, so the group id still belongs to this child when the group is
    // killed below.
    auto ended = has_ended(pid);
    if (!ended) {
      kill_group_and_reap(pid);
      return std::unexpected(ToolFailure{Kind::wait, ended.error()});
    }
    if (*ended) {
      // Read before the kill, and only what is there now, so a helper that still holds the pipe
      // open cannot delay the result.
      if (err.valid()) read_tail(err.get(), outcome.stderr_tail, options.stderr_tail);
      outcome.status = kill_group_and_reap(pid);
      return outcome;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      err.reset();
      kill_group_and_reap(pid);
      return std::unexpected(
          ToolFailure{Kind::timed_out, Error("timed out after " + seconds_text(options.timeout))});
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    int poll_ms = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
    // Standard error goes first: the test of fds[0] after the poll relies on it. With neither
    // descriptor valid, count is 0 and poll is just a sleep of at most 10 ms.
    if (err.valid()) fds[count++] = {err.get(), POLLIN, 0};
    if (pidfd.valid()) {
      fds[count++] = {pidfd.get(), POLLIN, 0};
    } else {
      poll_ms = std::min(poll_ms, 10);
    }
    int ready = ::poll(fds.data(), count, poll_ms);
    if (ready < 0 && errno != EINTR) {
      Error error = Error::last_os();
      kill_group_and_reap(pid);
      return std::unexpected(ToolFailure{Kind::wait, error});
    }
    if (ready > 0 && err.valid() && fds[0].revents != 0 &&
        !read_tail(err.get(), outcome.stderr_tail, options.stderr_tail)) {
      err.reset();
    }
  }
}

}  // namespace kav::process
