#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/process/child_process.h"
#include "core/process/process_group_linux.h"

extern char** environ;

namespace kav::process {

struct PipeHandle {
  int fd = -1;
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
  for (;;) {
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

Result<Child> Child::spawn(const Command& command, const std::filesystem::path& working_dir) {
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
  if (kill_group_and_wait(state_->pid, wait_status)) state_->status = status_of(wait_status);
}

}  // namespace kav::process
