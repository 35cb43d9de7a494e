// A long-running child on Windows: CreateProcessW with three anonymous pipes, only the
// child's ends inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST). Anonymous pipes have no
// time-outs, so a write that must be able to give up runs on a helper thread; the caller
// that gives up ends the child, which breaks the pipe and ends the helper. The child runs
// in a kill-on-close job of its own: ending it, or releasing it after it has exited, ends
// everything it started too.

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/process/child_process.h"
#include "core/process/standard_handles_win.h"
#include "core/process/windows_command_line.h"
#include "core/process/windows_error.h"
#include "core/text/wide_text.h"

namespace kav::process {

// Starts a child process with its standard handles on pipes, hands the pipes out as writer and
// reader objects, and ends the child together with its job. Child::spawn makes the pipes, the job
// and the suspended process in that order and moves what must live on into Child::State; the take_
// methods then move each pipe end out once. PipeHandle closes its handle when destroyed, so early
// returns leak neither pipes nor job. The exit status that try_wait records is the shared switch:
// once it is set, the job is closed and both kill methods do nothing.
struct PipeHandle {
  HANDLE handle = nullptr;
  ~PipeHandle() { reset(); }
  void reset() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = nullptr;
  }
};

namespace {

std::unique_ptr<PipeHandle> handle(HANDLE h) {
  auto p = std::make_unique<PipeHandle>();
  p->handle = h;
  return p;
}

std::string utf8(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// The pointer leads into `text`, so it is good only while that string lives unchanged. The cast
// relies on wchar_t being 16 bits wide on Windows.
const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// What a helper thread's write reports back; shared, since the helper may outlive the call.
struct WriteJob {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  DWORD error = 0;
  std::string bytes;
  HANDLE pipe = nullptr;  // a duplicate, owned by the job
  ~WriteJob() {
    if (pipe != nullptr) CloseHandle(pipe);
  }
};

}  // namespace

PipeWriter::PipeWriter(std::unique_ptr<PipeHandle> handle) : handle_(std::move(handle)) {}
PipeWriter::~PipeWriter() = default;

Status PipeWriter::write_all(std::string_view bytes, std::chrono::milliseconds timeout) {
  // Held for the whole wait, so a close() from another thread can block for up to `timeout`.
  std::lock_guard lock(mutex_);
  if (!handle_ || handle_->handle == nullptr) return fail(windows_error(ERROR_INVALID_HANDLE));
  auto job = std::make_shared<WriteJob>();
  job->bytes.assign(bytes);
  // The helper writes through its own duplicate, so closing or destroying the writer after a
  // time-out cannot pull the handle from under it. The child sees the end of its input only when
  // both handles are closed.
  if (!DuplicateHandle(GetCurrentProcess(), handle_->handle, GetCurrentProcess(), &job->pipe, 0,
                       FALSE, DUPLICATE_SAME_ACCESS)) {
    return fail(last_windows_error());
  }
  std::thread([job] {
    std::string_view left = job->bytes;
    DWORD error = 0;
    while (!left.empty()) {
      DWORD written = 0;
      // At most 1 MiB goes out per call, which also keeps the cast to DWORD in range: 2.5 MiB goes
      // out as 1, 1 and 0.5 MiB. Empty input skips the loop and counts as success.
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left.size(), 1u << 20));
      if (!WriteFile(job->pipe, left.data(), chunk, &written, nullptr)) {
        error = GetLastError();
        break;
      }
      left.remove_prefix(written);
    }
    std::lock_guard done_lock(job->mutex);
    job->done = true;
    job->error = error;
    job->done_signal.notify_all();
  }).detach();
  std::unique_lock wait_lock(job->mutex);
  if (!job->done_signal.wait_for(wait_lock, timeout, [&] { return job->done; })) {
    // Part of the bytes may be in the pipe already and the helper may still be writing, so the
    // stream has no known position after this error.
    return fail("timed out after " + seconds_text(timeout));
  }
  if (job->error != 0) return fail(windows_error(job->error));
  return {};
}

void PipeWriter::close() {
  std::lock_guard lock(mutex_);
  if (handle_) handle_->reset();
}

PipeReader::PipeReader(std::unique_ptr<PipeHandle> handle) : handle_(std::move(handle)) {}
PipeReader::~PipeReader() = default;

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  if (!handle_ || handle_->handle == nullptr) return fail(windows_error(ERROR_INVALID_HANDLE));
  DWORD got = 0;
  DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!ReadFile(handle_->handle, buffer.data(), size, &got, nullptr)) {
    DWORD error = GetLastError();
    // The far end is closed and the pipe is empty: the normal end of the stream, told to the
    // caller as 0 bytes.
    if (error == ERROR_BROKEN_PIPE) return 0;
    return fail(windows_error(error));
  }
  return static_cast<std::size_t>(got);
}

void PipeReader::close() {
  // Unlike the writer, the reader takes no lock: close() must not run while another thread is in
  // read().
  if (handle_) handle_->reset();
}

struct Child::State {
  PipeHandle job;
  PipeHandle process;
  DWORD id = 0;
  std::optional<ExitStatus> status;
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
  // A moved-from Child has no state and nothing to end. id, try_wait, kill and the take_ methods
  // use state_ unchecked, so they must not be called on one.
  if (state_) kill_and_wait();
}

// The job ends every descendant with the child, and with them the pipes' other ends: the
// readers see the end of the stream without a drain.
Result<Child> Child::spawn(const Command& command, const std::filesystem::path& working_dir,
                           ReaderDrain /*drain*/) {
  if (!command.program.is_absolute()) return fail(windows_error(ERROR_FILE_NOT_FOUND));
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, &inheritable, 0)) return fail(last_windows_error());
  // The locals own the handles from here on. in_read, out_write and err_write stay locals, so this
  // process's copies close on return; a write end kept here would stop the readers from ever
  // seeing the end.
  auto in_read = handle(r), in_write = handle(w);
  if (!CreatePipe(&r, &w, &inheritable, 0)) return fail(last_windows_error());
  auto out_read = handle(r), out_write = handle(w);
  if (!CreatePipe(&r, &w, &inheritable, 0)) return fail(last_windows_error());
  auto err_read = handle(r), err_write = handle(w);
  for (HANDLE ours : {in_write->handle, out_read->handle, err_read->handle}) {
    SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  }

  StandardHandles startup;
  auto prepared = startup.prepare(in_read->handle, out_write->handle, err_write->handle);
  if (!prepared) return fail(prepared.error());

  std::vector<std::string> argv{utf8(command.program)};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::u16string application = to_wide_nul(utf8(command.program));
  std::u16string line = to_wide_nul(windows_command_line(argv));
  std::u16string folder = to_wide_nul(working_dir.empty() ? "." : utf8(working_dir));
  auto state = std::make_unique<State>();
  // Created without a name and not inheritable, so this is the only handle to the job, and closing
  // it sets off the kill-on-close limit.
  state->job.handle = CreateJobObjectW(nullptr, nullptr);
  if (state->job.handle == nullptr) return fail(last_windows_error());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(state->job.handle, JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return fail(last_windows_error());
  }
  // Started suspended, so that it is in the job before it can start anything.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED |
                (command.no_console_window ? CREATE_NO_WINDOW : 0);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(wide(application), const_cast<wchar_t*>(wide(line)), nullptr, nullptr, TRUE,
                      flags, nullptr, wide(folder), startup.startup(), &info)) {
    return fail(last_windows_error());
  }
  state->process.handle = info.hProcess;
  PipeHandle thread;
  thread.handle = info.hThread;
  if (!AssignProcessToJobObject(state->job.handle, info.hProcess)) {
    Error error = last_windows_error();
    // The process is not in the job, so closing the job would not end it: it has to be terminated
    // by itself, still suspended.
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
    return fail(std::move(error));
  }
  ResumeThread(thread.handle);
  state->id = info.dwProcessId;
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
  return state_->id;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (state_->status) return state_->status;
  DWORD waited = WaitForSingleObject(state_->process.handle, 0);
  if (waited == WAIT_TIMEOUT) return std::optional<ExitStatus>();
  if (waited != WAIT_OBJECT_0) return fail(last_windows_error());
  DWORD code = 0;
  if (!GetExitCodeProcess(state_->process.handle, &code)) return fail(last_windows_error());
  // Recorded once: later calls answer from here, and kill() no longer touches the job, whose
  // handle is closed next.
  state_->status = ExitStatus{ExitStatus::Kind::exited, code};
  // What it started goes with it.
  state_->job.reset();
  return state_->status;
}

void Child::kill() {
  if (!state_->status) TerminateJobObject(state_->job.handle, 1);
}

void Child::kill_and_wait() {
  if (state_->status) return;
  TerminateJobObject(state_->job.handle, 1);
  // Termination is asynchronous: without this wait, try_wait could still find the process running
  // and leave the status empty.
  WaitForSingleObject(state_->process.handle, INFINITE);
  (void)try_wait();
}

}  // namespace kav::process
