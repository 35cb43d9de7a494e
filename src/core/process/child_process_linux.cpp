#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/process/child_process.h"
#include "core/process/process_group_linux.h"

extern char** environ;

namespace kav::process {

namespace {

using Clock = std::chrono::steady_clock;

// What the readers of one child share with it: once the child has been reaped they read
// what its pipes still hold and then end, even while something that outlived the child
// keeps the pipes' other ends open.
class ReadStop {
 public:
  explicit ReadStop(ReaderDrain drain)
      : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), drain_(drain) {}
  ~ReadStop() {
    if (wake_ >= 0) ::close(wake_);
  }
  ReadStop(const ReadStop&) = delete;
  ReadStop& operator=(const ReadStop&) = delete;

  // The child has been reaped.
  void stop() {
    deadline_.store((Clock::now() + drain_.limit).time_since_epoch().count());
    stopped_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
  bool stopped() const { return stopped_.load(); }
  // What a read may still wait once stopped; zero or less: the drain is over.
  std::chrono::milliseconds wait_left() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        Clock::time_point(Clock::duration(deadline_.load())) - Clock::now());
    return std::min(left, drain_.quiet);
  }
  int wake_fd() const { return wake_; }

 private:
  int wake_ = -1;
  ReaderDrain drain_;
  std::atomic<bool> stopped_{false};
  std::atomic<Clock::rep> deadline_{0};
};

}  // namespace

struct PipeHandle {
  int fd = -1;
  // Set for the child's standard output and error.
  std::shared_ptr<ReadStop> stop;
  ~PipeHandle() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

namespace {

std::unique_ptr<PipeHandle> handle(int fd) {
  auto h = std::make_unique<PipeHandle>();
  h->fd = fd;
  return h;
}

// One of the child's ends of its pipes: the pipe, and whether the child's side reads it.
struct ChildEnd {
  ino_t pipe = 0;
  bool reads = false;
};

ino_t pipe_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// Whether process `pid` holds one of `ends` with the child's access.
bool holds_child_end(const std::string& pid, const std::array<ChildEnd, 3>& ends) {
  const std::string fds = "/proc/" + pid + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool held = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::array<char, 64> link{};
    const std::string path = fds + "/" + entry->d_name;
    ssize_t n = ::readlink(path.c_str(), link.data(), link.size() - 1);
    std::string_view target(link.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!target.starts_with("pipe:[")) continue;
    ino_t pipe = 0;
    std::from_chars(target.data() + 6, target.data() + target.size(), pipe);
    for (const ChildEnd& end : ends) {
      if (end.pipe == 0 || end.pipe != pipe) continue;
      // Both ends of a pipe name it alike: the access mode tells the child's from ours.
      std::ifstream info("/proc/" + pid + "/fdinfo/" + entry->d_name);
      std::string key;
      std::string flags;
      while (info >> key >> flags && key != "flags:") {
      }
      const int mode = static_cast<int>(std::strtol(flags.c_str(), nullptr, 8)) & O_ACCMODE;
      if (mode == (end.reads ? O_RDONLY : O_WRONLY)) held = true;
    }
    if (held) break;
  }
  ::closedir(dir);
  return held;
}

// Kills every other process that still holds one of the child's ends of its pipes: a
// descendant that left the child's process group, which the group's kill did not reach.
// Only descendants ever got those ends (ours are close-on-exec, and the child's were closed
// here once it had started). Each is signalled through a pidfd opened before it is checked
// again, so an id that was reused in between is never signalled.
void kill_pipe_holders(const std::array<ChildEnd, 3>& ends) {
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self) {
      continue;
    }
    if (!holds_child_end(pid, ends)) continue;
    // Through the system calls: glibc 2.36's <sys/pidfd.h> does not declare them for C++.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, std::stol(pid), 0));
    if (pidfd < 0) continue;
    if (holds_child_end(pid, ends)) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
  }
  ::closedir(proc);
}

ExitStatus status_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    return {ExitStatus::Kind::signalled, static_cast<std::uint32_t>(WTERMSIG(wait_status))};
  }
  return {ExitStatus::Kind::exited, static_cast<std::uint32_t>(WEXITSTATUS(wait_status))};
}

}  // namespace

PipeWriter::PipeWriter(std::unique_ptr<PipeHandle> handle) : handle_(std::move(handle)) {
  ::fcntl(handle_->fd, F_SETFL, ::fcntl(handle_->fd, F_GETFL) | O_NONBLOCK);
}
PipeWriter::~PipeWriter() = default;

Status PipeWriter::write_all(std::string_view bytes, std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  if (!handle_ || handle_->fd < 0) return fail(Error::os(EBADF));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!bytes.empty()) {
    ssize_t n = ::write(handle_->fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(Error::last_os());
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("timed out after " + seconds_text(timeout));
    pollfd p{handle_->fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return fail(Error::last_os());
    }
  }
  return {};
}

void PipeWriter::close() {
  std::lock_guard lock(mutex_);
  if (handle_) handle_->reset();
}

PipeReader::PipeReader(std::unique_ptr<PipeHandle> handle) : handle_(std::move(handle)) {}
PipeReader::~PipeReader() = default;

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  if (!handle_ || handle_->fd < 0) return fail(Error::os(EBADF));
  const ReadStop* stop = handle_->stop.get();
  for (;;) {
    if (stop != nullptr) {
      // Until the child is reaped the wake-up ends the wait; after it, a quiet pipe does.
      std::array<pollfd, 2> wait{pollfd{handle_->fd, POLLIN, 0},
                                 pollfd{stop->wake_fd(), POLLIN, 0}};
      int timeout = -1;
      nfds_t count = 2;
      if (stop->stopped()) {
        const auto left = stop->wait_left();
        if (left.count() <= 0) return 0;
        timeout = static_cast<int>(left.count());
        count = 1;
      }
      const int ready = ::poll(wait.data(), count, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(Error::last_os());
      if (ready == 0) return 0;
      if (wait[0].revents == 0) continue;  // woken: wait again, now with the drain
    }
    ssize_t n = ::read(handle_->fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(Error::last_os());
  }
}

void PipeReader::close() {
  if (handle_) handle_->reset();
}

struct Child::State {
  pid_t pid = -1;
  std::optional<ExitStatus> status;  // set once reaped
  std::unique_ptr<PipeHandle> in, out, err;
  std::array<ChildEnd, 3> child_ends;
  std::shared_ptr<ReadStop> stop;
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_) kill_and_wait();
    state_ = std::move(other.state_);
  }
  return *this;
}
Child::~Child() {
  if (state_) kill_and_wait();
}

Result<Child> Child::spawn(const Command& command, const std::filesystem::path& working_dir,
                           ReaderDrain drain) {
  // A write to a child that has gone must fail with EPIPE, not end this process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto program = find_program(command.program);
  if (!program) return fail(program.error());
  std::array<int, 2> in{}, out{}, err{};
  if (::pipe2(in.data(), O_CLOEXEC) != 0) return fail(Error::last_os());
  auto in_read = handle(in[0]), in_write = handle(in[1]);
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return fail(Error::last_os());
  auto out_read = handle(out[0]), out_write = handle(out[1]);
  if (::pipe2(err.data(), O_CLOEXEC) != 0) return fail(Error::last_os());
  auto err_read = handle(err[0]), err_write = handle(err[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in_read->fd, STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out_write->fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_write->fd, STDERR_FILENO);
  // Nothing else of ours reaches the host, whatever was left inheritable.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const std::string folder = working_dir.empty() ? "." : working_dir.string();
  ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  set_group_spawn(&attributes);

  std::string path = program->string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> args = command.args;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail(Error::os(rc));

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->child_ends = {ChildEnd{pipe_of(in_read->fd), true},
                       ChildEnd{pipe_of(out_write->fd), false},
                       ChildEnd{pipe_of(err_write->fd), false}};
  state->stop = std::make_shared<ReadStop>(drain);
  out_read->stop = state->stop;
  err_read->stop = state->stop;
  state->in = std::move(in_write);
  state->out = std::move(out_read);
  state->err = std::move(err_read);
  return Child(std::move(state));
}

std::unique_ptr<PipeWriter> Child::take_stdin() {
  if (!state_->in) return nullptr;
  return std::make_unique<PipeWriter>(std::move(state_->in));
}
std::unique_ptr<PipeReader> Child::take_stdout() {
  if (!state_->out) return nullptr;
  return std::make_unique<PipeReader>(std::move(state_->out));
}
std::unique_ptr<PipeReader> Child::take_stderr() {
  if (!state_->err) return nullptr;
  return std::make_unique<PipeReader>(std::move(state_->err));
}

std::uint64_t Child::id() const {
  return static_cast<std::uint64_t>(state_->pid);
}

// The child leads a process group of its own (process_group_linux.h).
Result<std::optional<ExitStatus>> Child::try_wait() {
  if (state_->status) return state_->status;
  auto ended = has_ended(state_->pid);
  if (!ended) return fail(ended.error());
  if (!*ended) return std::optional<ExitStatus>();
  kill_and_wait();
  return state_->status;
}

void Child::kill() {
  // Until it has been reaped the id stays this child's, even after it has ended.
  if (!state_->status) ::kill(-state_->pid, SIGKILL);
}

void Child::kill_and_wait() {
  if (state_->status) return;
  int wait_status = 0;
  if (!kill_group_and_wait(state_->pid, wait_status)) return;
  state_->status = status_of(wait_status);
  kill_pipe_holders(state_->child_ends);
  state_->stop->stop();
}

}  // namespace kav::process
