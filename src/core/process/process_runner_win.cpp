// Outside programs on Windows: CreateProcessW with the program's full path as the
// application name (no search path) and a command line quoted for the C runtime's
// splitter. A run lives in a job object: the time-out ends the program and everything it
// started, and closing the job after a normal end ends descendants that would otherwise
// keep the output pipes open.

#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/process/process_runner.h"
#include "core/process/standard_handles_win.h"
#include "core/process/windows_command_line.h"
#include "core/process/windows_error.h"
#include "core/text/wide_text.h"

namespace kav::process {

namespace {

// Owns one kernel handle. A move empties the source, so two objects do not close the same handle;
// a second close could hit an unrelated handle that has since been given the same value.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  // Both values mean failure in the Windows API: CreateJobObjectW returns null, CreateFileW
  // returns INVALID_HANDLE_VALUE. Neither may reach CloseHandle.
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// u8string gives char8_t text; the bytes are copied unchanged into the plain string that the UTF-8
// helpers take.
std::string utf8_path(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// On Windows wchar_t is a 16-bit unit like char16_t, so the same buffer serves. The pointer is
// borrowed and lasts only as long as the string stays alive and unchanged.
const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

// The program's path and the mutable command line CreateProcessW wants.
struct CommandLine {
  std::u16string application;
  std::u16string line;
};

// The program's path appears twice: as the application to start, and as the first argument,
// because a C program expects its own name in argv[0].
CommandLine command_line(const Command& command) {
  std::vector<std::string> argv;
  argv.push_back(utf8_path(command.program));
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  return {to_wide_nul(utf8_path(command.program)), to_wide_nul(windows_command_line(argv))};
}

Result<std::filesystem::path> checked_program(const std::filesystem::path& program) {
  auto found = find_program(program);
  if (!found) return fail(found.error());
  return found;
}

// Reads a pipe to its end on a thread of its own, so that both streams drain at once.
class PipeReader {
 public:
  explicit PipeReader(Handle pipe)
      : pipe_(std::move(pipe)), thread_([this] {
          char buffer[16384];
          DWORD read = 0;
          // ReadFile fails once the last write end of the pipe is closed, and that failure is the
          // normal end of the loop. Any copy of the write end still open, here or in a descendant,
          // keeps the thread waiting.
          while (ReadFile(pipe_.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
            text_.append(buffer, read);
          }
        }) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() {
    if (thread_.joinable()) thread_.join();
  }

  // Joining first makes the text complete and ends the thread's use of it. The text is moved out,
  // so call this once.
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return std::move(text_);
  }

 private:
  Handle pipe_;
  std::string text_;
  // Must stay the last member. Members are built in declaration order, and the thread uses the
  // pipe and the text as soon as it starts.
  std::thread thread_;
};

// Drains a pipe on a thread of its own into a bounded tail.
class TailReader {
 public:
  TailReader(Handle pipe, std::size_t limit)
      : pipe_(std::move(pipe)), thread_([this, limit] {
          char buffer[16384];
          DWORD read = 0;
          while (ReadFile(pipe_.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
            append_tail(tail_, std::string_view(buffer, read), limit);
          }
        }) {}
  TailReader(const TailReader&) = delete;
  TailReader& operator=(const TailReader&) = delete;
  ~TailReader() {
    if (thread_.joinable()) thread_.join();
  }

  // Blocks until every write end is closed, so callers first drop their own and close the job.
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return std::move(tail_);
  }

 private:
  Handle pipe_;
  std::string tail_;
  // Last for the same reason as in PipeReader: the pipe and the tail must exist before the thread
  // runs.
  std::thread thread_;
};

Handle open_null(const SECURITY_ATTRIBUTES& inheritable, DWORD access) {
  // CreateFileW takes a non-const pointer, hence the copy. The result may be invalid, which the
  // callers check.
  SECURITY_ATTRIBUTES attributes = inheritable;
  return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                            OPEN_EXISTING, 0, nullptr));
}

// A program started in its own job: closing the job ends it and everything it started.
struct Started {
  Handle job;
  Handle process;
};

// Starts the program suspended, with only the three standard handles given inherited
// (whatever else is inheritable right now), puts it in a kill-on-close job and lets it run.
Result<Started> start_in_job(const Command& command, HANDLE input, HANDLE output, HANDLE errors) {
  CommandLine line = command_line(command);
  // Created without security attributes, so the job handle is not inheritable. A child holding a
  // copy would keep the job open, and closing ours would no longer end anything.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return fail(last_windows_error());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return fail(last_windows_error());
  }

  // Holds the handle array and attribute list that CreateProcessW reads, so it has to live until
  // that call returns.
  StandardHandles startup;
  if (auto prepared = startup.prepare(input, output, errors); !prepared)
    return fail(prepared.error());

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                (command.no_console_window ? CREATE_NO_WINDOW : 0);
  PROCESS_INFORMATION info{};
  // Inheritance must be on (TRUE) for the handle list to work; the list then narrows it to the
  // three handles. CreateProcessW may write into the command line, which is why it gets the buffer
  // owned by the local variable and not a literal.
  if (!CreateProcessW(wide(line.application), const_cast<wchar_t*>(wide(line.line)), nullptr,
                      nullptr, TRUE, flags, nullptr, nullptr, startup.startup(), &info)) {
    return fail(last_windows_error());
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // The program is still suspended here, so it cannot have started anything outside the job. Were
  // it running already, a child started before this call would escape the time-out.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    // The error is read before the clean-up calls, which may overwrite it. The process is not in
    // the job at this point, so closing the job would leave it suspended for good; it has to be
    // terminated directly.
    Error error = last_windows_error();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return fail(std::move(error));
  }
  ResumeThread(thread.get());
  return Started{std::move(job), std::move(process)};
}

// WaitForSingleObject's time-out: INFINITE itself would mean no time-out at all.
DWORD wait_milliseconds(std::chrono::milliseconds timeout) {
  // INFINITE is 4294967295, so a time-out of that many milliseconds or more becomes 4294967294,
  // about 49.7 days. A negative one becomes 0, which checks once without waiting.
  return timeout.count() >= static_cast<long long>(INFINITE)
             ? INFINITE - 1
             : static_cast<DWORD>(std::max<long long>(timeout.count(), 0));
}

}  // namespace

Result<std::filesystem::path> find_program(const std::filesystem::path& name) {
  // A relative name is refused without looking at PATH or the working folder. An absolute path
  // comes back unchanged and without a check that it exists; a missing program shows up when
  // CreateProcessW fails.
  if (name.is_absolute()) return name;
  return fail(windows_error(ERROR_FILE_NOT_FOUND));
}

// Uses neither a job nor inherited handles, so the program outlives this call and holds none of
// the caller's pipes or files open. Success means that the process was created; how it ends is not
// reported.
Status start_detached(const Command& command) {
  auto program = checked_program(command.program);
  if (!program) return fail(program.error());
  CommandLine line = command_line(command);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (command.no_console_window ? CREATE_NO_WINDOW : 0);
  if (!CreateProcessW(wide(line.application), const_cast<wchar_t*>(wide(line.line)), nullptr,
                      nullptr, FALSE, flags, nullptr, nullptr, &startup, &info)) {
    return fail(last_windows_error());
  }
  // Closing these handles gives up our references and does not end the program. Kept open, they
  // would leak with each start.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

Result<Output> run(const Command& command, std::chrono::milliseconds timeout) {
  // Checked before any pipe is made. The path found equals command.program, so start_in_job can
  // build its command line from the command itself.
  auto program = checked_program(command.program);
  if (!program) return fail(program.error());

  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;

  HANDLE raw_read = nullptr;
  HANDLE raw_write = nullptr;
  if (!CreatePipe(&raw_read, &raw_write, &inheritable, 0)) return fail(last_windows_error());
  Handle out_read(raw_read), out_write(raw_write);
  if (!CreatePipe(&raw_read, &raw_write, &inheritable, 0)) return fail(last_windows_error());
  Handle err_read(raw_read), err_write(raw_write);
  // CreatePipe marked both ends inheritable, but the read ends belong to this process alone: a
  // copy in another process would keep the pipe from breaking when our end is closed.
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_input = open_null(inheritable, GENERIC_READ);
  if (!null_input.valid()) return fail(last_windows_error());

  auto started = start_in_job(command, null_input.get(), out_write.get(), err_write.get());
  if (!started) return fail(started.error());
  Handle job = std::move(started->job);
  Handle process = std::move(started->process);
  // The child has its own copies by now. Ours must go before the readers are joined, or the pipes
  // would not reach their end and finish would block forever.
  out_write.reset();
  err_write.reset();
  null_input.reset();

  // Both readers start before the wait. A program that fills a pipe stops until someone reads, and
  // would otherwise sit there until the time-out.
  PipeReader out(std::move(out_read));
  PipeReader err(std::move(err_read));

  DWORD waited = WaitForSingleObject(process.get(), wait_milliseconds(timeout));
  if (waited != WAIT_OBJECT_0) {
    // Built before the job is terminated, because a failed wait leaves its reason in the thread's
    // last error, which later calls may replace.
    Error error = waited == WAIT_TIMEOUT ? Error("timed out after " + seconds_text(timeout))
                                         : last_windows_error();
    TerminateJobObject(job.get(), 1);
    // Termination is only requested by the call above, so this waits until the program has really
    // gone before returning to the caller.
    WaitForSingleObject(process.get(), INFINITE);
    job.reset();
    out.finish();
    err.finish();
    return fail(error);
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    Error error = last_windows_error();
    // The readers are destroyed before the job, in reverse order of declaration, and their
    // destructors join. Without this reset a descendant holding a pipe could keep them waiting.
    job.reset();
    return fail(error);
  }
  job.reset();
  Output output;
  // Windows has no death by signal: a terminated program also has just an exit code, so the kind
  // here is exited in every case.
  output.status = {ExitStatus::Kind::exited, code};
  output.out = out.finish();
  output.err = err.finish();
  return output;
}

// Follows the same steps as run, but sends standard output to the null device and keeps just the
// end of standard error. Failures are sorted into start, timed_out and wait, so a caller can tell
// a program that did not start from one that ran too long.
std::expected<ToolOutcome, ToolFailure> run_tool(const Command& command,
                                                 const ToolRunOptions& options) {
  using Kind = ToolFailure::Kind;
  auto start_failure = [](Error error) {
    return std::unexpected(ToolFailure{Kind::start, std::move(error)});
  };
  auto program = checked_program(command.program);
  if (!program) return start_failure(program.error());

  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  HANDLE raw_read = nullptr;
  HANDLE raw_write = nullptr;
  if (!CreatePipe(&raw_read, &raw_write, &inheritable, 0))
    return start_failure(last_windows_error());
  Handle err_read(raw_read), err_write(raw_write);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_input = open_null(inheritable, GENERIC_READ);
  Handle null_output = open_null(inheritable, GENERIC_WRITE);
  if (!null_input.valid() || !null_output.valid()) return start_failure(last_windows_error());

  auto started = start_in_job(command, null_input.get(), null_output.get(), err_write.get());
  if (!started) return start_failure(started.error());
  Handle job = std::move(started->job);
  Handle process = std::move(started->process);
  // As in run, our write end has to close or the tail reader would not see the end of the pipe.
  err_write.reset();
  null_input.reset();
  null_output.reset();
  TailReader err(std::move(err_read), options.stderr_tail);

  DWORD waited = WaitForSingleObject(process.get(), wait_milliseconds(options.timeout));
  if (waited != WAIT_OBJECT_0) {
    // WAIT_TIMEOUT means the time ran out; any other result here means that the wait itself
    // failed, and the system's error is kept.
    ToolFailure failure{waited == WAIT_TIMEOUT ? Kind::timed_out : Kind::wait,
                        waited == WAIT_TIMEOUT
                            ? Error("timed out after " + seconds_text(options.timeout))
                            : last_windows_error()};
    TerminateJobObject(job.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    job.reset();
    err.finish();
    return std::unexpected(std::move(failure));
  }
  DWORD code = 0;
  BOOL have_code = GetExitCodeProcess(process.get(), &code);
  // Saved now because closing the job and joining the reader come before it is returned, and they
  // may change the last error.
  Error code_error = have_code ? Error() : last_windows_error();
  // Closing the job ends helpers the program left running, which would hold the pipe.
  job.reset();
  ToolOutcome outcome;
  outcome.stderr_tail = err.finish();
  // Checked after the job is closed and the reader joined, so both paths clean up alike.
  if (!have_code) return std::unexpected(ToolFailure{Kind::wait, std::move(code_error)});
  outcome.status = {ExitStatus::Kind::exited, code};
  return outcome;
}

}  // namespace kav::process
