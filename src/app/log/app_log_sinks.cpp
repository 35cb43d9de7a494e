#include "app/log/app_log_sinks.h"

#include <csignal>

#include <pthread.h>

#include "app/log/log_format.h"
#include "core/env.h"

namespace kav::app {

namespace {

// Set while this thread is inside the sink's locked write. One flag per kind of sink:
// a panic inside the console write can still reach the file.
thread_local bool console_held = false;
thread_local bool file_held = false;

class Holding {
 public:
  explicit Holding(bool& flag) : flag_(flag) { flag_ = true; }
  ~Holding() { flag_ = false; }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

 private:
  bool& flag_;
};

// A console whose reader has gone (a closed pipe) must not end the process: SIGPIPE is
// held back on this thread during the write and a pending one is taken away after.
class SigpipeHeldBack {
 public:
  SigpipeHeldBack() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    already_blocked_ = sigismember(&previous_, SIGPIPE) == 1;
  }
  ~SigpipeHeldBack() {
    if (already_blocked_) return;
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec no_wait{};
      sigtimedwait(&pipe_, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeldBack(const SigpipeHeldBack&) = delete;
  SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool already_blocked_ = false;
};

void format(fmt::memory_buffer& out, const spdlog::details::log_msg& msg, bool colour) {
  LogRecord record{
      std::chrono::floor<std::chrono::microseconds>(msg.time),
      msg.level,
      std::string_view(msg.logger_name.data(), msg.logger_name.size()),
      std::string_view(msg.payload.data(), msg.payload.size()),
  };
  append_log_line(out, record, colour);
}

std::string_view target_of(const spdlog::details::log_msg& msg) {
  return std::string_view(msg.logger_name.data(), msg.logger_name.size());
}

}  // namespace

ConsoleSink::ConsoleSink(LogFilter filter, bool colour, std::FILE* out)
    : filter_(std::move(filter)), colour_(colour), out_(out) {}

void ConsoleSink::log(const spdlog::details::log_msg& msg) {
  if (console_held || !filter_.enabled(target_of(msg), msg.level)) return;
  fmt::memory_buffer line;
  format(line, msg, colour_);
  std::lock_guard lock(mutex_);
  Holding held(console_held);
  SigpipeHeldBack sigpipe;
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

void ConsoleSink::flush() {
  if (console_held) return;
  std::lock_guard lock(mutex_);
  Holding held(console_held);
  SigpipeHeldBack sigpipe;
  std::fflush(out_);
}

FileSink::FileSink(LogFilter filter, std::shared_ptr<LogFileWriter> writer)
    : filter_(std::move(filter)), writer_(std::move(writer)) {}

void FileSink::log(const spdlog::details::log_msg& msg) {
  if (file_held || !filter_.enabled(target_of(msg), msg.level)) return;
  fmt::memory_buffer line;
  format(line, msg, false);
  Holding held(file_held);
  writer_->write(std::span<const char>(line.data(), line.size()));
}

bool console_colour_from_env() {
  auto value = env::raw("NO_COLOR");
  return !value || value->empty();
}

}  // namespace kav::app
