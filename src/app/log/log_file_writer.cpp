/*
 * Writes formatted lines to a log file of limited size. Under one lock, a write first re-creates
 * the file when the line would cross the cap, or when the file is missing and the retry interval
 * has passed, then loops until the whole line is out. Rotation works on paths alone and has to
 * come before opening, because an open descriptor follows the renamed file.
 */
#include "app/log/log_file_writer.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace kav::app {

LogFileHandle& LogFileHandle::operator=(LogFileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LogFileHandle::~LogFileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<LogFileHandle> open_log_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::os(path.string(), errno));
  return LogFileHandle(fd);
}

void rotate_log_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path old = path;
  old.replace_filename("kav-connect.old.log");
  std::filesystem::rename(path, old, ignored);
}

LogFileWriter::LogFileWriter(LogFileHandle file, std::filesystem::path path,
                             LogFileWriterSettings settings)
    : file_(std::move(file)), path_(std::move(path)), settings_(settings) {}

void LogFileWriter::reopen(std::chrono::steady_clock::time_point now) {
  // The caller holds mutex_. The time is noted whatever the outcome, so a failed attempt also
  // starts the interval before the next one.
  last_reopen_ = now;
  auto opened = open_log_file(path_);
  file_.reset();
  bytes_written_ = 0;
  if (opened) file_.emplace(*std::move(opened));
}

std::size_t LogFileWriter::write(std::span<const char> line) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // With 5,242,878 bytes written, a line of 2 lands exactly on the cap and stays; a line of 3
  // starts a new file.
  if (bytes_written_ + line.size() > kLogFileCap) {
    reopen(now);
  } else if (!file_ && now - last_reopen_ >= settings_.reopen_interval) {
    // The file went missing at the cap (a full disk, a file held open elsewhere): try
    // again rather than staying silent for the rest of the run.
    reopen(now);
  }
  if (!file_) return line.size();

  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(file_->fd(), data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.size();
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  bytes_written_ += line.size();
  return line.size();
}

std::uint64_t LogFileWriter::bytes_written() const {
  std::lock_guard lock(mutex_);
  return bytes_written_;
}

bool LogFileWriter::has_file() const {
  std::lock_guard lock(mutex_);
  return file_.has_value();
}

}  // namespace kav::app
